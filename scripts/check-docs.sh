#!/usr/bin/env bash
# The reference stays whole: every key of the settings file and every
# TARVEX_ switch the program reads is named in a page under docs/, and each
# key's default in docs/settings.md is the one the program writes. A key
# counts when it stands in backticks (`preset` or `preset=3`), so that a
# plain word of the prose does not stand in for it. Needs no build.
#
# check-docs.sh [ROOT [LEAST_KEYS LEAST_SWITCHES]]: the tree to check (this
# one by default) and the fewest keys and switches a search of it must find
# (40 and 180 here, where there are 53 and over 200: a search that finds far
# fewer has lost part of the program).
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
least_keys=${2:-40}
least_switches=${3:-180}

fail() {
  echo "check-docs: $*" >&2
  exit 1
}

# The settings file's keys: the rows of the table in port/port_settings.cpp.
keys=$(sed -n '/^const Row rows\[\] = {/,/^};/p' port/port_settings.cpp |
  sed -n -E 's/^    \{"([a-z0-9_]+)".*/\1/p')
key_count=$(grep -c . <<<"$keys" || true)
if [ "$key_count" -lt "$least_keys" ]; then
  fail "found only $key_count keys in port/port_settings.cpp's table; has its shape changed?"
fi

# The switches: each name the program's own sources read, as a whole string
# literal outside a comment line. Every top folder holding sources is either
# the program's or named as not: a new folder is searched or left out on
# purpose, never by omission.
program=(runtime gpu common core video_core shader_recompiler port host tools)
# Tests, benchmarks, the demo guest, the SPIR-V emitter and the build's own
# compiler preload.
not_program=(tests bench demo sirit cmake)
for folder in $(git ls-files '*.cpp' '*.h' '*.c' '*.hpp' '*.inc' | grep / | cut -d/ -f1 | sort -u); do
  if [[ " ${program[*]} ${not_program[*]} " != *" $folder "* ]]; then
    fail "$folder/ holds sources but is neither searched for switches nor left out in scripts/check-docs.sh"
  fi
done
for folder in "${program[@]}"; do
  if [ -z "$(git ls-files -- "$folder" | head -1)" ]; then
    fail "the program folder $folder/ holds no files; has the tree changed?"
  fi
done
switches=$(git grep -h -E '"TARVEX_[A-Z0-9_]+"' -- "${program[@]}" |
  grep -v -E '^[[:space:]]*//' |
  grep -o -E '"TARVEX_[A-Z0-9_]+"' | tr -d '"' | sort -u)
switch_count=$(grep -c . <<<"$switches" || true)
if [ "$switch_count" -lt "$least_switches" ]; then
  fail "found only $switch_count TARVEX_ switches in ${program[*]} (at least $least_switches expected); is a folder missing from the search?"
fi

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

# Each key's default: the default column of docs/settings.md's key tables
# against what the program writes for a fresh record. That is the golden
# file tests/port/data/settings_defaults.ini, which a unit test
# (Settings.SavingTheDefaultsMatchesTheGoldenFile) holds equal to the
# table's output. Its order is the order a save adds the keys a file lacks
# in, which the page says is its own: the rows must follow the tables.
python3 - tests/port/data/settings_defaults.ini docs/settings.md "$keys" <<'EOF'
import re, sys

golden_path, page, keys = sys.argv[1], sys.argv[2], sys.argv[3].split()
written = {}
for line in open(golden_path):
    line = line.strip()
    if line and not line.startswith("#") and "=" in line:
        key, value = line.split("=", 1)
        written[key] = value
documented = {}
in_keys = False
for line in open(page):
    if line.startswith("## "):
        in_keys = line.strip() == "## Settings file keys"
    if not in_keys or not line.startswith("| `"):
        continue
    cells = [c.strip() for c in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
    names = re.findall(r"`([a-z0-9_]+)`", cells[0])
    # "2 (no file)": the value before a remark; one value a key, or one for all.
    default = re.sub(r"\s*\(.*\)$", "", cells[2]).replace("`", "")
    values = [v.strip() for v in default.split(",")]
    if len(values) != len(names):
        values = [default] * len(names)
    documented.update(zip(names, values))
faults = []
for key in keys:
    if key not in written:
        faults.append(f"settings key {key} is not in {golden_path}")
    elif key not in documented:
        faults.append(f"settings key {key} has no row with its default in {page}")
    elif documented[key] != written[key]:
        faults.append(f"settings key {key}: {page} gives the default {documented[key]}, "
                      f"the program writes {written[key]}")
for key in documented:
    if key not in keys:
        faults.append(f"{page} gives a default for {key}, which is no key of the program")
if faults:
    print("check-docs: the defaults in docs/settings.md differ from the program's:",
          file=sys.stderr)
    for fault in faults:
        print("  " + fault, file=sys.stderr)
    sys.exit(1)
for place, (saved, listed) in enumerate(zip(written, documented), 1):
    if saved != listed:
        print(f"check-docs: key {place} in the order of {page} is {listed}, but a save adds "
              f"{saved} there (the rows of port/port_settings.cpp follow the page's tables)",
              file=sys.stderr)
        sys.exit(1)
EOF
echo "check-docs: the $key_count settings keys (with their defaults) and $switch_count TARVEX_ switches are named under docs/"
