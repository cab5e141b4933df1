# Read by cpack for each generator. Each Debian package's description starts with its own
# synopsis; CPack would put the project's one summary in front of both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")

# Each package's dependencies, as CPack's dpkg-shlibdeps run would find them, without the
# ldconfig scripts that CPack adds to that run for a library below /usr/lib (packaging.cmake).
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_BXUPDATE_PACKAGE_BINARIES_FILE)
  include(${CPACK_BXUPDATE_PACKAGE_BINARIES_FILE})
  foreach(package IN ITEMS BXUPDATE REFERENCE_DECODER)
    set(bx_shlibdeps_args)
    foreach(binary IN LISTS bx_package_binaries_${package})
      list(APPEND bx_shlibdeps_args -e ${binary})
    endforeach()
    # dpkg-shlibdeps wants a debian/control in its folder; it reads nothing from it.
    file(REMOVE_RECURSE ${CPACK_BXUPDATE_SHLIBDEPS_DIR})
    file(WRITE ${CPACK_BXUPDATE_SHLIBDEPS_DIR}/debian/control "")
    execute_process(COMMAND dpkg-shlibdeps --ignore-missing-info -O ${bx_shlibdeps_args}
                    WORKING_DIRECTORY ${CPACK_BXUPDATE_SHLIBDEPS_DIR}
                    OUTPUT_VARIABLE bx_shlibdeps ERROR_VARIABLE bx_shlibdeps_error
                    RESULT_VARIABLE bx_shlibdeps_status)
    if(NOT bx_shlibdeps_status EQUAL 0 OR NOT bx_shlibdeps MATCHES "shlibs:Depends=([^\n]*)")
      message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of package ${package} "
                          "(${bx_shlibdeps_status}): ${bx_shlibdeps_error}")
    endif()
    set(CPACK_DEBIAN_${package}_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
  endforeach()
endif()
