#!/usr/bin/env bash
# Builds reg_tree_bench optimised (build-bench/, no sanitizers, no tests) and
# runs it: "reg query /s" over chains of keys of the given depths.
# Arguments go to reg_tree_bench ([DEPTH]...).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target reg_tree_bench
build-bench/bin/reg_tree_bench "$@"
