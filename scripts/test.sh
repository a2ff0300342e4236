#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test. Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
jobs=$(nproc)

# The tree keeps one format: a source that clang-format would change fails the
# run before anything is built.
git ls-files -z '*.cpp' '*.h' | xargs -0 -n 64 -P "$jobs" clang-format-14 --dry-run -Werror

# Line tables are all the sanitizers' reports need, and they keep the
# objects, the links and the test programs' start-up small.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVAREL_SANITIZE=ON -DNUVAREL_WERROR="$werror" \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
cmake --build build -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build
# Many end-to-end cases spend part of their time waiting on the programs they
# start (installs, peers, X servers), so two more tests than processors run at
# once. Twice as many cost more in contention than the waits gave back (on 8
# cores the tests took 436 s at -j16 against 345 s at -j10).
ctest --output-on-failure -j "$((jobs + 2))" "$@"
