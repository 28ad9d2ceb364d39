#!/usr/bin/env bash
# The MSI from a staging folder, with Debian's wixl (msitools): scripts/windows-msi.py writes
# its source, wixl builds it, msibuild adds what wixl cannot express: the database's code page
# (1251) with the Russian texts, and the PATH entry.
#   scripts/windows-msi.sh <stage> <out.msi> [version]
set -euo pipefail
here=$(dirname "$(realpath "$0")")
stage=$(realpath "$1") msi=$(realpath -m "$2")
version=${3:-$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# wixl takes sources by relative paths only.
ln -s "$stage" "$work/stage"
cp "$here/../app/velmora.ico" "$work/velmora.ico"
cd "$work"
python3 "$here/windows-msi.py" stage velmora.wxs . "$version" velmora.ico
rm -f "$msi"
if ! wixl -a x64 -o "$msi" velmora.wxs >wixl.log 2>&1; then
    cat wixl.log >&2
    echo "[windows] FAILED: wixl" >&2
    exit 1
fi
msibuild "$msi" -i _ForceCodepage.idt -i Environment.idt -i Condition.idt
while IFS= read -r query; do
    msibuild "$msi" -q "$query"
done <texts.sql || { echo "[windows] FAILED: msibuild" >&2; exit 1; }
