#!/usr/bin/env bash
# The renderer's libraries follow its folders: each library is built from
# its own folder's sources, every source of the renderer is built into one
# library, and each include a source or header makes of another part's
# folder is backed by a link from its library to that part's (so the links
# run the way the includes do, and no two parts link each other); a header
# counts as its folder's, backed when one of the folder's libraries links.
# Read from CMake's own target model (the file API): that of the build
# folder given, when its configuration asked for it (scripts/test.sh does),
# else of a configuration made for the check.
#
# check-library-folders.sh [BUILD [ROOT]]: ROOT is the tree to check (this
# one by default; the script's tests plant faults in small ones).
set -euo pipefail
root=$(realpath "${2:-$(dirname "$0")/..}")
cd "$(dirname "$0")/.."
model=${1:-}
if [ -n "$model" ] && [ -d "$model" ]; then
  model=$(realpath "$model")
fi
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$model" ] || ! compgen -G "$model/.cmake/api/v1/reply/index-*.json" >/dev/null; then
  model=$work
  mkdir -p "$model/.cmake/api/v1/query"
  touch "$model/.cmake/api/v1/query/codemodel-v2"
  cmake -S . -B "$model" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
git ls-files 'video_core/renderer_vulkan/*.cpp' >"$work/sources.txt"
git grep -n -E '^#include "video_core/renderer_vulkan/' -- 'video_core/renderer_vulkan/*.cpp' \
  'video_core/renderer_vulkan/*.h' >"$work/includes.txt" || true
python3 - "$model" "$work" <<'EOF'
import glob, json, os, re, sys

model, work = sys.argv[1], sys.argv[2]
vk = "video_core/renderer_vulkan"
# Folders beside its own that a library may hold, and why.
extra_folders = {
    # Images call back into the transfer runtime, which switches their
    # backings and owns a blit helper: one library, two folders.
    "tarvex_vk_transfer": {"video_core/texture_cache"},
}
reply = os.path.join(model, ".cmake/api/v1/reply")
index = json.load(open(sorted(glob.glob(os.path.join(reply, "index-*.json")))[-1]))
codemodel = next(o for o in index["objects"] if o["kind"] == "codemodel")
config = json.load(open(os.path.join(reply, codemodel["jsonFile"])))["configurations"][0]
targets = {}
for entry in config["targets"]:
    target = json.load(open(os.path.join(reply, entry["jsonFile"])))
    if target["type"] != "STATIC_LIBRARY":
        continue
    if re.match(r"(tests|bench)(/|$)", target["paths"]["source"]):
        continue
    sources = [s["path"] for s in target.get("sources", [])
               if not os.path.isabs(s["path"]) and s["path"].endswith((".cpp", ".c"))]
    if any(s.startswith(vk + "/") for s in sources):
        targets[entry["id"]] = target | {"cpp": sources}
faults = []
folder_of = {}  # library -> its folder
library_of = {}  # source -> library
for target in targets.values():
    name = target["name"]
    folders = [os.path.dirname(s) for s in target["cpp"]
               if os.path.dirname(s) not in extra_folders.get(name, set())]
    if len(set(folders)) != 1:
        faults.append(f"{name} is built from several folders: {sorted(set(folders))}")
    folder_of[name] = max(set(folders), key=folders.count)
    for source in target["cpp"]:
        if source in library_of:
            faults.append(f"{source} is built into {library_of[source]} and {name}")
        library_of[source] = name
for source in open(os.path.join(work, "sources.txt")).read().split():
    if source not in library_of:
        faults.append(f"{source} is built into no library of the renderer")
# Links between the renderer's libraries, followed through any library.
by_id = {}
for entry in config["targets"]:
    by_id[entry["id"]] = entry["name"]
links = {}
for entry in config["targets"]:
    target = json.load(open(os.path.join(reply, entry["jsonFile"])))
    links[entry["name"]] = {by_id[d["id"]] for d in target.get("dependencies", [])}

def reaches(start):
    seen, todo = set(), [start]
    while todo:
        for nxt in links.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen

reach = {name: reaches(name) for name in folder_of}
for name in folder_of:
    for other in reach[name] & set(folder_of):
        if name in reach[other]:
            faults.append(f"{name} and {other} link each other")
libraries_in = {}
for name, folder in folder_of.items():
    libraries_in.setdefault(folder, set()).add(name)
for line in open(os.path.join(work, "includes.txt")):
    source, number, text = line.split(":", 2)
    header = re.search(r'"([^"]+)"', text).group(1)
    to, here = os.path.dirname(header), os.path.dirname(source)
    if source.endswith(".h"):
        owners = libraries_in.get(here, set())
    else:
        owners = {library_of[source]} if source in library_of else set()
    if not owners or to == here or to not in libraries_in:
        continue
    if not any(libraries_in[to] & (reach[name] | {name}) for name in owners):
        names = " or ".join(sorted(owners))
        faults.append(f"{source}:{number} ({names}) includes {header}, but {names} links no "
                      f"library of {to}/")
if faults:
    print("check-layers: the renderer's libraries do not follow its folders:", file=sys.stderr)
    for fault in faults:
        print("  " + fault, file=sys.stderr)
    sys.exit(1)
print(f"check-layers: the renderer's {len(folder_of)} libraries are built each from its own "
      "folder and link the way their includes run")
EOF
