# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of each package.
# For the .deb it puts Debian's documentation in place: the manual page
# compressed, and /usr/share/doc/bodyskim with the user's documentation
# (installed there by CMakeLists.txt), the copyright file (made from the
# installed LICENSE, which it replaces) and the changelog (configured with
# the package's version by CMakeLists.txt), all but the copyright file
# compressed as Debian wants (gzip -9n: no name, no time stamp).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

function(gzip_file source target)
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${source}: ${status}")
  endif()
endfunction()

set(man "${root}/share/man/man1/bodyskim.1")
gzip_file("${man}" "${man}.gz")
file(REMOVE "${man}")

file(GLOB guides "${doc}/*.md")
foreach(guide ${guides})
  gzip_file("${guide}" "${guide}.gz")
  file(REMOVE "${guide}")
endforeach()
gzip_file("${CPACK_BODYSKIM_CHANGELOG}" "${doc}/changelog.gz")

# The machine-readable copyright format: the licence text indented by one
# blank, an empty line as " .".
file(READ "${doc}/LICENSE" licence)
file(REMOVE "${doc}/LICENSE")
string(STRIP "${licence}" licence)
string(REPLACE "\n" "\n " licence " ${licence}")
string(REPLACE "\n \n" "\n .\n" licence "${licence}")
file(WRITE "${doc}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: BODYSKIM

Files: *
Copyright: 2026 The BODYSKIM authors
License: Expat
${licence}
")
