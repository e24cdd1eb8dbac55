#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine. Idempotent:
# apt-get update runs only when a package is missing.
set -euo pipefail

# Only what the build and the tests use today; each group names its user.
PACKAGES=(
  # compiler, build system, compiler cache, pkg-config (port/ finds FFmpeg)
  build-essential cmake ninja-build ccache pkg-config
  # the linker: most of a test binary's link is spent in the system one
  lld
  # tests: GoogleTest
  libgtest-dev
  # common/: formatting and the x86-64 instruction decoder
  libfmt-dev libzydis-dev
  # shader_recompiler/ir/: intrusive instruction lists and small vectors
  libboost-dev
  # port/: PNG decoding through FFmpeg; the ffmpeg tool makes test pictures
  # (runtime/ decodes MP3, ATRAC9 and H.264 with the same libraries; the tool
  # makes the test and benchmark media with libmp3lame and libx264)
  libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  # core/libraries/avplayer/: the media player reads MP4 containers and
  # converts audio to 16-bit samples
  libavformat-dev libswresample-dev
  # runtime/, video_core/: Vulkan headers and loader; sirit/: SPIR-V headers
  libvulkan-dev spirv-headers
  # tests: lavapipe, the validation layer and the SPIR-V validator
  mesa-vulkan-drivers vulkan-validationlayers spirv-tools
  # tests: llvm-mc, llvm-objcopy and llvm-nm assemble the reference cases
  llvm
  # gpu/shim/: the window (SDL2) and the kernel service thread (Boost.Asio)
  libsdl2-dev libboost-dev libboost-system-dev
  # video_core/renderer_vulkan/device/: the descriptor heap's set cache
  robin-map-dev
  # tests/gpu/: the end-to-end window test lists the X server's windows
  libx11-dev
  # scripts/test.sh: a virtual display when there is none
  xvfb xauth
  # scripts/check-format.sh: the formatter CI checks the sources with
  clang-format-14
  # shader_recompiler/ir/: the resource-table walkers are assembled with Xbyak
  libxbyak-dev
  # video_core/texture_cache/ and renderer_vulkan/upscalers/fsr3_upscaler/: their compute
  # programs are compiled from GLSL at build time
  glslang-tools
  # video_core/renderer_vulkan/pipeline/: XXH3 checksums of the pipeline caches on disk
  libxxhash-dev
  # port/overlay/: the in-game overlay's widgets (Dear ImGui) and its embedded font
  libimgui-dev fonts-dejavu-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
