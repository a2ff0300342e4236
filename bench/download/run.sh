#!/usr/bin/env bash
# Download benchmark on loopback: teemo-fetch against aria2c (same connection
# count, 10 MiB slices) and curl, at 1, 4 and 8 connections, fetching a
# 1 GiB file of random bytes from nginx on a free local port. Everything
# (the served file and the downloads) sits on tmpfs, so the disk is out of
# the picture. Prints a markdown table: wall seconds of REPS runs (min /
# median / max), the throughput, CPU seconds (user + system) per GiB and peak
# resident memory of the median run. Within each repetition the downloaders
# take turns, so that the load of a shared machine falls on all of them alike.
#
#   bench/download/run.sh            # REPS=3 SIZE_MIB=1024 by default
#
# FETCH_OTHER=<teemo-fetch of another build> adds that build as one more
# downloader in the turns (how before/after rows are made).
#
# Then HTTPS, as the installer downloads its components: teemo-fetch and
# aria2c at HTTPS_COUNTS connections (default: one per hardware thread, the
# installer's count) from nginx with TLS and from the fake backend's
# download server (testing/range_server --tls) serving the same file, each
# pinned to CORES (default 2-7) while the servers run on SERVER_CORES
# (default 0-1; the same cores as CORES make the server answer while the
# downloader is still in the call that sent the request, as an install
# against a backend on the same machine does).
# SKIP_HTTP=1 runs only these rows; SERVERS (default "nginx fake") picks
# the HTTPS servers. After them, a table pairs each teemo-fetch run with
# the aria2c run of the same turn: min / median / max of the per-pair
# ratios of wall and CPU time, with the load before and after each row
# (how a small download is compared: SIZE_MIB=1 REPS=20).
#
# Installs what it needs (nginx-light, aria2) when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
REPS=${REPS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
COUNTS=${COUNTS:-"1 4 8"}

need=()
command -v nginx >/dev/null || need+=(nginx-light)
command -v aria2c >/dev/null || need+=(aria2)
command -v curl >/dev/null || need+=(curl)
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

# The fake backend's download server lives with the test peers.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUVAREL_TESTS=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target teemo_fetch range_server_main >/dev/null
FETCH=${FETCH:-$PWD/build-bench/bin/teemo-fetch}
FETCH_OTHER=${FETCH_OTHER:-}
RANGE_SERVER=${RANGE_SERVER:-$PWD/build-bench/bin/range_server}
# One per online processor, as the installer counts (not `nproc`, which
# counts the affinity mask only).
HTTPS_COUNTS=${HTTPS_COUNTS:-$(getconf _NPROCESSORS_ONLN)}
CORES=${CORES:-2-7}
SERVER_CORES=${SERVER_CORES:-0-1}

work=$(mktemp -d /dev/shm/teemo-bench.XXXXXX)
nginx_pid=
fake_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  if [ -n "$fake_pid" ]; then exec 4>&- 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www" "$work/out" "$work/nginx" "$work/root"
export NUVAREL_ROOT=$work/root

head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
chmod 644 "$work/www/big.bin"
want=$(md5sum < "$work/www/big.bin" | cut -d' ' -f1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# A self-signed certificate for 127.0.0.1, trusted as its own authority.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
    root $work/www;
  }
}
CONF
taskset -c "$SERVER_CORES" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sfI "http://127.0.0.1:$port/big.bin" >/dev/null 2>&1 && break
  sleep 0.1
done
url="http://127.0.0.1:$port/big.bin"
size=$((SIZE_MIB * 1024 * 1024))

# measure COMMAND...: one timed run; prints "wall user sys maxrss_kib".
# Times to the microsecond from the spawn to the end of the process and the
# process tree's rusage (/usr/bin/time rounds both to 10 ms, too coarse for
# small files: a 1 MiB fetch takes 0.04 s of processor time).
measure() {
  python3 - "$work/err" "$@" <<'PY' || { echo "failed: ${*}" >&2; cat "$work/err" >&2; return 1; }
import os, sys, time
err = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
null = os.open(os.devnull, os.O_WRONLY)
start = time.monotonic()
pid = os.posix_spawnp(sys.argv[2], sys.argv[2:], os.environ, file_actions=[
    (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, err, 2)])
_, status, usage = os.wait4(pid, 0)
wall = time.monotonic() - start
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit(1)
print("%.6f %.6f %.6f %d" % (wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss))
PY
}

