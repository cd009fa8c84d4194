#!/bin/sh
# Builds bodyskim with its tests and runs every test.
set -e
cd "$(dirname "$0")/.."
. scripts/setup.sh
need_packages cmake g++ make libgtest-dev python3 sqlite3 postgresql gdb time strace
# The MariaDB server and pandas of the import test, and what makes and checks
# the packages (CPack's DEB generator calls dpkg-shlibdeps; lintian checks the
# .deb).
need_packages mariadb-server python3-pandas dpkg-dev lintian
# The Windows build, cross-built and run under Wine by the same cases, with
# its unit tests (built from GoogleTest's sources, which libgtest-dev brings);
# where the cross compiler or Wine cannot be had, only the Linux build is tested.
windows=""
windows_tests=""
# (locales brings what localedef needs to make the locale of the code page 932
# case.)
if need_packages g++-mingw-w64-x86-64 wine wine64 locales && command -v wine >/dev/null &&
    cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        -DBODYSKIM_TESTS=ON >/dev/null &&
    cmake --build build/windows -j"$(nproc)" --target bodyskim launch hold bodyskim_tests; then
    windows="$PWD/build/windows/bodyskim.exe"
    windows_tests="$PWD/build/windows/bodyskim_tests.exe"
else
    echo "No MinGW-w64 cross compiler or Wine here: the Windows cases do not run."
fi
cmake -S . -B build -DBODYSKIM_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -DBODYSKIM_WINDOWS_PROGRAM="$windows" -DBODYSKIM_WINDOWS_TESTS="$windows_tests" >/dev/null
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j"$(nproc)"
cd ..

# The whole suite again, built by clang with AddressSanitizer and UBSan (any
# finding ends the program with code 86, which no test expects), then each
# fuzz target for a bounded time.
need_packages clang
need_packages "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
# The suite once more under ThreadSanitizer, any report fatal in the same way.
export ASAN_OPTIONS="exitcode=86:detect_leaks=1" UBSAN_OPTIONS="exitcode=86:print_stacktrace=1"
export TSAN_OPTIONS="exitcode=86:halt_on_error=1"
for build in build-asan build-fuzz build-tsan; do
    options="-DBODYSKIM_TESTS=ON -DBODYSKIM_SANITIZE=ON"
    if [ "$build" = build-fuzz ]; then
        options="-DBODYSKIM_FUZZ=ON -DBODYSKIM_TESTS=OFF"
    elif [ "$build" = build-tsan ]; then
        options="-DBODYSKIM_TESTS=ON -DBODYSKIM_THREADS=ON"
    fi
    CXX=clang++ cmake -S . -B "$build" $options -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)"
    (cd "$build" && ctest --output-on-failure -j"$(nproc)")
done
