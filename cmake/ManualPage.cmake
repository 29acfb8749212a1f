# kestrava_install_manual_page(PAGE): installs the manual page PAGE (kept as
# its source beside the program) compressed, as Debian's manual pages are.
function(kestrava_install_manual_page page)
  get_filename_component(name ${page} NAME)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  # -n: no name or time stamp in the file, so that the package is the same
  # however often it is built.
  add_custom_command(OUTPUT ${compressed}
                     COMMAND gzip -9 -n -c ${source} > ${compressed}
                     DEPENDS ${source} VERBATIM)
  add_custom_target(manual_page_${name} ALL DEPENDS ${compressed})
  include(GNUInstallDirs)
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
