#!/usr/bin/env bash
# scripts/run-demo.sh's refusal of an output size that is not one of the
# program's: the whole line must match, not part of it. The build folder is
# a stand-in whose frame check prints two sizes; a refused size stops the
# script before anything else runs. And the window check as the script
# starts it: with a stand-in program that holds its window until released,
# the check must be given the run's log and dump folder, by which it knows
# when the demo's last frame is on the screen.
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
  env -u DISPLAY TARVEX_DEMO_BUILT=1 TARVEX_BUILD_DIR=$1 TARVEX_DEMO_OUTPUT=$2 timeout 120 \
    bash "$script"
}

# The demo as far as the window check meets it: it holds its window, the
# named pipe mounted at /hold, until the check's side closes the pipe; a
# frame check that passes a window check given the run's log.txt and dumps.
held_demo() {
  mkdir -p runtime demo
  : >demo/demo.bin
  : >demo/vs_ui.bin
  : >demo/cs_upscale_point.bin
  cat >runtime/tarvex-probe <<'PROBE'
#!/bin/sh
for a; do case $a in /hold=*) hold=${a#/hold=} ;; esac; done
echo "demo: holding the window for the window check"
cat "$hold/release" >/dev/null
echo "demo: all checks passed; exit(0)"
PROBE
  cat >tools/framecheck/tarvex-framecheck <<'CHECK'
#!/bin/sh
run=${4%/settings.ini}
case $1 in
--output-sizes) printf "1280x720\n1920x1080\n" ;;
--window)
  if [ "$#" -eq 6 ] && [ "$5" = "$run/log.txt" ] && [ "$6" = "$run/dumps" ]; then
    echo "framecheck: PASSED: the window check got the run's log and dumps"
  else
    echo "framecheck: FAILED: the window check got: $*"
    exit 1
  fi ;;
*) echo "framecheck: PASSED: the dumps" ;;
esac
CHECK
  chmod +x runtime/tarvex-probe tools/framecheck/tarvex-framecheck
}
check window_check_given_log_and_dumps 0 \
  "framecheck: PASSED: the window check got the run's log and dumps" 1920x1080 -- held_demo

for size in 280x720 1280x72 920x1080 1920x1080x 1280x720,; do
  check "refused_$size" 2 "run-demo: FAILED: TARVEX_DEMO_OUTPUT=$size is not an accepted output size; the accepted ones are 1280x720 1920x1080" \
    "$size" -- true
done

finish run-demo
