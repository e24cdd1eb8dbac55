#!/usr/bin/env bash
# Installs what is missing, builds tarvex-probe and runs it on the built-in
# demo guest. The last line printed is the verdict.
set -euo pipefail
# The working directory stays the user's: relative paths among the extra
# arguments (e.g. --app0 some/dir) and in TARVEX_BUILD_DIR resolve there.
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TARVEX_BUILD_DIR:-$root/build}
# TARVEX_DEMO_BUILT=1: the build folder holds the built program already (the
# whole-program tests run the script so); nothing is installed or built.
if [ -z "${TARVEX_DEMO_BUILT:-}" ]; then
  bash "$root/scripts/setup.sh"
  cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "$(nproc)" --target tarvex-probe demo tarvex-framecheck
fi
BUILD=$(cd "$BUILD" && pwd)
framecheck="$BUILD/tools/framecheck/tarvex-framecheck"
# TARVEX_DEMO_OUTPUT=WxH, the script's own switch (the user's choice of
# output, written into the run's settings file below; the program never
# reads it), must be one of the program's output sizes (its own table,
# which the frame check prints): refused at once, not after a whole run
# that cannot show it.
if [ -n "${TARVEX_DEMO_OUTPUT:-}" ]; then
  sizes=$("$framecheck" --output-sizes)
  if ! grep -qxF -- "$TARVEX_DEMO_OUTPUT" <<<"$sizes"; then
    echo "run-demo: FAILED: TARVEX_DEMO_OUTPUT=$TARVEX_DEMO_OUTPUT is not an accepted output size; the accepted ones are $(echo $sizes)"
    exit 2
  fi
fi
# Everything a run writes lands in a folder of its own, removed at the end
# unless TARVEX_DEMO_KEEP=1 (the script's own switch, for a user who wants
# the log and dumps; the program never reads it, so the run is the same
# either way): the log, the frame dumps, the virtual screen,
# the settings file and the user folder with its caches (all given to the
# program by path), so nothing is left in the working directory and runs
# side by side share nothing.
run=$(mktemp -d)
keep=${TARVEX_DEMO_KEEP:-}
if [ "$keep" = 1 ]; then
  echo "run-demo: the run's folder (log.txt, dumps/, settings.ini) is kept at $run (TARVEX_DEMO_KEEP=1)"
else
  trap 'rm -rf "$run"' EXIT
fi
# A run stopped from outside (Ctrl-C, kill, a test's time-out) ends at once
# with 128 + the signal's number (SIGHUP with 1): what it started (the
# program, its virtual screen, the window check), each in a process group
# of its own, is ended and waited for, and the folder is removed too.
stop_run() {
  local job
  for job in $(jobs -p); do
    kill -TERM -- "-$job" 2>/dev/null || true
  done
  wait || true
  exit "$1"
}
trap 'stop_run 1' HUP
trap 'stop_run 130' INT
trap 'stop_run 143' TERM
log="$run/log.txt"
# Every prepared frame is dumped into a fresh folder ("display" and
# "output" raw files) for the frame check below.
dumps="$run/dumps"
# Without a display the program's window is on a virtual screen of its own
# size, which the server keeps in a file (-fbdir).
screen="$run/screen"
user="$run/user"
mkdir -p "$dumps" "$screen" "$user"
# Only where the caches go, not what they do: each run starts with empty
# pipeline and shader caches of its own, as on a first run, and parallel
# runs never share them.
export TARVEX_GPU_USER_DIR="$user"
export TARVEX_FRAME_DUMP_INTERVAL=1 TARVEX_DUMP_DIR="$dumps"
# The upscaler dumps what it takes in (the scene at the render size) for 8
# frames once it finds this file, which it looks for at every 30th upscale
# at a scaled output: a long still run (guest argument still=40) is seen
# drawn with the jitter. It only adds those dumps; what the program draws
# and shows is a user's run.
export TARVEX_DUMP_TRIGGER="$run/dump-trigger"
: >"$TARVEX_DUMP_TRIGGER"
# Rendered linear targets are downloaded at every fence, so the demo can
# read its own triangle back from guest memory.
export TARVEX_READBACK_LINEAR=1
# Pipelines are built before their first draw: with background builds a
# draw whose pipeline is still compiling is skipped, and the demo's first
# frame would then lack its triangle on a slow or loaded machine.
export TARVEX_ASYNC_SHADERS=0
# The demo's UI draw is marked by its vertex program's hash, and the point
# where the frame's temporal upscale runs by the hash of its first
# post-processing compute shader: FNV-1a of the program's words, as the demo
# computes it for the program's trailer. Their defaults name the game's own
# shaders; these two name the demo's in their place, as a game's profile
# would, and change no setting a user has.
program_hash() {
  local hash=2166136261 word
  for word in $(od -An -tu4 -v "$1"); do
    hash=$(( ((hash ^ word) * 16777619) & 0xFFFFFFFF ))
  done
  printf '%08x' "$hash"
}
export TARVEX_UI_TRIGGER_VS=$(program_hash "$BUILD/demo/vs_ui.bin")
export TARVEX_UPSCALE_BEFORE_CS=$(program_hash "$BUILD/demo/cs_upscale_point.bin")
# TARVEX_DEMO_OUTPUT=WxH (one of the output sizes of the settings) runs the
# demo at that output: the upscaler composes the UI at that size into a host
# display buffer, which the presenter shows (the virtual screen has that
# size, so that the window fits). TARVEX_DEMO_SETTINGS="key=value ..." adds
# settings as a user's settings file has them (e.g. "preset=1
# frame_generation=fsr").
# The settings file is the run's own, with the defaults unless these add
# to it; the frame check reads it, and the switches in the environment that
# override settings (e.g. TARVEX_UPSCALER, TARVEX_FRAME_GENERATION) over it,
# as the program reads them, to know what the run must show.
output=${TARVEX_DEMO_OUTPUT:-1920x1080}
settings_file="$run/settings.ini"
: >"$settings_file"
[ -z "${TARVEX_DEMO_OUTPUT:-}" ] || printf 'output_res=%s\n' "$output" >>"$settings_file"
# Split on blanks only: a value is never taken as a file pattern.
read -r -a settings <<<"${TARVEX_DEMO_SETTINGS:-}"
for setting in "${settings[@]}"; do
  printf '%s\n' "$setting" >>"$settings_file"
