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

# Inside the renderer each arrow runs one way, for C++ and GLSL includes
# alike: the device includes nothing from the parts above it; the pipelines
# and the transfer layer nothing from the upscalers, scene scaling, the
# rasterizer or the presenter; the upscalers (which fill the device's hooks)
# nothing from scaling, the rasterizer or the presenter. Scene scaling sits
# beneath the rasterizer, which calls it through its hooks, and neither
# includes the presenter: the renderer core above them builds both.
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
check_renderer_arrow device "pipeline|transfer|upscalers|scaling|rasterizer|presenter"
for part in pipeline transfer; do
  check_renderer_arrow "$part" "upscalers|scaling|rasterizer|presenter"
done
check_renderer_arrow upscalers "pipeline|scaling|rasterizer|presenter"
check_renderer_arrow scaling "rasterizer|presenter"
check_renderer_arrow rasterizer presenter
# The shared vocabulary and shader code stay beneath every part that reads
# them.
for shared in vocabulary host_shaders_shared; do
  check_renderer_arrow "$shared" "device|pipeline|transfer|upscalers|scaling|rasterizer|presenter"
done
# A GLSL include names its folder from the source root, as a C++ one does,
# unless it reads a file beside the includer: a bare name found only through
# an -I path would hide the arrow from the checks above.
glsl_bad=
while IFS=: read -r file _ line; do
  name=$(sed -E 's/^[[:space:]]*#include[[:space:]]*"([^"]*)".*/\1/' <<<"$line")
  if [[ $name != */* && ! -f $(dirname "$file")/$name ]] || [[ $name == */* && ! -f $name ]]; then
    glsl_bad+="$file: $line"$'\n'
  fi
done < <(git grep -n -E '^[[:space:]]*#include' -- '*.comp' '*.frag' '*.vert' '*.glsl' || true)
if [ -n "$glsl_bad" ]; then
  echo "check-layers: GLSL includes that are neither beside the includer nor named from the source root:" >&2
  printf '%s' "$glsl_bad" >&2
  exit 1
fi
echo "check-layers: the renderer's parts and shared folders include (C++ and GLSL) nothing from above them"

# Each renderer library is built from its own folder's sources, and its links
# run the way the folders' includes do: read from the build's own target
# model (CMake's file API): that of the build folder given, if any.
bash scripts/check-library-folders.sh "$@"
