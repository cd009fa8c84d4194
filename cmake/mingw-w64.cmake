# Cross-builds the Windows console program with MinGW-w64:
#   cmake -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The cross compiler is found on the PATH by its triplet, TOOLCHAIN_PREFIX
# (x86_64-w64-mingw32 unless told otherwise, e.g. -DTOOLCHAIN_PREFIX=...): the
# first folder of the PATH that holds it, and there the win32 thread flavour
# where both are installed (Debian's <triplet>-g++-win32), since the program
# runs on the system's own threads and links no winpthreads.  The target's
# headers and libraries are looked for beside the compiler, in
# <prefix>/<triplet> (and its sys-root/mingw, where some distributions keep
# them).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOOLCHAIN_PREFIX x86_64-w64-mingw32 CACHE STRING "The cross compiler's triplet")
# The checks CMake compiles read this file again in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOOLCHAIN_PREFIX)

find_program(BODYSKIM_CROSS_CXX NAMES ${TOOLCHAIN_PREFIX}-g++-win32 ${TOOLCHAIN_PREFIX}-g++ NAMES_PER_DIR)
find_program(BODYSKIM_CROSS_CC NAMES ${TOOLCHAIN_PREFIX}-gcc-win32 ${TOOLCHAIN_PREFIX}-gcc NAMES_PER_DIR)
find_program(BODYSKIM_CROSS_RC NAMES ${TOOLCHAIN_PREFIX}-windres)
if(NOT BODYSKIM_CROSS_CXX OR NOT BODYSKIM_CROSS_CC)
  message(FATAL_ERROR "No ${TOOLCHAIN_PREFIX}-g++ and -gcc on the PATH (set TOOLCHAIN_PREFIX "
                      "to the cross compiler's triplet)")
endif()
set(CMAKE_CXX_COMPILER ${BODYSKIM_CROSS_CXX})
set(CMAKE_C_COMPILER ${BODYSKIM_CROSS_CC})
if(BODYSKIM_CROSS_RC)
  set(CMAKE_RC_COMPILER ${BODYSKIM_CROSS_RC})
endif()

# <prefix>/bin/<triplet>-g++ -> <prefix>/<triplet>.
get_filename_component(toolchain_bin "${BODYSKIM_CROSS_CXX}" DIRECTORY)
get_filename_component(toolchain_root "${toolchain_bin}/../${TOOLCHAIN_PREFIX}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${toolchain_root})
if(EXISTS ${toolchain_root}/sys-root/mingw)
  list(APPEND CMAKE_FIND_ROOT_PATH ${toolchain_root}/sys-root/mingw)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
