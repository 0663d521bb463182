# Package configuration of the fitting package for user programs built outside its tree. The
# plotting library is loaded when a program first draws, so only the line editor is looked up.
include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)
pkg_check_modules(LIBEDIT REQUIRED IMPORTED_TARGET libedit)
include(${CMAKE_CURRENT_LIST_DIR}/velmorTargets.cmake)
