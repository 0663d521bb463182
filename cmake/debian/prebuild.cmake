# Run by cpack on the staged installation before it packs the .deb: what Debian's policy asks
# of a package beyond the install rules. The manual pages are compressed (gzip -9n: no name or
# time stamp, so the package is the same from build to build), and the copyright file and the
# changelog go to /usr/share/doc/velmor.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}/bin")
  message(FATAL_ERROR "no staged installation under ${root}")
endif()
file(GLOB_RECURSE pages "${root}/share/man/*.[1-9]")
foreach(page ${pages})
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${page} failed")
  endif()
endforeach()
set(doc "${root}/share/doc/velmor")
file(MAKE_DIRECTORY "${doc}")
file(COPY "${CPACK_VELMOR_DEBIAN_DIR}/copyright" DESTINATION "${doc}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY "${CPACK_VELMOR_DEBIAN_CHANGELOG}" DESTINATION "${doc}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${doc}/changelog failed")
endif()
