#!/usr/bin/env bash
# The MSI under Wine as Group Policy, Intune or a script would run it (msiexec /qn with a
# verbose log): an older version (made here from the same staging folder, with a file the
# new one no longer ships) installed, the new one installed over it with ADDTOPATH=1, then
# removed. Checked each time: the files, the Start menu, the one entry in Programs and
# Features with its facts, the PATH, the exporter's service (stopped by the upgrade, kept,
# removed with the program), and that nothing is left at the end.
#   scripts/windows-msi-check.sh <velmora-….msi> <stage> <build-windows>
set -euo pipefail
here=$(dirname "$(realpath "$0")")
# shellcheck source=lib/wine.sh
source "$here/lib/wine.sh"
msi=$(realpath "$1") stage=$(realpath "$2") build=$(realpath "$3")
prefix=${WINEPREFIX:?}
wine=${VELMORA_WINE:-/usr/lib/wine/wine64}
fail() { echo "[windows] FAILED: $*" >&2; exit 1; }
winepath_of() { local path; path=$(realpath -m "$1"); echo "Z:${path//\//\\}"; }
version=$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")
older_version=0.9.0.1
work=$build/msi-check
rm -rf "$work"
mkdir -p "$work"

installed="$prefix/drive_c/Program Files/Velmora"
USER=${USER:-$(id -un)}
# Windows Installer puts a per-machine package's shortcuts into the common Start menu; Wine's
# puts them into the installing user's. Either is accepted here, the other must stay empty.
menus=("$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Велмора"
       "$prefix/drive_c/users/$USER/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Велмора")
menu_with_shortcuts() {
    local m
    for m in "${menus[@]}"; do
        [[ -f "$m/Велмора.lnk" && -f "$m/Удалить Велмора.lnk" ]] && return 0
    done
    return 1
}
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
[[ ! -e $installed ]] || fail "$installed exists before the MSI is tried"

cp -r "$stage" "$work/older-stage"
echo "only in the older version" >"$work/older-stage/older-only.txt"
"$here/windows-msi.sh" "$work/older-stage" "$work/velmora-older.msi" "$older_version"

# msiexec's exit code, with its verbose log kept beside the build.
run_msiexec() {
    local log=$1 code=0
    shift
    "$wine" msiexec "$@" /qn /l*v "$(winepath_of "$work/$log")" >/dev/null || code=$?
    echo "$code"
}
# Programs and Features as text: reg.exe prints in the console's code page, its export
# keeps UTF-16.
entries() {
    "$wine" reg export "$uninstall_key" "$(winepath_of "$work/uninstall.reg")" /y >/dev/null 2>&1 ||
        fail "could not export $uninstall_key"
    iconv -f UTF-16 -t UTF-8 "$work/uninstall.reg" | tr -d '\r'
}
# The entries named Велмора, each as its block of values.
our_entries() {
    entries | awk 'BEGIN { RS = ""; } /"DisplayName"="Велмора"/ { print; print "" }'
}
path_value() {
    "$wine" reg query "$environment_key" /v Path 2>/dev/null | tr -d '\r' |
        sed -n 's/^ *Path *REG_[A-Z_]* *//p'
}
check_entry() {
    local expected_version=$1 text count
    text=$(our_entries)
    count=$(grep -c '"DisplayName"="Велмора"' <<<"$text" || true)
    ((count == 1)) || fail "$count entries named Велмора in Programs and Features, not one: $text"
    for fact in "\"DisplayVersion\"=\"$expected_version\"" '"Publisher"="Velmora maintainers"' \
        '"HelpLink"="https://velmora.org/"' '"URLInfoAbout"="https://velmora.org/"' \
        '"NoModify"=dword:00000001' '"NoRepair"=dword:00000001'; do
        grep -qF "$fact" <<<"$text" || fail "the entry lacks $fact: $text"
    done
}

# Windows Installer's codes pass through Wine's Unix exit status modulo 256: 1603 is 67.
failed=$((1603 % 256))
"$wine" winecfg -v win7 >/dev/null 2>&1
code=$(run_msiexec refused.log /i "$(winepath_of "$msi")")
"$wine" winecfg -v win10 >/dev/null 2>&1
((code == failed)) || fail "the MSI on Windows 7 ended with $code, not 1603 (log: $work/refused.log)"
[[ ! -e $installed ]] || fail "the MSI on Windows 7 copied files into $installed"
echo "[windows] on Windows 7 the MSI refuses (1603) and copies nothing"

