#!/usr/bin/env bash
# Builds ui_render_bench optimised (build-bench/, no sanitizers, no tests) and
# runs it: headless rendering of the 664 x 480 install-window fixture.
# Arguments go to ui_render_bench ([RENDERS] [PNG]).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target ui_render_bench
build-bench/bin/ui_render_bench "$@"
