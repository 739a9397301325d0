#!/usr/bin/env bash
# probing_scale.sh BUILD_DIR
#
# Probing at scale: for each count of servers in SCALE_SERVERS, pellor probes
# every server once per INTERVAL against SINKS loopback pellor-mailsink
# processes. As deployed, each server has a Maildir of its own: its probes
# go to mxNNNNN@scale.example, which the sink delivers into ROOT/mxNNNNN
# (--maildir-root). With SHARED_MAILDIRS=1, each sink delivers into one
# Maildir shared by its servers instead (a quarter of them with 4 sinks).
# Prints, per count:
#   - probes: sent (SYNs seen on loopback), per round, delivered/failed/late;
#   - lateness of each probe's connect (its SYN, stamped by the kernel) behind
#     its tick. The probers' first ticks are spread over the first interval
#     (`spread_probes: true`: prober i of n at start + interval × (i + 1) /
#     n, then one per interval), so the m-th probe sent is matched with the
#     m-th tick: an upper bound with the start taken just before the first
#     scrape (which starts the probers), and a lower bound with the start
#     moved to where the earliest probe, relative to its tick, was on time;
#   - CPU time of pellor (utime+stime from /proc) over ROUNDS rounds with no
#     scrape, per probe and as a share of one core;
#   - resident memory before the first scrape, right after it, 60 s after it
#     and at the end, with its slope;
#   - latency of the metrics page scraped once a second for SCRAPE_SECONDS
#     while probing goes on;
#   - resident memory at the end per configured server, the threads alive
#     then, and where that memory is (bench/memory_breakdown.py);
#   - CPU per probe, share of a core, resident memory per server, late and
#     failed probes, each beside its target.
# Then the slope of resident memory per configured server between the
# counts.
#
# Needs tcpdump (Debian's tcpdump) and root or CAP_NET_RAW for the SYN times.
# Maildirs live on /dev/shm so that the figures are pellor's, not the shared
# disk's (MAILDIR_ROOT to change).
#
# Env: SCALE_SERVERS (default "100 1000 10000"), INTERVAL (seconds, default
# 10), TIMEOUT (default 5s), ROUNDS (default 6), SCRAPE_SECONDS (default 25),
# SINKS (default 4), SHARED_MAILDIRS (default 0), TAIL_SECONDS (extra
# probing after the scrapes, for the memory slope; default 0), PROBE_HISTORY
# (probe_history of the run, e.g. 0 to see what the status pages' history
# costs; default unset: the default, 20), PELLOR_STDERR (where pellor's
# probing log goes; default a file beside the run's other files), KEEP_TMP
# (keep those files), HEAPTRACK_OUT (run pellor under heaptrack, writing
# there; at the end it is killed, so that nothing is freed on the way out,
# and what its heap holds is printed by allocation site; its CPU and memory
# figures are then heaptrack's as well).
set -euo pipefail
[ $# -eq 1 ] || { sed -n '2,46p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
counts=${SCALE_SERVERS:-100 1000 10000}
interval=${INTERVAL:-10}
timeout=${TIMEOUT:-5s}
rounds=${ROUNDS:-6}
scrape_secs=${SCRAPE_SECONDS:-25}
sinks=${SINKS:-4}
tail_secs=${TAIL_SECONDS:-0}
shared_maildirs=${SHARED_MAILDIRS:-0}
probe_history=${PROBE_HISTORY:-}
maildir_root=${MAILDIR_ROOT:-/dev/shm}

# The system's python3 starts in a fraction of the time of a version shim.
py=$(command -v /usr/bin/python3 || command -v python3)
for tool in tcpdump "$py" curl; do
  command -v $tool >/dev/null || { echo "probing_scale.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$build/pellor" ] && [ -x "$build/pellor-mailsink" ] ||
  { echo "probing_scale.sh: build pellor and pellor_mailsink_main in $build first" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellor-scale.XXXXXX")
mail=$(mktemp -d "$maildir_root/pellor-scale-mail.XXXXXX")
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() { stop_all; [ -n "${KEEP_TMP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"; rm -rf "$mail"; }
trap cleanup EXIT

free_port() {
  "$py" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
now() { date +%s.%N; }
# Sums and waits in awk: each start of python3 can cost seconds on a busy machine.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }
# Sleeps until the epoch time $1.
sleep_until() { sleep "$(awk -v due="$1" -v now="$(now)" 'BEGIN { d = due - now; printf "%.6f", (d > 0 ? d : 0) }')"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

run_one() {
  local n=$1 dir=$tmp/n$n
  mkdir -p "$dir"
  rm -rf "${mail:?}"/*
  local ports=() filter=""
  for j in $(seq 0 $((sinks - 1))); do
    local log=$dir/sink$j.out
    local into=(--maildir-root "$mail/sink$j")
    [ "$shared_maildirs" = 1 ] && into=(--maildir "$mail/box$j")
    "$build/pellor-mailsink" "${into[@]}" --port 0 --max-connections 20000 \
      >"$log" 2>"$dir/sink$j.err" &
    pids+=($!)
  done
  for j in $(seq 0 $((sinks - 1))); do
    local deadline=$((SECONDS + 20)) line=""
    until line=$(grep -m1 'listening on' "$dir/sink$j.out" 2>/dev/null); do
      [ $SECONDS -lt $deadline ] || { echo "probing_scale.sh: sink $j did not start" >&2; cat "$dir/sink$j.err" >&2; return 1; }
      sleep 0.1
    done
    local p=${line##*:}; p=${p%%,*}
    ports+=("$p")
    filter+="${filter:+ or }dst port $p"
  done

  local port
  port=$(free_port)
  {
    printf 'address: 127.0.0.1\nport: %s\nmetricsPath: /metrics\n' "$port"
    printf 'log:\n  level: error\n  log_path: %s/pellor.log\n' "$dir"
    printf 'interval: %ss\ntimeout: %s\nspread_probes: true\n' "$interval" "$timeout"
    [ -z "$probe_history" ] || printf 'probe_history: %s\n' "$probe_history"
    printf 'servers:\n'
    for i in $(seq 0 $((n - 1))); do
      local j=$((i % sinks))
      printf '  - name: mx%05d.scale.example\n    smtp_host: 127.0.0.1\n    smtp_port: %s\n' "$i" "${ports[$j]}"
      if [ "$shared_maildirs" = 1 ]; then
        printf '    from: probe@scale.example\n    to: probe@scale.example\n    maildir_path: %s/box%s\n' "$mail" "$j"
      else
        printf '    from: probe@scale.example\n    to: mx%05d@scale.example\n    maildir_path: %s/sink%s/mx%05d\n' \
          "$i" "$mail" "$j" "$i"
      fi
    done
  } >"$dir/pellor.yaml"
  # Every Maildir exists before pellor starts, as a deployed one does, so
  # each is watched from the first probe on.
  if [ "$shared_maildirs" != 1 ]; then
    for i in $(seq 0 $((n - 1))); do
      printf '%s/sink%s/mx%05d/%s\n' "$mail" $((i % sinks)) "$i" new "$mail" $((i % sinks)) "$i" cur "$mail" $((i % sinks)) "$i" tmp
    done | xargs mkdir -p
  fi

  # Only bare SYNs: a connect's first packet, stamped by the kernel.
  tcpdump -i lo -n -B 32768 -w "$dir/syn.pcap" "tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn and ($filter)" \
    2>"$dir/tcpdump.err" &
  local tcpdump_pid=$!
  pids+=($tcpdump_pid)
  local launch=("$build/pellor")
  [ -z "${HEAPTRACK_OUT:-}" ] || launch=(heaptrack -o "$HEAPTRACK_OUT.$n" "$build/pellor")
  "$root/scripts/with-probe-config" "$dir/pellor.yaml" "${launch[@]}" >"$dir/pellor.out" 2>"${PELLOR_STDERR:-$dir/pellor.err}" &
  local pellor_pid=$!
  local launcher=$pellor_pid
  pids+=($pellor_pid)
  local base="http://127.0.0.1:$port"
  local deadline=$((SECONDS + 60))
  # /healthz answers without gathering, so the probers stay unstarted.
  until [ "$(curl -s -o /dev/null --max-time 2 -w '%{http_code}' "$base/healthz")" = 200 ]; do
    [ $SECONDS -lt $deadline ] || { echo "probing_scale.sh: pellor did not come up" >&2; cat "$dir/pellor.err" >&2; return 1; }
    sleep 0.2
  done
  until grep -q 'listening on' "$dir/tcpdump.err" 2>/dev/null; do sleep 0.1; done
  sleep 1
  # Under heaptrack, pellor is a descendant of its script.
  if [ -n "${HEAPTRACK_OUT:-}" ]; then
    pellor_pid=$(pgrep -n -f "^$build/pellor")
    pids+=($pellor_pid)  # ended on the way out too, whatever stops the run
  fi
  local rss_idle
  rss_idle=$(rss_kib "$pellor_pid")

  # The first scrape starts the probers: their ticks fall at t0 + k*interval
  # (a little later, in fact, which makes lateness an overestimate).
  local t0
  t0=$(now)
  local first_scrape
  first_scrape=$(curl -s -o "$dir/first.prom" -w '%{time_total}' "$base/metrics")
  sleep 1
  local rss_started
  rss_started=$(rss_kib "$pellor_pid")

  (while kill -0 "$pellor_pid" 2>/dev/null; do
     echo "$(now) $(cpu_ticks "$pellor_pid") $(rss_kib "$pellor_pid")"
     sleep 1
   done) >"$dir/samples" 2>/dev/null &
  pids+=($!)

  local w0 w1
  w0=$(calc "$t0 + 5")
  w1=$(calc "$t0 + 5 + $rounds * $interval")
  sleep_until "$w0"
  local c0 l0
  c0=$(cpu_ticks "$pellor_pid"); l0=$(cut -d' ' -f1 /proc/loadavg)
  sleep_until "$w1"
  local c1 l1
  c1=$(cpu_ticks "$pellor_pid"); l1=$(cut -d' ' -f1 /proc/loadavg)

  : >"$dir/scrapes"
  local s_end
  s_end=$(calc "$w1 + $scrape_secs")
  while awk -v e="$s_end" -v now="$(now)" 'BEGIN { exit !(now < e) }'; do
    local s_start
    s_start=$(now)
    curl -s -o /dev/null --max-time 30 -w '%{time_total} %{http_code}\n' "$base/metrics" >>"$dir/scrapes" || true
    sleep_until "$(calc "$s_start + 1")"
  done
  local l2
  l2=$(cut -d' ' -f1 /proc/loadavg)
  [ "$tail_secs" -eq 0 ] || sleep "$tail_secs"
  local t_end
  t_end=$(now)
  # The counts come from one last scrape; under overload it can take minutes.
  curl -s --max-time 300 -o "$dir/last.prom" "$base/metrics" || echo "probing_scale.sh: the last scrape failed; counts below are partial" >&2
  local cpu_total
  cpu_total=$(cpu_ticks "$pellor_pid")
  # Where the resident memory is at the end, and how many threads hold it.
  "$py" "$root/bench/memory_breakdown.py" "$pellor_pid" >"$dir/breakdown" 2>/dev/null || true
  local threads
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pellor_pid/status")
  if [ -n "${HEAPTRACK_OUT:-}" ]; then
    kill -KILL "$pellor_pid"
    wait "$launcher" || true  # heaptrack writes its file once the process is gone
    heaptrack_print --print-leaks 1 --print-peaks 0 --print-allocators 0 --print-temporary 0 \
      -f "$HEAPTRACK_OUT.$n"* 2>/dev/null >"$dir/heap" || true
  fi
  stop_all

  "$py" - "$dir" "$n" "$t0" "$interval" "$rounds" "$w0" "$w1" "$t_end" "$c0" "$c1" "$hz" \
    "$rss_idle" "$rss_started" "$first_scrape" "$l0" "$l1" "$l2" "$cpu_total" "$sinks" "$shared_maildirs" \
    "$threads" <<'EOF'
import os, re, subprocess, sys
(d, n, t0, interval, rounds, w0, w1, t_end, c0, c1, hz, rss_idle, rss_started, first_scrape,
 l0, l1, l2, cpu_total, sinks, shared_maildirs, threads) = sys.argv[1:]
n, rounds, hz = int(n), int(rounds), int(hz)
t0, interval, w0, w1, t_end = map(float, (t0, interval, w0, w1, t_end))

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100 * (len(xs) - 1))))] if xs else float('nan')

# SYNs: a retransmission (a full accept queue) repeats the port and the
# initial sequence number of the connect it retries.
out = subprocess.run(['tcpdump', '-r', f'{d}/syn.pcap', '-n', '-tt'], capture_output=True, text=True).stdout
firsts, retrans, seen = [], 0, {}
for line in out.splitlines():
    m = re.match(r'(\d+\.\d+) IP [\d.]+\.(\d+) > .* seq (\d+)', line)
    if not m:
        continue
    t, key = float(m.group(1)), (m.group(2), m.group(3))
    if key in seen:
        retrans += 1
        continue
    seen[key] = t
    firsts.append(t)
firsts.sort()
per_round = {}
for t in firsts:
    k = int((t - t0) // interval)
    per_round[k] = per_round.get(k, 0) + 1
# Tick m (from 0) of all the probers together: prober m % n in round m // n.
# A dropped tick shifts every later match, so when probes were dropped
# (sent < due) these figures grow with it and only "sent" is to be read.
late = [(t - (t0 + interval * (m + 1) / n)) * 1000 for m, t in enumerate(firsts)]
early = min(late) if late else 0.0
spread = [x - early for x in late]
drops = open(f'{d}/tcpdump.err').read()
m = re.search(r'(\d+) packets dropped by kernel', drops)

def total(name):
    s = 0.0
    try:
        lines = open(f'{d}/last.prom').readlines()
    except OSError:
        return float('nan')
    for line in lines:
        if line.startswith(name + '{') or line.startswith(name + ' '):
            s += float(line.rsplit(' ', 1)[1])
    return s

# Every series starts with one observation of 0; probes still running at the
# last scrape are not counted.
delivered = total('mail_deliver_durations_seconds_count') - n
success_now = total('mail_deliver_success')
fails = total('mail_send_fails_total')
late_mails = total('mail_late_mails_total')
window_probes = sum(1 for t in firsts if w0 <= t < w1)
cpu_s = (int(c1) - int(c0)) / hz
samples = [tuple(map(float, l.split())) for l in open(f'{d}/samples') if len(l.split()) == 3]
def rss_at(t):
    best = min(samples, key=lambda s: abs(s[0] - t)) if samples else None
    return best[2] if best else float('nan')
rss60, rss_end = rss_at(t0 + 60), samples[-1][2] if samples else float('nan')
tail = [s for s in samples if s[0] >= t0 + 60]
slope = float('nan')
if len(tail) >= 3:
    mt = sum(s[0] for s in tail) / len(tail); mr = sum(s[2] for s in tail) / len(tail)
    den = sum((s[0] - mt) ** 2 for s in tail)
    slope = sum((s[0] - mt) * (s[2] - mr) for s in tail) / den * 60 if den else float('nan')
scr = [float(l.split()[0]) * 1000 for l in open(f'{d}/scrapes') if l.split() and l.split()[1] == '200']
bad_scr = sum(1 for l in open(f'{d}/scrapes') if l.split() and l.split()[1] != '200')
body = len(open(f'{d}/first.prom', 'rb').read())

layout = ('each sink with one Maildir shared by its servers' if shared_maildirs == '1'
          else 'a Maildir per server')
history = os.environ.get('PROBE_HISTORY') or 'default'
print(f'-- {n} servers, interval {interval:g}s, {sinks} sinks, {layout}, probe_history {history}')
print(f'probes sent (SYNs): {len(firsts)} in {len(per_round)} rounds, per round: '
      + ' '.join(str(per_round[k]) for k in sorted(per_round)) + f'; SYN retransmissions: {retrans}'
      + (f'; tcpdump dropped {m.group(1)}' if m else ''))
print(f'at the last scrape: delivered {delivered:.0f}, send failures {fails:.0f}, late {late_mails:.0f}, '
      f'servers with mail_deliver_success=1: {success_now:.0f}/{n}')
print(f'lateness of a probe\'s SYN behind its tick (ms, upper bound): p50 {pct(late, 50):.1f}  '
      f'p99 {pct(late, 99):.1f}  max {max(late) if late else float("nan"):.1f}; '
      f'with the start {early:.1f} ms later (lower bound): p50 {pct(spread, 50):.1f}  p99 {pct(spread, 99):.1f}  '
      f'max {max(spread) if spread else float("nan"):.1f}')
print(f'CPU over {rounds} rounds without scrapes ({w1 - w0:.0f} s, {window_probes} probes, load {l0}->{l1}): '
      f'{cpu_s:.2f} s = {100 * cpu_s / (w1 - w0):.1f}% of one core, '
      f'{1000 * cpu_s / window_probes if window_probes else float("nan"):.3f} ms per probe')
print(f'RSS (MiB): before the first scrape {int(rss_idle) / 1024:.1f}, after it {int(rss_started) / 1024:.1f}, '
      f'at 60 s {rss60 / 1024:.1f}, at the end ({t_end - t0:.0f} s) {rss_end / 1024:.1f}; '
      f'slope after 60 s {slope:+.0f} KiB/min')
print(f'scrape of the {body / 1e6:.2f} MB body during probing (ms, n={len(scr)}, failed {bad_scr}, load {l2}): '
      f'p50 {pct(scr, 50):.1f}  p99 {pct(scr, 99):.1f}  max {max(scr) if scr else float("nan"):.1f}; '
      f'first (idle) scrape {float(first_scrape) * 1000:.1f}')
print(f'total CPU of the run {int(cpu_total) / hz:.1f} s')
print(f'RSS at the end per configured server: {rss_end / n:.1f} KiB; threads at the end: {threads}; '
      'resident memory at the end by mapping:')
for line in open(f'{d}/breakdown'):
    print('  ' + line.rstrip())
# Each figure beside its target, for the runs with a Maildir per server.
per_probe = 1000 * cpu_s / window_probes if window_probes else float('nan')
core_share = 100 * cpu_s / (w1 - w0)
print(f'against the targets (load {l0}->{l1}):')
print(f'  CPU per probe: {per_probe:.3f} ms (target <= 0.5 ms)')
print(f'  share of one core: {core_share:.1f}% (target < 50%)')
print(f'  resident per server: {rss_end / n:.1f} KiB (target <= 24 KiB)')
print(f'  late: {late_mails:.0f}, failed: {fails:.0f} (target 0 and 0)')
print(f'  probes sent in the {rounds} rounds without scrapes: {window_probes} of {rounds * n} due')
with open(f'{d}/../summary', 'a') as f:
    f.write(f'{n} {rss_idle} {rss_started} {rss60:.0f} {rss_end:.0f}\n')
EOF
  if [ -s "$dir/heap" ]; then
    echo "heap held at the end by allocation site (heaptrack):"
    grep -E "leaked over [0-9]+ calls from$|total memory leaked" -A1 "$dir/heap" | grep -v '^--' | head -40 | sed 's/^/  /'
  fi
}

for n in $counts; do run_one "$n"; done

"$py" - "$tmp/summary" <<'EOF'
import sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1])]
if len(rows) < 2:
    sys.exit(0)
rows.sort()
lo, hi = rows[0], rows[-1]
span = hi[0] - lo[0]
print(f'-- resident memory per configured server, {lo[0]:.0f} -> {hi[0]:.0f} servers (KiB per server)')
print(f'before the first scrape (series + idle probers not yet started): {(hi[1] - lo[1]) / span:.2f}')
print(f'right after the first scrape (probers waiting for their tick, one body encoded): {(hi[2] - lo[2]) / span:.2f}')
print(f'after 60 s of probing: {(hi[3] - lo[3]) / span:.2f}; at the end: {(hi[4] - lo[4]) / span:.2f}')
EOF
