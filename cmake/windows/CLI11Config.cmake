# CLI11 for the Windows cross build (cmake/mingw-w64-x86_64.cmake).
if(NOT TARGET CLI11::CLI11)
  include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
  kestrava_host_headers(CLI11::CLI11 CLI)
endif()
set(CLI11_FOUND TRUE)
