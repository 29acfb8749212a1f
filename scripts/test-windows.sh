#!/usr/bin/env bash
# The Windows build of the core and kestrava-cli, cross-built with mingw-w64
# and tested under wine:
#   1. installs mingw-w64 and wine (64-bit only) when they are missing;
#   2. builds the Linux programs the tests talk to: the device simulator and a
#      loop-back plug, both on pseudo-terminals (build/win-host);
#   3. makes SQLite's amalgamation and takes cpp-httplib's whole header from
#      Debian's source packages (scripts/windows-sqlite.sh and
#      scripts/windows-httplib.sh, kept in build/win-sqlite and
#      build/win-httplib), cross-builds
#      for Windows (build/win64, cmake/mingw-w64-x86_64.cmake) and checks that
#      the programs import no DLL beyond Windows' own;
#   4. runs the tests under wine in a prefix of its own (build/wine-prefix),
#      and kestrava-cli.exe itself, the window (win/) under wine's null
#      graphics driver (no display needed);
#   5. makes the installer (cpack -G NSIS) and installs and uninstalls it
#      silently in a prefix of its own.
# The Qt window and the simulator are not built for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KESTRAVA_JOBS:-$(nproc)}  # KESTRAVA_JOBS: fewer on a shared machine

STAGE_PREFIX="windows: "
source scripts/stages.sh

setup() {
  # tcl and curl: SQLite's amalgamation is generated with tclsh from a source
  # package fetched from Debian's mirror. python3: the page's test.
  scripts/setup-debian.sh g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 nsis \
    tcl curl ca-certificates xz-utils python3
}

host_tools() {
  cmake -S . -B build/win-host -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVA_BUILD_UI=OFF \
    -DKESTRAVA_BUILD_TESTS=OFF -DKESTRAVA_WERROR=ON >/dev/null
  cmake --build build/win-host -j"$jobs" --target kestrava-devsim
  c++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror \
    -o build/win-host/kestrava-loopback tests/win32/loopback_main.cpp
  ln -sf sim/kestrava-devsim build/win-host/kestrava-devsim
}

# The prefix, wine's settings and one wine server for every test program.
source scripts/wine-env.sh

cross_build() {
  scripts/windows-sqlite.sh build/win-sqlite
  scripts/windows-httplib.sh build/win-httplib
  cmake -S . -B build/win64 --toolchain cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DKESTRAVA_WERROR=ON \
    -DKESTRAVA_SQLITE_AMALGAMATION="$root/build/win-sqlite" \
    -DKESTRAVA_HTTPLIB_HEADER="$root/build/win-httplib" \
    -DKESTRAVA_HOST_TOOLS="$root/build/win-host" >/dev/null
  cmake --build build/win64 -j"$jobs"
}

# DLLs every Windows has; the programs must need no other (they are linked
# statically, so that nothing has to be installed beside them).
system_dlls=" advapi32.dll comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll "
system_dlls+="setupapi.dll shell32.dll user32.dll ws2_32.dll "

# Fails naming any DLL one of the programs imports that is not a system one.
self_contained() {
  local exe dll status=0
  for exe in build/win64/win/kestrava.exe build/win64/cli/kestrava-cli.exe; do
    for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p'); do
      if [[ "$system_dlls" != *" ${dll,,} "* ]]; then
        echo "${exe##*/} needs $dll, which Windows does not have" >&2
        status=1
      fi
    done
  done
  return "$status"
}

# The program itself, as a user runs it.
smoke() {
  self_contained
  local cli=build/win64/cli/kestrava-cli.exe
  scripts/wine-run.sh "$cli" --version
  scripts/wine-run.sh "$cli" check examples/tiny.hex
}

tests() {
  ctest --test-dir build/win64 -j"$jobs" --output-on-failure
}

# The installer: made by cpack, installed silently into a fresh prefix of its
# own, the installed program run, and uninstalled silently without a trace.
installer() {
  rm -f build/win64/kestrava-*-win64.exe  # one of an earlier version
  (cd build/win64 && cpack -G NSIS >/dev/null)
  local setup
  setup=$(ls build/win64/kestrava-*-win64.exe)
  scripts/check-installer.sh "$setup"
}

trap 'stop_wine; stage_times' EXIT

stage "setup" setup
stage "host tools" host_tools
stage "wine prefix" wine_prefix
stage "cross build" cross_build
stage "smoke" smoke
stage "tests" tests
stop_wine
stage "installer" installer

