#!/bin/sh
# The package velmora-tessel from build to purge:
#   package-install.sh SOURCE-DIR BUILD-DIR
# - scripts/package builds it in BUILD-DIR;
# - Depends: holds what the programs load at run time (Qt SQL drivers, the
#   platform plugin, libsecret) and no build tool, -dev package, server or
#   test tool;
# - lintian reports no error;
# - apt-get installs it on this machine; the settings directory belongs to
#   root:velmora, mode 2775; the system user velmora of the example units
#   exists (group velmora, no login shell, no home); the desktop entries
#   validate; both programs
#   print the package's version, have /etc/velmora compiled in, and start
#   offscreen;
#   velmora-sync --version, when the package has it;
# - remove leaves the settings directory, purge leaves it while it holds files.
# Exit 77 (skipped) without root or password-less sudo.
set -eu
SOURCE=${1:?usage: package-install.sh SOURCE-DIR BUILD-DIR}
BUILD=${2:?usage: package-install.sh SOURCE-DIR BUILD-DIR}
PACKAGE=velmora-tessel
SETTINGS=/etc/velmora

if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
elif sudo -n true 2>/dev/null; then
  SUDO="sudo -n"
else
  echo "SKIP: installing a package needs root or password-less sudo"
  exit 77
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

WORK=$(mktemp -d)
WINDOW_PID=""
INSTALLED=0
cleanup() {
  if [ -n "$WINDOW_PID" ]; then kill "$WINDOW_PID" 2>/dev/null || true; fi
  if [ "$INSTALLED" -eq 1 ]; then
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -o DPkg::Lock::Timeout=600 "$PACKAGE" \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "== scripts/package"
"$SOURCE/scripts/package" --no-install-deps "$BUILD" >"$WORK/package.log" 2>&1 || {
  cat "$WORK/package.log"; echo "FAIL: scripts/package"; exit 1; }
DEB=$(tail -n 1 "$WORK/package.log")
[ -f "$DEB" ] || { cat "$WORK/package.log"; echo "FAIL: no package named in the output"; exit 1; }
echo "$DEB"
dpkg-deb -I "$DEB"
VERSION=$(dpkg-deb -f "$DEB" Version)

echo "== Depends"
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
# One package name a line, alternatives included, versions dropped.
printf '%s\n' "$DEPENDS" | tr ',|' '\n\n' | sed 's/(.*)//; s/:any//; s/[[:space:]]//g' | sed '/^$/d' \
  > "$WORK/depends"
while read -r name; do
  case "$name" in
    *-dev|gcc|gcc-*|g++|g++-*|cpp|cpp-*|clang|clang-*|cmake|cmake-*|make|build-essential|pkg-config|pkgconf)
      fail "Depends holds the build tool or development package $name" ;;
    slapd|postgresql|postgresql-[0-9]*|xvfb|xauth|xdotool|lintian|gnome-keyring|sqlite3)
      fail "Depends holds the server, test tool or recommendation $name" ;;
  esac
done < "$WORK/depends"
# What the programs load at run time without linking to it: each file's
# package on this machine must be a dependency.
QT_PLUGINS=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)/qt6/plugins
for loaded in "$QT_PLUGINS/sqldrivers/libqsqlite.so" "$QT_PLUGINS/sqldrivers/libqsqlpsql.so" \
              "$QT_PLUGINS/platforms/libqxcb.so" "$(ldconfig -p | sed -n 's/^[[:space:]]*libsecret-1\.so\.0 .*=> //p' | head -n 1)"; do
  owner=$(dpkg-query -S "$(readlink -f "$loaded")" 2>/dev/null | head -n 1 | sed 's/:.*//')
  if [ -z "$owner" ]; then
    fail "no installed package holds $loaded"
  elif grep -qx "$owner" "$WORK/depends"; then
    pass "$loaded comes with the dependency $owner"
  else
    fail "$loaded comes with $owner, which is not in Depends: $DEPENDS"
  fi
