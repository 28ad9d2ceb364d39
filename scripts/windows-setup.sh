#!/usr/bin/env bash
# The NSIS setup program from a staging folder: the wizard's picture rendered from the
# program's icon, the uninstaller's list of exactly the staged files, then makensis.
#   scripts/windows-setup.sh <stage> <setup.exe> <build-windows> [version]
# The version defaults to the project's; the Windows leg makes an older one to upgrade from.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
stage=$(realpath "$1") setup=$(realpath -m "$2") build=$(realpath "$3") version=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The welcome and finish pages' picture (164 x 314, 24-bit BMP as NSIS wants it): the icon
# over the name, instead of the installer tool's own picture.
convert -size 164x314 gradient:'#ffffff-#d9e4f2' \
    "$here/../share/linux/icons/hicolor/128x128/apps/org.velmora.Velmora.png" \
    -gravity north -geometry +0+56 -composite -font Liberation-Serif -pointsize 24 \
    -fill '#1f3a5f' -annotate +0+200 'Велмора' -alpha off -type TrueColor BMP3:"$work/wizard.bmp"

# The uninstaller removes exactly what was staged, deepest first.
{
    (cd "$stage" && find . -type f | sort) | sed 's|^\./||; s|/|\\|g' |
        while IFS= read -r file; do printf 'Delete "$INSTDIR\\%s"\n' "$file"; done
    (cd "$stage" && find . -mindepth 1 -type d | sort -r) | sed 's|^\./||; s|/|\\|g' |
        while IFS= read -r dir; do printf 'RMDir "$INSTDIR\\%s"\n' "$dir"; done
} >"$work/uninstall.nsh"
args=(-V2 -INPUTCHARSET UTF8 -DSTAGE="$stage" -DOUTFILE="$setup" -DUNINSTALL="$work/uninstall.nsh"
      -DWIZARD_BITMAP="$work/wizard.bmp")
[[ -z $version ]] || args+=(-DVERSION="$version")
# With the chain's certificate (scripts/windows-sign.sh) the uninstaller inside is signed too.
[[ -z ${VELMORA_SIGN_PKCS12:-} ]] || args+=(-DSIGN_SCRIPT="$here/windows-sign.sh")
makensis "${args[@]}" "$build/velmora.nsi" >"$work/makensis.log" 2>&1 || {
    tail -20 "$work/makensis.log" >&2
    echo "[windows] FAILED: makensis" >&2
    exit 1
}
