#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs them.
# Not part of CI (which builds each harness with a plain driver and runs its
# seeds: the FuzzSeeds.<name> tests). Every *_fuzz.cpp beside a library
# becomes fuzz_<name>.
#   scripts/fuzz.sh                 # build and list the targets
#   scripts/fuzz.sh NAME [SECONDS]  # build, then run fuzz_NAME (default 120 s)
# FUZZ_JOBS limits the build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
# clang 16: older ones lack std::source_location, which the log uses.
scripts/setup-deps.sh scripts/deps-fuzz.txt
command -v clang++-16 >/dev/null || { echo "fuzz.sh: clang++-16 is needed (scripts/deps-fuzz.txt)" >&2; exit 2; }
# The sanitizers name functions and lines in their reports only through a
# symbolizer of the compiler's own version.
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[ -x "$symbolizer" ] || { echo "fuzz.sh: $symbolizer is needed (llvm-16, scripts/deps-fuzz.txt)" >&2; exit 2; }
export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer

CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNUVAREL_FUZZ=ON -DNUVAREL_TESTS=OFF >/dev/null
targets=$(cmake --build build-fuzz --target help | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p' | sort)

if [ $# -eq 0 ]; then
  cmake --build build-fuzz -j "${FUZZ_JOBS:-$(nproc)}" --target $targets
  echo "fuzz targets (build-fuzz/fuzz/):"; echo "$targets"
  exit 0
fi

name=fuzz_$1; seconds=${2:-120}
cmake --build build-fuzz -j "${FUZZ_JOBS:-$(nproc)}" --target "$name"
corpus=build-fuzz/corpus/$1; mkdir -p "$corpus"
seeds=()
for d in $(find . -path ./build\* -prune -o -type d -name "$1" -path "*fuzz_seeds*" -print); do seeds+=("$d"); done
mkdir -p build-fuzz/crashes
exec build-fuzz/fuzz/"$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=build-fuzz/crashes/"$1"- "$corpus" "${seeds[@]}"