done
RECOMMENDS=$(dpkg-deb -f "$DEB" Recommends)
for recommended in gnome-keyring sqlite3 libsasl2-modules-gssapi-mit; do
  printf '%s\n' "$RECOMMENDS" | tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep -qx "$recommended" \
    || fail "Recommends lacks $recommended: $RECOMMENDS"
done

echo "== Contents"
dpkg-deb -c "$DEB" | awk '{print $1, $2, $6}' > "$WORK/contents"
cat "$WORK/contents"
for file in ./usr/bin/VelmoraTesselAD ./usr/bin/VelmoraTesselExcel \
            ./usr/share/applications/VelmoraTesselAD.desktop ./usr/share/applications/VelmoraTesselExcel.desktop \
            ./usr/share/icons/hicolor/scalable/apps/VelmoraTesselAD.svg \
            ./usr/share/icons/hicolor/scalable/apps/VelmoraTesselExcel.svg \
            ./usr/share/velmora/schema/sqlite.sql ./usr/share/velmora/schema/postgresql.sql \
            ./usr/share/doc/velmora-tessel/copyright ./usr/share/doc/velmora-tessel/changelog.gz \
            ./usr/share/doc/velmora-tessel/administrators.md ./etc/velmora/ \
            ./usr/share/man/man1/VelmoraTesselAD.1.gz ./usr/share/man/man1/VelmoraTesselExcel.1.gz \
            ./usr/bin/velmora-sync ./usr/share/man/man1/velmora-sync.1.gz \
            ./usr/share/doc/velmora-tessel/examples/systemd/velmora-sync-directory.timer \
            ./usr/share/doc/velmora-tessel/examples/systemd/velmora-sync-directory-kerberos.service; do
  grep -q " $file\$" "$WORK/contents" || fail "the package lacks $file"
done
if grep -v ' \./usr/' "$WORK/contents" | grep -v ' \./$' | grep -v ' \./etc/$' | grep -qv ' \./etc/velmora/$'; then
  fail "the package installs outside /usr and /etc/velmora: $(grep -v ' \./usr/' "$WORK/contents" | tr '\n' ' ')"
fi

echo "== lintian"
# lintian warns when run as root; its findings are what matters.
lintian --tag-display-limit 0 "$DEB" >"$WORK/lintian" 2>"$WORK/lintian.err" || true
cat "$WORK/lintian"
if grep -q '^E: ' "$WORK/lintian"; then
  fail "lintian reports errors (above)"
elif ! [ -s "$WORK/lintian" ] && grep -qv 'root privileges' "$WORK/lintian.err"; then
  cat "$WORK/lintian.err"; fail "lintian did not run"
else
  pass "lintian: no error"
fi

echo "== apt-get install"
SETTINGS_EXISTED=0
if [ -e "$SETTINGS" ]; then SETTINGS_EXISTED=1; fi
cp "$DEB" "$WORK/$PACKAGE.deb"
chmod 755 "$WORK"
INSTALLED=1
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  --reinstall -o DPkg::Lock::Timeout=600 "$WORK/$PACKAGE.deb" || { fail "apt-get install"; exit 1; }
[ "$(dpkg-query -W -f='${Version}' "$PACKAGE")" = "$VERSION" ] || fail "installed version differs from $VERSION"

ownership=$(stat -c '%U:%G %a' "$SETTINGS" 2>/dev/null || echo missing)
if [ "$ownership" = "root:velmora 2775" ]; then
  pass "$SETTINGS is root:velmora 2775"
else
  fail "$SETTINGS is $ownership, not root:velmora 2775"
fi
account=$(getent passwd velmora | cut -d: -f6,7)
if [ "$account" = "/nonexistent:/usr/sbin/nologin" ] && [ "$(id -gn velmora)" = velmora ] && [ ! -e /nonexistent ]; then
  pass "the system user velmora: group velmora, no home, no login shell"
