#!/usr/bin/env bash
# The GPU side reaches the runtime only through the bridge (gpu/shim/): no
# file of it includes a runtime header or declares a runtime function itself.
set -euo pipefail
cd "$(dirname "$0")/.."
gpu_side=(common port core video_core shader_recompiler sirit)
found=$(git grep -n -E '#include "runtime/|extern "C"[^;]*\<runtime_[a-z0-9_]+\(' -- "${gpu_side[@]}" || true)
if [ -n "$found" ]; then
  echo "check-layers: the GPU side reaches the runtime past the bridge (gpu/shim/):" >&2
  echo "$found" >&2
  exit 1
fi
echo "check-layers: the GPU side reaches the runtime only through gpu/shim/"
