# Sourced by the side-by-side scripts: starts pellor and the reference
# exporter goref serving the same server names, each on a loopback port.
#
#   start_exporters BUILD_DIR SERVERS WORK_DIR
# sets PELLOR_PID, PELLOR_URL, GOREF_PID, GOREF_URL; stop_exporters ends both
# (the caller traps it). Every server's SMTP port refuses at once and the
# interval is an hour (INTERVAL), so probing costs nothing while scrapes are
# measured.
# Env: REFERENCE_DIR (default /work/shared/bench/reference), GOREF (a built
# goref; built into WORK_DIR when unset).

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
REFERENCE_DIR=${REFERENCE_DIR:-/work/shared/bench/reference}
EXPORTER_PIDS=()

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 30 s for a URL to answer 200.
wait_ok() {
  local deadline=$((SECONDS + 30))
  until [ "$(curl -s -o /dev/null --max-time 5 -w '%{http_code}' "$1")" = 200 ]; do
    [ $SECONDS -lt $deadline ] || { echo "$1 did not come up" >&2; return 1; }
    sleep 0.1
  done
}

start_exporters() {
  local build=$1 servers=$2 work=$3 port name i
  mkdir -p "$work"
  local goref=${GOREF:-}
  if [ -z "$goref" ]; then
    OUT="$work/goref-bin" "$REFERENCE_DIR/build.sh" >/dev/null
    goref="$work/goref-bin/goref"
  fi
  port=$(free_port)
  : >"$work/names"
  {
    printf 'address: 127.0.0.1\nport: %s\nmetricsPath: /metrics\n' "$port"
    printf 'log:\n  level: error\n  log_path: %s/pellor.log\n' "$work"
    printf 'interval: %s\ntimeout: 5s\nservers:\n' "${INTERVAL:-1h}"
    for i in $(seq 1 "$servers"); do
      name=$(printf 'mx%05d.bench.example' "$i")
      echo "$name" >>"$work/names"
      mkdir -p "$work/maildir/$name/new" "$work/maildir/$name/cur" "$work/maildir/$name/tmp"
      printf '  - name: %s\n    smtp_host: 127.0.0.1\n    smtp_port: 1\n' "$name"
      printf '    from: probe@bench.example\n    to: probe@bench.example\n    maildir_path: %s/maildir/%s\n' "$work" "$name"
    done
  } >"$work/pellor.yaml"

  "$BENCH_ROOT/scripts/with-probe-config" "$work/pellor.yaml" "$build/pellor" >"$work/pellor.out" 2>&1 &
  PELLOR_PID=$!
  EXPORTER_PIDS+=("$PELLOR_PID")
  "$goref" -listen 127.0.0.1:0 -addr-file "$work/goref.addr" -servers-file "$work/names" >"$work/goref.out" 2>&1 &
  GOREF_PID=$!
  EXPORTER_PIDS+=("$GOREF_PID")
  local deadline=$((SECONDS + 30))
  until [ -s "$work/goref.addr" ]; do
    [ $SECONDS -lt $deadline ] || { echo "goref did not start" >&2; cat "$work/goref.out" >&2; return 1; }
    sleep 0.1
  done
  GOREF_URL="http://$(cat "$work/goref.addr")/metrics"
  PELLOR_URL="http://127.0.0.1:$port/metrics"
  wait_ok "$GOREF_URL" || return 1
  wait_ok "$PELLOR_URL" || { cat "$work/pellor.out" >&2; return 1; }
}

stop_exporters() {
  local p
  for p in "${EXPORTER_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${EXPORTER_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  EXPORTER_PIDS=()
}

# KiB of resident memory: VmRSS, or VmHWM (the peak) with --peak.
rss_kib() { "$REFERENCE_DIR/rss.sh" "$@"; }
