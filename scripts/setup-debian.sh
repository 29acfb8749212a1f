#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build and test Kestrava, and the
# extra packages named as arguments (the Windows tests' cross compiler and
# wine, the stress run's load).
# Safe to run again: it installs only what is missing. Works as root or
# through sudo.
#   scripts/setup-debian.sh [EXTRA_PACKAGE...]
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  file  # what CPack's Debian generator and the arm64 checks ask of every program
  qt6-base-dev libgl-dev libudev-dev libcli11-dev nlohmann-json3-dev
  libsqlite3-dev
  libpq-dev postgresql  # a line's records database, and the server its tests start
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb openbox libxcb1-dev
  libcpp-httplib-dev                     # the station's page
  chromium chromium-driver python3-selenium  # its tests, in a real browser
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ "${#missing[@]}" -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "setup: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
