#!/usr/bin/env bash
# Builds http_fallback_bench optimised (build-bench/, no sanitizers) and runs
# it for each transport and size (SIZES in MiB, default "64 512"), writing to
# a file in /dev/shm (tmpfs) so that the disk is out of the picture; the
# file layer opens no device, so /dev/null is no target. Prints table rows.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target http_fallback_bench
echo "| transport | body (MiB) | seconds | MiB/s | peak memory (MiB) |"
echo "|---|---:|---:|---:|---:|"
target=$(mktemp /dev/shm/http-fallback-bench.XXXXXX)
trap 'rm -f "$target"' EXIT
for size in ${SIZES:-64 512}; do
  for transport in fallback curl; do
    build-bench/bin/http_fallback_bench "$transport" "$size" "Z:${target//\//\\}"
  done
done
