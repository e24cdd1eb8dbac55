#!/usr/bin/env bash
# Build-cost guard, run after a build: every compiled unit's headers, beyond
# what its precompiled header holds, stay under a bound. A heavy header that
# starts reaching many units (Vulkan-Hpp through a header that only names a
# handle, Boost ICL, a big table) fails the commit that adds it, naming the
# unit and the include that brought the weight.
#
# Usage: scripts/check-build-cost.sh [BUILD_DIR]   (default: build)
# It reads the dependency lists ninja keeps (ninja -t deps) and the header
# sizes; only for a unit over its bound does it ask the compiler (-H) which
# include brought the weight. Takes seconds.
#
# What a unit parses itself is the summed size of the header files it lists
# minus those in its precompiled header (file sizes, comments included).
# Measured: the heaviest units today (the overlay, sanitizer copies over the
# rasterizer, which parse Vulkan-Hpp without a precompiled header, and the
# renderer's batched sources) list up to about 20 MiB; the bound sits a
# little above, so a heavy header that spreads further fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
# KiB of headers a unit may parse beyond its precompiled header.
BOUND_KB=${TARVEX_HEADER_BOUND_KB:-24576}

if [ ! -f "$BUILD/compile_commands.json" ] || [ ! -f "$BUILD/.ninja_deps" ]; then
  echo "check-build-cost: $BUILD has no compile_commands.json or ninja deps: build first" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# unit -> its precompiled header (from the compile commands): g++ names the
# header and finds its .gch beside it, clang names its .pch.
grep -o '"command": "[^"]*\(\\"[^"]*\)*"' "$BUILD/compile_commands.json" \
  | sed -n -e 's/.*-include-pch -Xclang \([^ ]*cmake_pch\.hxx\.pch\) .*-o \([^ ]*\) .*/\2 \1/p' \
      -e 's/.*-include \([^ ]*cmake_pch\.hxx\) .*-o \([^ ]*\) .*/\2 \1.gch/p' \
  | sed "s#$(cd "$BUILD" && pwd)/##g" > "$work/pch"
ninja -C "$BUILD" -t deps > "$work/deps" 2>/dev/null
# Sizes of every listed file (paths as ninja lists them, relative to BUILD).
awk '/^    / { print $1 }' "$work/deps" | sort -u > "$work/files"
(cd "$BUILD" && xargs -r -d '\n' stat -c '%s %n' < "$work/files" 2>/dev/null) > "$work/sizes" || true

awk -v bound="$BOUND_KB" '
  FILENAME == ARGV[1] { size[$2] = $1; next }
  FILENAME == ARGV[2] { pch[$1] = $2; next }
  /^[^ ].*: #deps/ { target = $1; sub(/:$/, "", target); next }
  /^    / { n[target]++; dep[target, n[target]] = $1; next }
  END {
    for (t in n) if (t ~ /\.(gch|pch)$/) for (i = 1; i <= n[t]; i++) inpch[t, dep[t, i]] = 1
    for (t in n) {
      if (t !~ /\.o$/) continue
      g = (t in pch) ? pch[t] : ""
      sum = 0
      for (i = 1; i <= n[t]; i++) {
        f = dep[t, i]
        if (i == 1 || (g != "" && ((g, f) in inpch))) continue
        sum += size[f]
      }
      kb = int(sum / 1024)
      limit = bound
      if (kb > max) { max = kb; maxt = t }
      if (kb > limit) print t, kb, limit
      units++
    }
    printf "check-build-cost: %d units, the heaviest %s parses %d KiB beyond its precompiled header\n", units, maxt, max > "/dev/stderr"
  }' "$work/sizes" "$work/pch" "$work/deps" > "$work/over"

[ -s "$work/over" ] || { echo "check-build-cost: every unit within the bound (${BOUND_KB} KiB)"; exit 0; }

# For each unit over its bound: the unit's own include (depth 1 in -H) whose
# headers weigh most, and the heaviest file under it.
blame() {
  local obj=$1 cmd
  cmd=$(grep -o '"command": "[^"]*\(\\"[^"]*\)*"' "$BUILD/compile_commands.json" \
        | grep -F -- "-o $obj " | head -1 | sed 's/^"command": "//; s/"$//; s/\\"/"/g; s/\\\\/\\/g')
  [ -n "$cmd" ] || return 0
  (cd "$BUILD" && sh -c "${cmd/ -o $obj / -o /dev/null } -E -H" 2>&1 >/dev/null) \
    | awk '/^\.+ / { print length($1), $2 }' > "$work/tree"
  awk '{ print $2 }' "$work/tree" | sort -u | (cd "$BUILD" && xargs -r -d '\n' stat -c '%s %n') \
    > "$work/treesizes" 2>/dev/null || true
  awk 'FILENAME == ARGV[1] { size[$2] = $1; next }
      {
        if ($1 == 1) top = $2
        w[top] += size[$2]
        if (size[$2] > big[top]) { big[top] = size[$2]; bigf[top] = $2 }
      }
      END {
        for (t in w) if (w[t] > best) { best = w[t]; bt = t }
        if (bt != "") printf "  brought by: %s (%d KiB with what it includes; its heaviest: %s)\n", bt, best / 1024, bigf[bt]
      }' "$work/treesizes" "$work/tree"
}
echo "check-build-cost: units parse more headers than their bound (beyond their precompiled header):" >&2
shown=0
while read -r obj kb limit; do
  echo "  $obj: $kb KiB, bound $limit KiB" >&2
  # The includes of the first few (a header that spreads fails many units).
  if [ $shown -lt 5 ]; then blame "$obj" >&2 || true; fi
  shown=$((shown + 1))
done < <(sort -k2,2nr "$work/over")
exit 1
