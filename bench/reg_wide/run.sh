#!/usr/bin/env bash
# Builds reg_wide_bench optimised (build-bench/, no sanitizers, no tests) and
# runs it: listing of WIDTH sibling keys and values.
# Arguments go to reg_wide_bench ([WIDTH]...).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target reg_wide_bench
build-bench/bin/reg_wide_bench "$@"
