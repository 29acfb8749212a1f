#!/usr/bin/env bash
# Builds everything and runs every test: a normal build, then the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the tests that run
# code on several threads under ThreadSanitizer, then a short fuzzing run of
# every fuzz target, then the Windows and the 64-bit ARM builds, each under
# emulation. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
jobs=${KESTRAVA_JOBS:-$(nproc)}  # KESTRAVA_JOBS: fewer on a shared machine
export QT_QPA_PLATFORM=offscreen

source scripts/stages.sh
times() {
  stage_times
  printf '  %-16s %4d s\n' total "$SECONDS"
}
trap times EXIT

# build PRESET [TARGET...]: configures and builds the preset, or only TARGETs.
build() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null || return
  if [ $# -gt 0 ]; then
    cmake --build --preset "$preset" -j"$jobs" --target "$@"
  else
    cmake --build --preset "$preset" -j"$jobs"
  fi
}

for preset in default asan; do
  stage "$preset build" build "$preset"
  stage "$preset tests" ctest --preset "$preset" -j"$jobs"
done

# The Debian package's files and version, from the default build.
stage "package" scripts/check-package-files.sh build/default

# Only the programs labelled "threaded" (tests/CMakeLists.txt): the others
# have no second thread for ThreadSanitizer to watch.
stage "tsan build" build tsan threaded_tests
stage "tsan tests" ctest --preset tsan -j"$jobs" -L threaded

stage "fuzz" scripts/fuzz.sh "${KESTRAVA_FUZZ_SECONDS:-20}"  # seconds per target

stage "windows" scripts/test-windows.sh  # cross-built, tested under wine

stage "arm64" scripts/test-arm64.sh  # cross-built, tested under qemu-user
