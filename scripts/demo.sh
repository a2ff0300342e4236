#!/usr/bin/env bash
# Builds the installer (release) with the fake backend (testing/fake_backend:
# web API, component downloads, report collector on 127.0.0.1) and runs the
# product's main job for real in a fresh root: NuvarelInstaller downloads the
# engine's components, unpacks them, runs their setup programs and registers
# the engine. Then it prints what was installed (files, registry values,
# uninstall entry, links, app-state rows, the log's stages) and the exit code,
# and runs the installer a second time, which finds the engine installed.
# Arguments go to the installer (default: silent mode, --mode=2).
#
# With --window first, the same fresh install runs with its window (default
# --mode=0: the start page) on the display in DISPLAY, or on a private one
# under xvfb-run when there is none. The script plays the user: it ticks
# the terms, opens and closes the custom-install card and starts the
# install through the pointer (xdotool), photographs every card it passes
# and leaves the screenshots beside the installer's log; the client the
# install hands over to is the fake client, which records its start.
set -euo pipefail
cd "$(dirname "$0")/.."

window=0
if [ "${1:-}" = "--window" ]; then
  window=1
  shift
fi

scripts/setup-deps.sh >/dev/null

if [ "$window" = 1 ] && ! xdotool getmouselocation >/dev/null 2>&1; then
  echo "no usable display: running on a private X server (xvfb-run)"
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" --window "$@"
fi

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=ON >/dev/null
targets=(NuvarelInstaller reg fake_backend_main fake_setup)
[ "$window" = 1 ] && targets+=(window_driver_main fake_client)
cmake --build build-release -j 3 --target "${targets[@]}" >/dev/null
bin=build-release/bin

root=$(mktemp -d /tmp/nuvarel-demo-XXXXXX)
export NUVAREL_ROOT="$root"
echo "root: $root"
if [ "$#" -eq 0 ]; then
  if [ "$window" = 1 ]; then set -- --mode=0; else set -- --mode=2; fi
fi

backend_options=()
# With the window: archives a little larger and served at a pace a person
# can follow, and a client that runs.
[ "$window" = 1 ] && backend_options=(--runnable-client --pad-mib 6 --store --throttle 4194304)
source scripts/fake_backend.sh
trap stop_fake_backend EXIT
start_fake_backend "$bin" "$root" "${backend_options[@]}"
echo "backend: $(head -n 1 "$root/backend.out" | cut -c1-200)..."

run_installer() {
  set +e
  "$bin/NuvarelInstaller" "$@" 2>/dev/null
  code=$?
  set -e
  echo "exit code: $code"
}

# The window's user: each step waits (60 s at most) for what it needs on
# the screen; a screenshot of every card on the way.
drive_window() {
  local pid=$1 shots=$2 n=0
  local d=("$bin/window_driver" --pid "$pid" --timeout 60)
  shot() {
    n=$((n + 1))
    "${d[@]}" shot nuvarel_install "$shots/$(printf %02d "$n")-$1.png" && echo "  screenshot $(printf %02d "$n")-$1.png"
  }
  "${d[@]}" wait nuvarel_install install_btn && shot install_start_card
  "${d[@]}" click nuvarel_install authorize_option
  "${d[@]}" click nuvarel_install expand_btn
  "${d[@]}" wait nuvarel_install browse_btn && shot custom_install_card
  "${d[@]}" click nuvarel_install expand_btn
  "${d[@]}" enabled nuvarel_install install_btn
  "${d[@]}" click nuvarel_install install_btn
  "${d[@]}" wait nuvarel_install installing_progress && shot installing_card
  # Once more while the bar moves, unless the install is quicker.
  "${d[@]}" --timeout 20 progress nuvarel_install installing_progress 30 && shot installing_card
  "${d[@]}" --timeout 120 gone nuvarel_install
}

run_window_installer() {
  local shots=$root/screenshots
  mkdir -p "$shots"
  set +e
  "$bin/NuvarelInstaller" "$@" 2>/dev/null &
  local pid=$!
  drive_window "$pid" "$shots"
  wait "$pid"
  code=$?
  set -e
  echo "exit code: $code"
}

echo "==== first run: NuvarelInstaller $*"
if [ "$window" = 1 ]; then run_window_installer "$@"; else run_installer "$@"; fi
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

if [ "$window" = 1 ]; then
  echo "---- the client handed over to"
  cat "$root/fake_client/starts.jsonl" 2>/dev/null || echo "(not started)"
  mv "$root/screenshots" "$(dirname "$log")/screenshots"
  echo "---- screenshots: $(dirname "$log")/screenshots"
  ls "$(dirname "$log")/screenshots"
  stop_fake_backend
  trap - EXIT
  exit 0
fi

echo "==== second run: the engine is installed"
lines=$(wc -l <"$log")
run_installer "$@"
tail -n +"$((lines + 1))" "$log" | grep -E '\[WinMain\]|\[Exec\]|start download|Notify[A-Za-z]+\]|hand over|Reinstall' |
  sed -E 's/^\[[^]]*\] \[[^]]*\]//' | cut -c1-160

stop_fake_backend
trap - EXIT
echo "---- backend requests"
tail -n 1 "$root/backend.out"
