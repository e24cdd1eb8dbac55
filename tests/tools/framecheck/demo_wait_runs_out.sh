#!/usr/bin/env bash
# A wait of the demo that runs out, as a user meets it through
# scripts/run-demo.sh (with the program built in BUILD, on a virtual screen):
# the guest argument stall_ms=1000 leaves the first frame's gate shut, so
# its GPU work waits on a label that never comes, and gives each wait of the
# graphics steps 1 s. The run must name the failed wait with how long it
# waited, submit and flip no further frame, free nothing the queued work
# uses (the host never meets a freed program or label), end without a host
# fault with the demo's status 1, and its window check must end with the
# program, saying why, without running.
#   demo_wait_runs_out.sh BUILD
set -uo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
if [ $# -ne 1 ]; then
  echo "usage: demo_wait_runs_out.sh BUILD" >&2
  exit 2
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
start=$(date +%s)
# A demo that hangs (a submission behind a frame lock that is never
# released) is stopped by the program's watchdog, before the test's own
# time-out, so that the checks below say what went wrong.
env -u DISPLAY TARVEX_DEMO_BUILT=1 TARVEX_BUILD_DIR="$1" \
  bash "$root/scripts/run-demo.sh" --guest-arg stall_ms=1000 --timeout 240 >"$out" 2>&1
status=$?
cat "$out"
echo "wait-runs-out: run-demo.sh ended with status $status after $(($(date +%s) - start)) s"

checks_name=wait-runs-out
# shellcheck source=demo_run_checks.sh
source "$(dirname "$0")/demo_run_checks.sh"

# The first failure is the wait that ran out, with how long it waited: at
# least the limit.
first_fail=$(grep -m1 '^demo: FAIL ' "$out")
waited=$(sed -n 's/^demo: FAIL gnm: the end-of-pipe event reaches the event queue (after waiting \([0-9]*\)\.\([0-9]\) s)$/\1\2/p' <<<"$first_fail")
expect "the first failure is the end-of-pipe wait with how long it waited ($first_fail)" \
  test -n "$waited"
expect "it waited at least its limit of 1 s" test "${waited:-0}" -ge 10
expect "the flip wait ran out too" \
  has '^demo: FAIL gnm: the flip event carries the flip argument \(after waiting [0-9]+\.[0-9] s\)$'
expect "the frame-lock wait ran out too" \
  has '^demo: FAIL gnm: the idle GPU releases the frame.s lock \(after waiting [0-9]+\.[0-9] s\)$'
# No further frame: the redraw loop never ran (its last frame would wait for
# the overlay's notices), and no frame of the graphics steps (flip
# arguments from 500) reached the display.
expect "the redraw loop did not run" lacks '^demo: the last frame waits'
expect "no frame of the graphics steps was flipped" \
  lacks '^VideoOut: Flip #[0-9]+ index=[0-9]+ arg=5[0-9][0-9] '
# Nothing freed: the demo kept its GPU memory and port, and the host never
# read a freed label or program.
expect "the demo waited for the GPU to go idle before freeing, in vain" \
  has '^demo: FAIL gnm: the GPU is idle before its memory is freed \(after waiting [0-9]+\.[0-9] s\)$'
expect "the GPU memory and the display port stay" \
  has '^demo: the GPU memory and the display port stay: submitted work may still use them$'
expect "the GPU side never met freed memory" \
  lacks 'unmapped while waiting|is not mapped|that the host cannot read'
# No host fault: the guest's own exit(1) ended the run.
expect "no host fault, no stop" lacks '^(Fault: |STOP: )'
expect "the demo ended with exit(1)" has '^Runtime: guest requested exit\(1\)$'
expect "tarvex-probe exited with status 1 and the script failed" \
  has '^run-demo: FAILED: tarvex-probe exited with status 1, '
expect "the script's status is 1" test "$status" -eq 1
# The window check ends with the program and says why; it never ran.
expect "the demo did not hold its window" \
  has '^demo: not holding the window: a check failed$'
expect "the window check says why it ended" \
  has '^framecheck: FAILED: the demo failed a check before it held its window; the window was not checked$'
expect "the window check did not run" \
  lacks '^demo: holding the window|^framecheck: (PASSED|FAILED): the window '

if [ "$failures" -ne 0 ]; then
  echo "wait-runs-out: FAILED: $failures checks"
  exit 1
fi
echo "wait-runs-out: PASSED: the wait ran out and the run ended as it must"
