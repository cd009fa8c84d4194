# Installs the build in BUILD_DIR into the scratch prefix PREFIX and checks
# that the program (PROGRAM), its manual page (MANPAGE) and the licence
# (LICENCE), all relative to the prefix, are in place, the manual page
# naming the version VERSION.  Run with cmake -P; any failure is fatal.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(installed "${PROGRAM}" "${MANPAGE}" "${LICENCE}")
  if(NOT EXISTS "${PREFIX}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
file(STRINGS "${PREFIX}/${MANPAGE}" title REGEX "^\\.TH ")
if(NOT title MATCHES " \"BODYSKIM ${VERSION}\" ")
  message(FATAL_ERROR "the manual page's title names another version: ${title}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
