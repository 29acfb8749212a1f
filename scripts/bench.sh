#!/usr/bin/env bash
# Builds the optimised benchmark build (preset "bench", window included) and
# prints every performance figure, then one table of them all. Each figure
# is a ratio against a baseline measured in the same run (medians over
# several runs), so a busy machine skews them less; the load is printed too.
# Not part of the tests: nothing here passes or fails on a figure.
#
#   scripts/bench.sh                   everything (about 6 minutes)
#   scripts/bench.sh --skip-line-rate  without the 140-second line-rate pair
set -euo pipefail
cd "$(dirname "$0")/.."

line_rate=1
for arg in "$@"; do
  case "$arg" in
    --skip-line-rate) line_rate=0 ;;
    *) echo "usage: scripts/bench.sh [--skip-line-rate]" >&2; exit 2 ;;
  esac
done

scripts/setup-debian.sh
cmake --preset bench -DKESTRAVA_BUILD_UI=ON >/dev/null
cmake --build --preset bench -j"${KESTRAVA_JOBS:-$(nproc)}" >/dev/null

bin=build/bench/bench
export QT_QPA_PLATFORM=offscreen
log=$(mktemp)
trap 'rm -f "$log"' EXIT

started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
step() {
  echo "== $1"
  shift
  "$@" | tee -a "$log" | grep -v '^ROW|'
}

step "turn-around floor and core transfer (5 runs)" "$bin/kestrava-bench-link" --runs 5
step "through the window (3 runs)" "$bin/kestrava-bench-window" --runs 3
step "loading" "$bin/kestrava-bench-load"
step "waiting, footprint, two devices at once" "$bin/kestrava-bench-programs" --runs 3
step "the station: open times, 16 slots against one, 10000 arrivals" "$bin/kestrava-bench-station" --runs 5
step "the station's page: 16 slots, 200 event streams or none (5 runs each, alternating)" \
  /usr/bin/python3 bench/page_bench.py build/bench/cli/kestrava-cli build/bench/sim/kestrava-devsim --runs 5
if [ "$line_rate" = 1 ]; then
  step "at the line rate (one run of about 70 s, and the bare exchange as long)" "$bin/kestrava-bench-link" --line-rate --runs 1
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "## Figures, $(date -u +%Y-%m-%d), $(nproc) cores, kernel $(uname -r)," \
  "load average $load_before at the start, $load_after at the end," \
  "$(($(date +%s) - started)) s of measuring"
echo
echo "| figure | value | goal | |"
echo "|---|---|---|---|"
grep '^ROW|' "$log" | awk -F'|' '{ printf "| %s | %s | %s | %s |\n", $2, $3, $4, $5 }'
