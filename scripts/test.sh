#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every C and C++ file stays formatted as .clang-format says.
bash scripts/check-format.sh --all
BUILD=${TARVEX_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
# Windowed tests need a display: run the suite under a virtual one when
# there is none.
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" \
    ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
fi
exec ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
