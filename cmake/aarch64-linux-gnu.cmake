# Cross build for 64-bit ARM Linux (Debian 12 arm64) with Debian's cross
# compiler (crossbuild-essential-arm64) and the :arm64 development packages
# installed beside the build machine's own (multiarch; scripts/test-arm64.sh):
#   cmake -S . -B build/arm64 --toolchain cmake/aarch64-linux-gnu.cmake -DKESTRAVA_BUILD_UI=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KESTRAVA_ARM64_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${KESTRAVA_ARM64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTRAVA_ARM64_TRIPLE}-g++)

# Multiarch: the arm64 libraries live in /usr/lib/aarch64-linux-gnu of this
# machine, their CMake and pkg-config files too; the headers of header-only
# libraries in /usr/include are the same for every architecture. The cross
# compiler looks in the multiarch folders by itself; CMake's searches look in
# lib/aarch64-linux-gnu, and never in the build machine's lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTRAVA_ARM64_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRAVA_ARM64_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config answering for arm64 (.pc files of /usr/lib/aarch64-linux-gnu).
find_program(PKG_CONFIG_EXECUTABLE NAMES ${KESTRAVA_ARM64_TRIPLE}-pkg-config)

# The packages' Depends, worked out for arm64 (cmake/Packaging.cmake).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)

# CTest starts the arm64 programs through qemu-user: this machine does not
# hand them to qemu by itself (no binfmt_misc). They run on the multiarch
# arm64 libraries of this machine (libc6:arm64, libstdc++6:arm64 in
# /usr/lib/aarch64-linux-gnu, the loader /lib/ld-linux-aarch64.so.1), the ones
# the package depends on. Not with -L /usr/aarch64-linux-gnu: that takes the
# loader of the cross toolchain's own C library, which Debian may ship at an
# older version than libc6:arm64, and the two mixed hang at the first thread.
find_program(KESTRAVA_QEMU_AARCH64 qemu-aarch64)
if(KESTRAVA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRAVA_QEMU_AARCH64})
endif()
