#!/usr/bin/env bash
# The installer under Wine: an older version in a folder of its own, the setup refusing while
# velmora-cli runs, the upgrade into that folder removing the older version's file, the
# uninstaller run synchronously with _?=; a silent install into Program Files with a
# Start-menu shortcut and an entry in Programs and Features, the installed program started
# against the simulator, and the uninstaller removing it again.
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

# An upgrade, as a chain's administrator runs it: an older version (made here from the same
# staging folder, with a file the new one no longer ships) in a folder of their own.
stage=$build/package/velmora-$version-win64
work=$build/setup-check
rm -rf "$work"
mkdir -p "$work"
cp -r "$stage" "$work/older-stage"
echo "only in the older version" >"$work/older-stage/older-only.txt"
"$here/windows-setup.sh" "$work/older-stage" "$work/velmora-setup-older.exe" "$build" 0.9.0.1
environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
path_value() {
    "$wine" reg export "$environment_key" "$(winepath_of "$work/environment.reg")" /y >/dev/null 2>&1
    # A REG_EXPAND_SZ value is exported as hex(2): UTF-16 bytes.
    python3 -c '
import re, sys
text = open(sys.argv[1], encoding="utf-16").read().replace("\\\n", "")
value = re.search(r"^\"Path\"=hex\(2\):([0-9a-f, ]*)", text, re.I | re.M).group(1)
print(bytes(int(b, 16) for b in value.replace(" ", "").split(",") if b).decode("utf-16-le").rstrip("\0"))
' "$work/environment.reg"
}
# A run that failed half-way may have left the folder on this (cached) prefix's PATH.
path_before=$(path_value | python3 -c 'import sys; print(";".join(p for p in sys.stdin.read().rstrip("\n").split(";") if "Магазин" not in p))')
"$wine" reg add "$environment_key" /v Path /t REG_EXPAND_SZ /d "$path_before" /f >/dev/null 2>&1 ||
    fail "could not write PATH"
custom="$prefix/drive_c/Магазин/Велмора"
custom_windows='C:\Магазин\Велмора'
rm -rf "$prefix/drive_c/Магазин"
# /D= must be the last argument and unquoted: a folder without a blank, as Wine quotes those.
"$wine" "$work/velmora-setup-older.exe" /S "/D=$custom_windows" ||
    fail "the older setup into $custom_windows failed"
[[ -f $custom/velmora.exe && -f $custom/older-only.txt ]] ||
    fail "the older setup did not install into $custom: $(ls "$prefix/drive_c" 2>&1)"

# While velmora-cli runs (the exporter, from the installed copy), the setup refuses and
# changes nothing: exit code 4, the older files and entry as they were.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$wine" "$custom/velmora-cli.exe" serve --listen "127.0.0.1:$port" 2>"$work/serve.err" &
serve_pid=$!
trap 'kill "$serve_pid" 2>/dev/null || true' EXIT
for _ in $(seq 60); do
    grep -q 'слушает' "$work/serve.err" 2>/dev/null && break
    sleep 0.5
done
grep -q 'слушает' "$work/serve.err" || fail "velmora-cli serve did not start: $(cat "$work/serve.err")"
before=$(md5sum "$custom/velmora.exe")
code=0
"$wine" "$setup" /S || code=$?
((code == 4)) || fail "the setup while velmora-cli runs ended with $code, not 4"
[[ -f $custom/older-only.txt && $(md5sum "$custom/velmora.exe") == "$before" ]] ||
    fail "the refused setup changed the installed files"
"$wine" reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | grep -q ' 0\.9\.0\.1$' ||
    fail "the refused setup changed the entry's version"
kill "$serve_pid" 2>/dev/null || true
wait "$serve_pid" 2>/dev/null || true
trap - EXIT
echo "[windows] while velmora-cli runs the setup refuses (exit code 4) and changes nothing"

