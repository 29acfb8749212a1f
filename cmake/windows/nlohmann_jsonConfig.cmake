# nlohmann_json for the Windows cross build (cmake/mingw-w64-x86_64.cmake).
if(NOT TARGET nlohmann_json::nlohmann_json)
  include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
  kestrava_host_headers(nlohmann_json::nlohmann_json nlohmann)
endif()
set(nlohmann_json_FOUND TRUE)
