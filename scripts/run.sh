#!/usr/bin/env bash
# Builds Kestrava and starts its window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
exec build/default/ui/kestrava "$@"
