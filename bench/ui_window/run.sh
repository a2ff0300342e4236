#!/usr/bin/env bash
# Builds ui_window_bench optimised (build-bench/, no sanitizers, no tests) and
# runs it on a private X server (xvfb-run): the time from a window's creation
# call to its first frame. Arguments go to ui_window_bench ([WINDOWS]).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target ui_window_bench
NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1280x1024x24" build-bench/bin/ui_window_bench "$@"
