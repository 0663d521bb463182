# The Debian package of the whole installation (cpack -G DEB in a build directory, or
# scripts/package): whatever the install rules put under the prefix, in /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmor developers")
set(CPACK_PACKAGE_CONTACT "Velmor developers <velmor@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "interactive least-squares fitting and plotting of measured spectra")
# Lines of at most 80 characters, as the package tools show them.
set(CPACK_PACKAGE_DESCRIPTION
  "A console package for fitting peaks in one-dimensional data (x, y, error of
y): the example fitting program krel (a Gaussian peak on a sloping
background), the fitting program pfit on a formula of one's own, the data
plotter mirax, the plot window program drawwin and its launcher drawhost, and
the library with its headers, pkg-config and CMake package files for building
fitting programs of one's own.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # velmor_<version>_<arch>.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs' shared libraries decide the dependencies (dpkg-shlibdeps), and the plotting
# library, which the programs load only when they first draw, is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The line editor's development files: a program of one's own links the static libraries with
# -ledit, as velmor.pc and the CMake package file say.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcpgplot0 (>= 1.3), libedit-dev")
# Programs as a Debian package ships them: without their debugging information.
set(CPACK_STRIP_FILES ON)
# What builds a program of one's own; the plotting library needs no development files, since the
# programs load it when they first draw.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkg-config, g++")
# Compressed manual pages, the copyright file and the changelog: cmake/debian/prebuild.cmake
# adds them to the staged files (only CPACK_* variables reach it).
set(CPACK_VELMOR_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
string(TIMESTAMP VELMOR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CPACK_VELMOR_DEBIAN_CHANGELOG ${CMAKE_BINARY_DIR}/debian/changelog)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CPACK_VELMOR_DEBIAN_CHANGELOG} @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/prebuild.cmake)
include(CPack)
