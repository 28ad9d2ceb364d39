#!/usr/bin/env bash
# Builds the .deb with CPack from a configured and built folder (default build/) and checks
# that it holds the two programs, the desktop entry, the AppStream metainfo and the icons,
# that the entry and the metainfo validate, and that it depends on runtime libraries only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
id=org.velmora.Velmora

fail() { echo "check-package: $*" >&2; exit 1; }
for tool in cpack dpkg-deb desktop-file-validate appstreamcli file; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh test installs it)"
done
[[ -x "$build/velmora" && -x "$build/velmora-lm-sim" ]] || fail "$build/ is not built"

rm -f "$build"/velmora_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; fail "cpack failed"; }
debs=("$build"/velmora_*.deb)
[[ -f "${debs[0]}" ]] || fail "cpack made no velmora_*.deb"
deb=${debs[0]}
echo "package: $deb"

listing=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
expected=(
    /usr/bin/velmora
    /usr/bin/velmora-lm-sim
    /usr/share/applications/$id.desktop
    /usr/share/metainfo/$id.metainfo.xml
    /usr/share/icons/hicolor/scalable/apps/$id.svg
)
for size in 16 24 32 48 64 128 256; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
for path in "${expected[@]}"; do
    grep -qxF "$path" <<<"$listing" || fail "$path is not in the package"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
for program in velmora velmora-lm-sim; do
    file -b "$work/usr/bin/$program" | grep -q '^ELF.*executable' ||
        fail "/usr/bin/$program is not an executable"
done
desktop-file-validate "$work/usr/share/applications/$id.desktop" ||
    fail "desktop-file-validate refuses the desktop entry"
appstreamcli validate --no-net "$work/usr/share/metainfo/$id.metainfo.xml" ||
    fail "appstreamcli refuses the metainfo"

entry="$work/usr/share/applications/$id.desktop"
grep -qx 'Name=Велмора' "$entry" || fail "the entry's Name is not Велмора"
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[[ -x "$work/usr/bin/$exec_program" ]] || fail "Exec=$exec_program is not in /usr/bin"
icon=$(sed -n 's/^Icon=//p' "$entry")
[[ -f "$work/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]] || fail "Icon=$icon has no icon"
for size in 16 32 48 64 128 256; do
    file -b "$work/usr/share/icons/hicolor/${size}x${size}/apps/$id.png" |
        grep -q "PNG image data, $size x $size" || fail "the ${size}px icon is not a ${size}x$size PNG"
done

depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
grep -q 'libqt6widgets6' <<<"$depends" || fail "Depends lacks the Qt runtime: $depends"
grep -q 'libcpp-httplib' <<<"$depends" || fail "Depends lacks cpp-httplib's runtime: $depends"
if grep -Eq -- '-dev\b' <<<"$depends"; then fail "Depends names a development package: $depends"; fi
echo "check-package: the package is complete"