# The exporter's service, registered from the older version: an upgrade keeps it.
service_state() {
    "$wine" sc query VelmoraExporter 2>/dev/null | tr -d '\r' |
        sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' | grep . || echo absent
}
# A run that failed half-way may have left it in this (cached) prefix; deleting is not instant.
if [[ $(service_state) != absent ]]; then
    "$wine" sc stop VelmoraExporter >/dev/null 2>&1 || true
    "$wine" sc delete VelmoraExporter >/dev/null 2>&1 || true
    for _ in $(seq 60); do [[ $(service_state) == absent ]] && break; sleep 0.5; done
fi
"$wine" "$custom/velmora-cli.exe" service install --listen "127.0.0.1:$port" >/dev/null 2>&1 ||
    fail "service install from the older version failed"

# Without /D= the new version goes where the older one is, and removes what it installed;
# /ADDTOPATH puts its folder on the system PATH.
[[ $(path_value) == "$path_before" ]] || fail "the older silent setup changed PATH unasked"
"$wine" "$setup" /S /ADDTOPATH || fail "the upgrade over the older version failed"
[[ $(service_state) == STOPPED ]] || fail "the upgrade removed the exporter's service: $(service_state)"
[[ $(path_value) == *'Магазин\Велмора'* ]] || fail "/ADDTOPATH did not put the folder on PATH: $(path_value)"
[[ -f $custom/velmora.exe && ! -e $custom/older-only.txt ]] ||
    fail "the upgrade left the older version's file: $(ls "$custom")"
cmp -s "$stage/velmora.exe" "$custom/velmora.exe" || fail "velmora.exe is not the new version's"
[[ ! -e $installed ]] || fail "the upgrade installed a second copy into $installed"
"$wine" reg export "$key" "$(winepath_of "$work/entry.reg")" /y >/dev/null 2>&1 || fail "no entry after the upgrade"
entry=$(iconv -f UTF-16 -t UTF-8 "$work/entry.reg" | tr -d '\r')
grep -qxF "\"DisplayVersion\"=\"$version\"" <<<"$entry" || fail "the entry is not the new version: $entry"
grep -qxF '"InstallLocation"="C:\\Магазин\\Велмора"' <<<"$entry" ||
    fail "the entry does not point at $custom_windows: $entry"
echo "[windows] the upgrade went into the older version's folder $custom_windows and removed its file"

# The uninstaller run in its folder (_?=) works in place and ends when it is done; it cannot
# remove itself, which the README's commands then do.
"$wine" "$custom/Uninstall.exe" /S "_?=$custom_windows" || fail "the uninstaller with _?= failed"
[[ ! -e $custom/velmora.exe && -f $custom/Uninstall.exe ]] ||
    fail "the uninstaller with _?= had not finished when it returned: $(ls "$custom")"
if "$wine" reg query "$key" >/dev/null 2>&1; then fail "the uninstaller left $key"; fi
[[ $(service_state) == absent ]] || fail "the uninstaller left the exporter's service: $(service_state)"
[[ $(path_value) == "$path_before" ]] || fail "the uninstaller did not restore PATH: $(path_value)"
rm -f "$custom/Uninstall.exe"
rmdir "$custom" "$prefix/drive_c/Магазин"
echo "[windows] the uninstaller with _?= returns when done; only itself is left"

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
expect_value HelpLink REG_SZ 'C:\\Program Files\\Velmora\\README-windows.txt'
expect_value URLInfoAbout REG_SZ 'https://velmora.org/'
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

# The exporter as a service of the installed copy; left installed, for the uninstaller.
"$here/windows-service.sh" "$installed/velmora-cli.exe" "$sim" "$setup"

# The uninstaller copies itself to a temporary folder and returns at once; its copy works on.
"$wine" "$installed/Uninstall.exe" /S
for _ in $(seq 60); do
    [[ -e "$installed" ]] || break
    sleep 0.5
done
[[ ! -e "$installed" ]] || fail "the uninstaller left $installed: $(find "$installed" | head)"
[[ ! -e "$menu" ]] || fail "the uninstaller left the Start-menu folder"
if "$wine" reg query "$key" >/dev/null 2>&1; then fail "the uninstaller left $key"; fi
[[ $(service_state) == absent ]] || fail "the uninstaller left the exporter's service: $(service_state)"
echo "[windows] the uninstaller removed the program, its Start-menu folder, its entry and the exporter's service"