path_before=$(path_value)
code=$(run_msiexec install-older.log /i "$(winepath_of "$work/velmora-older.msi")")
((code == 0)) || fail "msiexec /i of the older MSI ended with $code (log: $work/install-older.log)"
[[ -f $installed/velmora.exe && -f $installed/older-only.txt ]] ||
    fail "the older MSI did not install its files: $(ls "$installed" 2>&1)"
menu_with_shortcuts || fail "no Start menu folder Велмора with its two shortcuts"
check_entry "$older_version"
# Windows writes the entry's InstallLocation from this property; Wine leaves it empty.
iconv -f cp1251 -t UTF-8 "$work/install-older.log" | tr -d '\r' |
    grep -qxF 'Property(S): ARPINSTALLLOCATION = C:\Program Files\Velmora\' ||
    fail "the MSI does not set ARPINSTALLLOCATION to its folder"
[[ $(path_value) == "$path_before" ]] || fail "the MSI changed PATH without ADDTOPATH=1"
echo "[windows] MSI $older_version installed silently: files, Start menu, one entry"

# The exporter as a service of the older version, running: the upgrade stops it rather than
# leave its files for a reboot, and keeps it registered; the removal takes it away.
service_state() {
    "$wine" sc query VelmoraExporter 2>/dev/null | tr -d '\r' |
        sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' | grep . || echo absent
}
wine_session_keep "$wine" "$work"
trap 'wine_session_release' EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$wine" "$installed/velmora-cli.exe" service install --listen "127.0.0.1:$port" >/dev/null 2>&1 ||
    fail "service install from the older MSI's copy failed"
"$wine" sc start VelmoraExporter >/dev/null 2>&1 || fail "sc start of the older version's service failed"
for _ in $(seq 60); do [[ $(service_state) == RUNNING ]] && break; sleep 0.5; done
[[ $(service_state) == RUNNING ]] || fail "the older version's service is $(service_state)"

code=$(run_msiexec upgrade.log /i "$(winepath_of "$msi")" ADDTOPATH=1)
((code == 0)) || fail "msiexec /i of the new MSI over the older ended with $code (log: $work/upgrade.log)"
# Windows Installer sets UPGRADINGPRODUCTCODE when an upgrade removes the older version, and
# the service stays; Wine's RemoveExistingProducts does not, so here it may be gone.
case $(service_state) in
STOPPED | absent) ;;
*) fail "after the MSI upgrade the service is $(service_state), not stopped" ;;
esac
cmp -s "$stage/velmora-cli.exe" "$installed/velmora-cli.exe" || fail "velmora-cli.exe is not the new version's"
"$wine" "$installed/velmora-cli.exe" service install --listen "127.0.0.1:$port" >/dev/null 2>&1 ||
    fail "service install from the new MSI's copy failed"
[[ -f $installed/velmora.exe ]] || fail "the upgrade left no velmora.exe"
[[ ! -e $installed/older-only.txt ]] || fail "the upgrade left the older version's file behind"
cmp -s "$stage/velmora.exe" "$installed/velmora.exe" || fail "velmora.exe is not the new version's"
check_entry "$version"
[[ $(path_value) == *'C:\Program Files\Velmora'* ]] ||
    fail "ADDTOPATH=1 did not put the folder on PATH: $(path_value)"
echo "[windows] MSI $version over $older_version: the older removed first, one entry, the folder on PATH"

code=$(run_msiexec remove.log /x "$(winepath_of "$msi")")
((code == 0)) || fail "msiexec /x ended with $code (log: $work/remove.log)"
[[ ! -e $installed ]] || fail "msiexec /x left $installed: $(find "$installed" | head)"
for m in "${menus[@]}"; do
    [[ ! -e $m ]] || fail "msiexec /x left the Start menu's folder $m"
done
[[ -z $(our_entries) ]] || fail "msiexec /x left an entry in Programs and Features"
if "$wine" reg query 'HKLM\Software\Velmora' >/dev/null 2>&1; then
    fail "msiexec /x left HKLM\\Software\\Velmora"
fi
[[ $(path_value) != *'Velmora'* ]] || fail "msiexec /x left the folder on PATH: $(path_value)"
[[ $(service_state) == absent ]] || fail "msiexec /x left the exporter's service: $(service_state)"
wine_session_release
echo "[windows] MSI removed silently: no file, shortcut, entry, key, PATH entry or service left"
