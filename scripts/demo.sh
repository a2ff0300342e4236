#!/usr/bin/env bash
# Builds the installer (release) with the fake backend (testing/fake_backend:
# web API, component downloads, report collector on 127.0.0.1) and runs the
# product's main job for real in a fresh root: NuvarelInstaller downloads the
# engine's components, unpacks them, runs their setup programs and registers
# the engine. Then it prints what was installed (files, registry values,
# uninstall entry, links, app-state rows, the log's stages) and the exit code,
# and runs the installer a second time, which finds the engine installed.
# Arguments go to the installer (default: silent mode, --mode=2).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-deps.sh >/dev/null

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=ON >/dev/null
cmake --build build-release -j 3 --target NuvarelInstaller reg fake_backend_main fake_setup >/dev/null
bin=build-release/bin

root=$(mktemp -d /tmp/nuvarel-demo-XXXXXX)
export NUVAREL_ROOT="$root"
echo "root: $root"
if [ "$#" -eq 0 ]; then set -- --mode=2; fi

# The backend prints one "ready" line once it serves; it stops on "stop".
mkfifo "$root/backend.in"
"$bin/fake_backend" --state-dir "$root/backend" <"$root/backend.in" >"$root/backend.out" 2>"$root/backend.err" &
backend=$!
exec 3>"$root/backend.in"
stop_backend() {
  echo stop >&3 2>/dev/null || true
  wait "$backend" 2>/dev/null || true
}
trap stop_backend EXIT
for _ in $(seq 1 200); do
  grep -q '"ready"' "$root/backend.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '"ready"' "$root/backend.out" || { cat "$root/backend.err"; exit 1; }
export NUVAREL_DEPLOYMENT="$root/backend/deployment.json"
echo "backend: $(head -n 1 "$root/backend.out" | cut -c1-200)..."

run_installer() {
  set +e
  "$bin/NuvarelInstaller" "$@" 2>/dev/null
  code=$?
  set -e
  echo "exit code: $code"
}

echo "==== first run: NuvarelInstaller $*"
run_installer "$@"
log=$(find "$root/drive_c/Users" -path '*/AppData/Local/Temp/Corvane/Nuvarel/nuvarel_install.log' | head -n 1)
install_dir=$(find "$root/drive_c" -maxdepth 3 -type d -path '*/Corvane/Nuvarel' -not -path '*/Users/*' | head -n 1)

echo "---- files installed ($install_dir)"
(cd "$install_dir" && find . -type f | sort)
echo "---- registry values"
"$bin/reg" query 'HKLM\SOFTWARE\Corvane\Nuvarel' || true
"$bin/reg" query 'HKLM\SOFTWARE\Corvane\Nuvarel\Nuvarel' || true
echo "---- uninstall entry"
"$bin/reg" query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Nuvarel' || true
echo "---- URL protocol"
"$bin/reg" query 'HKCU\Software\Classes\Nuvarel\shell\open\command' 2>/dev/null ||
  "$bin/reg" query 'HKLM\SOFTWARE\Classes\Nuvarel\shell\open\command' 2>/dev/null || echo "(none)"
echo "---- links"
links=$(find "$root" \( -name "*.lnk" -o -name "*.desktop" \) -not -path "*/backend/*" | sed "s|$root/||" | sort)
echo "${links:-(none)}"
echo "---- app-state rows"
states=$(find "$root/drive_c/Users" -name install_states.db | head -n 1)
if [ -n "$states" ]; then sqlite3 -header "$states" 'select * from install_states;'; else echo "(none)"; fi
echo "---- setup programs started"
cat "$root/fake_setup_calls.jsonl" 2>/dev/null || echo "(none)"
echo "---- the log's stages"
grep -E 'HandleSelfUpdate|Notify[A-Za-z]+\]|start download|download success|install success|installer_(download|install)_complete|\[Exec\]|dt_error' "$log" |
  sed -E 's/^\[[^]]*\] \[[^]]*\]//' | cut -c1-160

echo "==== second run: the engine is installed"
lines=$(wc -l <"$log")
run_installer "$@"
tail -n +"$((lines + 1))" "$log" | grep -E '\[WinMain\]|\[Exec\]|start download|Notify[A-Za-z]+\]|hand over|Reinstall' |
  sed -E 's/^\[[^]]*\] \[[^]]*\]//' | cut -c1-160

stop_backend
trap - EXIT
echo "---- backend requests"
tail -n 1 "$root/backend.out"
