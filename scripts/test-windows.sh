#!/usr/bin/env bash
# The Windows build of the core and kestrava-cli, cross-built with mingw-w64
# and tested under wine:
#   1. installs mingw-w64 and wine (64-bit only) when they are missing;
#   2. builds the Linux programs the tests talk to: the device simulator and a
#      loop-back plug, both on pseudo-terminals (build/win-host);
#   3. cross-builds for Windows (build/win64, cmake/mingw-w64-x86_64.cmake);
#   4. runs the tests under wine in a prefix of its own (build/wine-prefix),
#      and kestrava-cli.exe itself, the window (win/) under wine's null
#      graphics driver (no display needed);
#   5. makes the installer (cpack -G NSIS) and installs and uninstalls it
#      silently in a prefix of its own.
# The Qt window and the simulator are not built for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

stages=()
stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== windows: $name"
  "$@"
  stages+=("$(printf '%-16s %4d s' "$name" $((SECONDS - start)))")
}

setup() {
  scripts/setup-debian.sh
  local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 nsis)
  local missing=()
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
  fi
  echo "installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

host_tools() {
  cmake -S . -B build/win-host -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVA_BUILD_UI=OFF \
    -DKESTRAVA_BUILD_TESTS=OFF -DKESTRAVA_WERROR=ON >/dev/null
  cmake --build build/win-host -j"$jobs" --target kestrava-devsim
  c++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
    -o build/win-host/kestrava-loopback tests/win32/loopback_main.cpp
  ln -sf sim/kestrava-devsim build/win-host/kestrava-devsim
}

export WINEPREFIX=$root/build/wine-prefix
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
  timeout --kill-after=10 60 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
    >/dev/null </dev/null
  timeout --kill-after=10 60 wineserver -w
  # From here on one wine server serves every program (stop_wine ends it), so
  # that no test starts while the previous one's server is shutting down. A
  # test program that fails says how (its status, wine's messages):
  # scripts/wine-run.sh.
  wineserver -p
}

cross_build() {
  cmake -S . -B build/win64 --toolchain cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKESTRAVA_WERROR=ON \
    -DKESTRAVA_HOST_TOOLS="$root/build/win-host" >/dev/null
  cmake --build build/win64 -j"$jobs"
}

# The program itself, as a user runs it.
smoke() {
  local cli=build/win64/cli/kestrava-cli.exe
  timeout --kill-after=10 60 wine "$cli" --version
  timeout --kill-after=10 60 wine "$cli" check examples/tiny.hex
}

tests() {
  ctest --test-dir build/win64 -j"$jobs" --output-on-failure
}

# The installer: made by cpack, installed silently into a fresh prefix of its
# own, the installed program run, and uninstalled silently without a trace.
installer() {
  (cd build/win64 && cpack -G NSIS >/dev/null)
  local setup
  setup=$(ls build/win64/kestrava-*-win64.exe)
  scripts/check-installer.sh "$setup"
}

stop_wine() {
  timeout 30 wineserver -k 2>/dev/null || true
}
trap stop_wine EXIT

stage "setup" setup
stage "host tools" host_tools
stage "wine prefix" wine_prefix
stage "cross build" cross_build
stage "smoke" smoke
stage "tests" tests
stop_wine
stage "installer" installer

echo "== windows: time per stage"
printf '  %s\n' "${stages[@]}"
