# Sourced by the demo and the benchmarks: the fake backend (testing/fake_backend:
# web API, component downloads, report collector on 127.0.0.1) in the
# background.
#
# start_fake_backend BIN DIR [OPTION...] serves from DIR/backend with the
# options given, keeps its input, output and errors in DIR/backend.{in,out,err},
# waits (two minutes at most) for its "ready" line and exports
# NUVAREL_DEPLOYMENT, which points the installer at it; it fails, showing the
# backend's errors, when no ready line comes. stop_fake_backend stops it and
# waits for it. The backend's input stays open on file descriptor 3.

start_fake_backend() {
  local bin=$1 dir=$2
  shift 2
  mkfifo "$dir/backend.in"
  "$bin/fake_backend" --state-dir "$dir/backend" "$@" \
    <"$dir/backend.in" >"$dir/backend.out" 2>"$dir/backend.err" &
  fake_backend_pid=$!
  exec 3>"$dir/backend.in"
  local _
  for _ in $(seq 1 1200); do
    grep -q '"ready"' "$dir/backend.out" 2>/dev/null && break
    sleep 0.1
  done
  if ! grep -q '"ready"' "$dir/backend.out"; then
    cat "$dir/backend.err" >&2
    return 1
  fi
  export NUVAREL_DEPLOYMENT="$dir/backend/deployment.json"
}

stop_fake_backend() {
  echo stop >&3 2>/dev/null || true
  wait "${fake_backend_pid:-}" 2>/dev/null || true
}
