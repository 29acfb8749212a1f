# Sourced by the scripts that run the Windows build under wine, from the
# project root: wine's settings for the tests' prefix (build/wine-prefix),
# and the functions that prepare it and end its server.
#   wine_prefix   makes the prefix if it is missing, selects the null graphics
#                 driver, and starts one persistent wine server
#   stop_wine     ends that server
export WINEPREFIX=$PWD/build/wine-prefix
export WINEDEBUG=-all
export WINEARCH=win64
# No desktop integration, no dialogs asking to install Mono or Gecko.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export DISPLAY=

wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout --kill-after=10 300 wineboot -i
  fi
  # A server left running by an earlier run that was killed (a persistent one
  # never ends by itself, and waiting for it would only time out).
  timeout 30 wineserver -k 2>/dev/null || true
  # Windows without a display: the null graphics driver lets the window
  # tests create, paint and read back real windows.
  KESTRAVA_WINE_TIMEOUT=60 scripts/wine-run.sh reg add 'HKCU\Software\Wine\Drivers' \
    /v Graphics /d null /f >/dev/null </dev/null
  # The system's DPI as wine's default (96): tests/win32/at-dpi.sh sets it
  # for one program and removes it afterwards, unless it was killed.
  KESTRAVA_WINE_TIMEOUT=60 scripts/wine-run.sh reg delete 'HKCU\Control Panel\Desktop' \
    /v LogPixels /f >/dev/null 2>&1 </dev/null || true
  timeout --kill-after=10 60 wineserver -w
  # From here on one wine server serves every program (stop_wine ends it), so
  # that no test starts while the previous one's server is shutting down. A
  # test program that fails says how (its status, wine's messages):
  # scripts/wine-run.sh.
  wineserver -p
}

stop_wine() {
  timeout 30 wineserver -k 2>/dev/null || true
}
