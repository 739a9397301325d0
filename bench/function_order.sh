#!/usr/bin/env bash
# function_order.sh BUILD_DIR [OUT]
#
# Writes the link order of pellor's functions (default OUT:
# bench/function_order.txt): every function of the binary that a typical
# run executes, hottest first, one mangled name a line. The release link
# places them together at the front of the code, so the pages a running
# exporter touches are a few neighbouring ones instead of one in every
# stretch of the binary (see bench/README.md, "Code layout").
#
# The run, under valgrind's callgrind: start-up with 20 servers probing
# every 2 s through a loopback pellor-mailsink into one Maildir (SMTP,
# delivery detection, removal, logging), scrapes of the metrics page in
# text, protobuf, gzip and zstd, one at a time and eight at once, the
# landing page, the icon, the health check and an unknown path, then a
# clean stop. Needs valgrind and a release build of pellor and
# pellor_mailsink_main in BUILD_DIR. KEEP_TMP=1 keeps the run's directory
# (configuration, logs, callgrind output).
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$root/bench/function_order.txt}
command -v valgrind >/dev/null || { echo "function_order.sh: valgrind is missing" >&2; exit 1; }
[ -x "$build/pellor" ] && [ -x "$build/pellor-mailsink" ] ||
  { echo "function_order.sh: build pellor and pellor_mailsink_main in $build first" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellor-order.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP_TMP:-}" ] && echo "kept $tmp" >&2 || rm -rf "$tmp"
}
trap cleanup EXIT

"$build/pellor-mailsink" --maildir "$tmp/mail" --port 0 >"$tmp/sink.out" 2>"$tmp/sink.err" &
pids+=($!)
deadline=$((SECONDS + 20))
until line=$(grep -m1 'listening on' "$tmp/sink.out" 2>/dev/null); do
  [ $SECONDS -lt $deadline ] || { echo "function_order.sh: the mail sink did not start" >&2; exit 1; }
  sleep 0.1
done
sink_port=${line##*:}; sink_port=${sink_port%%,*}
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
  printf 'address: 127.0.0.1\nport: %s\nmetricsPath: /metrics\n' "$port"
  printf 'log:\n  log_path: %s/pellor.log\n' "$tmp"
  printf 'interval: 2s\ntimeout: 5s\nspread_probes: true\nservers:\n'
  for i in $(seq 1 20); do
    printf '  - name: mx%02d.order.example\n    smtp_host: 127.0.0.1\n    smtp_port: %s\n' "$i" "$sink_port"
    printf '    from: probe@order.example\n    to: probe@order.example\n    maildir_path: %s/mail\n' "$tmp"
  done
} >"$tmp/pellor.yaml"

"$root/scripts/with-probe-config" "$tmp/pellor.yaml" valgrind --tool=callgrind --demangle=no \
  --callgrind-out-file="$tmp/callgrind.out" "$build/pellor" >"$tmp/pellor.out" 2>&1 &
pellor=$!
pids+=($pellor)
base="http://127.0.0.1:$port"
deadline=$((SECONDS + 180))
until [ "$(curl -s -o /dev/null --max-time 5 -w '%{http_code}' "$base/healthz")" = 200 ]; do
  [ $SECONDS -lt $deadline ] || { echo "function_order.sh: pellor did not come up" >&2; cat "$tmp/pellor.out" >&2; exit 1; }
  sleep 0.5
done
proto='application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited'
for round in $(seq 1 10); do
  curl -s -o /dev/null "$base/metrics"
  curl -s -o /dev/null -H "Accept: $proto" "$base/metrics"
  curl -s -o /dev/null -H 'Accept-Encoding: gzip' "$base/metrics"
  curl -s -o /dev/null -H 'Accept-Encoding: zstd' "$base/metrics"
  curl -s -o /dev/null "$base/"
  curl -s -o /dev/null "$base/favicon.ico"
  curl -s -o /dev/null "$base/healthz"
  curl -s -o /dev/null "$base/nothing-here"
  # Scrapes that overlap share one gather: that path runs only under load.
  burst=()
  for k in $(seq 1 8); do curl -s -o /dev/null "$base/metrics" & burst+=($!); done
  wait "${burst[@]}"
  sleep 1.5
done
delivered=$(grep -c 'Mail delivered successfully' "$tmp/pellor.out" || true)
kill -TERM "$pellor"
wait "$pellor" || true
[ "$delivered" -gt 0 ] || { echo "function_order.sh: no probe was delivered; see the log" >&2; exit 1; }

# Exclusive cost per function of the pellor binary, hottest first.
python3 - "$tmp/callgrind.out" "$build/pellor" >"$out" <<'PY'
import collections, re, sys
path, binary = sys.argv[1], sys.argv[2]
names, objects = {}, {}
cost = collections.Counter()
current_ob = current_fn = None
def compressed(table, value):
    # "(id) name" defines an id, "(id)" refers to it.
    if value.startswith("("):
        ident, _, rest = value.partition(")")
        rest = rest.strip()
        if rest:
            table[ident] = rest
        return table.get(ident, "")
    return value
in_call = False
for line in open(path):
    line = line.rstrip("\n")
    if line.startswith("ob="):
        current_ob = compressed(objects, line[3:])
    elif line.startswith("fn="):
        current_fn = compressed(names, line[3:])
        in_call = False
    elif line.startswith(("cob=", "cfi=", "cfl=")):
        if line.startswith("cob="):
            compressed(objects, line[4:])
    elif line.startswith("cfn="):
        compressed(names, line[4:])
    elif line.startswith("calls="):
        in_call = True  # the next cost line is the call's inclusive cost
    elif line and (line[0].isdigit() or line[0] in "+-*"):
        if in_call:
            in_call = False
            continue
        parts = line.split()
        if len(parts) >= 2 and current_ob == binary and current_fn:
            # "name'2" is the same function entered recursively.
            cost[re.sub(r"'[0-9]+$", "", current_fn)] += int(parts[1])
for fn, _ in cost.most_common():
    print(fn)
PY
echo "function_order.sh: $(wc -l <"$out") functions ($delivered probes delivered) written to $out"
