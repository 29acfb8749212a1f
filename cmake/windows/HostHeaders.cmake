# Header-only libraries for the Windows cross build: each of `dirs` under
# /usr/include is linked into one folder of the build tree, and that folder
# alone is given to the target compiler.
function(kestrava_host_headers target)
  set(root ${CMAKE_BINARY_DIR}/host-headers)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup-debian.sh")
    endif()
    if(NOT EXISTS ${root}/${dir})
      file(MAKE_DIRECTORY ${root})
      file(CREATE_LINK /usr/include/${dir} ${root}/${dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${root})
endfunction()
