# The version of the headers in /usr/include, for find_package's version check.
file(STRINGS /usr/include/nlohmann/detail/abi_macros.hpp _kestrava_json_lines
     REGEX "define NLOHMANN_JSON_VERSION_(MAJOR|MINOR|PATCH) ")
set(_kestrava_json_parts "")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "VERSION_${part} ([0-9]+)" _ "${_kestrava_json_lines}")
  list(APPEND _kestrava_json_parts "${CMAKE_MATCH_1}")
endforeach()
list(JOIN _kestrava_json_parts "." PACKAGE_VERSION)
list(GET _kestrava_json_parts 0 _kestrava_json_major)
# Same major version: newer minor versions keep the interface.
if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION
   OR NOT _kestrava_json_major STREQUAL "${PACKAGE_FIND_VERSION_MAJOR}")
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_VERSION VERSION_EQUAL PACKAGE_FIND_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
