#!/usr/bin/env bash
# A window that shows a wrong picture which stays wrong, as a user meets it
# through scripts/run-demo.sh (with the program built in BUILD, on a virtual
# screen): the guest argument wrong_last_frame draws the last frame's
# background magenta. Every demo check passes and the demo holds its
# window; the window check must judge the picture once that frame is on the
# screen and fail within 30 s of the hold (not after its 240 s), with its
# usual failure line, and the script's verdict must fail on it.
#   demo_wrong_picture.sh BUILD
set -uo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
if [ $# -ne 1 ]; then
  echo "usage: demo_wrong_picture.sh BUILD" >&2
  exit 2
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Each line as it comes, the hold's time noted.
held=""
while IFS= read -r line; do
  printf '%s\n' "$line" >>"$out"
  if [ -z "$held" ] && [ "$line" = "demo: holding the window for the window check" ]; then
    held=$(date +%s)
  fi
done < <(env -u DISPLAY TARVEX_DEMO_BUILT=1 TARVEX_BUILD_DIR="$1" \
  bash "$root/scripts/run-demo.sh" --guest-arg wrong_last_frame --timeout 240 2>&1)
ended=$(date +%s)
cat "$out"
after=$((ended - ${held:-0}))
echo "wrong-picture: the run ended ${after} s after the demo held its window"

checks_name=wrong-picture
# shellcheck source=demo_run_checks.sh
source "$(dirname "$0")/demo_run_checks.sh"

expect "the demo drew the wrong picture on purpose" \
  has '^demo: the last frame.s background is drawn magenta \(wrong_last_frame\)$'
expect "every demo check passed" has '^demo: all checks passed; exit\(0\)$'
expect "no demo check failed" lacks '^demo: FAIL '
expect "the demo held its window" test -n "$held"
expect "the run ended within 30 s of the hold" test "$after" -le 30
expect "the window check failed on the magenta background" \
  has '^framecheck: FAILED: the window does not show the frame: target pixel \([0-9]+, [0-9]+\), frame pixel \([0-9]+, [0-9]+\): got 255 0 255 255, expected 16 32 64 255$'
expect "the script's verdict failed on the window check" \
  has '^run-demo: FAILED: tarvex-probe exited with status 0, frame check failed \(window check failed\); '

if [ "$failures" -ne 0 ]; then
  echo "wrong-picture: FAILED: $failures checks"
  exit 1
fi
echo "wrong-picture: PASSED: the window check judged the held last frame and failed at once"
