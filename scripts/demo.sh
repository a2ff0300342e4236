#!/usr/bin/env bash
# Builds the installer (release) and runs it in a fresh root of its own, then
# shows where it wrote its log and the log's tail.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh >/dev/null

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target NuvarelInstaller >/dev/null

root=$(mktemp -d /tmp/nuvarel-demo-XXXXXX)
export NUVAREL_ROOT="$root"
echo "root: $root"

set +e
build-release/bin/NuvarelInstaller "$@"
code=$?
set -e
echo "exit code: $code"

log=$(find "$root/drive_c/Users" -path '*/AppData/Local/Temp/Corvane/Nuvarel/nuvarel_install.log' | head -n 1)
echo "log: $log"
echo "----"
tail -n 40 "$log"
