#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every C and C++ file stays formatted as .clang-format says.
bash scripts/check-format.sh --all
# Every settings key and TARVEX_ switch the program reads is named in docs/.
bash scripts/check-docs.sh
BUILD=${TARVEX_BUILD_DIR:-build}
# The configuration also writes CMake's target model, which the layer check
# reads instead of configuring once more for itself.
mkdir -p "$BUILD/.cmake/api/v1/query"
touch "$BUILD/.cmake/api/v1/query/codemodel-v2"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bash scripts/check-layers.sh "$BUILD"
cmake --build "$BUILD" -j "$(nproc)"
# No unit parses much more than it did: a heavy header that spreads fails here.
bash scripts/check-build-cost.sh "$BUILD"
# The static thread-local block stays small: every thread's stack holds it,
# and a library thread with a small stack of its own (SDL's audio thread)
# cannot start beside a large one.
bash scripts/check-thread-local.sh "$BUILD/runtime/tarvex-probe"
# The suite runs in a fresh home of its own: nothing an earlier run left
# there (the validation layer's shader cache, settings, saves) can make it
# pass, as on a machine that never ran it.
suite_home=$(mktemp -d)
trap 'rm -rf "$suite_home"' EXIT
# A real display keeps its key, which lives in the old home.
[ -z "${DISPLAY:-}" ] || export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
export HOME="$suite_home" XDG_CACHE_HOME="$suite_home/.cache" XDG_CONFIG_HOME="$suite_home/.config"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$suite_home/runtime"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
fi
run=(ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)")
# Windowed tests need a display: run the suite under a virtual one when
# there is none. It must not reset: an X server resets whenever its last
# client leaves and drops every connection still being set up then, so a
# test starting while another one ends would find no display.
if [ -z "${DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "${run[@]}")
fi
"${run[@]}"
