#!/usr/bin/env bash
# Checks the Debian packages end to end: builds them (scripts/package.sh), checks them
# with lintian, desktop-file-validate, appstreamcli and systemd-analyze, installs all three
# on this machine, runs the installed service the way its unit does (under systemd when it
# runs here, else as the unit's user with the unit's command line), logs in with the
# installed vlmctl, then removes and purges the packages and checks what each step leaves
# behind.
#
# It installs packages and makes a system user: it needs root or sudo without a
# password, and exits 77 (skipped) without. Whatever happens, the packages are purged
# at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  if sudo -n true 2>/dev/null; then
    SUDO=(sudo -n)
  else
    echo "SKIPPED: the package test installs packages and needs root or password-less sudo"
    exit 77
  fi
fi
as_root() { "${SUDO[@]}" "$@"; }

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
step() { echo "== $*"; }

if [[ "${VLM_PACKAGE_SKIP_BUILD:-0}" != "1" ]]; then
  step "building the packages"
  ./scripts/package.sh
fi
VERSION=$(sed -n 's/^project(VLM VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
ARCH=$(dpkg --print-architecture)
SERVICE_DEB="$ROOT/build/packages/vlmservice_${VERSION}_${ARCH}.deb"
CONSOLE_DEB="$ROOT/build/packages/vlmconsole_${VERSION}_${ARCH}.deb"
CTL_DEB="$ROOT/build/packages/vlmctl_${VERSION}_${ARCH}.deb"
[[ -f "$SERVICE_DEB" && -f "$CONSOLE_DEB" && -f "$CTL_DEB" ]] || fail "no packages of version $VERSION in build/packages"

step "lintian"
# Every tag that remains is overridden, with the reason, in packaging/debian/*.lintian-overrides.
lintian --fail-on error,warning --display-level '>=warning' "$SERVICE_DEB" "$CONSOLE_DEB" "$CTL_DEB" || fail "lintian"

step "desktop entry and AppStream metadata"
desktop-file-validate packaging/console/com.corvayne.VLMConsole.desktop || fail "desktop-file-validate"
appstreamcli validate --no-net packaging/console/com.corvayne.VLMConsole.metainfo.xml || fail "appstreamcli validate"
grep -q "<release version=\"$VERSION\"" packaging/console/com.corvayne.VLMConsole.metainfo.xml ||
  fail "the metainfo has no release entry for version $VERSION"

UNIT=/lib/systemd/system/VLMServiceV2.service
SERVICE_PID=""
cleanup() {
  if [[ -n "$SERVICE_PID" ]] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    as_root kill -TERM "$SERVICE_PID" 2>/dev/null || true
  fi
  if dpkg-query -W -f='${Status}' vlmservice 2>/dev/null | grep -qv "not-installed" ||
    dpkg-query -W -f='${Status}' vlmconsole 2>/dev/null | grep -qv "not-installed" ||
    dpkg-query -W -f='${Status}' vlmctl 2>/dev/null | grep -qv "not-installed"; then
    as_root env DEBIAN_FRONTEND=noninteractive dpkg --purge vlmservice vlmconsole vlmctl >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
cleanup  # what an earlier run may have left

step "installing"
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "$SERVICE_DEB" "$CONSOLE_DEB" "$CTL_DEB" || fail "installing the packages"

step "what the installation made"
id vlmservice >/dev/null || fail "no user vlmservice"
[[ $(getent passwd vlmservice | cut -d: -f7) == */nologin || $(getent passwd vlmservice | cut -d: -f7) == /bin/false ]] ||
  fail "the user vlmservice has a login shell"
[[ $(stat -c '%U:%G %a' /var/lib/vlmservice) == "vlmservice:vlmservice 700" ]] ||
  fail "/var/lib/vlmservice is $(stat -c '%U:%G %a' /var/lib/vlmservice)"
[[ $(stat -c '%U:%G %a' /etc/vlmservice/settings.ini) == "vlmservice:vlmservice 600" ]] ||
  fail "/etc/vlmservice/settings.ini is $(stat -c '%U:%G %a' /etc/vlmservice/settings.ini)"
dpkg-query -W -f='${Conffiles}\n' vlmservice | grep -q " /etc/vlmservice/settings.ini " ||
  fail "settings.ini is not a configuration file of the package"
for file in /usr/sbin/VLMService "$UNIT" /usr/bin/VLMConsole /usr/share/applications/com.corvayne.VLMConsole.desktop \
  /usr/share/icons/hicolor/scalable/apps/com.corvayne.VLMConsole.svg \
  /usr/share/metainfo/com.corvayne.VLMConsole.metainfo.xml /usr/bin/vlmctl \
  /usr/share/bash-completion/completions/vlmctl /usr/share/man/man1/vlmctl.1.gz; do
  [[ -f "$file" ]] || fail "$file was not installed"
done
[[ -L /etc/systemd/system/multi-user.target.wants/VLMServiceV2.service ]] || fail "the service was not enabled"
for setting in "User=vlmservice" "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" \
  "PrivateDevices=yes" "CapabilityBoundingSet=" "SystemCallFilter=@system-service"; do
  grep -qx "$setting" "$UNIT" || fail "the unit lacks $setting"
done
systemd-analyze verify "$UNIT" || fail "systemd-analyze verify"
/usr/sbin/VLMService --version | grep -qx "VLMService $VERSION" || fail "the installed program is not version $VERSION"

step "running the installed service"
if [[ -d /run/systemd/system ]]; then
  # Started by the installation; the shipped port.
  PORT=8100
  as_root systemctl is-active --quiet VLMServiceV2 || as_root systemctl start VLMServiceV2 || fail "systemctl start"
else
  # No systemd here: the unit's command line as the unit's user, without privileges, with
  # the unit's file mask, on a port that is free on this machine (below the range the
  # kernel hands out to outgoing connections, whose ports no connect would find).
  PORT=""
  read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range
  for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % (ephemeral - 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      PORT=$candidate
      break
    fi
  done
  [[ -n "$PORT" ]] || fail "no free port"
  as_root sed -i "s/^Port=.*/Port=$PORT/" /etc/vlmservice/settings.ini
  unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -n 1; }
  read -r -a EXEC <<<"$(unit_value ExecStart)"
  OUTPUT=$(mktemp)
  # Started directly (not through a function), so that $! is the program itself (or sudo,
  # which passes signals on).
  "${SUDO[@]}" sh -c "umask $(unit_value UMask); exec setpriv --reuid=$(unit_value User) --regid=$(unit_value Group) \
    --init-groups --no-new-privs --bounding-set=-all --inh-caps=-all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    ${EXEC[*]}" >"$OUTPUT" 2>&1 &
  SERVICE_PID=$!
  # Waits for the line the program prints once its start is complete (or for its end).
  deadline=$((SECONDS + 300))
  until grep -q " started (" "$OUTPUT"; do
    kill -0 "$SERVICE_PID" 2>/dev/null || fail "the service ended: $(cat "$OUTPUT")"
    ((SECONDS < deadline)) || fail "the service did not start: $(cat "$OUTPUT")"
    sleep 0.2
  done
  grep -q "^Listening on " "$OUTPUT" || fail "the service does not listen: $(cat "$OUTPUT")"
  pgrep -u vlmservice -x VLMService >/dev/null || fail "the service does not run as vlmservice"
fi
# The installed command-line client logs in, lists the sessions (its own among them) and
# logs out.
sessions=$(VLM_PASSWORD= vlmctl --port "$PORT" --timeout 120 --csv --columns Username sessions list) ||
  fail "vlmctl could not log in on port $PORT"
grep -qx "admin" <<<"${sessions//$'\r'/}" || fail "vlmctl did not list its own session: $sessions"
metrics=$(curl -sS --max-time 120 "http://127.0.0.1:$PORT/metrics") || fail "no metrics"
grep -qx "vlm_build_info{version=\"$VERSION\"} 1" <<<"$metrics" || fail "the metrics lack the build information"
grep -qx "vlm_logins_total 1" <<<"$metrics" || fail "the metrics did not count the login"
[[ $(stat -c '%U %a' /var/lib/vlmservice/users.db) == "vlmservice 600" ]] || fail "users.db is not the service's alone"
if [[ -n "$SERVICE_PID" ]]; then
  as_root kill -TERM "$SERVICE_PID" 2>/dev/null || true
  wait "$SERVICE_PID" || fail "the service did not stop cleanly: $(cat "$OUTPUT")"
  SERVICE_PID=""
fi

step "removing"
as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq vlmservice vlmconsole vlmctl ||
  fail "removing the packages"
for file in /usr/sbin/VLMService /usr/bin/VLMConsole /usr/bin/vlmctl "$UNIT"; do
  [[ ! -e "$file" ]] || fail "$file is left after removal"
done
[[ -f /var/lib/vlmservice/users.db ]] || fail "the data went with the removal"
grep -q "^Port=$PORT\$" /etc/vlmservice/settings.ini 2>/dev/null || [[ -d /run/systemd/system ]] ||
  fail "the settings went with the removal"
dpkg-query -W -f='${Status}' vlmservice | grep -q "config-files" || fail "vlmservice is not left as configuration"

step "purging"
[[ -z "$(dpkg-query -W -f='${Status}' vlmconsole 2>/dev/null | grep -v not-installed)" ]] ||
  fail "vlmconsole is left after removal"
[[ -z "$(dpkg-query -W -f='${Status}' vlmctl 2>/dev/null | grep -v not-installed)" ]] ||
  fail "vlmctl is left after removal"
as_root env DEBIAN_FRONTEND=noninteractive dpkg --purge vlmservice >/dev/null || fail "purging the package"
for path in /var/lib/vlmservice /etc/vlmservice /etc/systemd/system/multi-user.target.wants/VLMServiceV2.service; do
  [[ ! -e "$path" ]] || fail "$path is left after the purge"
done
! dpkg-statoverride --list | grep -q vlmservice || fail "ownership overrides are left after the purge"
# The system user stays (see packaging/debian/vlmservice.postrm); a new installation takes it up again.
id vlmservice >/dev/null || fail "the user vlmservice went with the purge"
echo "The packages passed."
