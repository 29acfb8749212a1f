#!/usr/bin/env bash
# wine-run.sh PROGRAM [ARGS...]
#
# Runs a Windows program under wine ($WINEPREFIX) and exits with its status.
# Wine's own error messages are switched on for the run and kept apart from
# the program's output: when the program ends with a status other than 0,
# they are printed after it together with the status, the time the run took
# and what the wine server was doing, so that a run that "fails" without a
# line of output says why. When it succeeds only the program's own standard
# error is passed on (after its standard output).
#
# A program that has not ended after KESTRAVA_WINE_TIMEOUT seconds (default
# 90, inside CTest's 120 for a test) is ended and reported the same way, with
# the wine processes still running then: a hang says where it hung instead of
# being cut off by CTest without a word.
set -uo pipefail

errors=$(mktemp "${TMPDIR:-/tmp}/kestrava-wine.XXXXXX")
trap 'rm -f "$errors"' EXIT
# "-all" first: Debian's wine script warns about a missing 32-bit wine on
# every start unless the list starts with it.
export WINEDEBUG=-all,err+all
limit=${KESTRAVA_WINE_TIMEOUT:-90}
start=$(date +%s.%N)
# TERM first, KILL 10 s later; wine's processes left then are what else hung.
timeout --kill-after=10 "$limit" wine "$@" 2>"$errors"
status=$?
end=$(date +%s.%N)

# Wine's messages: "0024:err:module:...", "wine: ...", "wineserver: ...".
wine_line='^([0-9a-f]{4}:(err|fixme|warn|trace):|wine(server)?: |wine client error)'
if [ "$status" -eq 0 ]; then
  grep -Ev "$wine_line" "$errors" >&2
  exit 0
fi
cat "$errors" >&2
{
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "-- wine-run: ${1##*/} did not end within $limit s and was ended (status $status)"
    echo "-- wine-run: Windows programs running now:"
    pgrep -a -f '\.exe( |$)' | sed 's/^/     /' || echo "     none"
  fi
  printf -- '-- wine-run: %s ended with status %d (0x%x) after %.2f s\n' "${1##*/}" "$status" \
    "$status" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  grep -Eq "$wine_line" "$errors" || echo "-- wine-run: wine printed no message of its own"
  echo "-- wine-run: wine servers now: $(pgrep -c wineserver || true)"
} >&2
exit "$status"
