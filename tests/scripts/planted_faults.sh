# Sourced by the check scripts' tests: each case is a copy of the clean
# tree ($clean, made by the test) with one fault planted, checked by the
# test's own run_check TREE ARGS..., which runs the script under test.
failures=0

# check NAME STATUS LINE [ARG... --] COMMAND...: a copy of the clean tree
# changed by COMMAND (run inside it); run_check gets the copy and the ARGs
# before "--" (none without one); the status and the whole LINE expected.
check() {
  local name=$1 status=$2 line=$3
  shift 3
  local args=()
  if printf '%s\n' "$@" | grep -qx -- --; then
    while [ "$1" != -- ]; do args+=("$1"); shift; done
    shift
  fi
  local tree=$work/case_$name
  cp -r "$clean" "$tree"
  (cd "$tree" && "$@")
  git -C "$tree" init -q && git -C "$tree" add -A
  local out rc=0
  out=$(run_check "$tree" "${args[@]}" 2>&1) || rc=$?
  if [ "$rc" -ne "$status" ] || ! grep -q -x -F -- "$line" <<<"$out"; then
    echo "FAIL $name: status $rc (expected $status), expected the line \"$line\"; got:"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# The closing line and status: SUITE's cases all passed or not.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$1 tests: $failures failed"
    exit 1
  fi
  echo "$1 tests: all passed"
}
