# Cross build for 64-bit Windows with Debian's mingw-w64 (scripts/test-windows.sh):
#   cmake -S . -B build/win64 --toolchain cmake/mingw-w64-x86_64.cmake -DKESTRAVA_BUILD_UI=OFF
# The -posix compilers: the win32-thread ones have no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRAVA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRAVA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRAVA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRAVA_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only; programs (cmake, wine) from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTRAVA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only libraries (CLI11, JSON) are taken from the build machine's
# packages through cmake/windows/, which hands over their headers alone: the
# packages' own files would put all of /usr/include before the target's.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/windows CACHE PATH "")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/windows CACHE PATH "")

# One self-contained .exe: libgcc, libstdc++ and winpthread linked in, so
# that the programs run without DLLs beside them (and under wine as they are).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs the test programs under wine, through scripts/wine-run.sh, which
# says why a run failed when the program itself cannot (its status and wine's
# own messages), and ends and reports one that hangs before CTest's own
# time-out would cut it off without a word (and perhaps leave wine's
# processes behind).
find_program(KESTRAVA_WINE NAMES wine wine64)
if(KESTRAVA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
endif()
