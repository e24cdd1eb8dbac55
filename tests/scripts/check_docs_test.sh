#!/usr/bin/env bash
# scripts/check-docs.sh on small trees: the clean one passes, and each
# planted fault fails with the line that names it.
set -euo pipefail
script=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two keys and one switch read in each program folder, all named, with the
# defaults the program writes.
clean=$work/clean
for folder in runtime gpu common core video_core shader_recompiler port host tools; do
  mkdir -p "$clean/$folder"
  echo "const char* name = \"TARVEX_${folder^^}\";" >"$clean/$folder/reader.cpp"
done
cat >"$clean/port/port_settings.cpp" <<'CPP'
const Row rows[] = {
    {"alpha", ReadAlpha, WriteAlpha, "TARVEX_ALPHA"},
    {"beta", ReadBeta, WriteBeta},
};
CPP
mkdir -p "$clean/tests/port/data" "$clean/docs"
printf '# written by the program\nalpha=1\nbeta=off\n' >"$clean/tests/port/data/settings_defaults.ini"
cat >"$clean/docs/settings.md" <<'MD'
# Settings

## Settings file keys

| key | values | default | what it does | switch |
|---|---|---|---|---|
| `alpha` | 0..4 | 1 | the first | `TARVEX_ALPHA` |
| `beta` | `on`, `off` | `off` (no file) | the second | none |

## Switches

`TARVEX_RUNTIME`, `TARVEX_GPU`, `TARVEX_COMMON`, `TARVEX_CORE`, `TARVEX_VIDEO_CORE`,
`TARVEX_SHADER_RECOMPILER`, `TARVEX_PORT`, `TARVEX_HOST`, `TARVEX_TOOLS`.
MD

. "$(dirname "$0")/planted_faults.sh"
# Each case names the least switch count: at least 2 keys and that many
# switches are asked for; "floors" runs the script with its own, the ones
# the real tree is checked with.
run_check() {
  if [ "$2" = floors ]; then
    bash "$script" "$1"
  else
    bash "$script" "$1" 2 "$2"
  fi
}

# Grows the tree to KEYS keys and SWITCHES switches, each named (the keys
# with their defaults).
grow_to() {
  local i rows='' defaults='' docs='' switches=''
  for ((i = 3; i <= $1; ++i)); do
    rows+="    {\"key$i\", Read, Write},"$'\n'
    defaults+="key$i=0"$'\n'
    docs+="| \`key$i\` | 0..1 | 0 | another | none |"$'\n'
  done
  for ((i = 11; i <= $2; ++i)); do
    echo "const char* s$i = \"TARVEX_MORE_$i\";" >>tools/more.cpp
    switches+=" \`TARVEX_MORE_$i\`"
  done
  printf '%s};\n' "$rows" >rows.txt
  sed -i -e '/^};/{r rows.txt' -e 'd}' port/port_settings.cpp
  printf '%s' "$defaults" >>tests/port/data/settings_defaults.ini
  printf '%s' "$docs" >rows.txt
  sed -i '/^| `beta`/r rows.txt' docs/settings.md
  rm rows.txt
  echo "$switches" >>docs/settings.md
}

check clean 0 "check-docs: the 2 settings keys (with their defaults) and 10 TARVEX_ switches are named under docs/" 10 -- true
# A key counts only where it stands in backticks.
check key_in_prose_only 1 "  settings key beta" 10 -- sed -i 's/`beta`/beta/' docs/settings.md
check switch_unnamed 1 "  switch TARVEX_CORE" 10 -- sed -i 's/`TARVEX_CORE`, //' docs/settings.md
# A switch only the renderer reads is searched for there.
check switch_in_video_core 1 "  switch TARVEX_VIDEO_ONLY" 10 -- \
  sed -i 's/TARVEX_VIDEO_CORE/TARVEX_VIDEO_ONLY/' video_core/reader.cpp
check folder_not_searched 1 \
  "check-docs: audio/ holds sources but is neither searched for switches nor left out in scripts/check-docs.sh" 10 -- \
  bash -c 'mkdir audio && echo "const char* n = \"TARVEX_MIX\";" >audio/mix.cpp'
check too_few_switches 1 "check-docs: found only 10 TARVEX_ switches in runtime gpu common core \
video_core shader_recompiler port host tools (at least 11 expected); is a folder missing from the search?" 11 -- true
check default_drifted 1 "  settings key alpha: docs/settings.md gives the default 2, the program writes 1" 10 -- \
  sed -i 's/| 0..4 | 1 |/| 0..4 | 2 |/' docs/settings.md
# A save adds missing keys in the page's order: rows out of it fail.
check key_order_drifted 1 "check-docs: key 1 in the order of docs/settings.md is beta, but a save \
adds alpha there (the rows of port/port_settings.cpp follow the page's tables)" 10 -- \
  sed -i -e '/^| `alpha`/{h;d}' -e '/^| `beta`/G' docs/settings.md
check default_row_missing 1 "  settings key beta has no row with its default in docs/settings.md" 10 -- \
  bash -c 'sed -i "/^| \`beta\`/d" docs/settings.md && echo "Also \`beta\`." >>docs/settings.md'
# A comment line does not count as reading a switch.
check comment_is_no_reader 0 "check-docs: the 2 settings keys (with their defaults) and 10 TARVEX_ switches are named under docs/" 10 -- \
  bash -c 'echo "// \"TARVEX_RETIRED\"" >>gpu/reader.cpp'
# The floors the real tree is checked with: 40 keys and 180 switches pass,
# one short of either does not.
check at_the_floors 0 "check-docs: the 40 settings keys (with their defaults) and 180 TARVEX_ switches are named under docs/" floors -- \
  grow_to 40 180
check a_key_below_the_floor 1 "check-docs: found only 39 keys in port/port_settings.cpp's table; has its shape changed?" floors -- \
  grow_to 39 180
check a_switch_below_the_floor 1 "check-docs: found only 179 TARVEX_ switches in runtime gpu common core \
video_core shader_recompiler port host tools (at least 180 expected); is a folder missing from the search?" floors -- \
  grow_to 40 179

finish check-docs
