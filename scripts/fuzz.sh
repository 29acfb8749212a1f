#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every target for SECONDS (default 60)
# each, starting from its seed corpus fuzz/corpus/<target>:
#   image    the image loader (whole and in pieces), the file reader and the
#            block chain check
#   command  the update command's send-or-refuse on image files
#   device   everything a device says and does, against the update worker
# Inputs a run finds go to build/fuzz/corpus/<target>, the seeds stay as they
# are. Each target prints libFuzzer's final stats; a summary of executions and
# rates ends the output. A failing input is saved in build/fuzz/ (crash-*,
# timeout-*, leak-*, oom-*) and the script fails after running the others.
#   scripts/fuzz.sh [SECONDS [TARGET...]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(image command device)
build=${KESTRAVA_FUZZ_BUILD:-build/fuzz}  # another folder: KESTRAVA_FUZZ_BUILD
scripts/setup-debian.sh
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRAVA_BUILD_FUZZ=ON -DKESTRAVA_WERROR=ON -DKESTRAVA_BUILD_UI=OFF \
  -DKESTRAVA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"${KESTRAVA_JOBS:-$(nproc)}" --target "${targets[@]/#/kestrava-fuzz-}"

summary=()
failed=0
for target in "${targets[@]}"; do
  echo "== fuzz: $target, $seconds s"
  mkdir -p "$build/corpus/$target"
  log=$(mktemp "${TMPDIR:-/tmp}/kestrava-fuzz.XXXXXX")
  status=0
  "$build/fuzz/kestrava-fuzz-$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/$target-" \
    "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  # Everything but the progress lines; the last of those shows the coverage.
  grep -v '^#[0-9]' "$log" || true
  grep '^#[0-9]' "$log" | tail -1
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  corpus=$(find "$build/corpus/$target" -type f | wc -l)
  line=$(printf '%-8s %10s runs %7s/s  %-9s corpus %d' "$target" "${runs:-?}" "${rate:-?}" \
    "${cov:-cov: ?}" "$corpus")
  [ "$status" -eq 0 ] || { line+="  FAILED ($status)"; failed=1; }
  summary+=("$line")
  rm -f "$log"
done
echo "== fuzz: summary ($seconds s a target)"
printf '  %s\n' "${summary[@]}"
exit "$failed"
