#!/usr/bin/env bash
# bench/scrape_during_checks.sh BUILD_DIR
#
# Scrape latency of the metrics path on an idle exporter and on one whose
# delivery pollers scan a new/ of 10,000 files of 20 KB (the token in none)
# every second. A throwaway SMTP sink (Python's smtpd) accepts the probes, so
# every probe leaves a poller behind. Loopback only; stops by itself.
set -u
build=${1:?usage: $0 BUILD_DIR}
bin=$(readlink -f "$build/pellor")
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pellor-scan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p md/new md/tmp md/cur
python3 - <<'PY'
blob = (b"x" * 79 + b"\n") * 256  # 20 KB
for i in range(10000):
    with open(f"md/new/{i:06d}.msg", "wb") as f:
        f.write(blob)
PY
http=$((20000 + RANDOM % 20000)); smtp_port=$((http + 1))
cat > c.yaml <<YAML
port: $http
log:
  level: info
  log_path: $work/log/exporter.log
interval: 1s
timeout: 1s
servers:
  - name: a
    smtp_host: 127.0.0.1
    smtp_port: $smtp_port
    from: probe@localhost
    to: probe@localhost
    maildir_path: $work/md
YAML
python3 -W ignore -m smtpd -n -c DebuggingServer 127.0.0.1:$smtp_port >/dev/null 2>&1 &
smtp=$!
stats() { sort -n | awk '{a[NR]=$1; s+=$1} END {printf "mean=%.2fms p50=%.2fms p90=%.2fms max=%.2fms n=%d\n", s/NR*1000, a[int(NR*0.5)]*1000, a[int(NR*0.9)]*1000, a[NR]*1000, NR}'; }
scrapes() { for _ in $(seq 1 "$1"); do curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$http/metrics"; sleep 0.05; done | stats; }
run() {  # interval, label, seconds of probing before measuring
  sed "s/^interval: .*/interval: $1/" c.yaml > run.yaml
  "$here/scripts/with-probe-config" run.yaml "$bin" --config run.yaml >out 2>err &
  local px=$!
  for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$http/healthz" && break; sleep 0.1; done
  curl -s -o /dev/null "http://127.0.0.1:$http/metrics"  # the first scrape starts probing
  sleep "$3"
  echo "$2: $(scrapes 200); checks so far: $(grep -c 'Checking maildir' err)"
  kill -TERM $px; wait $px 2>/dev/null
}
run 1h "idle         " 1
run 1s "during checks" 12
kill $smtp
