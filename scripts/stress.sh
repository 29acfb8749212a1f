#!/usr/bin/env bash
# Runs the test suites ROUNDS times in a row (default 20) while the machine is
# loaded, to find tests that depend on timing or on each other:
#   default  asan  tsan   the Linux builds' tests (tsan: the threaded ones)
#   windows               the Windows build's tests under wine
# Every suite named must be built already (scripts/test.sh builds them all).
# Beside the tests stress-ng keeps LOAD processors busy (KESTRAVA_STRESS_LOAD,
# default: every processor; 0 for none). Each suite's output is kept only when
# it fails, in build/stress/. Ends with each suite's failures and times, and
# the load average; fails if any run failed.
#   scripts/stress.sh [ROUNDS [SUITE...]]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
shift || true
suites=("$@")
[ "${#suites[@]}" -gt 0 ] || suites=(default asan tsan windows)
load=${KESTRAVA_STRESS_LOAD:-$(nproc)}
jobs=${KESTRAVA_JOBS:-$(nproc)}  # KESTRAVA_JOBS: fewer on a shared machine
export QT_QPA_PLATFORM=offscreen
out=build/stress
mkdir -p "$out"

run_suite() {
  case $1 in
    default | asan) ctest --preset "$1" -j"$jobs" ;;
    tsan) ctest --preset tsan -j"$jobs" -L threaded ;;
    windows) ctest --test-dir build/win64 -j"$jobs" --output-on-failure ;;
    *) echo "unknown suite: $1" >&2 && return 2 ;;
  esac
}

cleanup() {
  [ -z "${loader:-}" ] || kill "$loader" 2>/dev/null || true
  [[ " ${suites[*]} " != *" windows "* ]] || stop_wine
}
trap cleanup EXIT

if [[ " ${suites[*]} " == *" windows "* ]]; then
  source scripts/wine-env.sh
  wine_prefix
fi
if [ "$load" -gt 0 ]; then
  scripts/setup-debian.sh stress-ng
  stress-ng --cpu "$load" --quiet &
  loader=$!
fi

declare -A failures seconds
for suite in "${suites[@]}"; do
  failures[$suite]=0
  seconds[$suite]=""
done
for ((round = 1; round <= rounds; round++)); do
  for suite in "${suites[@]}"; do
    log="$out/$suite-$round.log"
    start=$SECONDS
    if run_suite "$suite" >"$log" 2>&1; then
      rm -f "$log"
      result=ok
    else
      failures[$suite]=$((failures[$suite] + 1))
      result="FAILED: $(grep -E '\(Failed|\(Timeout|\(Subprocess' "$log" | tr -s ' ' | paste -sd';')"
    fi
    seconds[$suite]+=" $((SECONDS - start))"
    echo "round $round/$rounds $suite $((SECONDS - start)) s $result"
  done
done

echo "== stress: $rounds rounds, stress-ng on $load processors beside the tests"
failed=0
for suite in "${suites[@]}"; do
  read -r -a times <<<"${seconds[$suite]}"
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  printf '  %-8s %d of %d failed; seconds a run: min %s, median %s, max %s\n' "$suite" \
    "${failures[$suite]}" "$rounds" "$(head -1 <<<"$sorted")" \
    "$(sed -n "$(((${#times[@]} + 1) / 2))p" <<<"$sorted")" "$(tail -1 <<<"$sorted")"
  [ "${failures[$suite]}" -eq 0 ] || failed=1
done
echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
