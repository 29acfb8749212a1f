#!/usr/bin/env bash
# The 64-bit ARM Linux build (Debian 12 arm64), cross-built on this machine
# and tested under qemu-user:
#   1. installs the cross compiler, qemu-user and the :arm64 development
#      packages the programs link, when they are missing;
#   2. cross-builds the programs and the tests (build/arm64,
#      cmake/aarch64-linux-gnu.cmake) without the Qt window;
#   3. runs kestrava-cli itself under qemu, then the tests with CTest, which
#      starts each test program through qemu-aarch64, with the simulator on
#      pseudo-terminals as on amd64;
#   4. makes the arm64 .deb (cpack -G DEB) and checks that it is one: its
#      control file says arm64 and its Depends were worked out from the arm64
#      libraries, the programs in it are aarch64 ones, and apt would install
#      it beside the arm64 libraries here.
# This machine has no binfmt_misc: an arm64 program is started through
# qemu-aarch64 by hand, never directly.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KESTRAVA_JOBS:-$(nproc)}  # KESTRAVA_JOBS: fewer on a shared machine
build=build/arm64

# The arm64 libraries (and their headers) the programs and tests link, one a
# line; header-only libraries (CLI11, JSON) come from the build machine's own
# packages, which are the same for every architecture.
arm64_dev=(
  libudev-dev
  libsqlite3-dev  # the records store
  # A line's records database (PostgreSQL): the run-time library only. Debian
  # 12's libpq-dev for arm64 conflicts with the build machine's own (apt
  # would remove that one); records/CMakeLists.txt takes the headers from it.
  libpq5
  libgtest-dev
  libgmock-dev
  libcpp-httplib-dev  # the station's page
  pkgconf  # aarch64-linux-gnu-pkg-config, which answers with the arm64 .pc files
  libstdc++6  # the C++ library the programs run on under qemu, and Depends are worked out from
)

STAGE_PREFIX="arm64: "
source scripts/stages.sh
trap stage_times EXIT

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

setup() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64  # setup-debian.sh updates apt's lists before installing
  fi
  scripts/setup-debian.sh crossbuild-essential-arm64 qemu-user "${arm64_dev[@]/%/:arm64}"
}

# As the default preset: -O2. The cross GCC 12 at -O3 (Release) warns of a
# memcpy out of bounds inside std::vector::insert in tests/sim_test.cpp that
# is not there, and -Werror stops the build.
cross_build() {
  cmake -S . -B "$build" --toolchain cmake/aarch64-linux-gnu.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAVA_BUILD_UI=OFF -DKESTRAVA_WERROR=ON >/dev/null
  cmake --build "$build" -j"$jobs"
}

# Runs an arm64 program of the build under qemu, as CTest does
# (cmake/aarch64-linux-gnu.cmake says why without -L).
run() {
  qemu-aarch64 "$@"
}

# The program itself, as a user runs it.
smoke() {
  file -b "$build/cli/kestrava-cli" | grep -q 'ARM aarch64' ||
    { echo "$build/cli/kestrava-cli is not an arm64 program" >&2; return 1; }
  run "$build/cli/kestrava-cli" --version
  run "$build/cli/kestrava-cli" check examples/tiny.hex
}

# Tests left out under emulation, each with the reason; every other test of
# the build runs. The same tests run natively in the other stages.
excluded=(
  # Counts the threads and the resident memory of its own process: under
  # qemu-user those are the emulator's (its own helper threads, its cache of
  # translated code), which grow where the program's do not. The short run
  # counts the threads too ("threads left running": 2, then 3, all qemu's).
  Soak.HeldMemory
  Soak.ShortRun
  # Tells a live recording process from a dead one by the start time in
  # /proc/PID/stat. qemu-user writes a program's own stat file itself, and the
  # start time a process recorded there did not match what another process
  # read for it, so every live attempt looked cut short (seen here). Natively,
  # and on an arm64 board, both read the kernel's.
  RecordsTest.KilledUpdateIsInterruptedWhenItsStationStartsAgainAndNoLiveOneIs
  # The same: several updates of one station run at once, and each start
  # took the others' live attempts for cut short (seen here).
  RecordsTest.AKilledUpdateLeavesEachRowAsFarAsItHadCome
  # 14564 blocks, each a round trip between two emulated threads, whose time
  # grows with the machine's load far more than natively: 1.3 to 3.4 s alone,
  # 5 to 10 s four at once (load average 13), and twice past the 30 s the test
  # waits for the end, which failed it (load average 16).
  UpdateTest.FullSizeImageOfSmallBlocksArrivesIntact
)

tests() {
  local pattern
  pattern=$(IFS='|' && echo "${excluded[*]//./\\.}")
  ctest --test-dir "$build" -j"$jobs" --output-on-failure -E "^($pattern)\$"
}

# The .deb: Architecture arm64, Depends on arm64 libraries (computed by
# dpkg-shlibdeps from the binaries), and aarch64 programs inside.
package() {
  rm -f "$build"/kestrava_*.deb
  (cd "$build" && cpack -G DEB >/dev/null)
  local deb
  deb=$(ls "$build"/kestrava_*_arm64.deb)
  local control
  control=$(dpkg-deb -f "$deb" Architecture Depends)
  echo "$control"
  grep -qx 'Architecture: arm64' <<<"$control" ||
    { echo "$deb: not an arm64 package" >&2; return 1; }
  if ! { grep -q '^Depends: .*libc6 (>= ' <<<"$control" && grep -q 'libudev1 (>= ' <<<"$control"; }; then
    echo "$deb: Depends were not worked out from the arm64 libraries" >&2
    return 1
  fi
  # Installed by dpkg itself, into a root of its own (its own package
  # database; the arm64 libraries it depends on are this machine's), so that
  # what is checked is what dpkg puts on a board.
  local root=$build/deb-root
  rm -rf "$root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  dpkg --root="$root" --add-architecture arm64
  # Its dependencies are not in that database (apt's check below is theirs).
  dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless \
    --log=/dev/null -i "$deb" >"$root.log" 2>&1 || { cat "$root.log" >&2; return 1; }
  dpkg --root="$root" -s kestrava:arm64 | grep -qx 'Status: install ok installed' ||
    { cat "$root.log" >&2; echo "$deb: dpkg did not install it" >&2; return 1; }
  local program
  for program in kestrava-cli kestrava-devsim; do
    file -b "$root/usr/bin/$program" | grep -q 'ARM aarch64' ||
      { echo "$deb: the installed $program is not an arm64 program" >&2; return 1; }
  done
  file -b "$root/usr/bin/kestrava-cli"
  run "$root/usr/bin/kestrava-cli" --version
  # Its Depends are met by Debian's arm64 packages (those installed here).
  apt-get install --simulate "$PWD/$deb" | grep -q '^Inst kestrava:arm64 ' ||
    { echo "$deb: apt would not install it" >&2; return 1; }
  echo "$deb"
}

stage "setup" setup
stage "cross build" cross_build
stage "smoke" smoke
stage "tests" tests
stage "package" package

