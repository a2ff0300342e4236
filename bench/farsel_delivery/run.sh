#!/usr/bin/env bash
# Delivery of the reporting SDK: events per second from the hand-over to the
# transport (as FarselClient::Report does it) until the test collector on
# loopback has them all, and the reporting process's processor time per
# 1,000 events (packing, storing, uploading). Builds the collector and the
# report driver optimised in build-bench/ (no sanitizers).
#   bench/farsel_delivery/run.sh [EVENTS] [ROUNDS]
#   SLOW_SYNC_MS=6 bench/farsel_delivery/run.sh   # each journal sync 6 ms slower
# SLOW_SYNC_MS preloads slow_sync.c into the driver, so that every fsync and
# fdatasync first waits that long, as on a busy disk (the wait uses no
# processor time).
# Each round runs with the request store and, for comparison, without it;
# the last column is the machine's load average (1 minute) after the round.
# The time ends when every event has reached the collector once; the reading
# goes on until the collector has been quiet for QUIET_S seconds (default 2),
# then the driver and the collector are stopped and the collector's output is
# read to its end, so that every copy of an event, also a late one, counts.
set -euo pipefail
cd "$(dirname "$0")/../.."
events=${1:-10000}
rounds=${2:-3}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target fake_collector_main farsel_report_driver >/dev/null
if [[ -n "${SLOW_SYNC_MS:-}" ]]; then
  cc -O2 -shared -fPIC -o build-bench/slow_sync.so bench/farsel_delivery/slow_sync.c -ldl
fi
exec python3 - "$events" "$rounds" <<'PY'
import json, os, queue, subprocess, sys, tempfile, threading, time

events, rounds = int(sys.argv[1]), int(sys.argv[2])
quiet_s = float(os.environ.get("QUIET_S", "2"))
bin_dir = os.path.abspath("build-bench/bin")

def json_lines(stream):
    for line in stream:
        try:
            value = json.loads(line)
        except ValueError:
            continue  # only the JSON lines count
        if isinstance(value, dict):
            yield value

def reader(stream):
    """A queue of the JSON lines of stream; None once it has ended."""
    lines = queue.Queue()
    def run():
        for value in json_lines(stream):
            lines.put(value)
        lines.put(None)
    threading.Thread(target=run, daemon=True).start()
    return lines

print(f"| round | store | events | events/s | driver CPU ms per 1,000 events | delivered | duplicates | drained | load |")
print(f"|---|---|---|---|---|---|---|---|---|")
for round_number, storage in [(r, s) for r in range(1, rounds + 1) for s in (1, 0)]:
    with tempfile.TemporaryDirectory() as work:
        collector = subprocess.Popen([f"{bin_dir}/fake_collector"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        lines = reader(collector.stdout)
        ready = lines.get()["ready"]
        key = os.path.join(work, "public.pem")
        with open(key, "w") as f:
            f.write(ready["public_key"])
        env = dict(os.environ, XDG_RUNTIME_DIR=work)
        if os.environ.get("SLOW_SYNC_MS"):
            env["LD_PRELOAD"] = os.path.abspath("build-bench/slow_sync.so")
        start = time.monotonic()
        driver = subprocess.Popen([f"{bin_dir}/farsel_report_driver", "--port", str(ready["port"]), "--key", key,
                                   "--db", work, "--events", str(events), "--storage", str(storage)], stdout=subprocess.PIPE, text=True, env=env)
        seen, received, elapsed, counts = set(), 0, None, None
        def take(line):
            global received, counts
            if "event_code" in line:
                received += 1
                seen.add(line["params"]["n"])
            elif "counts" in line:
                counts = line["counts"]
        # Every event once: the time ends here.
        while len(seen) < events:
            line = lines.get()
            if line is None:
                break
            take(line)
        elapsed = time.monotonic() - start
        # Copies that come later still count: read until the collector is quiet.
        while True:
            try:
                line = lines.get(timeout=quiet_s)
            except queue.Empty:
                break
            if line is None:
                break
            take(line)
        driver.terminate()
        stopped = [line for line in json_lines(driver.stdout) if "stopped" in line][0]
        driver.wait()
        # Nothing can come from the driver now; the collector's last lines
        # (requests it was still answering, then its counts) are read to the end.
        collector.stdin.write("stop\n")
        collector.stdin.flush()
        while (line := lines.get()) is not None:
            take(line)
        collector.wait()
        if counts is not None and counts.get("events") != received:
            print(f"collector counted {counts.get('events')} events, {received} lines read", file=sys.stderr)
        cpu_per_1000 = stopped["cpu_ms"] * 1000 / events
        print(f"| {round_number} | {'on' if storage else 'off'} | {events} | {events / elapsed:,.0f} | {cpu_per_1000:.0f} | {len(seen)} | "
              f"{received - len(seen)} | {'yes' if stopped.get('drained') else 'no'} | {os.getloadavg()[0]:.1f} |", flush=True)
PY
