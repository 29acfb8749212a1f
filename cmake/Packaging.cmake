# A Debian package of the installed programs. Its dependencies are worked out
# by dpkg-shlibdeps from the binaries, not listed by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrava)
set(CPACK_PACKAGE_VENDOR "Kestrava developers")
set(CPACK_PACKAGE_CONTACT "Kestrava developers <kestrava@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updates for devices on a serial port")
set(CPACK_PACKAGE_DESCRIPTION
    "A window and a command-line program that send a firmware image, a text file of\n\
hexadecimal bytes, to a device on a serial port, block by block with\n\
acknowledgements, and a device simulator on a pseudo-terminal to try it without\n\
hardware.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
