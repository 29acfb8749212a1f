#!/usr/bin/env bash
# at-dpi.sh DPI PROGRAM [ARGS...]
#
# Runs a Windows program under wine with the system DPI set to DPI: the
# prefix's ($WINEPREFIX) LogPixels, which wine reads when a program starts.
# The setting is the prefix's, so nothing else that draws a window may start
# meanwhile (CTest: the same RESOURCE_LOCK as the window tests); it is removed
# again afterwards, whatever happens. PROGRAM gets DPI in
# KESTRAVA_WIN_TEST_DPI, to check that the setting took. Exits with PROGRAM's
# status.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 DPI PROGRAM [ARGS...]" >&2
  exit 2
fi
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix}"
dpi=$1
shift
key='HKCU\Control Panel\Desktop'
wine_run=$(dirname "$0")/../../scripts/wine-run.sh
# reg WHAT ARGS...: one change to the prefix's registry, which takes well
# under a second; bounded, and named when it fails (wine-run.sh says how), so
# that a hang or a failure here is never mistaken for the program's.
reg() {
  local what=$1
  shift
  KESTRAVA_WINE_TIMEOUT=20 "$wine_run" reg "$@" </dev/null >/dev/null ||
    { echo "-- at-dpi: $what failed" >&2 && return 1; }
}
restore() {
  reg "removing the system DPI" delete "$key" /v LogPixels /f || true
}
trap restore EXIT
reg "setting the system DPI to $dpi" add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f
KESTRAVA_WIN_TEST_DPI=$dpi "$@"
