#!/usr/bin/env bash
# A whole silent install of ~300 MiB of components (three archives of
# PAD_MIB incompressible MiB each, stored) from the fake backend on loopback,
# against the sum of a plain parallel download of the same archives (aria2c
# with the installer's connection count, one per hardware thread) and their
# unpacking with `7zz x`. Memory is the installer's peak resident set (from
# /usr/bin/time). Everything sits in a tmpfs folder (/dev/shm). Each cell is
# the median of REPS runs (default 3); a second table gives the ratio of
# each installer run to the baseline runs of its own repetition (min /
# median / max of the pairs) and the spread of the peak memory. The
# installer and the baseline take turns, pinned to the same cores (CORES,
# default 2-7), so that the load of a shared machine falls on both alike.
#
# The "less waits" column takes off the pause the registration must make
# (SetMainVersion reads its values back after at least 500 ms), measured in
# each run's log from "set post registery success" (the main version is
# committed last) to "NotifyInstallEnd". "to 1st download" is the time from the program's start to
# the log line of its first component download. One run's log is broken
# down by stage. BIN=<folder with NuvarelInstaller> runs other binaries
# (an earlier build, for a before/after table) without building;
# OTHER_BIN=<folder> adds that build's installer to each repetition, so the
# two builds take turns with the baseline (its own row).
#
# Each installer row gives the spread of its runs (min / median / max) and,
# from each run's log, the time of its three downloads ("start download" to
# "download success") and of its setup programs ("extract file success" to
# "execute setup success"), summed over the components. With OTHER_BIN a
# last table gives BIN's runs against OTHER_BIN's of the same repetition,
# pair by pair: the whole install and its install stage.
#
# A table by stage gives, pair by pair, the installer's downloads against
# the same work's download stage (aria2c and md5sum) and against teemo-fetch
# alone (FETCH, default BIN's, at the installer's connection count, on the
# same archives), and its install stage against the same work's (7zz and cp).
#
# Needs aria2c, 7zz, /usr/bin/time and taskset (scripts/deps-bench.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
REPS=${REPS:-3}
PAD_MIB=${PAD_MIB:-100}
CORES=${CORES:-2-7}
if [ -z "${BIN:-}" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=ON >/dev/null
  cmake --build build-bench -j "${JOBS:-3}" --target NuvarelInstaller fake_backend_main fake_setup teemo_fetch >/dev/null
  BIN=$PWD/build-bench/bin
fi
BACKEND_BIN=${BACKEND_BIN:-$BIN}
FETCH=${FETCH:-$BIN/teemo-fetch}
# The installer opens one connection per hardware thread of the machine
# (std::thread::hardware_concurrency: every online processor, whatever the
# process's affinity); `nproc` counts only the processors of the affinity
# mask, 2 under `taskset -c 2-3`. The baseline gets the installer's count.
CONNECTIONS=${CONNECTIONS:-$(getconf _NPROCESSORS_ONLN)}
pin() { taskset -c "$CORES" "$@"; }

WORK=$(mktemp -d /dev/shm/install-bench.XXXXXX)
source scripts/fake_backend.sh
cleanup() {
  stop_fake_backend
  rm -rf "$WORK"
}
trap cleanup EXIT
start_fake_backend "$BACKEND_BIN" "$WORK" --pad-mib "$PAD_MIB" --store --no-collector
mapfile -t urls < <(python3 -c 'import json,sys; [print(c["url"]) for c in json.loads(open(sys.argv[1]).readline())["ready"]["components"]]' "$WORK/backend.out")
mapfile -t md5s < <(python3 -c 'import json,sys; [print(c["md5"].lower()) for c in json.loads(open(sys.argv[1]).readline())["ready"]["components"]]' "$WORK/backend.out")
total=$(python3 -c 'import json,sys; print(sum(c["size"] for c in json.loads(open(sys.argv[1]).readline())["ready"]["components"]))' "$WORK/backend.out")

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }
# log_facts LOG START: "<prescribed wait s> <start-up to first download s>
# <downloads s> <setup programs s> <install stage s>" from the install log's
# time stamps
# ("[MM-DD HH:MM:SS.mmm] ", local time).
log_facts() {
  python3 - "$1" "$2" <<'PY'
import re, sys, time, datetime
start = float(sys.argv[2])
year = datetime.datetime.fromtimestamp(start).year
def stamp(line):
    m = re.match(r"\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\]", line)
    if not m: return None
    mo, d, h, mi, s, ms = map(int, m.groups())
    return time.mktime((year, mo, d, h, mi, s, 0, 0, -1)) + ms / 1000
first_download = wait_from = wait = None
downloads = setups = installs = 0.0
download_from = setup_from = install_from = None
for line in open(sys.argv[1], errors="replace"):
    t = stamp(line)
    if t is None: continue
    if first_download is None and "start download " in line: first_download = t
    if "start download " in line: download_from = t
    if "download success " in line and download_from is not None:
        downloads += t - download_from; download_from = None
    if "extract file success" in line: setup_from = t
    # Each component's install: its archive's check, unpacking and setup.
    if "start install " in line: install_from = t
    if "install success " in line and install_from is not None:
        installs += t - install_from; install_from = None
    if "execute setup success" in line and setup_from is not None:
        setups += t - setup_from; setup_from = None
    # The main version is committed last, after "set post registery
    # success", with its pause before it reads the values back; the job's
    # end follows it.
    if "set post registery success" in line: wait_from = t
    if "NotifyInstallEnd" in line and wait_from is not None and wait is None: wait = t - wait_from
print("%.3f %.3f %.3f %.3f %.3f" % (wait or 0, (first_download - start) if first_download else -1, downloads, setups, installs))
PY
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
baseline_times=() same_times=()
: > "$WORK/pairs.base"; : > "$WORK/pairs.same"; : > "$WORK/stages.same"; : > "$WORK/fetch.alone"
# install_once LABEL BIN REP: one silent install in a fresh root; appends
# "total net first downloads setups rss installs" to $WORK/inst.LABEL.
install_once() {
  local label=$1 bin=$2 r=$3 start t log wait first downloads setups installs
  export NUVAREL_ROOT="$WORK/root$r.$label"
  mkdir -p "$NUVAREL_ROOT"
  start=$(now)
  pin /usr/bin/time -f "%M" -o "$WORK/rss" "$bin/NuvarelInstaller" --mode=2 --full-install=1 2>/dev/null
  t=$(echo "$(now) - $start" | bc)
  log=$(find "$NUVAREL_ROOT" -name nuvarel_install.log)
  grep -q "NotifyComplete" "$log"
  read -r wait first downloads setups installs < <(log_facts "$log" "$start")
  echo "$t $(echo "$t - $wait" | bc) $first $downloads $setups $(cat "$WORK/rss") $installs" >> "$WORK/inst.$label"
  [ "$r" = 0 ] && cp "$log" "$WORK/first.$label.log"
  rm -rf "$NUVAREL_ROOT"
}
builds=(this)
[ -n "${OTHER_BIN:-}" ] && builds+=(other)
for ((r = 0; r < REPS; r++)); do
  # The other build's installer goes first in every second repetition, so
  # that neither build always follows the other.
  [ -n "${OTHER_BIN:-}" ] && ((r % 2 == 1)) && install_once other "$OTHER_BIN" "$r"
  # The installer, in a fresh root.
  install_once this "$BIN" "$r"

  # The baseline: the same archives with aria2c, then 7zz.
  mkdir -p "$WORK/plain$r"
  start=$(now)
  pin aria2c -q --ca-certificate="$WORK/backend/ca_bundle.pem" -x "$CONNECTIONS" -s "$CONNECTIONS" -j 1 -Z \
    -d "$WORK/plain$r" "${urls[@]}"
  for a in "$WORK/plain$r"/*.7z; do pin 7zz x -bd -y -o"${a%.7z}" "$a" >/dev/null; done
  baseline_times+=("$(echo "$(now) - $start" | bc)")
  echo "${baseline_times[-1]}" >> "$WORK/pairs.base"
  rm -rf "$WORK/plain$r"

  # The same work as the installer's: each archive downloaded, its MD5
  # computed and compared, unpacked, and its payload copied into the install
  # folder (what the fake setup program does), one archive after the other.
  # Its download stage (aria2c and md5sum) and its install stage (7zz and
  # cp) are timed apart, summed over the components.
  mkdir -p "$WORK/same$r/install"
  start=$(now)
  same_download=0 same_install=0
  for i in "${!urls[@]}"; do
    t0=$(now)
    pin aria2c -q --ca-certificate="$WORK/backend/ca_bundle.pem" -x "$CONNECTIONS" -s "$CONNECTIONS" \
      -d "$WORK/same$r" -o "c$i.7z" "${urls[$i]}"
    [ "$(pin md5sum "$WORK/same$r/c$i.7z" | cut -d' ' -f1)" = "${md5s[$i]}" ]
    t1=$(now)
    pin 7zz x -bd -y -o"$WORK/same$r/c$i" "$WORK/same$r/c$i.7z" >/dev/null
    pin cp -r "$WORK/same$r/c$i/payload" "$WORK/same$r/install/c$i"
    t2=$(now)
    same_download=$(echo "$same_download + $t1 - $t0" | bc)
    same_install=$(echo "$same_install + $t2 - $t1" | bc)
  done
  same_times+=("$(echo "$(now) - $start" | bc)")
  echo "${same_times[-1]}" >> "$WORK/pairs.same"
  echo "$same_download $same_install" >> "$WORK/stages.same"
  rm -rf "$WORK/same$r"

  # The installer's downloader alone (teemo-fetch, the installer's
  # connection count and authorities) on the same archives, one after the
  # other, in a root of its own.
  export NUVAREL_ROOT="$WORK/fetch$r"
  mkdir -p "$NUVAREL_ROOT/out"
  fetch_total=0
  for i in "${!urls[@]}"; do
    t0=$(now)
    pin "$FETCH" --quiet --threads "$CONNECTIONS" --ca-bundle "$WORK/backend/ca_bundle.pem" "${urls[$i]}" \
      "$NUVAREL_ROOT/out/c$i.7z" >/dev/null
    fetch_total=$(echo "$fetch_total + $(now) - $t0" | bc)
  done
  echo "$fetch_total" >> "$WORK/fetch.alone"
  rm -rf "$NUVAREL_ROOT"

  # The other build's installer, in the same turn.
  [ -n "${OTHER_BIN:-}" ] && ((r % 2 == 0)) && install_once other "$OTHER_BIN" "$r"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# spread COLUMN LABEL: "min / median / max" of one column of $WORK/inst.LABEL.
spread() {
  cut -d' ' -f"$1" "$WORK/inst.$2" | sort -n | awk '{a[NR]=$1} END {printf "%.2f / %.2f / %.2f", a[1], a[int((NR+1)/2)], a[NR]}'
}
col_median() { cut -d' ' -f"$1" "$WORK/inst.$2" | median; }
base=$(printf '%s\n' "${baseline_times[@]}" | median)
same=$(printf '%s\n' "${same_times[@]}" | median)
printf '| build | archives | installer (s) | less waits (s) | downloads (s) | setup programs (s) | aria2c + 7zz (s) | ratio (less waits) | same work (s) | ratio to same work | to 1st download (ms) | peak RSS (MiB) |\n'
printf '|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n'
for label in "${builds[@]}"; do
  name=$label; [ "$label" = this ] && name="BIN"; [ "$label" = other ] && name="OTHER_BIN"
  net=$(col_median 2 "$label")
  printf '| %s | %d MiB in 3 | %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.0f | %d |\n' "$name" $((total / 1048576)) \
    "$(spread 1 "$label")" "$(spread 2 "$label")" "$(spread 4 "$label")" "$(spread 5 "$label")" "$base" \
    "$(echo "$net / $base" | bc -l)" "$same" "$(echo "$net / $same" | bc -l)" "$(echo "$(col_median 3 "$label") * 1000" | bc)" \
    $(( $(col_median 6 "$label") / 1024 ))
done
# Each installer run against the baseline runs of its own repetition (run
# in turn with it): the ratio of every pair, min / median / max, and the
# spread of the installer's peak memory.
pair_spread() {
  paste -d' ' <(cut -d' ' -f2 "$WORK/inst.$1") "$WORK/pairs.$2" |
    awk '{print $1 / $2}' | sort -n | awk '{a[NR]=$1} END {printf "%.2f / %.2f / %.2f", a[1], a[int((NR+1)/2)], a[NR]}'
}
echo
printf '| build | runs | less waits / aria2c + 7zz, per pair | less waits / same work, per pair | peak RSS MiB (min / median / max) | peak RSS of every run (MiB) |\n'
printf '|---|---:|---:|---:|---:|---|\n'
for label in "${builds[@]}"; do
  name=$label; [ "$label" = this ] && name="BIN"; [ "$label" = other ] && name="OTHER_BIN"
  rss_all=$(cut -d' ' -f6 "$WORK/inst.$label" | awk '{printf "%s%.0f", (NR > 1 ? ", " : ""), $1 / 1024}')
  rss=$(cut -d' ' -f6 "$WORK/inst.$label" | sort -n | awk '{a[NR]=$1 / 1024} END {printf "%.0f / %.0f / %.0f", a[1], a[int((NR+1)/2)], a[NR]}')
  printf '| %s | %d | %s | %s | %s | %s |\n' "$name" "$(wc -l < "$WORK/inst.$label")" "$(pair_spread "$label" base)" \
    "$(pair_spread "$label" same)" "$rss" "$rss_all"
done
echo "(aria2c with $CONNECTIONS connections, as many as the installer opens)"
# The install by stage, each installer run against the runs of its own
# repetition, pair by pair (min / median / max): its downloads ("start
# download" to "download success", summed) against the same work's aria2c
# and md5sum and against teemo-fetch alone; its install stage ("start
# install" to "install success", summed) against the same work's 7zz and cp.
stage_pairs() {
  paste -d' ' <(cut -d' ' -f"$1" "$WORK/inst.$2") <(cut -d' ' -f"$3" "$4") |
    awk '{print $1 / $2}' | sort -n | awk '{a[NR]=$1} END {printf "%.2f / %.2f / %.2f", a[1], a[int((NR+1)/2)], a[NR]}'
}
file_spread() {
  cut -d' ' -f"$1" "$2" | sort -n | awk '{a[NR]=$1} END {printf "%.2f / %.2f / %.2f", a[1], a[int((NR+1)/2)], a[NR]}'
}
echo
printf '| build | whole install less waits / same work | downloads / same work'"'"'s (aria2c + md5sum) | downloads / teemo-fetch alone | install stage / same work'"'"'s (7zz + cp) |\n'
printf '|---|---:|---:|---:|---:|\n'
for label in "${builds[@]}"; do
  name=$label; [ "$label" = this ] && name="BIN"; [ "$label" = other ] && name="OTHER_BIN"
  printf '| %s | %s | %s | %s | %s |\n' "$name" "$(pair_spread "$label" same)" \
    "$(stage_pairs 4 "$label" 1 "$WORK/stages.same")" "$(stage_pairs 4 "$label" 1 "$WORK/fetch.alone")" \
    "$(stage_pairs 7 "$label" 2 "$WORK/stages.same")"
done
printf '| seconds (min / median / max) | same work %s | aria2c + md5sum %s | teemo-fetch alone %s | 7zz + cp %s |\n' \
  "$(printf '%s\n' "${same_times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f / %.2f / %.2f", a[1], a[int((NR+1)/2)], a[NR]}')" \
  "$(file_spread 1 "$WORK/stages.same")" "$(file_spread 1 "$WORK/fetch.alone")" "$(file_spread 2 "$WORK/stages.same")"
# The two builds run in the same repetition: BIN's run against OTHER_BIN's,
# pair by pair (min / median / max), for the whole install, the install
# less the prescribed pause, the downloads and the install stage (each component's
# "start install" to "install success", summed).
build_pairs() {
  paste -d' ' <(cut -d' ' -f"$1" "$WORK/inst.this") <(cut -d' ' -f"$1" "$WORK/inst.other") |
    awk '{print $1 / $2}' | sort -n | awk '{a[NR]=$1} END {printf "%.3f / %.3f / %.3f", a[1], a[int((NR+1)/2)], a[NR]}'
}
if [ -n "${OTHER_BIN:-}" ]; then
  echo
  printf '| pairs | whole install, BIN / OTHER_BIN | less waits | downloads | install stage | install stage, BIN (s) | install stage, OTHER_BIN (s) |\n'
  printf '|---:|---:|---:|---:|---:|---:|---:|\n'
  printf '| %d | %s | %s | %s | %s | %s | %s |\n' "$(wc -l < "$WORK/inst.this")" "$(build_pairs 1)" "$(build_pairs 2)" \
    "$(build_pairs 4)" "$(build_pairs 7)" "$(spread 7 this)" "$(spread 7 other)"
fi
cp "$WORK/first.this.log" "$WORK/first.log"
echo
echo "load average (1, 5, 15 min): $load_before before, $load_after after; cores $CORES"
echo
echo "First run by stage (from its log; seconds since the previous line shown):"
grep -E "start download |download success |start install |extract file success|execute setup success|SetMainVersion: |set post registery success|NotifyInstallEnd|NotifyComplete" \
  "$WORK/first.log" | python3 -c '
import re, sys
prev = None
for line in sys.stdin:
    m = re.match(r"\[\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3})\] (.*)", line.strip())
    if not m: continue
    h, mi, s, ms = map(int, m.groups()[:4]); t = h * 3600 + mi * 60 + s + ms / 1000
    text = re.sub(r"^.*?\] ", "", m.group(5)) if "] " in m.group(5) else m.group(5)
    print("  %+7.3f  %s" % (0 if prev is None else t - prev, text[-70:]))
    prev = t
'