# teemo_run N [FETCH]
teemo_run() { rm -f "$work/out/"*; measure "${2:-$FETCH}" --quiet --threads "$1" "$url" "$work/out/teemo.bin"; }
aria_run() {
  rm -f "$work/out/"*
  measure aria2c -q -x "$1" -s "$1" -k 10M --piece-length=10M --disk-cache=20M --file-allocation=falloc \
    --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o aria.bin "$url"
}
# The same over HTTPS from $2 (URL) trusting $3 (PEM), pinned to CORES;
# $4: another teemo-fetch.
teemo_tls_run() {
  rm -f "$work/out/"*
  measure taskset -c "$CORES" "${4:-$FETCH}" --quiet --threads "$1" --ca-bundle "$3" "$2" "$work/out/teemo.bin"
}
aria_tls_run() {
  rm -f "$work/out/"*
  measure taskset -c "$CORES" aria2c -q -x "$1" -s "$1" -k 10M --piece-length=10M --disk-cache=20M \
    --file-allocation=falloc --ca-certificate="$3" --allow-overwrite=true --auto-file-renaming=false \
    -d "$work/out" -o aria.bin "$2"
}
# n connections: n curl processes, each fetching its share of the file as a
# range into a part file of its own (curl has no segmented download).
curl_run() {
  rm -f "$work/out/"*
  local n=$1
  measure bash -c '
    n=$1; size=$2; url=$3; out=$4; part=$(( (size + n - 1) / n ))
    for i in $(seq 0 $((n - 1))); do
      a=$((i * part)); b=$((a + part - 1)); [ $b -ge $size ] && b=$((size - 1))
      curl -s -r $a-$b -o "$out/part.$i" "$url" &
    done
    wait' _ "$n" "$size" "$url" "$work/out"
}
digest() {
  case $1 in
    teemo|teemo_other) md5sum < "$work/out/teemo.bin" ;;
    aria2c) md5sum < "$work/out/aria.bin" ;;
    curl) ls "$work/out"/part.* | sort -t. -k2 -n | xargs cat | md5sum ;;
  esac | cut -d' ' -f1
}

tools=(teemo)
[ -n "$FETCH_OTHER" ] && tools+=(teemo_other)
# summarize TOOL N [SERVER]: the table row of $work/runs.TOOL (one
# "wall user sys maxrss_kib" line per run): wall min / median / max, and the
# median run's throughput, CPU per GiB and memory, and how many runs
# took more than twice the fastest.
summarize() {
  sort -n "$work/runs.$1" | awk -v tool="$1" -v n="$2" -v server="${3:-}" -v mib="$SIZE_MIB" '
    { wall[NR]=$1; cpu[NR]=$2+$3; rss[NR]=$4 }
    END {
      m = int((NR + 1) / 2)
      label = tool
      if (tool == "teemo") label = "teemo-fetch"
      if (tool == "teemo_other") label = "teemo-fetch (FETCH_OTHER)"
      if (tool == "curl" && n > 1) label = "curl (" n " range processes, part files)"
      slow = 0
      for (i = 1; i <= NR; i++) if (wall[i] > 2 * wall[1]) slow++
      row = sprintf("%s | %d | %.3f / %.3f / %.3f | %d of %d | %.0f | %.2f | %.1f |", label, n, wall[1], wall[m],
                    wall[NR], slow, NR, mib / wall[m], cpu[m] * 1024 / mib, rss[m] / 1024)
      if (server == "") print "| " row
      else {
        if (server == "fake") server = "fake backend (range_server)"
        print "| " server " | " row
      }
    }'
}

