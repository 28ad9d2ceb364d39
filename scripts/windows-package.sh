#!/usr/bin/env bash
# The Windows packages from a built cross folder: what the component velmora installs
# (cmake/WindowsPackaging.cmake) goes into a staging folder, every exe and DLL is stripped of
# its debug information (kept apart in <build>/velmora-<version>-win64-debug.zip for crash
# analysis), then the portable zip and the NSIS installer are made from that folder.
#   scripts/windows-package.sh <build-windows>
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
build=$(realpath "${1:?usage: scripts/windows-package.sh <build-windows>}")
say() { printf '[windows] %s\n' "$*"; }
die() { say "FAILED: $*" >&2; exit 1; }
triple=x86_64-w64-mingw32
version=$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=velmora-$version-win64
work=$build/package
stage=$work/$name
debug=$work/$name-debug
zip=$build/$name.zip
setup=$build/velmora-setup-$version.exe

rm -rf "$work" "$zip" "$setup" "$build/$name-debug.zip"
mkdir -p "$work"
cmake --install "$build" --prefix "$stage" --component velmora >/dev/null
[[ -f $stage/velmora.exe ]] || die "the install step put no velmora.exe into $stage"

# The debug information stays beside the build; the shipped binaries carry a link to it.
unstripped=$(du -sb "$stage" | cut -f1)
while IFS= read -r -d '' binary; do
    relative=${binary#"$stage"/}
    mkdir -p "$debug/$(dirname "$relative")"
    $triple-objcopy --only-keep-debug "$binary" "$debug/$relative.debug"
    $triple-strip --strip-unneeded "$binary"
    (cd "$(dirname "$binary")" &&
        $triple-objcopy --add-gnu-debuglink="$debug/$relative.debug" "$(basename "$binary")")
done < <(find "$stage" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
stripped=$(du -sb "$stage" | cut -f1)

(cd "$work" && zip -qrX9 "$zip" "$name")
(cd "$work" && zip -qrX9 "$build/$name-debug.zip" "$name-debug")

# The uninstaller removes exactly what was staged, deepest first.
uninstall=$work/uninstall.nsh
{
    (cd "$stage" && find . -type f | sort) | sed 's|^\./||; s|/|\\|g' |
        while IFS= read -r file; do printf 'Delete "$INSTDIR\\%s"\n' "$file"; done
    (cd "$stage" && find . -mindepth 1 -type d | sort -r) | sed 's|^\./||; s|/|\\|g' |
        while IFS= read -r dir; do printf 'RMDir "$INSTDIR\\%s"\n' "$dir"; done
} >"$uninstall"
makensis -V2 -INPUTCHARSET UTF8 -DSTAGE="$stage" -DOUTFILE="$setup" -DUNINSTALL="$uninstall" \
    "$build/velmora.nsi" >"$work/makensis.log" 2>&1 || die "makensis: $(tail -20 "$work/makensis.log")"

mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
say "packages: $(basename "$zip") $(mb "$(stat -c %s "$zip")"), $(basename "$setup")" \
    "$(mb "$(stat -c %s "$setup")"); unpacked $(mb "$stripped") (with debug information" \
    "$(mb "$unstripped")); debug information in $(basename "$build/$name-debug.zip")"
