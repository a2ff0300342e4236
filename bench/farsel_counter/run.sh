#!/usr/bin/env bash
# Builds farsel_counter_bench optimised (build-bench/, no sanitizers, no
# tests) and runs it: four processes (by default) counting events through
# one counter file at once. Arguments go to farsel_counter_bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target farsel_counter_bench >/dev/null
echo "| processes | events each | seconds | us per event | counted |"
echo "|---|---|---|---|---|"
build-bench/bin/farsel_counter_bench "$@"
