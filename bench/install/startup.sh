#!/usr/bin/env bash
# Start-up of a silent install: from the installer's exec to its log line
# "start download" of the first component, and to its logger's first line
# ("log start"), against the fake backend on loopback with small archives
# (the download itself is not measured). With BEFORE=<folder with another
# build's NuvarelInstaller> the two builds take turns, so that the load of a
# shared machine falls on both alike. RUNS (default 15) starts of each;
# prints each build's median, quartiles and minimum. Pinned to CORES
# (default 2-7). BIN=<folder> runs another build's programs without building.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${RUNS:-15}
CORES=${CORES:-2-7}
if [ -z "${BIN:-}" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=ON >/dev/null
  cmake --build build-bench -j "${JOBS:-3}" --target NuvarelInstaller fake_backend_main fake_setup >/dev/null
  BIN=$PWD/build-bench/bin
fi

WORK=$(mktemp -d /dev/shm/startup-bench.XXXXXX)
source scripts/fake_backend.sh
cleanup() {
  stop_fake_backend
  rm -rf "$WORK"
}
trap cleanup EXIT
start_fake_backend "$BIN" "$WORK" --pad-mib 1 --store --no-collector

python3 - "$WORK" "$CORES" "$RUNS" "$BIN" ${BEFORE:+"$BEFORE"} <<'PY'
import datetime, os, re, shutil, subprocess, sys, time
work, cores, runs, builds = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
names = ["after" if len(builds) > 1 else "this build"] + ["before"] * (len(builds) - 1)

def stamp(line, year):
    m = re.match(r"\[(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\]", line)
    if not m: return None
    mo, d, h, mi, s, ms = map(int, m.groups())
    return time.mktime((year, mo, d, h, mi, s, 0, 0, -1)) + ms / 1000

results = {b: ([], []) for b in builds}
for r in range(runs):
    for b in (builds if r % 2 == 0 else builds[::-1]):
        root = os.path.join(work, "root")
        os.makedirs(root)
        env = dict(os.environ, NUVAREL_ROOT=root)
        start = time.time()
        subprocess.run(["taskset", "-c", cores, os.path.join(b, "NuvarelInstaller"), "--mode=2", "--full-install=1"],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        log = next(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f == "nuvarel_install.log")
        year = datetime.datetime.fromtimestamp(start).year
        first = log_start = None
        for line in open(log, errors="replace"):
            t = stamp(line, year)
            if t is None: continue
            if log_start is None and "log start" in line: log_start = t
            if "start download " in line:
                first = t
                break
        results[b][0].append((log_start - start) * 1000)
        results[b][1].append((first - start) * 1000)
        shutil.rmtree(root)

def q(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p * (len(xs) - 1) + 0.5))]
print("| build | runs | to log start, median (ms) | to 1st download: median | 25% | 75% | min |")
print("|---|---:|---:|---:|---:|---:|---:|")
for name, b in zip(names, builds):
    ls, fd = results[b]
    print("| %s | %d | %.0f | %.0f | %.0f | %.0f | %.0f |" % (name, len(fd), q(ls, .5), q(fd, .5), q(fd, .25), q(fd, .75), min(fd)))
PY
echo
echo "load average (1, 5, 15 min) at the end: $(cut -d' ' -f1-3 /proc/loadavg); cores $CORES"
