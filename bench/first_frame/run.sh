#!/usr/bin/env bash
# Builds the installer and first_frame_bench optimised (build-bench/, no
# sanitizers), starts the fake backend (web API, downloads, report collector
# on 127.0.0.1) and runs the benchmark on a private X server (xvfb-run): time
# from the installer's start to its window's map and first painted frame,
# each run paired with a system GTK dialog's (zenity, from
# scripts/deps-bench.txt), and peak memory of a windowed install against a
# silent one. RUNS (default 10) rounds.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${RUNS:-10}
ZENITY=$(command -v zenity) || {
  echo "first_frame: zenity is missing: scripts/setup-deps.sh scripts/deps-bench.txt" >&2
  exit 1
}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target NuvarelInstaller fake_backend_main fake_setup fake_client \
  first_frame_bench >/dev/null
BIN=$PWD/build-bench/bin

WORK=$(mktemp -d /tmp/first-frame-bench.XXXXXX)
source scripts/fake_backend.sh
cleanup() {
  stop_fake_backend
  rm -rf "$WORK"
}
trap cleanup EXIT
start_fake_backend "$BIN" "$WORK" --runnable-client

NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$BIN/first_frame_bench" "$BIN/NuvarelInstaller" "$ZENITY" "$RUNS"
