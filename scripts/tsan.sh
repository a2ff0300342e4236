#!/usr/bin/env bash
# Builds everything with ThreadSanitizer in ./build-tsan and runs every test.
# Reports of every process (children included) go to stderr; the first one
# ends that process. Usage: scripts/tsan.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh

jobs=${JOBS:-$(nproc)}
flags="-fsanitize=thread -g -O1"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUVAREL_SANITIZE=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan -j "$jobs"

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp}
cd build-tsan
# Proxy scripts run in nuvarel_proxy_script, whose JavaScript engine
# (libjavascriptcoregtk) synchronises in ways TSan does not see: it reports
# races inside the engine, so those cases are left to the ASan run.
# An elevated run becomes the owner of a user's root only while it is the
# process's one thread, and TSan's runtime keeps a thread of its own from the
# first thread a process starts (the test's earlier threads have ended): the
# cases that start a program as that user are left to the ASan run.
as_user='SpawnTest\.AsRootProgramsOfAUsersRootStartAsThatUser'
as_user+='|BecomeRootsUser\.(TheFoldersOnTheWayDecideWhoseRunAnElevatedRunIs|EverythingAnElevatedRunInTheUsersRootStartsIsTheUsers'
as_user+='|ARunThatBecameTheUserIsUndumpableWhateverTheKernelLeftIt)'
as_user+='|GtkElevatedWindow\.ARunThatBecameTheUserLoadsNoModuleItsUserOrTheDisplayNames'
ctest --output-on-failure -j "$jobs" -E "${TSAN_EXCLUDE:-Fallback\.AProxyScript|$as_user}" "$@"
