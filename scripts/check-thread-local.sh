#!/usr/bin/env bash
# Thread-local guard, run after a build: the executable's static
# thread-local block (its PT_TLS segment) stays under a bound. Every
# thread's stack must hold that block, so a library thread started with a
# small stack of its own size fails to start when the block is large: SDL
# starts its audio thread with 64 KiB, and with an 81 KiB block
# pthread_create refused it, which left every run silent. The bound leaves
# that thread about 48 KiB of its stack; a commit that grows the block past
# it fails here, naming the largest thread-local objects (a large buffer
# belongs on the heap, made per thread when first used).
#
# Usage: scripts/check-thread-local.sh [EXECUTABLE]
#   (default: build/runtime/tarvex-probe)
set -euo pipefail
EXE=${1:-$(dirname "$0")/../build/runtime/tarvex-probe}
# Bytes of the executable's static thread-local block.
BOUND=$((16 * 1024))

if [ ! -f "$EXE" ]; then
  echo "check-thread-local: $EXE not found: build first" >&2
  exit 1
fi
# Program header columns: Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align.
memsz=$(readelf -lW "$EXE" | awk '$1 == "TLS" { print $6; exit }')
size=$((${memsz:-0}))
if [ "$size" -le "$BOUND" ]; then
  echo "check-thread-local: the static thread-local block of $EXE is $size bytes, within the bound ($BOUND bytes)"
  exit 0
fi
echo "check-thread-local: the static thread-local block of $EXE is $size bytes, above the bound ($BOUND bytes): a library thread with a small stack (SDL's audio thread has 64 KiB) cannot start" >&2
echo "  largest thread-local objects (bytes, name):" >&2
# Symbol columns: Num: Value Size Type Bind Vis Ndx Name; readelf prints a
# large size in hex. The name may hold spaces once demangled.
readelf -sW -C "$EXE" \
  | awk '$4 == "TLS" && $2 != "" {
      name = $8; for (i = 9; i <= NF; i++) name = name " " $i
      print $3 "\t" name
    }' \
  | while IFS=$'\t' read -r bytes name; do echo "$((bytes))	$name"; done \
  | sort -u | sort -t$'\t' -k1,1nr | awk 'NR <= 5' \
  | while IFS=$'\t' read -r bytes name; do echo "    $bytes  $name" >&2; done
exit 1
