# Sourced by the shell checks: check WHAT COMMAND... runs the command and
# counts its outcome; checks_done NAME prints the count and fails if any
# check did.
passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    echo "FAILED: $what"
    failed=$((failed + 1))
  fi
}
checks_done() {
  echo "$1: $passed passed, $failed failed"
  test "$failed" = 0
}
