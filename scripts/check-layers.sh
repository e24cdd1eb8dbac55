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

# Inside the renderer each arrow runs one way: the device, the pipelines and
# the upscalers include nothing from scene scaling, the rasterizer or the
# presenter above them, and the device nothing from the upscalers, which fill
# its hooks. Scene scaling sits beneath the rasterizer, which calls it through
# its hooks, and neither includes the presenter: the renderer core above them
# builds both.
vk=video_core/renderer_vulkan
check_renderer_arrow() {
  local from=$1 to=$2
  local found
  found=$(git grep -n -E "#include [\"<]([^\">]*/)?($to)/" -- "$vk/$from" || true)
  if [ -n "$found" ]; then
    echo "check-layers: $vk/$from/ includes from $vk/{$to}/:" >&2
    echo "$found" >&2
    exit 1
  fi
}
for part in device pipeline upscalers; do
  check_renderer_arrow "$part" "scaling|rasterizer|presenter"
done
check_renderer_arrow device upscalers
check_renderer_arrow scaling "rasterizer|presenter"
check_renderer_arrow rasterizer presenter
# The shared vocabulary stays beneath every part that reads it.
check_renderer_arrow vocabulary "pipeline|scaling|rasterizer|presenter|upscalers"
echo "check-layers: the device, pipelines, upscalers, scaling, rasterizer and vocabulary include nothing from above them"
