#!/usr/bin/env bash
# A user's settings swept through the demo: one run of scripts/run-demo.sh
# (with the program built in BUILD) for each row, each with its own settings
# file and user folder, each held to the frame check as its settings define
# it. Prints each run's verdict with its wall and CPU time, and the sweep's
# verdict last; exits 1 when a run failed.
#   demo_sweep.sh BUILD ROW...   (ROW: "WxH key=value ... [-- GUEST_ARG ...]",
#                                 e.g. "2560x1440 upscaler=taa preset=1" or
#                                 "1920x1080 preset=1 jitter=1 -- still=16")
# A TARVEX_NAME=value among a row's settings is set in the run's
# environment, as a user's switch (e.g. "1920x1080
# TARVEX_FRAME_GENERATION=yes"). A row "!WxH ..." must be refused before
# the run: the script exits with 2 and names the bad value.
set -uo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
if [ $# -lt 2 ]; then
  echo "usage: demo_sweep.sh BUILD ROW..." >&2
  exit 2
fi
build=$1
shift
failed=0
TIMEFORMAT='%R %U %S'
for row in "$@"; do
  refused=""
  [ "${row#!}" = "$row" ] || refused=1
  row=${row#!}
  output=${row%% *}
  settings=${row#"$output"}
  settings=${settings# }
  guest_args=()
  if [[ "$settings" == *" -- "* ]]; then
    for arg in ${settings#* -- }; do
      guest_args+=(--guest-arg "$arg")
    done
    settings=${settings%% -- *}
  fi
  switches=()
  keys=""
  for setting in $settings; do
    if [[ "$setting" == TARVEX_*=* ]]; then
      switches+=("$setting")
    else
      keys="$keys${keys:+ }$setting"
    fi
  done
  out=$(mktemp)
  times=$(mktemp)
  { time env -u DISPLAY TARVEX_DEMO_BUILT=1 TARVEX_BUILD_DIR="$build" TARVEX_DEMO_OUTPUT="$output" \
      TARVEX_DEMO_SETTINGS="$keys" "${switches[@]}" bash "$root/scripts/run-demo.sh" \
      "${guest_args[@]}" >"$out" 2>&1; echo $? >"$out.status"; } 2>"$times"
  read -r wall user sys <"$times"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
  verdict=$(tail -n 1 "$out")
  status=$(cat "$out.status")
  if [ -n "$refused" ]; then
    case "$status:$verdict" in
      "2:run-demo: FAILED: "*) verdict="refused: $verdict" ;;
      *) verdict="not refused (status $status): $verdict" ;;
    esac
  fi
  case "$verdict" in
    "run-demo: PASSED: "*) echo "sweep: PASSED $row (wall ${wall} s, CPU ${cpu} s)" ;;
    "refused: "*) echo "sweep: PASSED !$row, ${verdict#refused: run-demo: FAILED: } (wall ${wall} s, CPU ${cpu} s)" ;;
    *)
      failed=$((failed + 1))
      grep -E '^(framecheck|run-demo|demo: FAIL|STOP|ERROR)' "$out"
      [ -z "$refused" ] || echo "sweep: $verdict"
      echo "sweep: FAILED $row (wall ${wall} s, CPU ${cpu} s)"
      ;;
  esac
  rm -f "$out" "$out.status" "$times"
done
if [ "$failed" -eq 0 ]; then
  echo "sweep: PASSED: all $# settings runs passed the demo's checks"
else
  echo "sweep: FAILED: $failed of $# settings runs failed"
  exit 1
fi
