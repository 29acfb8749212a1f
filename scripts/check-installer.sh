#!/usr/bin/env bash
# check-installer.sh SETUP.EXE
#
# Installs the Windows installer silently into a fresh wine prefix of its own
# (build/wine-install-prefix, removed afterwards), runs the installed
# kestrava-cli.exe --version, checks the Start-menu shortcut, uninstalls
# silently and checks that nothing of Kestrava is left: no folder, no
# shortcut, no uninstall entry. Exits 1 on the first thing that is wrong.
set -euo pipefail
cd "$(dirname "$0")/.."
setup=$(realpath "$1")

export WINEPREFIX=$PWD/build/wine-install-prefix
export WINEDEBUG=-all
export WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export DISPLAY=
rm -rf "$WINEPREFIX"
finish() {
  timeout 30 wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap finish EXIT

fail() {
  echo "installer: $*" >&2
  exit 1
}

timeout --kill-after=10 300 wineboot -i </dev/null >/dev/null 2>&1
timeout --kill-after=10 60 wineserver -w

drive=$WINEPREFIX/drive_c
dir="$drive/Program Files/Kestrava"
uninstallEntry() {
  KESTRAVA_WINE_TIMEOUT=60 scripts/wine-run.sh reg query \
    'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' </dev/null 2>/dev/null |
    grep -i 'Uninstall\\Kestrava' || true
}
shortcuts() { find "$drive" -name 'Kestrava.lnk' 2>/dev/null; }

KESTRAVA_WINE_TIMEOUT=120 scripts/wine-run.sh "$setup" /S </dev/null
timeout --kill-after=10 60 wineserver -w
for exe in kestrava.exe kestrava-cli.exe; do
  [ -f "$dir/bin/$exe" ] || fail "no $exe in Program Files"
done
[ -n "$(shortcuts)" ] || fail "no Start-menu shortcut"
version=$(KESTRAVA_WINE_TIMEOUT=60 scripts/wine-run.sh \
  'C:\Program Files\Kestrava\bin\kestrava-cli.exe' --version </dev/null | tr -d '\r')
[ "$version" = "kestrava-cli 3.0.0" ] || fail "installed kestrava-cli --version said: $version"
[ -n "$(uninstallEntry)" ] || fail "no uninstall entry"
echo "installed: $(du -sk "$dir" | cut -f1) KB in Program Files, shortcut $(shortcuts | sed "s|$drive/||")"

# The uninstaller runs on from a copy of itself in the temp folder after it
# returns: wait for the wine server to be idle before looking.
KESTRAVA_WINE_TIMEOUT=120 scripts/wine-run.sh "$dir/Uninstall.exe" /S </dev/null
timeout --kill-after=10 120 wineserver -w
[ ! -e "$dir" ] || fail "left behind: $(find "$dir" | head -5)"
[ -z "$(shortcuts)" ] || fail "shortcut left behind: $(shortcuts)"
[ -z "$(uninstallEntry)" ] || fail "uninstall entry left behind: $(uninstallEntry)"
echo "uninstalled: nothing left"
