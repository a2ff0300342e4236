#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: when everything is installed it changes nothing and asks no mirror.
set -euo pipefail

# One package a line in scripts/deps.txt (or the list given as the first
# argument, e.g. scripts/deps-fuzz.txt); "#" starts a comment.
# Several checkouts on one machine may run this at once; apt allows one installer.
exec 9>"${TMPDIR:-/tmp}/nuvarel-setup-deps.lock"
flock 9

mapfile -t packages < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "${1:-$(dirname "$0")/deps.txt}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
