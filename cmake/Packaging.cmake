# A Debian package of the installed programs (its dependencies are worked out
# by dpkg-shlibdeps from the binaries, not listed by hand); on Windows an
# installer (cpack -G NSIS, makensis from Debian's nsis package).
if(WIN32)
  set(CPACK_GENERATOR NSIS)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME kestrava)
set(CPACK_PACKAGE_VERSION ${kestrava_version_full})  # cmake/GitVersion.cmake
set(CPACK_PACKAGE_VENDOR "Kestrava developers")
set(CPACK_PACKAGE_CONTACT "Kestrava developers <kestrava@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updates for devices on a serial port")
# A build without the window (the arm64 one) packages no window.
if(KESTRAVA_BUILD_UI OR WIN32)
  set(kestrava_programs "A window and a command-line program that send")
else()
  set(kestrava_programs "A command-line program that sends")
endif()
set(CPACK_PACKAGE_DESCRIPTION
    "${kestrava_programs} a firmware image, a text file of\n\
hexadecimal bytes, to a device on a serial port, block by block with\n\
acknowledgements, and a device simulator on a pseudo-terminal to try it without\n\
hardware.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
if(NOT WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()

# The licence, the README and the example images go with the programs, so that
# trying Kestrava without a device works right after installing: Debian's
# place is /usr/share/doc/kestrava (the licence as its copyright file, with
# the licences of what the programs link); on Windows the install folder.
include(GNUInstallDirs)
if(WIN32)
  set(kestrava_doc_dir .)
  install(FILES LICENSE DESTINATION ${kestrava_doc_dir} RENAME LICENSE.txt)
  # The programs carry cpp-httplib (MIT: its notice goes with every copy);
  # SQLite, in them too, is in the public domain.
  install(FILES ${KESTRAVA_HTTPLIB_HEADER}/LICENSE DESTINATION ${kestrava_doc_dir}
          RENAME LICENSE-cpp-httplib.txt)
else()
  set(kestrava_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/kestrava)
  install(FILES packaging/copyright DESTINATION ${kestrava_doc_dir})
endif()
install(FILES README.md DESTINATION ${kestrava_doc_dir})
install(FILES examples/README.md examples/tiny.hex examples/multi-block.hex examples/damaged.hex
        DESTINATION ${kestrava_doc_dir}/examples)
if(NOT WIN32)  # udev's
  install(FILES examples/90-kestrava-no-modemmanager.rules DESTINATION ${kestrava_doc_dir}/examples)
endif()

# The installer: both programs under Program Files\Kestrava\bin, a Start-menu
# shortcut to the window, an uninstaller; /S installs and uninstalls silently.
# A 64-bit stub: the default 32-bit one is wrong for 64-bit programs and does
# not start where Windows (or wine) has no 32-bit part.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Kestrava)
# The Start-menu folder and the name in the list of installed programs: no
# version in either (the list shows the version in a column of its own).
set(CPACK_NSIS_PACKAGE_NAME Kestrava)
set(CPACK_NSIS_DISPLAY_NAME Kestrava)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# An option, on by default, puts kestrava-cli on the system PATH; the
# uninstaller takes it off. CPack's options page with our default:
# cmake/nsis/NSIS.InstallOptions.ini.in (CPack looks for its templates there first).
set(CPACK_NSIS_MODIFY_PATH ON)
set(CPACK_MODULE_PATH ${PROJECT_SOURCE_DIR}/cmake/nsis)
# The finish page offers to start the window.
set(CPACK_NSIS_MUI_FINISHPAGE_RUN kestrava.exe)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY bin)
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\kestrava.exe")
set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/win/kestrava.ico")
set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/win/kestrava.ico")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_CREATE_ICONS_EXTRA
    "CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\Kestrava.lnk' '$INSTDIR\\\\bin\\\\kestrava.exe'")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete '$SMPROGRAMS\\\\$MUI_TEMP\\\\Kestrava.lnk'")
# The uninstaller removes the key CPack's installer keeps its Start-menu
# folder under, and the vendor's key above it once that is empty (CPack's own
# uninstaller removes the first only after these commands, and never the
# second).
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
    "DeleteRegKey SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}\\\\Kestrava'
  DeleteRegKey /ifempty SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}'")
include(CPack)
