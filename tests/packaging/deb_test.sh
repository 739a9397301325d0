#!/usr/bin/env bash
# deb_test.sh BINARY
#
# Builds the Debian package from BINARY with scripts/build-deb (and an older
# version of it for the upgrade), inspects it, runs lintian, then installs,
# upgrades, reinstalls, removes and purges it with dpkg inside a private
# mount namespace whose /etc, /usr and /var are throwaway overlays: the
# machine's own system is never changed. Needs root (CI runs as root);
# otherwise it is skipped (exit 77).
set -euo pipefail
binary=$(readlink -f "$1")
src=$(cd "$(dirname "$0")/../.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package, even into overlays, needs root"
  exit 77
fi

if [ "${PELLOR_DEB_IN_NS:-}" != "1" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/pellor-deb-test.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  failures=0
  check() {  # check DESCRIPTION COMMAND...
    if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
  }

  # A sanitizer build is large: xz would take longer than all the rest.
  export PELLOR_DEB_COMPRESSION=gzip PELLOR_DEB_LEVEL=1
  deb=$("$src/scripts/build-deb" "$binary" "$work/new")
  # The older build for the upgrade: the same files under an older version.
  dpkg-deb -R "$deb" "$work/oldroot"
  sed -i 's/^Version: .*/Version: 0.9.0/' "$work/oldroot/DEBIAN/control"
  mkdir -p "$work/old"
  old=$work/old/pellor_0.9.0_$(dpkg --print-architecture).deb
  dpkg-deb --root-owner-group -Zgzip -z1 --build "$work/oldroot" "$old" >/dev/null
  rm -rf "$work/oldroot"
  version=$(dpkg-deb -f "$deb" Version)
  echo "built $deb"

  # What the archive holds, with modes and owners.
  dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's#\./#/#' >"$work/contents"
  for entry in \
    "-rwxr-xr-x root/root /usr/bin/pellor" \
    "-rw-r----- root/root /etc/varn-exporter/pellor.yaml" \
    "-rw-r--r-- root/root /etc/default/pellor" \
    "-rw-r--r-- root/root /lib/systemd/system/pellor.service" \
    "-rw-r--r-- root/root /usr/share/man/man1/pellor.1.gz" \
    "-rw-r--r-- root/root /usr/share/bash-completion/completions/pellor" \
    "-rw-r--r-- root/root /usr/share/zsh/vendor-completions/_pellor" \
    "-rw-r--r-- root/root /usr/share/doc/pellor/README.md" \
    "-rw-r--r-- root/root /usr/share/doc/pellor/prometheus/pellor-rules.yml" \
    "-rw-r--r-- root/root /usr/share/doc/pellor/grafana/pellor.json" \
    "-rw-r--r-- root/root /usr/share/doc/pellor/copyright" \
    "-rw-r--r-- root/root /usr/share/doc/pellor/changelog.gz"; do
    check "archive holds $entry" grep -qxF -- "$entry" "$work/contents"
  done
  check "nothing under /usr/local" bash -c "! grep -q ' /usr/local' '$work/contents'"
  check "file name carries the version" test "$(basename "$deb")" = "pellor_${version}_$(dpkg --print-architecture).deb"
  dpkg-deb -e "$deb" "$work/control"
  check "conffiles: the configuration and the defaults" \
    test "$(sort "$work/control/conffiles" | tr '\n' ' ')" = "/etc/default/pellor /etc/varn-exporter/pellor.yaml "
  check "depends on adduser" grep -q '^Depends: adduser, ' "$work/control/control"
  check "unit runs /usr/bin/pellor" grep -q '^ExecStart=/usr/bin/pellor ' "$src/packaging/pellor.service"
  check "man page generated from the binary" bash -c "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/share/man/man1/pellor.1.gz | zcat | grep -q -- 'use_ratelimit'"

  # lintian: errors fail the test, the rest is shown.
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 && lint=0 || lint=$?
  sed 's/^/lintian: /' "$work/lintian"
  check "lintian reports no errors" test "$lint" -eq 0

  PELLOR_DEB_IN_NS=1 unshare --mount --propagation private "$0" "$binary" "$work" "$deb" "$old" || failures=$((failures + 1))
  echo "$failures failure(s)"
  [ "$failures" -eq 0 ]
  exit
fi

# --- Inside the private mount namespace -------------------------------------
work=$2 deb=$3 old=$4
failures=0
check() {
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
layers=$work/layers
mkdir -p "$layers"
mount -t tmpfs -o size=512m tmpfs "$layers"
for d in etc usr var; do
  mkdir -p "$layers/$d/upper" "$layers/$d/work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$layers/$d/upper,workdir=$layers/$d/work" "/$d"
done
# No systemd runs here: the maintainer scripts' systemctl calls are skipped.
export DEBIAN_FRONTEND=noninteractive
# The man page index is rebuilt on every install otherwise; it is not under test.
echo "man-db man-db/auto-update boolean false" | debconf-set-selections
dpkgq() { dpkg-query -W -f="$1" pellor 2>/dev/null || true; }
mode() { stat -c '%a %U:%G' "$1" 2>/dev/null || echo missing; }

check "older build installs" dpkg -i "$old"
check "system user pellor exists" getent passwd pellor
check "system group pellor exists" getent group pellor
check "user pellor is a system user without login" \
  bash -c '[ "$(getent passwd pellor | cut -d: -f3)" -lt 1000 ] && getent passwd pellor | grep -q ":/usr/sbin/nologin$"'
check "upgrade to $(dpkg-deb -f "$deb" Version) over 0.9.0" dpkg -i "$deb"
check "installed version is the new one" test "$(dpkgq '${Version}')" = "$(dpkg-deb -f "$deb" Version)"
check "same version reinstalls over itself" dpkg -i "$deb"
check "configuration is 0640 root:pellor" test "$(mode /etc/varn-exporter/pellor.yaml)" = "640 root:pellor"
check "defaults file is 0644 root:root" test "$(mode /etc/default/pellor)" = "644 root:root"
check "unit installed" test -f /lib/systemd/system/pellor.service
check "/usr/bin/pellor --help answers" bash -c '/usr/bin/pellor --help 2>&1 | grep -q "usage: pellor"'
check "the service user can read the configuration" \
  bash -c 'setpriv --reuid pellor --regid pellor --init-groups /usr/bin/pellor --help >/dev/null 2>&1'
check "other users cannot read the configuration" \
  bash -c '! setpriv --reuid nobody --regid nogroup --clear-groups cat /etc/varn-exporter/pellor.yaml >/dev/null 2>&1'
check "systemd-analyze verify is clean" bash -c 'out=$(systemd-analyze verify /lib/systemd/system/pellor.service 2>&1); echo -n "$out"; [ -z "$out" ]'
check "bash completion loads" bash -c 'source /usr/share/bash-completion/completions/pellor'

echo "# edited by the admin" >>/etc/varn-exporter/pellor.yaml
mkdir -p /var/log/pellor && echo line >/var/log/pellor/exporter.log
check "remove" dpkg -r pellor
check "remove keeps the edited configuration" grep -q "edited by the admin" /etc/varn-exporter/pellor.yaml
check "remove keeps /etc/default/pellor" test -f /etc/default/pellor
check "remove takes the binary" test ! -e /usr/bin/pellor
check "package left in config-files state" test "$(dpkgq '${db:Status-Abbrev}')" = "rc "
check "purge" dpkg -P pellor
check "purge takes the configuration" test ! -e /etc/varn-exporter/pellor.yaml
check "purge takes /etc/default/pellor" test ! -e /etc/default/pellor
check "purge takes the logs" test ! -e /var/log/pellor
check "package gone from dpkg's database" test -z "$(dpkgq '${db:Status-Abbrev}')"
[ "$failures" -eq 0 ]
