#!/usr/bin/env bash
# scripts/run-sanitized.sh's verdict, in a stand-in tree: the setup, the
# build tools and run-demo.sh are stand-ins whose run-demo prints what each
# case plants (a sanitizer report, a failed demo, a run that was not the one
# asked for). Each run's line names the sanitizer's answer and the demo's
# apart, so that a slow run and a memory fault never read the same.
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The build tools: cmake and cc do nothing.
stubs=$work/stubs
mkdir -p "$stubs"
printf '#!/bin/sh\nexit 0\n' >"$stubs/cmake"
printf '#!/bin/sh\nexit 0\n' >"$stubs/cc"
chmod +x "$stubs/cmake" "$stubs/cc"

clean=$work/clean
mkdir -p "$clean/scripts" "$clean/build"
cp "$script" "$clean/scripts/run-sanitized.sh"
printf '#!/bin/sh\nexit 0\n' >"$clean/scripts/setup.sh"
# run-demo's stand-in: the tree's files say what it prints. "report" is
# printed as the program's output; "demo-status" is its exit status (0 when
# absent); with "no-verdict" it prints no verdict line; with "not-taken" the
# low-range run lacks the preload's and the program's lines.
cat >"$clean/scripts/run-demo.sh" <<'DEMO'
root=$(cd "$(dirname "$0")/.." && pwd)
[ ! -f "$root/report" ] || cat "$root/report"
case "${LD_PRELOAD:-}" in
*take_low_range*)
  if [ ! -f "$root/not-taken" ]; then
    echo "take_low_range: 0x1000000000-0x4100000000 taken before start"
    echo "Runtime: 0x1000000000-0x4100000000 of the PS4 address range was already in use (private memory); the game's memory is placed around it"
  fi
  ;;
esac
status=$(cat "$root/demo-status" 2>/dev/null || echo 0)
if [ -f "$root/no-verdict" ]; then
  exit "$status"
fi
if [ "$status" -eq 0 ]; then
  echo "run-demo: PASSED: every demo check passed and tarvex-probe exited with status 0"
  exit 0
fi
echo "demo: FAIL gnm: the end-of-pipe event reaches the event queue (after waiting 240.0 s)"
echo "run-demo: FAILED: tarvex-probe exited with status 1, frame ok; the failing lines above: 1 'demo: FAIL'"
exit 1
DEMO

. "$(dirname "$0")/planted_faults.sh"
run_check() {
  PATH="$stubs:$PATH" TARVEX_SANITIZE_BUILD_DIR="$1/build" bash "$1/scripts/run-sanitized.sh" "${2:-address}"
}

passed="sanitizer: no report; demo: passed"
check clean 0 \
  "run-sanitized: PASSED: address: as-asked: $passed | low-range-taken: $passed" true
# A slow run (a wait ran out) with no report: the demo failed, the sanitizer
# said nothing.
check demo_failed 1 \
  "run-sanitized: address, as-asked: sanitizer: no report; demo: FAILED (tarvex-probe exited with status 1, frame ok; the failing lines above: 1 'demo: FAIL')" \
  bash -c "echo 1 >demo-status"
# A memory fault the sanitizer reported, in a run the demo passed: its first
# line, without the process number.
check address_report 1 \
  "run-sanitized: address, low-range-taken: sanitizer: ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010 at pc 0x1; demo: passed" \
  bash -c "printf '==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010 at pc 0x1\n==4242==ABORTING\nSUMMARY: AddressSanitizer: heap-use-after-free\n' >report"
check undefined_report 1 \
  "run-sanitized: undefined, as-asked: sanitizer: a.cpp:3:5: runtime error: signed integer overflow; demo: FAILED (tarvex-probe exited with status 1, frame ok; the failing lines above: 1 'demo: FAIL')" \
  undefined -- bash -c "echo 'a.cpp:3:5: runtime error: signed integer overflow' >report && echo 1 >demo-status"
check no_demo_verdict 1 \
  "run-sanitized: address, as-asked: sanitizer: no report; demo: FAILED (run-demo stopped with status 3 and no verdict)" \
  bash -c "echo 3 >demo-status && touch no-verdict"
check low_range_not_taken 1 \
  "run-sanitized: address, low-range-taken: $passed; run: not the one asked for (the low range was not taken, the program did not place its memory around the taken range)" \
  touch not-taken

finish run-sanitized
