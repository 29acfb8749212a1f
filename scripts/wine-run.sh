#!/usr/bin/env bash
# wine-run.sh PROGRAM [ARGS...]
#
# Runs a Windows program under wine ($WINEPREFIX) and exits with its status.
# Wine's own error messages are switched on for the run and kept apart from
# the program's output: when the program ends with a status other than 0,
# they are printed after it together with the status, the time the run took
# and what the wine server was doing, so that a run that "fails" without a
# line of output says why. When it succeeds only the program's own standard
# error is passed on (after its standard output). A start that wine itself
# fails, before the program runs, is tried again (see below).
#
# A program that has not ended after KESTRAVA_WINE_TIMEOUT seconds (default
# 70: with the backtraces, up to 30 s on a loaded machine, and the ending it
# stays inside CTest's 120 for a test) is reported the same way, with a
# backtrace of each of its threads (winedbg) and the Windows programs still
# running, and then ended: a hang says where it hung instead of being cut off
# by CTest without a word.
set -uo pipefail

errors=$(mktemp "${TMPDIR:-/tmp}/kestrava-wine.XXXXXX")
trap 'rm -f "$errors"' EXIT
# "-all" first: Debian's wine script warns about a missing 32-bit wine on
# every start unless the list starts with it.
export WINEDEBUG=-all,err+all
limit=${KESTRAVA_WINE_TIMEOUT:-70}

# run_once PROGRAM [ARGS...]: one run; sets status, and hung to the
# backtraces when it had to be ended.
run_once() {
  # The program, and a clock beside it; whichever ends first.
  timeout --kill-after=10 $((limit + 40)) wine "$@" 2>"$errors" &
  local runner=$!
  sleep "$limit" &
  local clock=$!
  wait -n "$runner" "$clock"
  hung=
  if kill -0 "$runner" 2>/dev/null; then
    # Still running: where each of its threads waits, then TERM (KILL 10 s later).
    hung=$(timeout 30 winedbg --command "bt all" 2>&1 |
      awk -v exe="${1##*/}" '/^Backtracing for thread/ { keep = index($0, exe) > 0 } keep')
    hung=${hung:-"(winedbg gave no backtrace)"}
    running=$(pgrep -a -f '\.exe( |$)' | sed 's/^/     /')
    kill -TERM "$runner" 2>/dev/null
  fi
  kill "$clock" 2>/dev/null
  wait "$runner"
  status=$?
  wait "$clock" 2>/dev/null
}

# Rarely (about one start in two thousand in our runs of the suite, under
# load) wine fails to set up a new process's address space before any of the
# program's code runs: "err:virtual:virtual_alloc_first_teb wine: failed to
# map the shared user data: c0000018", status 1, no output. The program never ran,
# so it is started again, and the output says so.
# Rarer still (seen once, on a loaded machine), wine's own Linux process dies
# in glibc's exit code after the program has ended: "Inconsistency detected by
# ld.so: dl-fini.c: 87: _dl_fini: Assertion ...", status 127 (a library being
# loaded by one of wine's threads while the process exits). The program's
# status is lost with it, so the program is run again, and the output says so.
# Any other failure stands.
wine_failed() {
  grep -q '^err:virtual:' "$errors" ||
    { [ "$status" -eq 127 ] && grep -q '^Inconsistency detected by ld.so: dl-fini.c' "$errors"; }
}
start=$(date +%s.%N)
for attempt in 1 2 3; do
  run_once "$@"
  [ "$status" -ne 0 ] && [ -z "$hung" ] && wine_failed || break
  [ "$attempt" -lt 3 ] || break
  echo "-- wine-run: wine failed around ${1##*/}, running it again: $(grep -m1 -E '^err:virtual:|^Inconsistency detected by ld.so' "$errors")" >&2
done
end=$(date +%s.%N)

# Wine's messages: "0024:err:module:...", "wine: ...", "wineserver: ...", and
# before the process has a thread id "err:virtual:...".
wine_line='^(([0-9a-f]{4}:)?(err|fixme|warn|trace):|wine(server)?: |wine client error)'
if [ "$status" -eq 0 ] && [ -z "$hung" ]; then
  grep -Ev "$wine_line" "$errors" >&2
  exit 0
fi
cat "$errors" >&2
{
  if [ -n "$hung" ]; then
    echo "-- wine-run: ${1##*/} had not ended after $limit s; its threads then:"
    echo "$hung"
    echo "-- wine-run: Windows programs running then:"
    echo "${running:-     none}"
    [ "$status" -ne 0 ] || status=124
  fi
  printf -- '-- wine-run: %s ended with status %d (0x%x) after %.2f s\n' "${1##*/}" "$status" \
    "$status" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  grep -Eq "$wine_line" "$errors" || echo "-- wine-run: wine printed no message of its own"
  echo "-- wine-run: wine servers now: $(pgrep -c wineserver || true)"
} >&2
exit "$status"
