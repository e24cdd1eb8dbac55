#!/usr/bin/env bash
# run-sanitized.sh address|undefined [run-demo arguments]: builds
# tarvex-probe with that one sanitizer in a build folder of its own
# (build-address or build-undefined, or TARVEX_SANITIZE_BUILD_DIR) and runs
# the demo under it through scripts/run-demo.sh twice: once with the game's
# memory where the program asks for it, and once with the lower part of the
# console's range (0x10_0000_0000 up to 0x41_0000_0000) taken on the host
# before the program starts, so that the game's memory lands above it (as it
# does when a host library or mapping holds that part). The demo's own
# settings (TARVEX_DEMO_OUTPUT, TARVEX_DEMO_SETTINGS) pass through. The last
# line printed is the verdict: both runs must pass with no sanitizer report;
# for each run it gives the sanitizer's answer and the demo's apart.
set -euo pipefail
kind=${1:-}
case "$kind" in
address | undefined) shift ;;
*)
  echo "usage: scripts/run-sanitized.sh address|undefined [run-demo arguments]" >&2
  exit 2
  ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${TARVEX_SANITIZE_BUILD_DIR:-$root/build-$kind}
bash "$root/scripts/setup.sh"
# TARVEX_SANITIZE is what this script is about: the one sanitizer asked for.
# The tests are left out: a sanitized build of the program is what runs.
cmake -S "$root" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_SANITIZE="$kind" -DTARVEX_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target tarvex-probe demo tarvex-framecheck
BUILD=$(cd "$BUILD" && pwd)
# The preloads (plain C, no sanitizer): the one that takes the low part of
# the range, and for AddressSanitizer the one that keeps libraries loaded.
for name in take_low_range keep_libraries_loaded; do
  cc -O2 -shared -fPIC -o "$BUILD/$name.so" "$root/tests/support/$name.c"
done

# The program serves SIGSEGV, SIGBUS, SIGILL, SIGTRAP and SIGFPE itself
# (watched guest pages, guest faults): the sanitizers leave them to it.
signals="handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:allow_user_segv_handler=1"
if [ "$kind" = address ]; then
  # The console's range lies in AddressSanitizer's shadow gap, which it
  # would otherwise protect (the shadow of the gap itself then holds
  # 0x10_0000_0000 up to about 0x40_9200_0000, so the game's memory lands
  # above 256 GiB in both runs); the preloads come before its runtime in
  # the library list, which it would otherwise refuse. Lavapipe keeps some
  # of its objects until exit: its known leaks are suppressed, as in the
  # tests, and the drivers the Vulkan loader probes stay loaded, so that
  # what they keep is seen (tests/support/keep_libraries_loaded.c).
  export ASAN_OPTIONS="protect_shadow_gap=0:$signals:verify_asan_link_order=0:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$root/tests/video_core/renderer_vulkan/lsan_lavapipe.supp"
  base_preload="$BUILD/keep_libraries_loaded.so"
else
  export UBSAN_OPTIONS="$signals:print_stacktrace=1:halt_on_error=1"
fi
preload=${base_preload:-}${LD_PRELOAD:+${base_preload:+:}$LD_PRELOAD}
reports='runtime error:|ERROR: (Address|Leak)Sanitizer|SUMMARY: [A-Za-z]*Sanitizer'

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
trap 'exit 1' HUP INT TERM
verdicts=()
failed=0
# run NAME [VAR=value ...]: the demo with those variables added. Its verdict
# names the sanitizer's answer and the demo's apart, so that a slow run and a
# memory fault never read the same: "sanitizer: no report" or the report's
# first line, then "demo: passed" or run-demo's own reason.
run() {
  local name=$1 status=0
  shift
  echo "run-sanitized: $kind, $name"
  # run-demo.sh's own switches, not the program's: the sanitized program is
  # already built, in its own folder, and run-demo must neither build nor
  # install anything; every setting of the program stays the user's.
  env "$@" TARVEX_DEMO_BUILT=1 TARVEX_BUILD_DIR="$BUILD" \
    bash "$root/scripts/run-demo.sh" "${demo_args[@]}" 2>&1 | tee "$out/$name.txt" ||
    status=${PIPESTATUS[0]}
  local sanitizer="sanitizer: no report" first
  first=$(grep -m1 -E "$reports" "$out/$name.txt" | sed -E 's/^==[0-9]+==//' || true)
  if [ -n "$first" ]; then
    failed=1
    sanitizer="sanitizer: $first"
    grep -E "$reports" "$out/$name.txt" | head -20 || true
  fi
  local demo="demo: passed"
  if [ "$status" -ne 0 ]; then
    failed=1
    local reason
    reason=$(grep '^run-demo: FAILED: ' "$out/$name.txt" | tail -1 | sed 's/^run-demo: FAILED: //' || true)
    demo="demo: FAILED (${reason:-run-demo stopped with status $status and no verdict})"
  fi
  local problems=()
  if [ "$name" = low-range-taken ]; then
    # Both the preload and the program must say so, or the run was not the
    # one asked for.
    grep -q '^take_low_range: .* taken before start' "$out/$name.txt" ||
      problems+=("the low range was not taken")
    grep -q '^Runtime: 0x[0-9a-f]*-0x4100000000 of the PS4 address range was already in use' \
      "$out/$name.txt" || problems+=("the program did not place its memory around the taken range")
  fi
  local verdict="$name: $sanitizer; $demo"
  if [ ${#problems[@]} -ne 0 ]; then
    failed=1
    local joined
    joined=$(printf '%s, ' "${problems[@]}")
    verdict="$verdict; run: not the one asked for (${joined%, })"
  fi
  verdicts+=("$verdict")
}
demo_args=("$@")
run as-asked LD_PRELOAD="$preload"
run low-range-taken LD_PRELOAD="$BUILD/take_low_range.so${preload:+:$preload}"
# One line per run, then the verdict.
for verdict in "${verdicts[@]}"; do
  echo "run-sanitized: $kind, $verdict"
done
summary=$(printf '%s | ' "${verdicts[@]}")
if [ "$failed" -eq 0 ]; then
  echo "run-sanitized: PASSED: $kind: ${summary% | }"
  exit 0
fi
echo "run-sanitized: FAILED: $kind: ${summary% | }"
exit 1
