#!/usr/bin/env bash
# The trainer's photographs: real photos shipped by Debian packages, installed here and read in
# place (never copied into the repository). Writes the corpus list the trainer reads, one photo a
# line: path, package, version and licence, tab-separated.
#
#   tools/corpus.sh [LIST]        (default: tools/corpus.txt)
#
# Needs root for apt-get (skipped when the packages are already there). Only photographs are
# listed: the packages' drawings, renders and abstract images are left out by name below, and of
# a picture shipped in several sizes only the largest file is kept.
set -euo pipefail

list="${1:-$(dirname "$0")/corpus.txt}"
packages=(mate-backgrounds plasma-workspace-wallpapers)

missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

for pkg in "${packages[@]}"; do
  printf '%s\t%s\n' "$pkg" "$(dpkg-query -W -f='${Version}' "$pkg")"
  dpkg -L "$pkg" | grep -iE '\.jpe?g$' | sed 's/^/\t/'
done | python3 -c '
import json, os, re, sys

# The photographs among the packages JPEG files (the others are drawings or renders).
PHOTOS = {
    "mate-backgrounds": re.compile(r"^/usr/share/backgrounds/mate/nature/[A-Za-z]+(_\d+x\d+)?\.jpg$"),
    "plasma-workspace-wallpapers": re.compile(
        r"^/usr/share/wallpapers/(Autumn|BytheWater|ColdRipple|ColorfulCups|DarkestHour|"
        r"EveningGlow|FallenLeaf|Grey|OneStandsOut|Path|summer_1am)/contents/images/\d+x\d+\.jpg$"),
}

def dep5_licence(pkg, rel):
    """The License of the first Files stanza of the package copyright file naming rel."""
    import fnmatch
    try:
        text = open(f"/usr/share/doc/{pkg}/copyright", encoding="utf-8").read()
    except OSError:
        return None
    found = None
    for stanza in re.split(r"\n\s*\n", text):
        files = re.search(r"^Files:(.*(?:\n[ \t].*)*)", stanza, re.M)
        lic = re.search(r"^License:[ \t]*(\S.*)$", stanza, re.M)
        if not files or not lic:
            continue
        for pattern in files.group(1).split():
            if fnmatch.fnmatch(rel, pattern):
                found = lic.group(1).strip()  # the last matching stanza wins (DEP-5)
    return found

def licence(pkg, path):
    m = re.match(r"^(/usr/share/wallpapers/[^/]+)/", path)
    if m:
        try:
            meta = json.load(open(m.group(1) + "/metadata.json", encoding="utf-8"))
            lic = meta.get("KPlugin", {}).get("License")
            if lic:
                return lic
        except (OSError, ValueError):
            pass
    rel = re.sub(r"^/usr/share/backgrounds/mate/", "", path)
    return dep5_licence(pkg, rel) or "unknown"

best = {}
pkg = version = None
for line in sys.stdin:
    line = line.rstrip("\n")
    if not line.startswith("\t"):
        pkg, version = line.split("\t")
        continue
    path = line[1:]
    if not PHOTOS[pkg].match(path) or not os.path.isfile(path):
        continue
    key = re.sub(r"(_\d+x\d+)?\.jpg$", "", path)
    key = re.sub(r"/contents/images/.*$", "", key)
    size = os.path.getsize(path)
    if key not in best or size > best[key][0]:
        best[key] = (size, path, pkg, version)

print("# path\tpackage\tversion\tlicence")
for key in sorted(best):
    _, path, pkg, version = best[key]
    print(f"{path}\t{pkg}\t{version}\t{licence(pkg, path)}")
' >"$list"
echo "corpus: $(grep -vc '^#' "$list") photos listed in $list" >&2
