#!/usr/bin/env bash
# Installs what is missing, builds tarvex-probe and runs it on the built-in
# demo guest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${TARVEX_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target tarvex-probe demo
exec "$BUILD/runtime/tarvex-probe" "$BUILD/demo/demo.bin" --cpu-only --timeout 0 \
  --app0 "$BUILD/demo/app0" --user "$BUILD/demo/user" "$@"
