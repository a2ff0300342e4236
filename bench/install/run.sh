#!/usr/bin/env bash
# A whole silent install of ~300 MiB of components (three archives of
# PAD_MIB incompressible MiB each, stored) from the fake backend on loopback,
# against the sum of a plain parallel download of the same archives (aria2c
# with the installer's connection count, one per hardware thread) and their
# unpacking with `7zz x`. Memory is the installer's peak resident set (from
# /usr/bin/time). Everything sits in a tmpfs folder (/dev/shm). Each cell is
# the median of REPS runs (default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."
REPS=${REPS:-3}
PAD_MIB=${PAD_MIB:-100}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target NuvarelInstaller fake_backend_main fake_setup >/dev/null
BIN=$PWD/build-bench/bin
CONNECTIONS=$(nproc)

WORK=$(mktemp -d /dev/shm/install-bench.XXXXXX)
source scripts/fake_backend.sh
cleanup() {
  stop_fake_backend
  rm -rf "$WORK"
}
trap cleanup EXIT
start_fake_backend "$BIN" "$WORK" --pad-mib "$PAD_MIB" --store --no-collector
mapfile -t urls < <(python3 -c 'import json,sys; [print(c["url"]) for c in json.loads(open(sys.argv[1]).readline())["ready"]["components"]]' "$WORK/backend.out")
total=$(python3 -c 'import json,sys; print(sum(c["size"] for c in json.loads(open(sys.argv[1]).readline())["ready"]["components"]))' "$WORK/backend.out")

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

install_times=() install_rss=() baseline_times=()
for ((r = 0; r < REPS; r++)); do
  # The installer, in a fresh root.
  export NUVAREL_ROOT="$WORK/root$r"
  mkdir -p "$NUVAREL_ROOT"
  start=$(now)
  /usr/bin/time -f "%M" -o "$WORK/rss" "$BIN/NuvarelInstaller" --mode=2 --full-install=1 2>/dev/null
  install_times+=("$(echo "$(now) - $start" | bc)")
  install_rss+=("$(cat "$WORK/rss")")
  grep -q "NotifyComplete" "$(find "$NUVAREL_ROOT" -name nuvarel_install.log)"
  rm -rf "$NUVAREL_ROOT"

  # The baseline: the same archives with aria2c, then 7zz.
  mkdir -p "$WORK/plain$r"
  start=$(now)
  aria2c -q --ca-certificate="$WORK/backend/ca_bundle.pem" -x "$CONNECTIONS" -s "$CONNECTIONS" -j 1 -Z \
    -d "$WORK/plain$r" "${urls[@]}"
  for a in "$WORK/plain$r"/*.7z; do 7zz x -bd -y -o"${a%.7z}" "$a" >/dev/null; done
  baseline_times+=("$(echo "$(now) - $start" | bc)")
  rm -rf "$WORK/plain$r"
done

inst=$(printf '%s\n' "${install_times[@]}" | median)
base=$(printf '%s\n' "${baseline_times[@]}" | median)
rss=$(printf '%s\n' "${install_rss[@]}" | median)
printf '| archives | installer (s) | aria2c + 7zz (s) | ratio | installer peak RSS (MiB) |\n'
printf '| %d MiB in 3 | %.2f | %.2f | %.2f | %d |\n' $((total / 1048576)) "$inst" "$base" "$(echo "$inst / $base" | bc -l)" $((rss / 1024))
