#!/usr/bin/env bash
# Per-user protection across Windows users, under Wine: a value protected by this user (in
# this user's Wine prefix) must not unprotect for a second Unix user with a prefix of its
# own. And a new settings file must open again for its user when that user is not root (whom
# Unix permissions do not stop): Wine turns an access list it cannot map into mode 000. The
# test binaries and their DLLs are copied where the second user may read them.
#   scripts/windows-other-user.sh <build-windows>
set -euo pipefail
build=$1
cache=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
qt=$cache/qt6-base
other=velmora-wine2
fail() { echo "[windows] FAILED: $*" >&2; exit 1; }

id -u "$other" >/dev/null 2>&1 || useradd -m -s /bin/bash "$other"
work=$(mktemp -d /tmp/velmora-other.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/platforms"
cp "$build/tests/UserProtectionTest_win.exe" "$build/tests/SettingsFileTest_win.exe" "$work/"
cp "$qt"/bin/Qt6{Core,Gui,Widgets,Test}.dll "$work/"
cp "$qt/plugins/platforms/qoffscreen.dll" "$work/platforms/"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do
    cp "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)" "$work/"
done
cp /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$work/"
chmod -R a+rX "$work"

run_as() {  # run_as USER PREFIX TEST FILTER [ENV...]
    local user=$1 prefix=$2 test=$3 filter=$4
    shift 4
    local home
    home=$(getent passwd "$user" | cut -d: -f6)
    runuser -u "$user" -- env -i HOME="$home" USER="$user" PATH=/usr/bin:/bin \
        LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8 WINEPREFIX="$prefix" WINEDEBUG=-all \
        WINEDLLOVERRIDES="mscoree,mshtml=" QT_QPA_PLATFORM=offscreen "$@" \
        /usr/lib/wine/wine64 "$work/$test" --gtest_filter="$filter" 2>&1
}

value=$work/value.txt
out=$(run_as "$(id -un)" "${WINEPREFIX:-$cache/wineprefix}" UserProtectionTest_win.exe '*ProtectForAnotherUser' \
    VELMORA_PROTECT_TO="Z:$value") || fail "protecting as $(id -un): $out"
grep -q '^\[       OK \] UserProtection.ProtectForAnotherUser' <<<"$out" || fail "no value was protected: $out"
chmod 644 "$value"
out=$(run_as "$other" "/home/$other/.wine-velmora" UserProtectionTest_win.exe '*AnotherUsersValueDoesNotUnprotect' \
    VELMORA_FOREIGN_VALUE="Z:$value") || fail "as $other: $out"
grep -q '^\[       OK \] UserProtection.AnotherUsersValueDoesNotUnprotect' <<<"$out" ||
    fail "the second user's run did not pass: $out"
echo "[windows] a value protected by $(id -un) does not unprotect for $other"
out=$(run_as "$other" "/home/$other/.wine-velmora" SettingsFileTest_win.exe '*ANewFileIsOpenedAgain*') ||
    fail "as $other: $out"
grep -q '^\[       OK \] SettingsFile.ANewFileIsOpenedAgain' <<<"$out" ||
    fail "a new settings file did not open again for $other: $out"
echo "[windows] a new settings file opens again for its user $other, who is not root"
