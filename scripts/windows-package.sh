#!/usr/bin/env bash
# The Windows packages from a built cross folder: what the component velmora installs
# (cmake/WindowsPackaging.cmake) goes into a staging folder, every exe and DLL is stripped of
# its debug information (kept apart in <build>/velmora-<version>-win64-debug.zip for crash
# analysis), then the portable zip, the NSIS installer and the MSI are made from that folder;
# with VELMORA_SIGN_PKCS12 every exe and DLL, the setup and the MSI are signed
# (scripts/windows-sign.sh).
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
msi=$build/velmora-$version-win64.msi

rm -rf "$work" "$zip" "$setup" "$msi" "$build/$name-debug.zip"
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
# Signed after stripping, which would break a signature.
if [[ -n ${VELMORA_SIGN_PKCS12:-} ]]; then
    mapfile -d '' binaries < <(find "$stage" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
    scripts/windows-sign.sh "${binaries[@]}"
fi

(cd "$work" && zip -qrX9 "$zip" "$name")
(cd "$work" && zip -qrX9 "$build/$name-debug.zip" "$name-debug")

scripts/windows-setup.sh "$stage" "$setup" "$build"
scripts/windows-msi.sh "$stage" "$msi"
# Signed where the chain's certificate is given (VELMORA_SIGN_PKCS12): what is inside the
# packages was signed before they were made, so the setup and the MSI alone are left.
if [[ -n ${VELMORA_SIGN_PKCS12:-} ]]; then
    scripts/windows-sign.sh "$setup" "$msi"
fi

mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
say "packages: $(basename "$zip") $(mb "$(stat -c %s "$zip")"), $(basename "$setup")" \
    "$(mb "$(stat -c %s "$setup")"), $(basename "$msi") $(mb "$(stat -c %s "$msi")");" \
    "unpacked $(mb "$stripped") (with debug information" \
    "$(mb "$unstripped")); debug information in $(basename "$build/$name-debug.zip")"
