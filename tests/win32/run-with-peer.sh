#!/usr/bin/env bash
# run-with-peer.sh PORT PEER [PEER-ARGS...] -- PROGRAM [ARGS...]
#
# Runs a Windows test program under wine against a device on a pseudo-terminal
# of this machine. PEER is a Linux program that prints "Port: <path>" once its
# port is ready and takes --link PATH (kestrava-devsim, kestrava-loopback).
# Its port becomes the COM port PORT of the wine prefix ($WINEPREFIX), through
# the link dosdevices/<port>. PROGRAM gets PORT in KESTRAVA_WIN_TEST_PORT and
# the peer's output file, as a Windows path, in KESTRAVA_WIN_TEST_PEER_LOG.
# The peer is stopped afterwards and its output shown. Exits with PROGRAM's
# status.
set -euo pipefail

if [ $# -lt 4 ]; then
  echo "usage: $0 PORT PEER [PEER-ARGS...] -- PROGRAM [ARGS...]" >&2
  exit 2
fi
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix}"
port=$1
shift
peer=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  peer+=("$1")
  shift
done
[ $# -gt 1 ] || { echo "$0: no program after --" >&2; exit 2; }
shift

link="$WINEPREFIX/dosdevices/${port,,}"
log=$(mktemp "${TMPDIR:-/tmp}/kestrava-peer.XXXXXX")
"${peer[@]}" --link "$link" >"$log" 2>&1 &
peer_pid=$!

stop_peer() {
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  echo "-- ${peer[0]##*/} said:"
  cat "$log"
  rm -f "$log"
}
trap stop_peer EXIT

# Hang guard only: the peer is ready within milliseconds.
for _ in $(seq 200); do
  grep -q '^Port: ' "$log" && break
  kill -0 "$peer_pid" 2>/dev/null || { echo "$0: ${peer[0]} ended early" >&2; exit 1; }
  sleep 0.05
done
grep -q '^Port: ' "$log" || { echo "$0: ${peer[0]} did not name its port" >&2; exit 1; }

status=0
KESTRAVA_WIN_TEST_PORT=$port KESTRAVA_WIN_TEST_PEER_LOG="Z:$log" "$@" || status=$?
exit "$status"
