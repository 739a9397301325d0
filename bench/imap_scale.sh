#!/usr/bin/env bash
# imap_scale.sh BUILD_DIR
#
# IMAP at scale: SERVERS servers, each watching a mailbox of its own over
# IMAP with TLS from the first byte, on a private Dovecot (Debian's
# dovecot-imapd) with one user per server. Probes go through SINKS loopback
# pellor-mailsink processes that deliver each message into the Maildir of
# its recipient's local part (--maildir-root), which is that user's INBOX
# in Dovecot: Dovecot reports it to the idling session as a delivery agent's
# would. The certificate is self-signed, made by openssl in the temporary
# directory, and trusted by pellor through SSL_CERT_FILE. `spread_probes`
# is on, so each mailbox's session opens at its server's first probe, all of
# them within the first interval, and then stays open.
#
# Prints, next to the target of 64 KiB per open session:
#   - sessions open (pellor's established connections to Dovecot) and
#     resident memory over time;
#   - resident memory per open session: all of pellor's, and what the open
#     sessions and probing added to the probers waiting before the first
#     probe;
#   - over ROUNDS rounds once every session is open: probes delivered per
#     round, late and failed ones, CPU (utime+stime from /proc) per probe and
#     as a share of one core, and the load;
#   - where pellor's resident memory is at the end (memory_breakdown.py).
#
# Runs as root (Dovecot's mail user and the sinks are then "nobody") or as
# an ordinary user (everything as that user).
# Env: SERVERS (default 1000), INTERVAL (seconds, default 30), TIMEOUT
# (default 10s), ROUNDS (default 3), SINKS (default 2), MAIL_ROOT (where
# the Maildirs live, default /dev/shm), KEEP_TMP (keep the run's files),
# HEAPTRACK_OUT (run pellor under heaptrack, writing there; at the end it
# is killed, so that nothing is freed on the way out, and the biggest
# holders of its heap are printed by allocation site).
set -euo pipefail
[ $# -eq 1 ] || { sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
n=${SERVERS:-1000}
interval=${INTERVAL:-30}
timeout=${TIMEOUT:-10s}
rounds=${ROUNDS:-3}
sinks=${SINKS:-2}
py=$(command -v /usr/bin/python3 || command -v python3)
for tool in /usr/sbin/dovecot openssl curl ss setpriv "$py"; do
  command -v "$tool" >/dev/null || { echo "imap_scale.sh: $tool is missing" >&2; exit 1; }
done
[ -x "$build/pellor" ] && [ -x "$build/pellor-mailsink" ] ||
  { echo "imap_scale.sh: build pellor and pellor_mailsink_main in $build first" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellor-imap-scale.XXXXXX")
mail=$(mktemp -d "${MAIL_ROOT:-/dev/shm}/pellor-imap-mail.XXXXXX")
chmod 755 "$tmp" "$mail"
pids=()
dovecot_pid=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # Dovecot's group: the master and every process it forked.
  if [ -n "$dovecot_pid" ]; then
    kill -TERM -- "-$dovecot_pid" 2>/dev/null || true
    sleep 1
    kill -KILL -- "-$dovecot_pid" 2>/dev/null || true
  fi
  [ -n "${KEEP_TMP:-}" ] && echo "kept $tmp" || rm -rf "$tmp"
  rm -rf "$mail"
}
trap cleanup EXIT

source "$root/bench/exporters.sh"  # free_port, wait_ok
now() { date +%s.%N; }
sleep_until() { sleep "$(awk -v due="$1" -v now="$(now)" 'BEGIN { d = due - now; printf "%.3f", (d > 0 ? d : 0) }')"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
load() { cut -d' ' -f1 /proc/loadavg; }
user_of() { printf 'mx%05d' "$1"; }

# Who reads and writes the mail: Dovecot refuses root as a mail user.
if [ "$(id -u)" -eq 0 ]; then
  mail_uid=$(id -u nobody) mail_gid=$(id -g nobody)
  as_mail_user=(setpriv --reuid="$mail_uid" --regid="$mail_gid" --clear-groups)
else
  mail_uid=$(id -u) mail_gid=$(id -g)
  as_mail_user=()
fi

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>"$tmp/openssl.err" ||
  { cat "$tmp/openssl.err" >&2; exit 1; }
chmod 600 "$tmp/key.pem"

for i in $(seq 0 $((n - 1))); do
  u=$(user_of "$i")
  printf '%s:{PLAIN}pw-%s:%s:%s::%s/%s::\n' "$u" "$u" "$mail_uid" "$mail_gid" "$mail" "$u"
  printf '%s/%s/%s\n' "$mail" "$u" new "$mail" "$u" cur "$mail" "$u" tmp >>"$tmp/dirs"
done >"$tmp/passwd"
xargs mkdir -p <"$tmp/dirs"
chown -R "$mail_uid:$mail_gid" "$mail"

imaps=$(free_port)
{
  cat <<EOF
base_dir = $tmp/run
state_dir = $tmp/state
log_path = $tmp/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = required
ssl_cert = <$tmp/cert.pem
ssl_key = <$tmp/key.pem
auth_mechanisms = plain login
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN $tmp/passwd
}
userdb {
  driver = passwd-file
  args = $tmp/passwd
}
mail_location = maildir:~
default_client_limit = $((3 * n + 100))
default_process_limit = $((n + 100))
default_vsz_limit = 1G
EOF
  # One login process proxies every TLS connection, and each imap process
  # serves a hundred users (all are one uid): Dovecot's own cost stays
  # small, and so does its count of inotify instances, of which a uid gets
  # 128 by default (beyond them Dovecot polls, reporting new mail late).
  login_chroot=""
  if [ "$(id -u)" -ne 0 ]; then
    printf 'default_internal_user = %s\ndefault_login_user = %s\n' "$(id -un)" "$(id -un)"
    printf 'service anvil {\n  chroot =\n}\n'
    login_chroot="  chroot ="
  fi
  cat <<EOF
service imap-login {
$login_chroot
  service_count = 0
  process_min_avail = 1
  inet_listener imap {
    port = 0
  }
  inet_listener imaps {
    port = $imaps
    ssl = yes
  }
}
service imap {
  service_count = 0
  client_limit = 100
}
EOF
} >"$tmp/dovecot.conf"
mkdir -p "$tmp/run" "$tmp/state"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
setsid /usr/sbin/dovecot -F -c "$tmp/dovecot.conf" >"$tmp/dovecot.out" 2>&1 &
dovecot_pid=$!
disown  # ended with its group at the end, and not reported as a killed job
deadline=$((SECONDS + 20))
until "$py" -c "import socket,sys; socket.create_connection(('127.0.0.1', $imaps), 1)" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || { echo "imap_scale.sh: dovecot did not start" >&2; cat "$tmp/dovecot.out" "$tmp/dovecot.log" >&2; exit 1; }
  sleep 0.1
done

ports=()
for j in $(seq 0 $((sinks - 1))); do
  "${as_mail_user[@]}" "$build/pellor-mailsink" --maildir-root "$mail" --port 0 --max-connections 20000 \
    >"$tmp/sink$j.out" 2>"$tmp/sink$j.err" &
  pids+=($!)
done
for j in $(seq 0 $((sinks - 1))); do
  deadline=$((SECONDS + 20))
  until line=$(grep -m1 'listening on' "$tmp/sink$j.out" 2>/dev/null); do
    [ $SECONDS -lt $deadline ] || { echo "imap_scale.sh: sink $j did not start" >&2; cat "$tmp/sink$j.err" >&2; exit 1; }
    sleep 0.1
  done
  p=${line##*:}
  ports+=("${p%%,*}")
done

port=$(free_port)
{
  printf 'address: 127.0.0.1\nport: %s\nmetricsPath: /metrics\n' "$port"
  printf 'log:\n  level: warn\n  log_path: %s/pellor.log\n' "$tmp"
  printf 'interval: %ss\ntimeout: %s\nspread_probes: true\nservers:\n' "$interval" "$timeout"
  for i in $(seq 0 $((n - 1))); do
    u=$(user_of "$i")
    printf '  - name: %s.imap.example\n    smtp_host: 127.0.0.1\n    smtp_port: %s\n' "$u" "${ports[$((i % sinks))]}"
    printf '    from: probe@imap.example\n    to: %s@imap.example\n' "$u"
    printf '    imap:\n      host: 127.0.0.1\n      port: %s\n      username: %s\n      password: pw-%s\n' \
      "$imaps" "$u" "$u"
  done
} >"$tmp/pellor.yaml"
launch=("$build/pellor")
[ -z "${HEAPTRACK_OUT:-}" ] || launch=(heaptrack -o "$HEAPTRACK_OUT" "$build/pellor")
SSL_CERT_FILE=$tmp/cert.pem "$root/scripts/with-probe-config" "$tmp/pellor.yaml" "${launch[@]}" \
  >"$tmp/pellor.out" 2>"$tmp/pellor.err" &
pellor=$!
launcher=$pellor
pids+=($pellor)
base="http://127.0.0.1:$port"
# /healthz answers without gathering, so the probers stay unstarted.
wait_ok "$base/healthz" || { cat "$tmp/pellor.err" >&2; exit 1; }
sleep 1
# Under heaptrack, pellor is a descendant of its script.
if [ -n "${HEAPTRACK_OUT:-}" ]; then
  pellor=$(pgrep -n -f "^$build/pellor")
  pids+=($pellor)  # ended on the way out too, whatever stops the run
fi
sessions() { ss -Htn state established "( dport = :$imaps )" | wc -l; }
# The delivered, late and failed probes of all servers: sums over a scrape.
counts() {
  curl -s --max-time 60 "$base/metrics" | awk '
    /^mail_deliver_durations_seconds_count/ { d += $NF }
    /^mail_late_mails_total/ { l += $NF }
    /^mail_send_fails_total/ { f += $NF }
    END { printf "%d %d %d\n", d, l, f }'
}
rss_idle=$(rss_kib "$pellor")

# The first scrape starts the probers.
t0=$(now)
read -r d_start _ _ < <(counts)
sleep 1
rss_started=$(rss_kib "$pellor")
(set +e
 while kill -0 "$pellor" 2>/dev/null; do
   echo "$(now) $(rss_kib "$pellor") $(sessions)"
   sleep 1
 done) >"$tmp/samples" 2>/dev/null &
pids+=($!)

# Every session has opened within the first interval; the window starts a
# few seconds after it.
w0=$(awk -v t="$t0" -v i="$interval" 'BEGIN { printf "%.3f", t + i + 5 }')
sleep_until "$w0"
c0=$(cpu_ticks "$pellor") l0=$(load)
read -r d0 late0 fail0 < <(counts)
sleep_until "$(awk -v t="$w0" -v i="$interval" -v r="$rounds" 'BEGIN { printf "%.3f", t + i * r }')"
c1=$(cpu_ticks "$pellor") l1=$(load)
read -r d1 late1 fail1 < <(counts)
open_end=$(sessions)
rss_end=$(rss_kib "$pellor")
"$py" "$root/bench/memory_breakdown.py" "$pellor" >"$tmp/breakdown" 2>/dev/null || true
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pellor/status")
dovecot_rss=$(ps -o rss= -g "$dovecot_pid" | awk '{s += $1} END {print s}')
imap_errors=$(grep -c 'IMAP mailbox' "$tmp/pellor.log" 2>/dev/null || true)

hz=$(getconf CLK_TCK)
awk -v n="$n" -v iv="$interval" -v r="$rounds" -v hz="$hz" -v c0="$c0" -v c1="$c1" -v l0="$l0" -v l1="$l1" \
  -v ds="$d_start" -v d0="$d0" -v d1="$d1" -v late="$late1" -v fail="$fail1" -v open="$open_end" \
  -v idle="$rss_idle" -v started="$rss_started" -v rss="$rss_end" -v th="$threads" -v dv="$dovecot_rss" \
  -v errs="$imap_errors" 'BEGIN {
  cpu = (c1 - c0) / hz; probes = d1 - d0
  printf "-- %d servers over IMAP (TLS from the first byte), a Dovecot user each, interval %ds\n", n, iv
  printf "sessions open at the end: %d of %d; IMAP error lines logged: %d\n", open, n, errs
  printf "probes delivered over %d rounds: %d (%.0f per round, %d due), %d before them; at the end late %d, send failures %d\n", r, probes, probes / r, n, d0 - ds, late, fail
  printf "CPU over those rounds: %.2f s = %.1f%% of one core, %.3f ms per probe (load %s->%s)\n", cpu, 100 * cpu / (r * iv), 1000 * cpu / (probes ? probes : 1), l0, l1
  printf "RSS (MiB): before the first scrape %.1f, after it %.1f, at the end %.1f; threads %d; Dovecot (all its processes) %.0f\n", idle / 1024, started / 1024, rss / 1024, th, dv / 1024
  if (open > 0)
    printf "memory per open session (target <= 64 KiB): %.1f KiB of all of pellor, %.1f KiB added by the sessions and probing\n", rss / open, (rss - started) / open
}'
echo "RSS and open sessions over time (s after the first scrape: MiB, sessions):"
awk -v t0="$t0" -v iv="$interval" '{ t = $1 - t0; if (t >= next_t) { printf "  %.0f: %.1f, %d\n", t, $2 / 1024, $3; next_t += iv / 3 } }' "$tmp/samples"
echo "resident memory at the end by mapping:"
sed 's/^/  /' "$tmp/breakdown"
if [ -n "${HEAPTRACK_OUT:-}" ]; then
  kill -KILL "$pellor"
  wait "$launcher" || true  # heaptrack writes its file once the process is gone
  echo "heap held at the end by allocation site:"
  heaptrack_print --print-leaks 1 --print-peaks 0 --print-allocators 0 --print-temporary 0 -f "$HEAPTRACK_OUT"* 2>/dev/null |
    grep -E "leaked over [0-9]+ calls from$|total memory leaked" -A1 | grep -v '^--' | head -40
fi
