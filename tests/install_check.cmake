# Installs the build in BUILD_DIR into the scratch prefix PREFIX and checks
# that the program (PROGRAM) and its manual page (MANPAGE), both relative to
# the prefix, are in place.  Run with cmake -P; any failure is fatal.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(installed "${PROGRAM}" "${MANPAGE}")
  if(NOT EXISTS "${PREFIX}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
