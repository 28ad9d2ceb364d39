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
winepath_of() { local path; path=$(realpath -m "$1"); echo "Z:${path//\//\\}"; }
version=$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")

installed="$prefix/drive_c/Program Files/Velmora"
menu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Велмора"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora'

# A run that failed half-way may have left its install in this (cached) prefix.
if [[ -e $installed || -e $menu ]]; then
    rm -rf "$installed" "$menu"
    "$wine" reg delete "$key" /f >/dev/null 2>&1 || true
fi

# The setup program's own version block (UTF-16 strings in its resources).
for text in ProductVersion "$version" LegalCopyright; do
    python3 -c 'import sys; sys.exit(sys.argv[2].encode("utf-16-le") not in open(sys.argv[1], "rb").read())' \
        "$setup" "$text" || fail "the setup program's version block has no $text"
done

# An older Windows than Qt 6 runs on is refused before anything is copied.
"$wine" winecfg -v win7 >/dev/null 2>&1
code=0
"$wine" "$setup" /S || code=$?
"$wine" winecfg -v win10 >/dev/null 2>&1
((code == 3)) || fail "the installer on Windows 7 ended with $code, not 3"
[[ ! -e $installed ]] || fail "the installer on Windows 7 copied files into $installed"
echo "[windows] on Windows 7 the installer refuses (exit code 3) and copies nothing"

# The silent installer ends when it is done; no "wineserver -w": the tests' Wine session is
# persistent and would keep it waiting.
"$wine" "$setup" /S
[[ -f "$installed/velmora.exe" ]] || fail "nothing installed in $installed"
[[ -f "$installed/platforms/qwindows.dll" && -f "$installed/Qt6Widgets.dll" ]] ||
    fail "Qt's DLLs are not beside the program: $(ls "$installed")"
[[ -f "$installed/translations/qtbase_ru.qm" && -f "$installed/THIRD-PARTY-NOTICES.txt" &&
    -d "$installed/licenses" ]] || fail "the translation or the licences are missing: $(ls "$installed")"
[[ -f "$menu/Велмора.lnk" && -f "$menu/Удалить Велмора.lnk" ]] ||
    fail "the Start menu's folder Велмора lacks its two shortcuts: $(ls "$menu" 2>&1)"
entry=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r') || fail "no entry in Programs and Features"
expect_value() {
    grep -Eq "^ +$1 +$2 +$3\$" <<<"$entry" || fail "the uninstall entry's $1 is not $2 $3: $entry"
}
expect_value DisplayVersion REG_SZ "$version"
# reg.exe prints in the console's code page; its export keeps the text as UTF-16.
"$wine" reg export "$key" "$(winepath_of "$build/uninstall-entry.reg")" /y >/dev/null 2>&1 ||
    fail "could not export $key"
iconv -f UTF-16 -t UTF-8 "$build/uninstall-entry.reg" | tr -d '\r' | grep -qxF '"DisplayName"="Велмора"' ||
    fail "the uninstall entry's DisplayName is not Велмора"
expect_value InstallLocation REG_SZ 'C:\\Program Files\\Velmora'
expect_value NoModify REG_DWORD 0x1
expect_value NoRepair REG_DWORD 0x1
expect_value EstimatedSize REG_DWORD '0x[0-9a-f]{4,}'
if "$wine" reg query 'HKLM\Software\Velmora' >/dev/null 2>&1; then
    fail "the installer left a key HKLM\\Software\\Velmora"
fi
echo "[windows] installed into Program Files with the Start-menu folder Велмора; Programs and Features: $version"

# The installed program alone, with nothing of the build's Qt on its way. The Wine session of
# the steps above has a desktop without a display: ended first, or the window would go there.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
(unset WINEQT_PLUGIN_PATH WINEPATH
 VELMORA_WINE=$wine "$here/windows-e2e.sh" "$installed/velmora.exe" "$sim" "$build/e2e-installed-wine.png")

# The uninstaller copies itself to a temporary folder and returns at once; its copy works on.
"$wine" "$installed/Uninstall.exe" /S
for _ in $(seq 60); do
    [[ -e "$installed" ]] || break
    sleep 0.5
done
[[ ! -e "$installed" ]] || fail "the uninstaller left $installed: $(find "$installed" | head)"
[[ ! -e "$menu" ]] || fail "the uninstaller left the Start-menu folder"
if "$wine" reg query "$key" >/dev/null 2>&1; then fail "the uninstaller left $key"; fi
echo "[windows] the uninstaller removed the program, its Start-menu folder and its entry"
