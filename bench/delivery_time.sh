#!/usr/bin/env bash
# delivery_time.sh BUILD_DIR
#
# How much the delivery duration pellor measures exceeds the true one. One
# server, probed once per INTERVAL through one pellor-mailsink that delivers
# the standard way (written and synced in tmp/, renamed into new/) into a
# Maildir under TMPDIR. For each of PROBES probes:
#   measured = mail_last_deliver_duration_seconds, scraped 3/4 of an interval
#              after the tick (kept only when the histogram's count grew by
#              exactly one since the scrape before);
#   send     = the kernel's stamp of the probe's SYN to the sink (tcpdump),
#              a little after pellor's own send start: the excess below is
#              therefore an upper bound;
#   rename   = when the file appeared in new/: "seen" is the moment the
#              new_file_times watcher took the kernel's notice (the rename
#              plus its wake-up delay), "ctime" the kernel's timestamp of the
#              rename (at the file system's granularity, rounded down).
#   excess   = measured - (rename - send)
# Prints p50/p95/max of the excess for both rename moments.
#
# Needs tcpdump (root or CAP_NET_RAW) and BUILD_DIR/bench/new_file_times.
# Env: PROBES (default 100), INTERVAL (seconds, default 2: a delivery found
# by the once-a-second check must still come within the time-out), KEEP_TMP.
set -euo pipefail
[ $# -eq 1 ] || { sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
probes=${PROBES:-100}
interval=${INTERVAL:-2}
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
# Sums and waits in awk: each start of python3 can cost seconds on a busy machine.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
sleep_until() { sleep "$(awk -v due="$1" -v now="$(now)" 'BEGIN { d = due - now; printf "%.6f", (d > 0 ? d : 0) }')"; }

"$build/pellor-mailsink" --maildir "$tmp/box" --port 0 >"$tmp/sink.out" 2>"$tmp/sink.err" &
pids+=($!)
deadline=$((SECONDS + 20))
until line=$(grep -m1 'listening on' "$tmp/sink.out" 2>/dev/null); do
  [ $SECONDS -lt $deadline ] || { echo "delivery_time.sh: the sink did not start" >&2; cat "$tmp/sink.err" >&2; exit 1; }
  sleep 0.1
done
sink_port=${line##*:}; sink_port=${sink_port%%,*}

"$watcher" "$tmp/box/new" >"$tmp/renames" &
pids+=($!)
tcpdump -U -i lo -n -w "$tmp/syn.pcap" "tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn and dst port $sink_port" \
  2>"$tmp/tcpdump.err" &
pids+=($!)

port=$("$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$tmp/pellor.yaml" <<EOF
address: 127.0.0.1
port: $port
metricsPath: /metrics
log:
  level: error
  log_path: $tmp/pellor.log
interval: ${interval}s
timeout: ${interval}s
servers:
  - name: mx.delivery.example
    smtp_host: 127.0.0.1
    smtp_port: $sink_port
    from: probe@delivery.example
    to: probe@delivery.example
    maildir_path: $tmp/box
EOF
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
t0=$(now)
curl -s -o /dev/null "$base/metrics"  # starts the prober: ticks at t0 + k*interval
: >"$tmp/scrapes"
for k in $(seq 1 "$probes"); do
  sleep_until "$(calc "$t0 + ($k + 0.75) * $interval")"
  at=$(now)
  body=$(curl -s --max-time 5 "$base/metrics")
  count=$(awk '/^mail_deliver_durations_seconds_count/ {print $2}' <<<"$body")
  last=$(awk '/^mail_last_deliver_duration_seconds/ {print $2}' <<<"$body")
  echo "$k $at ${count:-0} ${last:-0}" >>"$tmp/scrapes"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
sleep 0.5

"$py" - "$tmp" "$t0" "$interval" <<'EOF'
import re, subprocess, sys
d, t0, interval = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
out = subprocess.run(['tcpdump', '-r', f'{d}/syn.pcap', '-n', '-tt'], capture_output=True, text=True).stdout
syns = sorted(float(m.group(1)) for m in re.finditer(r'^(\d+\.\d+) IP ', out, re.M))
renames = []
for line in open(f'{d}/renames'):
    f = line.split()
    if len(f) == 4 and f[2] != '-1':
        renames.append((int(f[0]) / 1e9, int(f[1]) / 1e9))
renames.sort()

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))] if xs else float('nan')

by_seen, by_ctime, truth, skipped, prev = [], [], [], 0, 0
for line in open(f'{d}/scrapes'):
    k, at, count, last = line.split()
    k, at, count, last = int(k), float(at), float(count), float(last)
    grew = count - prev
    prev = count
    # The probe of this round: the SYN within the interval before the
    # scrape (pellor's ticks start at the first scrape, which a loaded
    # machine delays, so they are not counted from t0).
    s = [t for t in syns if at - interval <= t < at]
    if grew != 1 or len(s) != 1:
        skipped += 1
        continue
    r = [x for x in renames if s[0] <= x[0] < at]
    if len(r) != 1:
        skipped += 1
        continue
    seen, ctime = r[0]
    truth.append((seen - s[0]) * 1000)
    by_seen.append((last - (seen - s[0])) * 1000)
    if ctime > 0:
        by_ctime.append((last - (ctime - s[0])) * 1000)

def show(name, xs):
    print(f'{name}: n={len(xs)}  p50 {pct(xs, 50):.2f}  p95 {pct(xs, 95):.2f}  max {max(xs) if xs else float("nan"):.2f}')

print(f'probes matched {len(by_seen)}, skipped {skipped} (no single SYN/rename/count step in the round)')
show('send -> rename (ms), the true delivery time', truth)
show('excess over the rename as seen by the watcher (ms)', by_seen)
show('excess over the rename\'s ctime (ms)', by_ctime)
EOF
