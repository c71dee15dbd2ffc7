# A Debian package of the whole install (programs, library, headers, CMake and pkg-config files,
# MATLAB modules): `cpack -G DEB` in a build tree.
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Linear SVM training on SVM^light files by the VESK cutting-plane method")
set(CPACK_PACKAGE_CONTACT "vesk developers <vesk@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The decoders of compressed example files; the C++ runtime comes with the compiler's packages.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "zlib1g, liblzma5, libbz2-1.0, libstdc++6")
include(CPack)
