#!/usr/bin/env bash
# The installer under Wine: a silent install into Program Files with a Start-menu shortcut and
# an entry in Programs and Features, the installed program started against the simulator, and
# the uninstaller removing it again.
#   scripts/windows-install.sh <velmora-setup-….exe> <velmora-lm-sim> <build-windows>
set -euo pipefail
here=$(dirname "$(realpath "$0")")
setup=$1 sim=$2 build=$3
prefix=${WINEPREFIX:?}
wine=/usr/lib/wine/wine64
fail() { echo "[windows] FAILED: $*" >&2; exit 1; }
version=$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")

# The silent installer ends when it is done; no "wineserver -w": the tests' Wine session is
# persistent and would keep it waiting.
"$wine" "$setup" /S
installed="$prefix/drive_c/Program Files/Velmora"
[[ -f "$installed/velmora.exe" ]] || fail "nothing installed in $installed"
[[ -f "$installed/platforms/qwindows.dll" && -f "$installed/Qt6Widgets.dll" ]] ||
    fail "Qt's DLLs are not beside the program: $(ls "$installed")"
find "$prefix/drive_c" -path '*Start Menu*' -iname '*.lnk' | grep -q . ||
    fail "no Start-menu shortcut"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora'
entry=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r') || fail "no entry in Programs and Features"
grep -q "DisplayVersion.*$version" <<<"$entry" || fail "Programs and Features shows no version $version: $entry"
echo "[windows] installed into Program Files with a Start-menu shortcut; Programs and Features: $version"

# The installed program alone, with nothing of the build's Qt on its way. The Wine session of
# the steps above has a desktop without a display: ended first, or the window would go there.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
(unset WINEQT_PLUGIN_PATH WINEPATH
 VELMORA_WINE=$wine "$here/windows-e2e.sh" "$installed/velmora.exe" "$sim" "$build/e2e-installed-wine.png")

# The uninstaller copies itself to a temporary folder and returns at once; its copy works on.
"$wine" "$installed/Uninstall.exe" /S
for _ in $(seq 60); do
    [[ -e "$installed/velmora.exe" ]] || break
    sleep 0.5
done
[[ ! -e "$installed/velmora.exe" ]] || fail "the uninstaller left $installed/velmora.exe"
echo "[windows] the uninstaller removed the program"