done
# The run's own settings file: empty (every default) but for the output
# size and the settings the user gave; a tarvex.ini in the working
# directory is not read, so a run is the one asked for.
export TARVEX_CONFIG="$settings_file"
status=0
# The GPU side opens the program's window; with no display, a virtual one.
display=()
# Its authority file is in the run's folder: a stop leaves no folder of
# xvfb-run's behind.
[ -n "${DISPLAY:-}" ] ||
  display=(xvfb-run -a -f "$run/xauthority" -s "-screen 0 ${output}x24 -fbdir $screen")
# Video output is part of the GPU side: its demo steps run unless --cpu-only.
guest=(--guest-arg videoout --guest-arg readback)
for a in "$@"; do [ "$a" != "--cpu-only" ] || guest=(); done
# The window check: while its display port is open, the demo holds its
# window (guest argument "hold") by reading a named pipe. Opening the pipe
# here waits until the demo holds; the frame check then reads the screen
# until the window shows the drawn frame (it appears some time after its
# flip) or 240 seconds pass (the demo's own waits cover as much: a check that
# the frame comes, on a machine many times slower than a fast one; a test's
# time-out is the backstop), and closing the pipe releases the demo. A
# window that shows another picture fails as soon as the demo's last frame
# is on the screen (the log shows the demo holding and that frame presented,
# and the screen shows its dump), since nothing changes it any more. A demo
# that failed a check before it would hold does not hold ("demo: not holding
# the window: a check failed"): the check is then not run and ends with the
# program.
# The check and the program run as jobs of their own (set -m), so that a
# stop ends each whole, and the script waits for the program with the
# stop signals still heard. The demo reads no input: a job off the
# terminal's foreground that read it would be stopped.
window_check=""
set -m
if [ ${#guest[@]} -ne 0 ] && [ ${#display[@]} -ne 0 ]; then
  mkfifo "$screen/release"
  guest+=(--guest-arg hold --mount "/hold=$screen")
  (exec 3>"$screen/release"
   "$framecheck" --window "$screen/Xvfb_screen0" 240 "$settings_file" "$log" "$dumps" \
     >"$screen/window.txt") &
  window_check=$!
fi
(set +e
 "${display[@]}" "$BUILD/runtime/tarvex-probe" "$BUILD/demo/demo.bin" --timeout 0 \
   --app0 "$BUILD/demo/app0" --user "$user" "${guest[@]}" "$@" </dev/null 2>&1 | tee "$log"
 exit "${PIPESTATUS[0]}") &
runner=$!
set +m
wait "$runner" || status=$?
# A demo that stopped before holding, or failed a check first and so did
# not hold, never opened the pipe: the window check never began, and ends
# here with the program.
window="not checked"
if [ -n "$window_check" ]; then
  if ! kill -0 "$window_check" 2>/dev/null && wait "$window_check"; then
    window=ok
  else
    kill -- "-$window_check" 2>/dev/null || true
    window="check failed"
  fi
  if [ ! -s "$screen/window.txt" ]; then
    if grep -q '^demo: not holding the window: a check failed' "$log"; then
      window="not checked: the demo failed a check first"
      echo "framecheck: FAILED: the demo failed a check before it held its window; the window was not checked" >"$screen/window.txt"
    else
      echo "framecheck: FAILED: the demo never held its window" >"$screen/window.txt"
    fi
  fi
  cat "$screen/window.txt"
fi
# With the GPU side on, the newest "output" dump (the demo's drawn
# triangle and textured rectangle, flipped and presented) must match the
# triangle the frame check computes from demo/triangle.h and the texels of
# demo/textured_rectangle.h, the program's output must say that this frame
# went through the FSR sharpening (EASU and RCAS), and on the virtual screen
# the window must have shown that frame as the presenter letterboxes it.
frames=ok
checked="every demo check passed"
if [ ${#guest[@]} -ne 0 ]; then
  "$framecheck" "$dumps" "$log" "$settings_file" >"$run/framecheck.txt" || frames="check failed"
  cat "$run/framecheck.txt"
  if [ -n "$window_check" ]; then
    [ "$window" = ok ] || frames="check failed (window $window)"
    checked="every demo check, the frame check and the window check passed"
  else
    checked="every demo check and the frame check passed (the window is on your display and was not checked)"
  fi
fi
# The demo prints its own verdict before the runtime's end-of-run report;
# passing needs that line, exit status 0 and (GPU side on) a passed frame
# check.
# At another output than the game's own the frame must have been shown from
# a host buffer of that size; at its own there is none.
if [ ${#guest[@]} -ne 0 ]; then
  if [ "$output" = 1920x1080 ]; then
    ! grep -q "^Display: host buffer " "$log" || frames="check failed (a host buffer at the game's own size)"
  elif grep -q "^Display: host buffer $output (live)" "$log"; then
    checked="$checked, the frame was shown from a host buffer of $output"
  else
    frames="check failed (no host buffer of $output)"
  fi
fi
kept=""
[ "$keep" != 1 ] || kept="; the run's folder is kept at $run"
# The user's setting lines that the program did not use (an unknown key, a
# line without "=", a key given again, an over-long line) are named in its
# log with their place in the run's settings file, perhaps far above the
# verdict: they are repeated here and counted in it, so that a run of the
# defaults is never taken for a run of the settings given.
unused=""
if [ ${#settings[@]} -ne 0 ]; then
  grep -F -e "($settings_file line " -e " of $settings_file is " -e " more lines of $settings_file " \
    "$log" >"$run/unused.txt" || true
  count=0
  while read -r line; do
    more=$(sed -n "s/^Settings: \([0-9]*\) more lines of .*/\1/p" <<<"$line")
    count=$((count + ${more:-1}))
  done <"$run/unused.txt"
  if [ "$count" -ne 0 ]; then
    echo "run-demo: the lines naming your settings (TARVEX_DEMO_SETTINGS) that were not used:"
    cat "$run/unused.txt"
    unused="; $count of your ${#settings[@]} setting lines (TARVEX_DEMO_SETTINGS) were not used, see the lines above"
  fi
fi
if [ "$status" -eq 0 ] && [ "$frames" = ok ] && grep -q '^demo: all checks passed' "$log"; then
  echo "run-demo: PASSED: $checked and tarvex-probe exited with status 0$unused$kept"
  exit 0
fi
# A failed run names what failed: the failing lines of the program (its
# window's among them: no display, or the display lost), the demo and both
# checks, repeated here in that order, and their kinds in the verdict.
kinds=("demo: FAIL" "STOP:" "ERROR:" "Window: no display" "Window: cannot open the display"
  "Window: lost the display" "framecheck: FAILED")
cat "$log" "$screen/window.txt" "$run/framecheck.txt" 2>/dev/null |
  grep -E "^($(IFS='|'; echo "${kinds[*]}"))" >"$run/failing.txt" || true
named=""
for kind in "${kinds[@]}"; do
  count=$(grep -c -- "^$kind" "$run/failing.txt" || true)
  [ "$count" -eq 0 ] || named="$named${named:+, }$count '$kind'"
done
if [ -n "$named" ]; then
  echo "run-demo: the failing lines:"
  cat "$run/failing.txt"
  named="the failing lines above: $named"
else
  named="no 'demo: FAIL', 'STOP:', 'ERROR:', failing 'Window:' or 'framecheck: FAILED' line"
fi
grep -q '^demo: all checks passed' "$log" || named="$named; no 'demo: all checks passed' line"
[ "$keep" = 1 ] || kept="; TARVEX_DEMO_KEEP=1 keeps the run's folder (log, dumps)"
echo "run-demo: FAILED: tarvex-probe exited with status $status, frame $frames; $named$unused$kept"
exit 1
