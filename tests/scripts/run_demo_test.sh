#!/usr/bin/env bash
# scripts/run-demo.sh's refusal of an output size that is not one of the
# program's: the whole line must match, not part of it. The build folder is
# a stand-in whose frame check prints two sizes; a refused size stops the
# script before anything else runs. And the window check as the script
# starts it: with a stand-in program that holds its window until released,
# the check must be given the run's log and dump folder, by which it knows
# when the demo's last frame is on the screen. A program that fails before
# its frames is named first in the verdict. And a stop from outside: the
# script ends at once, leaving no process and (unless kept) no folder.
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
# which the stand-in cannot: the time limit ends that. A third argument
# names the display (none: unset, a virtual one of the script's own).
run_check() {
  local display=(-u DISPLAY)
  [ -z "${3:-}" ] || display=("DISPLAY=$3")
  env "${display[@]}" TARVEX_DEMO_BUILT=1 TARVEX_BUILD_DIR=$1 TARVEX_DEMO_OUTPUT=$2 timeout 120 \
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

# A program that fails before its frames: the verdict repeats its own
# failing line first, then the frame check's.
early_failure() {
  held_demo
  cat >runtime/tarvex-probe <<'PROBE'
#!/bin/sh
echo "Window: cannot open the display $DISPLAY (SDL could not connect to it); run under an X server or xvfb-run, or pass --cpu-only" >&2
exit 1
PROBE
  cat >tools/framecheck/tarvex-framecheck <<'CHECK'
#!/bin/sh
case $1 in
--output-sizes) printf "1280x720\n1920x1080\n" ;;
*) echo "framecheck: FAILED: no output dump in $1"; exit 1 ;;
esac
CHECK
}
check program_failing_line_first 1 \
  "run-demo: FAILED: tarvex-probe exited with status 1, frame check failed; the failing lines above: 1 'Window: cannot open the display', 1 'framecheck: FAILED'; no 'demo: all checks passed' line; TARVEX_DEMO_KEEP=1 keeps the run's folder (log, dumps)" \
  1920x1080 :97 -- early_failure

# The demo running, not yet holding its window: the window check waits to
# open the release pipe. The stand-in says so and keeps running; it writes
# its arguments (the run's user folder among them) beside the mark.
running_demo() {
  held_demo
  cat >runtime/tarvex-probe <<'PROBE'
#!/bin/sh
printf '%s\n' "$@" >"$DEMO_TEST_MARK.args"
echo "probe: running"
exec sleep 600
PROBE
}

# The processes that carry the mark in their environment.
marked() {
  local environ
  for environ in /proc/[0-9]*/environ; do
    if tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "DEMO_TEST_MARK=$1"; then
      environ=${environ#/proc/}
      echo "${environ%/environ}"
    fi
  done
}

# interrupted NAME SIGNAL STATUS KEEP: the script stopped by SIGNAL while the
# program runs ends within the deadline with STATUS, leaves none of the
# processes it started (all carry the mark), and keeps its folder only with
# TARVEX_DEMO_KEEP=1.
interrupted() {
  local name=$1 signal=$2 status=$3 keep=$4
  local tree=$work/case_$name mark=$work/mark_$name problem="" rc=0
  cp -r "$clean" "$tree"
  (cd "$tree" && running_demo)
  # A job of its own, so that the signal is not ignored as in a background
  # command of a script.
  set -m
  env -u DISPLAY DEMO_TEST_MARK="$mark" TARVEX_DEMO_KEEP="$keep" TARVEX_DEMO_BUILT=1 \
    TARVEX_BUILD_DIR="$tree" bash "$script" >"$mark.out" 2>&1 &
  local pid=$!
  set +m
  local deadline=$((SECONDS + 120))
  until grep -q '^probe: running' "$mark.out" || [ "$SECONDS" -ge "$deadline" ]; do
    sleep 0.1
  done
  kill -"$signal" "$pid"
  deadline=$((SECONDS + 120))
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    problem="still running 120 s after SIG$signal"
    kill -KILL "$pid"
  fi
  wait "$pid" || rc=$?
  [ "$rc" -eq "$status" ] || problem="$problem status $rc (expected $status)"
  local left
  left=$(marked "$mark" | paste -sd, -)
  if [ -n "$left" ]; then
    problem="$problem processes left: $(ps -o pid=,args= -p "$left" | tr '\n' ';' || true)"
    kill -KILL ${left//,/ } 2>/dev/null || true
  fi
  local folder
  folder=$(dirname "$(sed -n '/^--user$/{n;p}' "$mark.args" 2>/dev/null)")
  if [ ! -s "$mark.args" ]; then
    problem="$problem the program never started"
  elif [ "$keep" = 1 ]; then
    [ -d "$folder" ] || problem="$problem the run's folder is not kept"
    rm -rf "$folder"
  elif [ -e "$folder" ]; then
    problem="$problem the run's folder $folder is left"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $name:$problem; got:"
    sed 's/^/    /' "$mark.out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
interrupted interrupted_by_sigint INT 130 ""
interrupted interrupted_by_sigterm TERM 143 1

for size in 280x720 1280x72 920x1080 1920x1080x 1280x720,; do
  check "refused_$size" 2 "run-demo: FAILED: TARVEX_DEMO_OUTPUT=$size is not an accepted output size; the accepted ones are 1280x720 1920x1080" \
    "$size" -- true
done

finish run-demo
