#!/usr/bin/env bash
# memory_soak.sh BUILD_DIR [MINUTES]
#
# Whether pellor's memory stays flat under a long load: SERVERS servers
# (default 1000) probing every INTERVAL (default 30s; each probe fails at
# once on a refused port, so the probe path runs too), scraped without a
# pause for MINUTES (default 10) by wrk with CONNECTIONS keep-alive
# connections (default 4) asking for text and one more asking for gzip.
# Prints VmRSS and VmHWM every 30 s, then the growth after the first minute.
# Env: SERVERS, INTERVAL, CONNECTIONS, REFERENCE_DIR, GOREF (exporters.sh).
set -euo pipefail
[ $# -ge 1 ] && [ $# -le 2 ] || { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
minutes=${2:-10}
servers=${SERVERS:-1000}
conns=${CONNECTIONS:-4}
export INTERVAL=${INTERVAL:-30s}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/exporters.sh"
command -v wrk >/dev/null || { echo "wrk not found (apt-get install wrk)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pellor-soak.XXXXXX")
loads=()
finish() {
  for p in "${loads[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_exporters
  rm -rf "$work"
}
trap finish EXIT
start_exporters "$build" "$servers" "$work"
kill "$GOREF_PID" 2>/dev/null || true  # only pellor is measured here

secs=$((minutes * 60))
wrk -t1 -c"$conns" -d"${secs}s" --timeout 10s "$PELLOR_URL" >"$work/wrk-text.out" 2>&1 &
loads+=($!)
wrk -t1 -c1 -d"${secs}s" --timeout 10s -H "Accept-Encoding: gzip" "$PELLOR_URL" >"$work/wrk-gzip.out" 2>&1 &
loads+=($!)

echo "== $servers servers, interval $INTERVAL, $conns text + 1 gzip connections, $minutes minutes"
printf '%8s %12s %12s\n' "seconds" "VmRSS KiB" "VmHWM KiB"
: >"$work/samples"
for t in $(seq 30 30 "$secs"); do
  sleep 30
  rss=$(rss_kib "$PELLOR_PID")
  hwm=$(rss_kib --peak "$PELLOR_PID")
  printf '%8d %12d %12d\n' "$t" "$rss" "$hwm"
  echo "$t $rss $hwm" >>"$work/samples"
done
for p in "${loads[@]}"; do wait "$p" || true; done
loads=()
echo "wrk text: $(awk '/^Requests\/sec:/ {print $2}' "$work/wrk-text.out") req/s; gzip: $(awk '/^Requests\/sec:/ {print $2}' "$work/wrk-gzip.out") req/s"
grep -hE 'Non-2xx|Socket errors' "$work"/wrk-*.out || true
awk '$1 == 60 { first = $2 } $1 > 60 { if ($2 > most) most = $2; last = $2 }
     END { if (first) printf "after the first minute: VmRSS %d KiB at 60 s, at most %d KiB later (%+d KiB), %d KiB at the end\n", first, most, most - first, last }' \
  "$work/samples"
