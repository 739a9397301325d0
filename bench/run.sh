#!/usr/bin/env bash
# run.sh BUILD_DIR
#
# 1. Runs the benchmark programs of BUILD_DIR/bench (configure with
#    -DPELLOR_BENCH=ON and build them first).
# 2. If BUILD_DIR/pellor exists: starts it (through scripts/with-probe-config)
#    with a generated configuration of 100 servers, and the reference
#    exporter goref with the same 100 names; measures scrape throughput of
#    both side by side (text, keep-alive, wrk with 16 connections on
#    loopback; then once more with gzip) and their resident memory.
#
# Env: REFERENCE_DIR (default /work/shared/bench/reference), GOREF (a built
# goref binary; built into $TMPDIR when missing), SECONDS_PER_RUN (default 5),
# CONNECTIONS (default 16), SERVERS (default 100).
set -euo pipefail
[ $# -eq 1 ] || { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
ref=${REFERENCE_DIR:-/work/shared/bench/reference}
secs=${SECONDS_PER_RUN:-5}
conns=${CONNECTIONS:-16}
servers=${SERVERS:-100}

echo "== micro-benchmarks"
found=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "-- $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
[ $found -eq 1 ] || echo "(no benchmark programs in $build/bench: configure with -DPELLOR_BENCH=ON)"

if [ ! -x "$build/pellor" ]; then
  echo "== $build/pellor not built: skipping the side-by-side scrape measurement"
  exit 0
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellor-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

goref=${GOREF:-}
if [ -z "$goref" ]; then
  OUT="$tmp/goref-bin" "$ref/build.sh" >/dev/null
  goref="$tmp/goref-bin/goref"
fi

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 20 s for a URL to answer 200.
wait_ok() {
  local deadline=$((SECONDS + 20))
  until [ "$(curl -s -o /dev/null --max-time 2 -w '%{http_code}' "$1")" = 200 ]; do
    [ $SECONDS -lt $deadline ] || { echo "run.sh: $1 did not come up" >&2; return 1; }
    sleep 0.1
  done
}

# The configuration: every server's SMTP port refuses at once and the
# interval is long, so probing costs nothing during the measurement.
port=$(free_port)
: >"$tmp/names"
{
  printf 'address: 127.0.0.1\nport: %s\nmetricsPath: /metrics\n' "$port"
  printf 'log:\n  level: error\n  log_path: %s/pellor.log\n' "$tmp"
  printf 'interval: 1h\ntimeout: 5s\nservers:\n'
  for i in $(seq 1 "$servers"); do
    name=$(printf 'mx%03d.bench.example' "$i")
    echo "$name" >>"$tmp/names"
    mkdir -p "$tmp/maildir/$name/new" "$tmp/maildir/$name/cur" "$tmp/maildir/$name/tmp"
    printf '  - name: %s\n    smtp_host: 127.0.0.1\n    smtp_port: 1\n' "$name"
    printf '    from: probe@bench.example\n    to: probe@bench.example\n    maildir_path: %s/maildir/%s\n' "$tmp" "$name"
  done
} >"$tmp/pellor.yaml"

"$root/scripts/with-probe-config" "$tmp/pellor.yaml" "$build/pellor" >"$tmp/pellor.out" 2>&1 &
pids+=($!)
pellor_pid=$!
"$goref" -listen 127.0.0.1:0 -addr-file "$tmp/goref.addr" -servers-file "$tmp/names" >"$tmp/goref.out" 2>&1 &
pids+=($!)
goref_pid=$!
deadline=$((SECONDS + 20))
until [ -s "$tmp/goref.addr" ]; do
  [ $SECONDS -lt $deadline ] || { echo "run.sh: goref did not start" >&2; cat "$tmp/goref.out" >&2; exit 1; }
  sleep 0.1
done
A="http://$(cat "$tmp/goref.addr")/metrics"
B="http://127.0.0.1:$port/metrics"
wait_ok "$A"
wait_ok "$B" || { cat "$tmp/pellor.out" >&2; exit 1; }

echo "== $servers servers: A = goref (reference client), B = pellor"
echo "body bytes: A=$(curl -s "$A" | wc -c) B=$(curl -s "$B" | wc -c)"
echo "resident memory before load (KiB): A=$("$ref/rss.sh" "$goref_pid") B=$("$ref/rss.sh" "$pellor_pid")"
status=0
"$ref/bench-scrape.sh" "$A" "$B" "$secs" "$conns" || status=1
WRK_HEADER="Accept-Encoding: gzip" "$ref/bench-scrape.sh" "$A" "$B" "$secs" "$conns" || status=1
echo "resident memory after load (KiB): A=$("$ref/rss.sh" "$goref_pid") B=$("$ref/rss.sh" "$pellor_pid")"
echo "peak resident memory (KiB): A=$("$ref/rss.sh" --peak "$goref_pid") B=$("$ref/rss.sh" --peak "$pellor_pid")"
echo "== scrape latency while delivery pollers scan a large Maildir"
bash "$(dirname "$0")/scrape_during_checks.sh" "$build" || status=1
exit $status
