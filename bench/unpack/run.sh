#!/usr/bin/env bash
# Unpacking component archives: platform/files/archive (unpack_bench, Release
# build in build-bench/) against `7zz x` and `bsdtar -xf`, on
#   big:   ~500 MiB (half random bytes, half repetitive text) in one LZMA2
#          7z archive, as a large component;
#   stored: the same content stored (7zz -m0=copy), as the fake backend's
#          benchmark archives are;
#   small: 20,000 files of 1-8 KiB in one LZMA2 7z archive;
#   bcj2:  executables packed by 7zz with the BCJ2 filter (a check that the
#          format's x86 filter reads; timed like the others).
# Everything sits in a tmpfs folder (/dev/shm) so the disk is out of the
# picture. Each cell is the median of REPS runs (default 3) by wall time;
# memory is the peak resident set from /usr/bin/time. Every unpacked tree is
# compared with the source tree once.
set -euo pipefail
cd "$(dirname "$0")/../.."
REPS=${REPS:-3}
BIG_MIB=${BIG_MIB:-500}
SMALL_FILES=${SMALL_FILES:-20000}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=OFF >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target unpack_bench >/dev/null
BENCH=$PWD/build-bench/bin/unpack_bench

WORK=$(mktemp -d /dev/shm/unpack-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

make_sources() {
  mkdir -p "$WORK/src/big" "$WORK/src/small" "$WORK/src/bcj2"
  head -c $((BIG_MIB / 2))M /dev/urandom >"$WORK/src/big/random.bin"
  # yes ends on SIGPIPE when head has enough; that is no failure here.
  (yes "component payload line with some repeated text 0123456789" || true) | head -c $((BIG_MIB / 2))M \
    >"$WORK/src/big/text.txt"
  for ((i = 0; i < SMALL_FILES; i++)); do
    d="$WORK/src/small/d$((i / 500))"
    [ -d "$d" ] || mkdir -p "$d"
    head -c $((1024 + (i * 7919) % 7168)) /dev/urandom >"$d/f$i.dat"
  done
  cp /usr/bin/7zz /usr/bin/bsdtar /usr/bin/cmake "$WORK/src/bcj2/"
  (cd "$WORK/src/big" && 7zz a -bd -m0=lzma2 -mx=5 "$WORK/big.7z" . >/dev/null)
  (cd "$WORK/src/big" && 7zz a -bd -m0=copy "$WORK/stored.7z" . >/dev/null)
  ln -s big "$WORK/src/stored"
  (cd "$WORK/src/small" && 7zz a -bd -m0=lzma2 -mx=5 "$WORK/small.7z" . >/dev/null)
  (cd "$WORK/src/bcj2" && 7zz a -bd -mf=BCJ2 -mx=5 "$WORK/bcj2.7z" . >/dev/null)
}

# run <tool> <archive> <dest>: prints "<seconds> <peak KiB>".
run() {
  local tool=$1 archive=$2 dest=$3 stats
  rm -rf "$dest" && mkdir -p "$dest"
  stats=$(mktemp)
  case $tool in
    ours) /usr/bin/time -f '%e %M' -o "$stats" "$BENCH" "$archive" "$dest" >/dev/null ;;
    7zz) /usr/bin/time -f '%e %M' -o "$stats" 7zz x -bd -y "-o$dest" "$archive" >/dev/null ;;
    bsdtar) /usr/bin/time -f '%e %M' -o "$stats" bsdtar -xf "$archive" -C "$dest" ;;
  esac
  cat "$stats"
  rm -f "$stats"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

make_sources
echo "| archive | packed MiB | tool | wall s (median of $REPS) | ratio to 7zz | peak RSS MiB |"
echo "|---|---:|---|---:|---:|---:|"
echo "load average (1, 5, 15 min) at the start: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for name in ${ARCHIVES:-big stored small bcj2}; do
  archive="$WORK/$name.7z"
  packed=$(du -m "$archive" | cut -f1)
  declare -A wall mem
  for tool in ours 7zz bsdtar; do
    times=()
    peak=0
    for ((r = 0; r < REPS; r++)); do
      read -r s kib < <(run "$tool" "$archive" "$WORK/out-$tool")
      times+=("$s")
      ((kib > peak)) && peak=$kib
      if ((r == 0)); then
        diff -r "$WORK/src/$name" "$WORK/out-$tool" >/dev/null || { echo "$tool: $name unpacked wrong" >&2; exit 1; }
      fi
    done
    wall[$tool]=$(printf '%s\n' "${times[@]}" | median)
    mem[$tool]=$((peak / 1024))
  done
  for tool in ours 7zz bsdtar; do
    ratio=$(awk -v a="${wall[$tool]}" -v b="${wall[7zz]}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
    echo "| $name | $packed | $tool | ${wall[$tool]} | $ratio | ${mem[$tool]} |"
  done
  rm -rf "$WORK"/out-*
done
