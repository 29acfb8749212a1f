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
set -uo pipefail

errors=$(mktemp "${TMPDIR:-/tmp}/kestrava-wine.XXXXXX")
trap 'rm -f "$errors"' EXIT
# "-all" first: Debian's wine script warns about a missing 32-bit wine on
# every start unless the list starts with it.
export WINEDEBUG=-all,err+all
start=$(date +%s.%N)
wine "$@" 2>"$errors"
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
  printf -- '-- wine-run: %s ended with status %d (0x%x) after %.2f s\n' "${1##*/}" "$status" \
    "$status" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
  grep -Eq "$wine_line" "$errors" || echo "-- wine-run: wine printed no message of its own"
  echo "-- wine-run: wine servers now: $(pgrep -c wineserver || true)"
} >&2
exit "$status"
