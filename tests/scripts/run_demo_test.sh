#!/usr/bin/env bash
# scripts/run-demo.sh's refusal of an output size that is not one of the
# program's: the whole line must match, not part of it. The build folder is
# a stand-in whose frame check prints two sizes; a refused size stops the
# script before anything else runs.
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

clean=$work/clean
mkdir -p "$clean/tools/framecheck"
printf '#!/bin/sh\nprintf "1280x720\\n1920x1080\\n"\n' >"$clean/tools/framecheck/tarvex-framecheck"
chmod +x "$clean/tools/framecheck/tarvex-framecheck"

. "$(dirname "$0")/planted_faults.sh"
# The size asked for; a script that took it would go on to run the demo,
# which the stand-in cannot: the time limit ends that.
run_check() {
  TARVEX_DEMO_BUILT=1 TARVEX_BUILD_DIR=$1 TARVEX_DEMO_OUTPUT=$2 timeout 120 bash "$script"
}

for size in 280x720 1280x72 920x1080 1920x1080x 1280x720,; do
  check "refused_$size" 2 "run-demo: FAILED: TARVEX_DEMO_OUTPUT=$size is not an accepted output size; the accepted ones are 1280x720 1920x1080" \
    "$size" -- true
done

finish run-demo
