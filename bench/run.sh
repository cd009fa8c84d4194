#!/bin/sh
# Builds bodyskim for benchmarking and runs the benchmark suite (bench/run.py).
set -e
cd "$(dirname "$0")/.."
. scripts/setup.sh
need_packages cmake g++ make python3 hyperfine ripgrep strace time
cmake -S . -B build-bench -DBODYSKIM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target bodyskim >/dev/null
python3 bench/run.py "$@"
