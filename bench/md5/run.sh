#!/usr/bin/env bash
# Builds md5_bench optimised (build-bench/, no sanitizers, no tests) and runs
# it: FileMd5Hex against md5sum on a 1 GiB file. Arguments go to md5_bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-6}" --target md5_bench
build-bench/bin/md5_bench "$@"
