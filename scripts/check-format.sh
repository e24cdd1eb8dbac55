#!/usr/bin/env bash
# Checks that C and C++ files are formatted as .clang-format says: those
# changed since BASE (default HEAD, i.e. the uncommitted change), or with
# --all every tracked one (what CI checks: the tree is formatted as a whole,
# so this covers every change a submission makes).
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$FORMAT" ]; then
  echo "check-format: clang-format is not installed" >&2
  exit 1
fi
pattern='\.(c|cpp|h)$'
if [ "${1:-}" = "--all" ]; then
  files=$(git ls-files | grep -E "$pattern" || true)
else
  base=${1:-HEAD}
  files=$( { git diff --name-only --diff-filter=ACMR "$base" --; git ls-files --others --exclude-standard; } \
          | sort -u | grep -E "$pattern" || true)
fi
[ -n "$files" ] || { echo "check-format: no C or C++ files to check"; exit 0; }
# One formatter per core, each over a batch of files (a batch that differs
# is checked file by file to name the files): the whole tree takes seconds
# instead of minutes. Each start costs about a sixth of a CPU-second, so a
# batch is two per core's share of the files, at least 32. Sorting keeps
# git's order.
jobs=$(nproc)
batch=$(( ($(wc -l <<< "$files") + 2 * jobs - 1) / (2 * jobs) ))
[ "$batch" -ge 32 ] || batch=32
mapfile -t bad < <(tr '\n' '\0' <<< "$files" |
  xargs -0 -P "$jobs" -n "$batch" sh -c \
    'set -- $(for f; do [ -f "$f" ] && echo "$f"; done)
     [ $# -gt 0 ] || exit 0
     "$0" --dry-run --Werror "$@" >/dev/null 2>&1 && exit 0
     for f; do "$0" --dry-run --Werror "$f" >/dev/null 2>&1 || echo "$f"; done' \
    "$FORMAT" | sort)
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: not formatted (run $FORMAT -i on them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: $(wc -l <<< "$files") files formatted"
