#!/usr/bin/env bash
# scripts/check-library-folders.sh on small CMake trees: the clean one
# passes, and each planted fault fails with the line that names it.
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two renderer libraries, each from its own folder; b links a, and only b's
# source and header include a's header.
vk=video_core/renderer_vulkan
clean=$work/clean
mkdir -p "$clean/$vk/a" "$clean/$vk/b"
cat >"$clean/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(tree LANGUAGES CXX)
add_library(lib_a STATIC video_core/renderer_vulkan/a/a.cpp)
add_library(lib_b STATIC video_core/renderer_vulkan/b/b.cpp)
target_link_libraries(lib_b PUBLIC lib_a)
CMAKE
printf '#pragma once\n' >"$clean/$vk/a/a.h"
printf '#include "%s/a/a.h"\n' "$vk" >"$clean/$vk/a/a.cpp"
printf '#pragma once\n#include "%s/a/a.h"\n' "$vk" >"$clean/$vk/b/b.h"
printf '#include "%s/b/b.h"\n' "$vk" >"$clean/$vk/b/b.cpp"

. "$(dirname "$0")/planted_faults.sh"
run_check() {
  bash "$script" "" "$1"
}

check clean 0 "check-layers: the renderer's 2 libraries are built each from its own folder and link the way their includes run" true
# A header's include counts for its folder's libraries.
check header_includes_unlinked 1 \
  "  $vk/a/a.h:2 (lib_a) includes $vk/b/b.h, but lib_a links no library of $vk/b/" \
  bash -c "printf '#include \"$vk/b/b.h\"\n' >>$vk/a/a.h"
check source_includes_unlinked 1 \
  "  $vk/a/a.cpp:2 (lib_a) includes $vk/b/b.h, but lib_a links no library of $vk/b/" \
  bash -c "printf '#include \"$vk/b/b.h\"\n' >>$vk/a/a.cpp"
check source_in_no_library 1 "  $vk/c/c.cpp is built into no library of the renderer" \
  bash -c "mkdir $vk/c && touch $vk/c/c.cpp"
check library_of_two_folders 1 \
  "  lib_b is built from several folders: ['$vk/a', '$vk/b']" \
  bash -c "touch $vk/a/extra.cpp && sed -i 's|b/b.cpp)|b/b.cpp $vk/a/extra.cpp)|' CMakeLists.txt"

finish check-library-folders
