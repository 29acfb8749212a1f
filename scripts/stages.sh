# Sourced by the test scripts.
#   stage NAME COMMAND...  runs one stage and notes how long it took; the
#                          first that fails ends the script with its status
#   stage_times            prints each stage's time (the scripts call it from
#                          their EXIT trap, so the times show after a failure too)
# STAGE_PREFIX, when set, names the script in the "==" lines ("windows: ").
stages=()
stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== ${STAGE_PREFIX:-}$name"
  # In a subshell with -e of its own, and not on the left of a || (where
  # bash ignores -e in every function the stage calls): the first command
  # that fails ends the stage.
  local errexit=0 status=0
  [[ $- == *e* ]] && errexit=1
  set +e
  (set -e; "$@")
  status=$?
  [ "$errexit" -eq 0 ] || set -e
  local line
  line=$(printf '%-16s %4d s' "$name" $((SECONDS - start)))
  [ "$status" -eq 0 ] || line+=" (failed)"
  stages+=("$line")
  [ "$status" -eq 0 ] || exit "$status"
}
stage_times() {
  echo "== ${STAGE_PREFIX:-}time per stage"
  [ "${#stages[@]}" -eq 0 ] || printf '  %s\n' "${stages[@]}"
}