# pair_ratios TOOL N SERVER: the start of a table row comparing each run of
# TOOL with aria2c's run of the same turn (line i of runs.TOOL against line
# i of runs.aria2c): min / median / max of the per-pair ratios of wall time
# and of CPU time (user + sys), and both downloaders' medians.
pair_ratios() {
  paste -d' ' "$work/runs.$1" "$work/runs.aria2c" | awk -v tool="$1" -v n="$2" -v server="$3" '
    function sorted_stats(a, k,   i, j, t) {
      for (i = 2; i <= k; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return sprintf("%.2f / %.2f / %.2f", a[1], a[int((k + 1) / 2)], a[k])
    }
    function median(a, k,   i, j, t, b) {
      for (i = 1; i <= k; i++) b[i] = a[i]
      for (i = 2; i <= k; i++) { t = b[i]; for (j = i - 1; j >= 1 && b[j] > t; j--) b[j + 1] = b[j]; b[j + 1] = t }
      return b[int((k + 1) / 2)]
    }
    { k++; tw[k] = $1; tc[k] = $2 + $3; aw[k] = $5; ac[k] = $6 + $7
      wr[k] = $1 / $5; cr[k] = ($6 + $7 > 0) ? ($2 + $3) / ($6 + $7) : 0 }
    END {
      label = tool == "teemo" ? "teemo-fetch" : "teemo-fetch (FETCH_OTHER)"
      if (server == "fake") server = "fake backend (range_server)"
      printf "| %s | %s | %d | %d | %s | %s | %.3f, %.3f | %.3f, %.3f |", server, label, n, k,
             sorted_stats(wr, k), sorted_stats(cr, k), median(tw, k), median(tc, k), median(aw, k), median(ac, k)
    }'
}

echo "load average (1, 5, 15 min) at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
if [ -z "${SKIP_HTTP:-}" ]; then
echo "| downloader | connections | wall s (min / median / max) | runs over 2 x min | throughput (MiB/s) | CPU s per GiB | peak memory (MiB) |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for n in $COUNTS; do
  rm -f "$work"/runs.*
  # Turns: every downloader runs once in each repetition.
  for rep in $(seq "$REPS"); do
    for tool in "${tools[@]}" aria2c curl; do
      case $tool in
        teemo) line=$(teemo_run "$n") ;;
        teemo_other) line=$(teemo_run "$n" "$FETCH_OTHER") ;;
        aria2c) line=$(aria_run "$n") ;;
        curl) line=$(curl_run "$n") ;;
      esac
      if [ "$rep" = 1 ] && [ "$(digest "$tool")" != "$want" ]; then
        echo "$tool with $n connections: wrong digest" >&2; exit 1
      fi
      echo "$line" >> "$work/runs.$tool"
    done
  done
  for tool in "${tools[@]}" aria2c curl; do summarize "$tool" "$n"; done
done
fi

# HTTPS: nginx and the fake backend's download server, same file.
mkfifo "$work/fake.in"
taskset -c "$SERVER_CORES" "$RANGE_SERVER" --tls "big.bin=$work/www/big.bin" <"$work/fake.in" >"$work/fake.out" &
fake_pid=$!
exec 4>"$work/fake.in"
for _ in $(seq 600); do [ "$(wc -l <"$work/fake.out")" -ge 2 ] && break; sleep 0.1; done
fake_url="$(sed -n 1p "$work/fake.out")big.bin"
fake_ca=$(sed -n 2p "$work/fake.out")
tls_url="https://127.0.0.1:$tls_port/big.bin"
echo
echo "| server (HTTPS) | downloader | connections | wall s (min / median / max) | runs over 2 x min | throughput (MiB/s) | CPU s per GiB | peak memory (MiB) |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
for n in $HTTPS_COUNTS; do
  for server in ${SERVERS:-nginx fake}; do
    if [ $server = nginx ]; then u=$tls_url; ca=$work/nginx/cert.pem; else u=$fake_url; ca=$fake_ca; fi
    rm -f "$work"/runs.*
    load_start=$(cut -d' ' -f1 /proc/loadavg)
    # Turns: every downloader runs once in each repetition.
    for rep in $(seq "$REPS"); do
      for tool in "${tools[@]}" aria2c; do
        case $tool in
          teemo) line=$(teemo_tls_run "$n" "$u" "$ca") ;;
          teemo_other) line=$(teemo_tls_run "$n" "$u" "$ca" "$FETCH_OTHER") ;;
          aria2c) line=$(aria_tls_run "$n" "$u" "$ca") ;;
        esac
        if [ "$rep" = 1 ] && [ "$(digest "$tool")" != "$want" ]; then
          echo "$tool from $server with $n connections: wrong digest" >&2; exit 1
        fi
        echo "$line" >> "$work/runs.$tool"
      done
    done
    for tool in "${tools[@]}" aria2c; do summarize "$tool" "$n" "$server"; done
    load_end=$(cut -d' ' -f1 /proc/loadavg)
    for tool in "${tools[@]}"; do
      echo "$(pair_ratios "$tool" "$n" "$server") $load_start | $load_end |" >> "$work/pairs.md"
    done
  done
done
echo
echo "Each teemo-fetch run against the aria2c run of the same turn (ratio teemo-fetch / aria2c; below 1: teemo-fetch is faster or cheaper), with the 1-minute load average before the row's first turn and after its last:"
echo
echo "| server (HTTPS) | downloader | connections | pairs | wall ratio (min / median / max) | CPU ratio (min / median / max) | teemo-fetch wall s, CPU s (median) | aria2c wall s, CPU s (median) | load at start | load at end |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
cat "$work/pairs.md"
echo
echo "load average (1, 5, 15 min) at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
