#!/bin/sh
# Builds bodyskim and runs it on the sample site in examples/site.
set -e
cd "$(dirname "$0")/.."
. scripts/setup.sh
need_packages cmake g++ make
cmake -S . -B build-example -DBODYSKIM_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-example -j"$(nproc)" --target bodyskim >/dev/null
cd examples
../build-example/bodyskim site out.tsv || true
echo
echo "--- examples/out.tsv (TAB shown as ^I, line ends as ^M\$) ---"
cat -A out.tsv
