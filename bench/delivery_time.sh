#!/usr/bin/env bash
# delivery_time.sh BUILD_DIR
#
# How much the delivery duration pellor measures exceeds the true one.
# SERVERS servers, each with a pellor-mailsink of its own that delivers the
# standard way (written and synced in tmp/, renamed into new/, before it
# answers the end of DATA) into a Maildir of its own under TMPDIR, probed
# once per INTERVAL, PROBES probes in all: so the first probe of each
# Maildir, made before any poller looked there, counts too. For each probe:
#   measured = mail_last_deliver_duration_seconds of its server, scraped
#              every SCRAPE seconds (kept when the histogram's count grew by
#              exactly one since the scrape before);
#   send     = the kernel's stamp of the probe's SYN to its sink (tcpdump),
#              a little after pellor's own send start: the excess below is
#              therefore an upper bound;
#   rename   = when the file appeared in new/: "seen" is the moment the
#              new_file_times watcher took the kernel's notice (the rename
#              plus its wake-up delay), "ctime" the kernel's timestamp of the
#              rename (at the file system's granularity, rounded down).
#   excess   = measured - (rename - send)
# Prints p50/p95/max and the mean of the excess for both rename moments,
# and apart for the servers' first probes.
#
# Needs tcpdump (root or CAP_NET_RAW) and BUILD_DIR/bench/new_file_times.
# Env: PROBES (default 100), SERVERS (default 10), INTERVAL (seconds, default
# 2: a delivery found by the once-a-second check must still come within the
# time-out), SCRAPE (seconds, default 0.25), KEEP_TMP.
set -euo pipefail
[ $# -eq 1 ] || { sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
probes=${PROBES:-100}
servers=${SERVERS:-10}
interval=${INTERVAL:-2}
scrape=${SCRAPE:-0.25}
rounds=$(((probes + servers - 1) / servers))
watcher=$build/bench/new_file_times

# The system's python3 starts in a fraction of the time of a version shim.
py=$(command -v /usr/bin/python3 || command -v python3)
for tool in tcpdump "$py" curl; do
  command -v $tool >/dev/null || { echo "delivery_time.sh: $tool is missing" >&2; exit 1; }
done
for b in "$build/pellor" "$build/pellor-mailsink" "$watcher"; do
  [ -x "$b" ] || { echo "delivery_time.sh: $b is not built" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellor-delivery.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP_TMP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"
}
trap cleanup EXIT
now() { date +%s.%N; }

ports=()
dirs=()
for i in $(seq 0 $((servers - 1))); do
  "$build/pellor-mailsink" --maildir "$tmp/box$i" --port 0 >"$tmp/sink$i.out" 2>"$tmp/sink$i.err" &
  pids+=($!)
done
for i in $(seq 0 $((servers - 1))); do
  deadline=$((SECONDS + 20))
  until line=$(grep -m1 'listening on' "$tmp/sink$i.out" 2>/dev/null); do
    [ $SECONDS -lt $deadline ] || { echo "delivery_time.sh: sink $i did not start" >&2; cat "$tmp/sink$i.err" >&2; exit 1; }
    sleep 0.1
  done
  port=${line##*:}
  ports+=("${port%%,*}")
  dirs+=("$tmp/box$i/new")
done

"$watcher" "${dirs[@]}" >"$tmp/renames" &
pids+=($!)
filter=$(printf ' or dst port %s' "${ports[@]}")
tcpdump -U -i lo -n -w "$tmp/syn.pcap" "tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn and (${filter# or })" \
  2>"$tmp/tcpdump.err" &
pids+=($!)

port=$("$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  printf 'address: 127.0.0.1\nport: %s\nmetricsPath: /metrics\n' "$port"
  printf 'log:\n  level: error\n  log_path: %s/pellor.log\n' "$tmp"
  printf 'interval: %ss\ntimeout: %ss\nservers:\n' "$interval" "$interval"
  for i in $(seq 0 $((servers - 1))); do
    printf '  - name: mx%s.delivery.example\n    smtp_host: 127.0.0.1\n    smtp_port: %s\n' "$i" "${ports[$i]}"
    printf '    from: probe@delivery.example\n    to: probe@delivery.example\n    maildir_path: %s/box%s\n' "$tmp" "$i"
  done
} >"$tmp/pellor.yaml"
"$root/scripts/with-probe-config" "$tmp/pellor.yaml" "$build/pellor" >"$tmp/pellor.out" 2>"$tmp/pellor.err" &
pids+=($!)
base="http://127.0.0.1:$port"
deadline=$((SECONDS + 30))
until [ "$(curl -s -o /dev/null --max-time 2 -w '%{http_code}' "$base/healthz")" = 200 ] &&
  grep -q 'listening on' "$tmp/tcpdump.err" && grep -q watching "$tmp/renames"; do
  [ $SECONDS -lt $deadline ] || { echo "delivery_time.sh: pellor did not come up" >&2; cat "$tmp/pellor.err" >&2; exit 1; }
  sleep 0.1
done

echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
curl -s -o /dev/null "$base/metrics"  # starts the probers, spread over the first interval
end=$(awk -v now="$(now)" -v n="$rounds" -v i="$interval" 'BEGIN { printf "%.3f", now + (n + 0.9) * i }')
: >"$tmp/scrapes"
while awk -v now="$(now)" -v end="$end" 'BEGIN { exit !(now < end) }'; do
  at=$(now)
  curl -s --max-time 5 "$base/metrics" |
    awk -v at="$at" '/^mail_deliver_durations_seconds_count|^mail_last_deliver_duration_seconds/ { print at, $0 }' \
      >>"$tmp/scrapes"
  sleep "$scrape"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
sleep 0.5

"$py" - "$tmp" "$probes" "${ports[@]}" <<'PYTHON'
import collections, re, subprocess, sys
d, probes, ports = sys.argv[1], int(sys.argv[2]), [int(p) for p in sys.argv[3:]]
out = subprocess.run(['tcpdump', '-r', f'{d}/syn.pcap', '-n', '-tt'], capture_output=True, text=True).stdout
syns = collections.defaultdict(list)  # server index -> SYN times
for m in re.finditer(r'^(\d+\.\d+) IP \S+ > \S+\.(\d+): ', out, re.M):
    if int(m.group(2)) in ports:
        syns[ports.index(int(m.group(2)))].append(float(m.group(1)))
renames = collections.defaultdict(list)  # server index -> (seen, ctime)
for line in open(f'{d}/renames'):
    f = line.split()
    if len(f) == 4 and f[0].isdigit() and f[2] != '-1':
        renames[int(f[2])].append((int(f[0]) / 1e9, int(f[1]) / 1e9))
scrapes = collections.defaultdict(dict)  # (server, at) -> {family: value}
for line in open(f'{d}/scrapes'):
    at, series, value = line.split()
    m = re.match(r'(\w+)\{server="mx(\d+)\.delivery\.example"\}', series)
    if m:
        scrapes[(int(m.group(2)), float(at))][m.group(1)] = float(value)

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))] if xs else float('nan')

