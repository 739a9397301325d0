#!/usr/bin/env bash
# held_memory.sh BUILD_DIR [SERVERS]
#
# What pellor's heap holds per configured server while its probers wait:
# SERVERS servers (default 10000) with a one-hour interval on a refused SMTP
# port, run under heaptrack, scraped twice (the first scrape starts the
# probers), then killed so that nothing is freed on the way out. Prints the
# biggest holders by allocation site and the total. Needs heaptrack
# (apt-get install heaptrack).
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
servers=${2:-10000}
here=$(cd "$(dirname "$0")" && pwd)
command -v heaptrack >/dev/null || { echo "heaptrack not found (apt-get install heaptrack)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pellor-held.XXXXXX")
launcher=
# The pellor this script started: the descendant of the launcher that runs
# $build/pellor (heaptrack starts it as a child of its own). Only that one
# is killed, never another pellor on this machine.
our_pellor() {
  local queue=("$launcher") p c
  while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}
    queue=("${queue[@]:1}")
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$build/pellor" ] && { echo "$p"; return 0; }
    for c in $(pgrep -P "$p"); do queue+=("$c"); done
  done
  return 1
}
stop_ours() {
  [ -n "$launcher" ] || return 0
  local pid
  pid=$(our_pellor) && kill -9 "$pid" 2>/dev/null
  kill "$launcher" 2>/dev/null || true
}
trap 'stop_ours; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  printf 'address: 127.0.0.1\nport: %s\nmetricsPath: /metrics\n' "$port"
  printf 'log:\n  level: error\n  log_path: %s/pellor.log\n' "$work"
  printf 'interval: 1h\ntimeout: 5s\nservers:\n'
  for i in $(seq 1 "$servers"); do
    name=$(printf 'mx%05d.bench.example' "$i")
    mkdir -p "$work/md/$name/new" "$work/md/$name/cur" "$work/md/$name/tmp"
    printf '  - name: %s\n    smtp_host: 127.0.0.1\n    smtp_port: 1\n' "$name"
    printf '    from: probe@bench.example\n    to: probe@bench.example\n    maildir_path: %s/md/%s\n' "$work" "$name"
  done
} >"$work/pellor.yaml"

"$here/../scripts/with-probe-config" "$work/pellor.yaml" heaptrack -o "$work/heap" "$build/pellor" >"$work/out" 2>&1 &
launcher=$!
deadline=$((SECONDS + 120))
until curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/healthz"; do
  [ $SECONDS -lt $deadline ] || { echo "pellor did not come up" >&2; cat "$work/out" >&2; exit 1; }
  sleep 0.5
done
curl -s -o /dev/null "http://127.0.0.1:$port/metrics"
sleep 3
curl -s -o /dev/null "http://127.0.0.1:$port/metrics"
sleep 2
pid=$(our_pellor) || { echo "pellor is gone before the end" >&2; cat "$work/out" >&2; exit 1; }
kill -9 "$pid"
wait "$launcher" 2>/dev/null || true  # heaptrack writes its file once the process is gone
launcher=
echo "== $servers servers, probers waiting, after two scrapes: heap held by allocation site"
heaptrack_print --print-leaks 1 --print-peaks 0 --print-allocators 0 --print-temporary 0 -f "$work"/heap*.zst 2>/dev/null |
  grep -E "leaked over [0-9]+ calls from$|total memory leaked|peak heap" -A1 | grep -v '^--' | head -30
