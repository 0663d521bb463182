# Package configuration of the fitting package for user programs built outside its tree.
include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)
pkg_check_modules(CPGPLOT REQUIRED IMPORTED_TARGET cpgplot)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
include(${CMAKE_CURRENT_LIST_DIR}/velmorTargets.cmake)
