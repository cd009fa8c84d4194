#!/bin/sh
# Builds bodyskim with its tests and runs every test.
set -e
cd "$(dirname "$0")/.."
. scripts/setup.sh
need_packages cmake g++ make libgtest-dev python3
cmake -S . -B build -DBODYSKIM_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
cd build
ctest --output-on-failure -j"$(nproc)"
