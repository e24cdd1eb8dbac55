#!/usr/bin/env bash
# The reference stays whole: every key of the settings file and every
# TARVEX_ switch the program reads is named in a page under docs/. A key
# counts when it stands in backticks (`preset` or `preset=3`), so that a
# plain word of the prose does not stand in for it. Needs no build.
set -euo pipefail
cd "$(dirname "$0")/.."

# The settings file's keys: the rows of the table in port/port_settings.cpp.
keys=$(sed -n '/^const Row rows\[\] = {/,/^};/p' port/port_settings.cpp |
  sed -n -E 's/^    \{"([a-z0-9_]+)".*/\1/p')
if [ "$(wc -l <<<"$keys")" -lt 40 ]; then
  echo "check-docs: found only $(wc -l <<<"$keys") keys in port/port_settings.cpp's table; has its shape changed?" >&2
  exit 1
fi

# The switches: each name the program's own sources read, as a whole string
# literal outside a comment line (tests are not searched).
program=(runtime gpu common core video_core shader_recompiler port host tools)
switches=$(git grep -h -E '"TARVEX_[A-Z0-9_]+"' -- "${program[@]}" |
  grep -v -E '^[[:space:]]*//' |
  grep -o -E '"TARVEX_[A-Z0-9_]+"' | tr -d '"' | sort -u)

docs=(docs/*.md)
missing=
for key in $keys; do
  if ! grep -q -E "\`$key(\`|=)" "${docs[@]}"; then
    missing+="  settings key $key"$'\n'
  fi
done
for name in $switches; do
  if ! grep -q -w "$name" "${docs[@]}"; then
    missing+="  switch $name"$'\n'
  fi
done
if [ -n "$missing" ]; then
  echo "check-docs: named in no page under docs/ (add them to docs/settings.md):" >&2
  printf '%s' "$missing" >&2
  exit 1
fi
echo "check-docs: the $(wc -w <<<"$keys") settings keys and $(wc -w <<<"$switches") TARVEX_ switches are named under docs/"
