#!/usr/bin/env bash
# run.sh BUILD_DIR
#
# 1. Runs the benchmark programs of BUILD_DIR/bench (configure with
#    -DPELLOR_BENCH=ON and build them first).
# 2. If BUILD_DIR/pellor exists: for each size, pellor and the reference
#    exporter goref with the same server names, side by side and fresh
#    (side_by_side.sh): scrape throughput (wrk, keep-alive, loopback; text,
#    then gzip) and resident memory, the peak beside the reference's; then
#    a summary of every size.
# 3. The scrape latency while delivery pollers scan a large Maildir.
# Between 1 and 2: with Dovecot installed, how soon a probe appended to an
#    IMAP mailbox is detected (imap_delivery_time), and the memory of a
#    search against a server that streams without end (imap_hostile_memory);
#    with Dovecot and the mail sink, 1,000 servers each watching a mailbox of
#    its own over TLS (imap_scale.sh): memory per open session and CPU per
#    probe.
#
# Env: SIZES (default "100:16 1000:4": servers:connections), SECONDS_PER_RUN
# (default 5), REFERENCE_DIR (default /work/shared/bench/reference), GOREF (a
# built goref binary; built afresh when unset).
set -euo pipefail
[ $# -eq 1 ] || { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
sizes=${SIZES:-100:16 1000:4}

status=0
echo "== micro-benchmarks"
found=0
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "-- $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
[ $found -eq 1 ] || echo "(no benchmark programs in $build/bench: configure with -DPELLOR_BENCH=ON)"

if [ -x "$build/bench/imap_delivery_time" ] && [ -x /usr/sbin/dovecot ]; then
  echo "== detection over IMAP with IDLE (private Dovecot)"
  "$build/bench/imap_delivery_time" 20
fi

if [ -x "$build/bench/imap_hostile_memory" ]; then
  echo "== an IMAP search against a server that streams SEARCH lines without end"
  "$build/bench/imap_hostile_memory" 400
fi

if [ -x "$build/pellor" ] && [ -x "$build/pellor-mailsink" ] && [ -x /usr/sbin/dovecot ]; then
  echo "== IMAP at scale: 1,000 servers, a Dovecot mailbox each, over TLS, every 30s (target: <= 64 KiB per open session)"
  bash "$(dirname "$0")/imap_scale.sh" "$build" || status=1
fi

if [ ! -x "$build/pellor" ]; then
  echo "== $build/pellor not built: skipping the side-by-side scrape measurement"
  exit 0
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellor-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if [ -z "${GOREF:-}" ]; then
  OUT="$tmp/goref-bin" "${REFERENCE_DIR:-/work/shared/bench/reference}/build.sh" >/dev/null
  export GOREF="$tmp/goref-bin/goref"
fi

summary=()
for size in $sizes; do
  servers=${size%%:*}
  conns=${size##*:}
  out=$tmp/side-$servers
  bash "$(dirname "$0")/side_by_side.sh" "$build" "$servers" "$conns" | tee "$out" || status=1
  # The text run's result line comes first, the gzip run's second.
  text=$(grep '^RESULT' "$out" | sed -n 1p | sed 's/.*ratio B\/A=//' || true)
  gzip=$(grep '^RESULT' "$out" | sed -n 2p | sed 's/.*ratio B\/A=//' || true)
  memory=$(grep '^MEMORY' "$out" | sed 's/^MEMORY //' || true)
  summary+=("${memory:-servers=$servers: no memory figures}, throughput pellor/reference: text ${text:-?}, gzip ${gzip:-?}")
done
echo "== summary (peak resident memory after the loads, both processes fresh for each size; targets: pellor's peak"
echo "   after the text load <= 0.25 of the reference's, throughput >= 8x the reference's, text and gzip)"
printf '%s\n' "${summary[@]}"
echo "== scrape latency while delivery pollers scan a large Maildir"
bash "$(dirname "$0")/scrape_during_checks.sh" "$build" || status=1
# Probing at scale and delivery times: they need the mail sink, the rename
# watcher and tcpdump; their own headers list the knobs for longer runs.
if [ -x "$build/pellor-mailsink" ] && [ -x "$build/bench/new_file_times" ] && command -v tcpdump >/dev/null; then
  echo "== probing at scale against loopback mail sinks (earlier, at 1,000 servers every 10s: 8.4% of one core, 0.94 ms CPU/probe, 43 MB)"
  bash "$(dirname "$0")/probing_scale.sh" "$build" || status=1
  echo "== delivery time measured by pellor against the rename into new/ (target: excess p95 <= 20 ms)"
  bash "$(dirname "$0")/delivery_time.sh" "$build" || status=1
else
  echo "== probing at scale, delivery time: skipped (build pellor_mailsink_main and new_file_times; install tcpdump)"
fi
if command -v heaptrack >/dev/null; then
  echo "== heap held per server while the probers wait"
  bash "$(dirname "$0")/held_memory.sh" "$build" || status=1
else
  echo "== heap held per server: skipped (install heaptrack)"
fi
exit $status
