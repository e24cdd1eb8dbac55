# The checks a demo-run test makes over the run's output, sourced by those
# tests: out names the output file, checks_name the prefix of each line.
failures=0
# expect WHAT COMMAND...: the command (a grep over the run's output) holds.
expect() {
  local what=$1
  shift
  if "$@" >/dev/null; then
    echo "$checks_name: ok   $what"
  else
    echo "$checks_name: FAIL $what"
    failures=$((failures + 1))
  fi
}
has() { grep -q -E -- "$1" "$out"; }
lacks() { ! grep -q -E -- "$1" "$out"; }
