#!/usr/bin/env bash
# check-installer.sh SETUP.EXE
#
# Installs the Windows installer silently into a fresh wine prefix of its own
# (build/wine-install-prefix, removed afterwards), runs the installed
# kestrava-cli.exe --version, checks the Start-menu shortcut (in a folder
# "Kestrava"), the licences (Kestrava's, cpp-httplib's), README and examples
# beside the programs and the programs' folder on the system PATH, uninstalls
# silently and checks that nothing of Kestrava is left: no folder, no
# shortcut, no uninstall entry, no registry key, nothing on the PATH. Exits 1
# on the first thing that is wrong.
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
# The registry keys the installer may leave under the vendor's name.
vendorKeys() {
  local root
  for root in HKLM HKCU; do
    KESTRAVA_WINE_TIMEOUT=60 scripts/wine-run.sh reg query "$root\\Software\\Kestrava developers" \
      </dev/null >/dev/null 2>&1 && echo "$root\\Software\\Kestrava developers"
  done
  true
}
systemPath() {
  KESTRAVA_WINE_TIMEOUT=60 scripts/wine-run.sh reg query \
    'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH </dev/null 2>/dev/null |
    tr -d '\r' | grep -i 'PATH' || true
}

KESTRAVA_WINE_TIMEOUT=120 scripts/wine-run.sh "$setup" /S </dev/null
timeout --kill-after=10 60 wineserver -w
for exe in kestrava.exe kestrava-cli.exe; do
  [ -f "$dir/bin/$exe" ] || fail "no $exe in Program Files"
done
[ -n "$(shortcuts)" ] || fail "no Start-menu shortcut"
shortcuts | grep -q '/Kestrava/Kestrava.lnk$' || fail "the Start-menu folder is not Kestrava: $(shortcuts)"
for doc in LICENSE.txt LICENSE-cpp-httplib.txt README.md examples/tiny.hex examples/multi-block.hex; do
  [ -f "$dir/$doc" ] || fail "no $doc in Program Files"
done
systemPath | grep -qi 'Kestrava\\bin' || fail "the programs' folder is not on the PATH: $(systemPath)"
version=$(KESTRAVA_WINE_TIMEOUT=60 scripts/wine-run.sh \
  'C:\Program Files\Kestrava\bin\kestrava-cli.exe' --version </dev/null | tr -d '\r')
expected=$(sed -n 's/^#define KESTRAVA_VERSION "\(.*\)"$/kestrava-cli \1/p' \
  "$(dirname "$setup")/generated/kestrava/Version.h")
[ "$version" = "$expected" ] || fail "installed kestrava-cli --version said: $version, not $expected"
[ -n "$(uninstallEntry)" ] || fail "no uninstall entry"
echo "installed: $(du -sk "$dir" | cut -f1) KB in Program Files, shortcut $(shortcuts | sed "s|$drive/||")"

# The uninstaller runs on from a copy of itself in the temp folder after it
# returns: wait for the wine server to be idle before looking.
KESTRAVA_WINE_TIMEOUT=120 scripts/wine-run.sh "$dir/Uninstall.exe" /S </dev/null
timeout --kill-after=10 120 wineserver -w
[ ! -e "$dir" ] || fail "left behind: $(find "$dir" | head -5)"
[ -z "$(shortcuts)" ] || fail "shortcut left behind: $(shortcuts)"
[ -z "$(uninstallEntry)" ] || fail "uninstall entry left behind: $(uninstallEntry)"
[ -z "$(vendorKeys)" ] || fail "registry key left behind: $(vendorKeys)"
if systemPath | grep -qi 'Kestrava'; then fail "left on the PATH: $(systemPath)"; fi
echo "uninstalled: nothing left"
