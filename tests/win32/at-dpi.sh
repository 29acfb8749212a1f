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
restore() {
  timeout --kill-after=10 60 wine reg delete "$key" /v LogPixels /f >/dev/null 2>&1 </dev/null || true
}
trap restore EXIT
timeout --kill-after=10 60 wine reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f \
  >/dev/null </dev/null
KESTRAVA_WIN_TEST_DPI=$dpi "$@"
