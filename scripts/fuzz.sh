#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the image fuzzer for SECONDS (default
# 60), starting from the seed corpus fuzz/corpus. Inputs it finds go to
# build/fuzz/corpus, the seeds stay as they are. A failing input is saved in
# build/fuzz/ (crash-*, timeout-*, oom-*) and the script fails.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${KESTRAVA_FUZZ_BUILD:-build/fuzz}  # another folder: KESTRAVA_FUZZ_BUILD
scripts/setup-debian.sh
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRAVA_BUILD_FUZZ=ON -DKESTRAVA_WERROR=ON -DKESTRAVA_BUILD_UI=OFF \
  -DKESTRAVA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kestrava-fuzz-image
mkdir -p "$build/corpus"
"$build/fuzz/kestrava-fuzz-image" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$build/" "$build/corpus" fuzz/corpus
