#!/usr/bin/env bash
# Builds Kestrava's window (only the programs, not the tests) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"${KESTRAVA_JOBS:-$(nproc)}" --target kestrava kestrava-cli kestrava-devsim
exec build/default/ui/kestrava "$@"
