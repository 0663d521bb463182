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
set(CPACK_PACKAGE_DESCRIPTION
  "A console package for fitting peaks in one-dimensional data (x, y, error of y): the example
fitting program krel (a Gaussian peak on a sloping background), the data plotter mirax, the
plot window program drawwin and its launcher drawhost, and the library with its headers,
pkg-config and CMake package files for building fitting programs of one's own.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # velmor_<version>_<arch>.deb
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs' shared libraries decide the dependencies (dpkg-shlibdeps), and the plotting
# library, which the programs load only when they first draw, is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcpgplot0 (>= 1.3)")
# Programs as a Debian package ships them: without their debugging information.
set(CPACK_STRIP_FILES ON)
# The libraries are static: a program of one's own links the plotting and line-editing libraries
# too, and pkg-config finds them through their development packages.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkg-config, g++, giza-dev, libedit-dev")
include(CPack)
