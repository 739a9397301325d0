#!/usr/bin/env bash
# side_by_side.sh BUILD_DIR SERVERS CONNECTIONS
#
# pellor (BUILD_DIR/pellor) and the reference exporter goref serving the same
# SERVERS names, fresh processes, measured in the same run: scrape throughput
# with wrk (keep-alive, CONNECTIONS connections on loopback; text, then with
# gzip), resident memory before and after the load, and the peak (VmHWM)
# after each load; then where pellor's memory is. The last line is
#   MEMORY servers=N connections=C peak KiB after text load: pellor=P
#   reference=R ratio=P/R; after gzip load too: ...
# (the first figure is the one to compare: text, as Prometheus scrapes).
# Env: SECONDS_PER_RUN (default 5), ROUNDS (default 2), REFERENCE_DIR, GOREF
# (see exporters.sh).
set -euo pipefail
[ $# -eq 3 ] || { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
servers=$2
conns=$3
secs=${SECONDS_PER_RUN:-5}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/exporters.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/pellor-side.XXXXXX")
trap 'stop_exporters; rm -rf "$work"' EXIT
start_exporters "$build" "$servers" "$work"
A=$GOREF_URL
B=$PELLOR_URL

memory() {
  printf '%-34s reference %7s KiB   pellor %7s KiB\n' "$1" "$(rss_kib "${@:2}" "$GOREF_PID")" \
    "$(rss_kib "${@:2}" "$PELLOR_PID")"
}

echo "== $servers servers, $conns connections: A = goref (reference client), B = pellor"
echo "body bytes: A=$(curl -s "$A" | wc -c) B=$(curl -s "$B" | wc -c)"
memory "resident before load"
status=0
"$REFERENCE_DIR/bench-scrape.sh" "$A" "$B" "$secs" "$conns" || status=1
memory "resident after text load"
memory "peak resident after text load" --peak
textA=$(rss_kib --peak "$GOREF_PID")
textB=$(rss_kib --peak "$PELLOR_PID")
WRK_HEADER="Accept-Encoding: gzip" "$REFERENCE_DIR/bench-scrape.sh" "$A" "$B" "$secs" "$conns" || status=1
memory "resident after gzip load"
memory "peak resident after both loads" --peak
echo "-- where pellor's resident memory is now (KiB):"
python3 "$here/memory_breakdown.py" "$PELLOR_PID" | sed 's/^/   /'
peakA=$(rss_kib --peak "$GOREF_PID")
peakB=$(rss_kib --peak "$PELLOR_PID")
awk -v s="$servers" -v c="$conns" -v a="$textA" -v b="$textB" -v ga="$peakA" -v gb="$peakB" 'BEGIN {
  printf "MEMORY servers=%d connections=%d peak KiB after text load: pellor=%d reference=%d ratio=%.2f; ", s, c, b, a, b / a
  printf "after gzip load too: pellor=%d reference=%d ratio=%.2f\n", gb, ga, gb / ga }'
exit $status
