#!/usr/bin/env bash
# Builds the installer (release) and runs its whole start-up and shutdown in
# a fresh root of its own, then prints its log and the registry values the
# run wrote. Arguments go to the installer (default: silent mode, --mode=2).
# A second part shows a second installer refused while the installer mutex is
# held, and what it logs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh >/dev/null

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target NuvarelInstaller reg >/dev/null

root=$(mktemp -d /tmp/nuvarel-demo-XXXXXX)
export NUVAREL_ROOT="$root"
echo "root: $root"
if [ "$#" -eq 0 ]; then set -- --mode=2; fi

set +e
build-release/bin/NuvarelInstaller "$@"
code=$?
set -e
echo "exit code: $code"

log=$(find "$root/drive_c/Users" -path '*/AppData/Local/Temp/Corvane/Nuvarel/nuvarel_install.log' | head -n 1)
echo "log: $log"
echo "---- log"
cat "$log"
echo "---- registry values written"
build-release/bin/reg query 'HKLM\SOFTWARE\Corvane\Nuvarel'
build-release/bin/reg query 'HKLM\SOFTWARE\Corvane\Nuvarel\Env' /v svid
build-release/bin/reg query 'HKCU\SOFTWARE\Corvane\Nuvarel\Env' /v svid

# The installer mutex "Global\NuvarelInstaller.exe" is an fcntl lock on a file
# of the root's Global namespace: hold it as a first installer would (a POSIX
# record lock conflicts with the installer's open-file-description lock), then
# start a second one in a root without the engine.
echo "---- a second installer while the mutex is held"
root2=$(mktemp -d /tmp/nuvarel-demo-XXXXXX)
export NUVAREL_ROOT="$root2"
mkdir -p -m 0700 "$root2/kernel" "$root2/kernel/Global"
set +e
hold_and_run() {
  python3 - "$@" <<'PY'
import fcntl, os, subprocess, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
sys.exit(subprocess.call(sys.argv[2:]))
PY
}
hold_and_run "$root2/kernel/Global/NuvarelInstaller.exe.lock" build-release/bin/NuvarelInstaller
code=$?
set -e
echo "exit code: $code"
log2=$(find "$root2/drive_c/Users" -path '*/AppData/Local/Temp/Corvane/Nuvarel/nuvarel_install.log' | head -n 1)
grep -E 'messagebox|dt_error|installer_stage' "$log2"
echo "svid written: $(build-release/bin/reg query 'HKCU\SOFTWARE\Corvane\Nuvarel\Env' /v svid >/dev/null 2>&1 && echo yes || echo no)"