else
  fail "the system user velmora is missing or wrong: '$account' group $(id -gn velmora 2>/dev/null)"
fi
if [ -e /var/lib/dpkg/info/$PACKAGE.conffiles ] && [ -s /var/lib/dpkg/info/$PACKAGE.conffiles ]; then
  fail "the package has conffiles: $(cat /var/lib/dpkg/info/$PACKAGE.conffiles)"
fi

for entry in /usr/share/applications/VelmoraTesselAD.desktop /usr/share/applications/VelmoraTesselExcel.desktop; do
  if desktop-file-validate "$entry"; then pass "desktop-file-validate $entry"; else fail "desktop-file-validate $entry"; fi
done

for program in VelmoraTesselAD VelmoraTesselExcel velmora-sync; do
  if [ ! -e "/usr/bin/$program" ]; then
    [ "$program" = velmora-sync ] || fail "/usr/bin/$program is not installed"
    continue
  fi
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "/usr/bin/$program" --version 2>&1) || fail "$program --version: $out"
  case "$out" in
    *"$VERSION"*) pass "$program --version: $out" ;;
    *) fail "$program --version does not name $VERSION: $out" ;;
  esac
done

# The compiled-in settings directory is the package's.
for program in VelmoraTesselAD VelmoraTesselExcel; do
  if strings -a "/usr/bin/$program" | grep -qx "$SETTINGS"; then
    pass "$program names $SETTINGS"
  else
    fail "$program does not name $SETTINGS: $(strings -a "/usr/bin/$program" | grep '/velmora$' | tr '\n' ' ')"
  fi
done

# Each window starts offscreen and keeps running until stopped; a program
# that ends by itself within the wait failed to start.
for program in VelmoraTesselAD VelmoraTesselExcel; do
  QT_QPA_PLATFORM=offscreen "/usr/bin/$program" >"$WORK/$program.log" 2>&1 &
  WINDOW_PID=$!
  i=0
  while [ $i -lt 50 ] && kill -0 "$WINDOW_PID" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
  if kill -0 "$WINDOW_PID" 2>/dev/null; then
    kill "$WINDOW_PID"
    wait "$WINDOW_PID" 2>/dev/null || true
    pass "$program started offscreen"
  else
    status=0
    wait "$WINDOW_PID" || status=$?
    fail "$program ended at start with status $status: $(cat "$WORK/$program.log")"
  fi
  WINDOW_PID=""
done

echo "== apt-get remove, purge"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -o DPkg::Lock::Timeout=600 "$PACKAGE" >/dev/null \
  || fail "apt-get remove"
[ -d "$SETTINGS" ] && pass "remove leaves $SETTINGS" || fail "remove took $SETTINGS away"
MARKER="$SETTINGS/package-test-marker.INI"
if [ "$SETTINGS_EXISTED" -eq 0 ] && [ -d "$SETTINGS" ]; then
  $SUDO touch "$MARKER"
fi
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get purge -y -o DPkg::Lock::Timeout=600 "$PACKAGE" >/dev/null \
  || fail "apt-get purge"
INSTALLED=0
[ -z "$(dpkg-query -W -f='${db:Status-Status}' "$PACKAGE" 2>/dev/null | grep -v not-installed)" ] \
  || fail "$PACKAGE is still known to dpkg after purge"
if dpkg-statoverride --list "$SETTINGS" >/dev/null 2>&1; then fail "purge left the statoverride of $SETTINGS"; fi
if [ "$SETTINGS_EXISTED" -eq 0 ]; then
  if [ -f "$MARKER" ]; then pass "purge leaves $SETTINGS while it holds files"; else fail "purge took a non-empty $SETTINGS away"; fi
  $SUDO rm -f "$MARKER"
  $SUDO rmdir "$SETTINGS" 2>/dev/null || true
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "every package check passed"