rows = []  # (nth probe of its server, server, true, excess as seen, excess over ctime or None)
skipped = 0
for server in range(len(ports)):
    prev = 1.0  # the histogram starts with one observation of its own
    for at, v in sorted((at, v) for (s, at), v in scrapes.items() if s == server):
        count = v.get('mail_deliver_durations_seconds_count', 0)
        last = v.get('mail_last_deliver_duration_seconds', 0)
        grew, prev = count - prev, count
        if grew == 0:
            continue
        # The probe found since the scrape before: the last rename into the
        # server's new/ before this scrape, and the last SYN to its sink
        # before that rename.
        r = [x for x in renames[server] if x[0] < at]
        s = [t for t in syns[server] if r and t < r[-1][0]]
        if grew != 1 or not r or not s:
            skipped += 1
            continue
        seen, ctime = r[-1]
        rows.append((len(s) - 1, server, (seen - s[-1]) * 1000, (last - (seen - s[-1])) * 1000,
                     (last - (ctime - s[-1])) * 1000 if ctime > 0 else None))
rows = sorted(rows)[:probes]

def show(name, xs):
    mean = sum(xs) / len(xs) if xs else float('nan')
    top = max(xs) if xs else float('nan')
    print(f'{name}: n={len(xs)}  p50 {pct(xs, 50):.2f}  p95 {pct(xs, 95):.2f}  max {top:.2f}  mean {mean:.2f}')

print(f'probes matched {len(rows)}, skipped {skipped} (no single SYN/rename/count step)')
show('send -> rename (ms), the true delivery time', [r[2] for r in rows])
show('excess over the rename as seen by the watcher (ms)', [r[3] for r in rows])
show('excess over the rename\'s ctime (ms)', [r[4] for r in rows if r[4] is not None])
show('  the first probe of each server (excess as seen, ms)', [r[3] for r in rows if r[0] == 0])
show('  the later probes (excess as seen, ms)', [r[3] for r in rows if r[0] > 0])
PYTHON
