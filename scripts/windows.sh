#!/usr/bin/env bash
# The Windows leg, on Debian: the cross toolchain (built once, cached), velmora.exe and the
# tests cross-built with mingw-w64, every test run under Wine with code page 1251, the
# per-user protection tried as a second user, the real program under Wine against the Linux
# simulator, velmora-cli.exe's status, check and init against it, and the installer and zip
# built with NSIS and tried under Wine.
#   scripts/windows.sh       the preset windows, in build-windows/
# Environment: VELMORA_WINDOWS_CACHE (default ~/.cache/velmora-windows), VELMORA_SIM (the
# Linux simulator to use; default build/velmora-lm-sim, built when missing).
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
root=$PWD
build=build-windows
[[ -z ${1:-} || ${1:-} == "$build" ]] || { echo "usage: scripts/windows.sh" >&2; exit 2; }
# The preset windows finds the cached Qt's toolchain through this.
export VELMORA_WINDOWS_CACHE=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
cache=$VELMORA_WINDOWS_CACHE
say() { printf '[windows] %s\n' "$*"; }
die() {
    say "FAILED: $*" >&2
    exit 1
}
started=$(date +%s)
elapsed() { echo "$(($(date +%s) - started)) s"; }
# shellcheck source=lib/sim.sh
source scripts/lib/sim.sh

scripts/windows-toolchain.sh
qt=$cache/qt6-base
wine_run=$cache/bin/wine-run
say "toolchain ready after $(elapsed)"

# Wine takes its code page from the locale: ru_RU.UTF-8 gives 1251, as on a Russian Windows.
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
    sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^ru_RU.UTF-8 UTF-8' /etc/locale.gen || echo 'ru_RU.UTF-8 UTF-8' >>/etc/locale.gen
    locale-gen >/dev/null
fi
export LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8
export WINEPREFIX=${WINEPREFIX:-$cache/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The tests and the program find Qt's plugins (offscreen, windows) in the cached Qt; Wine
# passes WINEQT_* on to Windows programs as QT_*.
export WINEQT_PLUGIN_PATH="Z:${qt}/plugins"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    say "creating the Wine prefix $WINEPREFIX"
    "$wine_run" wineboot -i >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
fi
# Wine has no Times New Roman, the window's font: Liberation Serif has its metrics, so that the
# screenshots show the layout Windows shows (settings of this test prefix only; Windows has
# the font). FontSubstitutes maps the name for GDI; Wine's own Replacements key makes the
# family appear under that name with all its scripts, which Qt's font list needs for Cyrillic.
for key in 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' \
           'HKCU\Software\Wine\Fonts\Replacements'; do
    "$wine_run" reg add "$key" /v 'Times New Roman' /d 'Liberation Serif' /f >/dev/null 2>&1 ||
        die "could not map Times New Roman to Liberation Serif in $WINEPREFIX ($key)"
done

say "configuring and building in $build"
cmake --preset windows >/dev/null
cmake --build --preset windows
say "built after $(elapsed)"

say "tests under Wine (code page 1251)"
# A persistent Wine session started with its output detached: Wine's service processes would
# otherwise inherit ctest's pipes and hold every test open until its time-out.
# A server that still runs from the prefix's creation is as good as a persistent one
# (wineserver -p then exits with code 2).
wineserver -p 2>/dev/null || true
"$wine_run" wineboot </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT
# One at a time: Wine hands a just-closed loopback port to the next listener at once, so a
# test's refused port could be another test's peer.
ctest --preset windows
say "tests passed after $(elapsed)"
# Ends the tests' session: its Wine desktop has no display, and the steps below show windows.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

say "per-user protection: a value protected by one user, tried by another"
scripts/windows-other-user.sh "$build"

say "the real program under Wine against the simulator"
sim=${VELMORA_SIM:-build/velmora-lm-sim}
if [[ ! -x $sim ]]; then
    cmake --preset default >/dev/null
    cmake --build --preset default --target velmora-lm-sim
fi
scripts/windows-e2e.sh "$build/velmora.exe" "$sim" "$build/e2e-window-wine.png"

say "velmora-cli.exe under Wine against the simulator: status, check, init"
scripts/windows-cli.sh "$build/velmora-cli.exe" "$sim"

say "the command lines in a console: --help, /? and --version; velmora-cli.exe's resources"
for argument in --help /?; do
    out=$("$wine_run" "$build/velmora.exe" "$argument" 2>/dev/null | tr -d '\r') ||
        die "velmora.exe $argument failed"
    grep -q '^Использование: velmora.exe \[--help | --version\]' <<<"$out" ||
        die "velmora.exe $argument printed: $out"
done
for argument in --help /?; do
    out=$("$wine_run" "$build/velmora-cli.exe" "$argument" 2>/dev/null | tr -d '\r') ||
        die "velmora-cli.exe $argument failed"
    grep -q '^Использование: velmora-cli.exe КОМАНДА' <<<"$out" || die "velmora-cli.exe $argument printed: $out"
done
out=$("$wine_run" "$build/velmora-cli.exe" serve /? 2>/dev/null | tr -d '\r') ||
    die "velmora-cli.exe serve /? failed"
grep -q 'Останавливается по Ctrl+C, Ctrl+Break' <<<"$out" || die "velmora-cli.exe serve /? printed: $out"
# A version block and a manifest like velmora.exe's (UTF-16 strings and XML in its resources).
python3 - "$build/velmora-cli.exe" <<'PY' || die "velmora-cli.exe lacks its version block or manifest"
import sys
data = open(sys.argv[1], "rb").read()
for text in ("ProductVersion", "velmora-cli.exe"):
    assert text.encode("utf-16-le") in data, text
for text in (b"<activeCodePage", b">UTF-8<", b"<longPathAware", b"supportedOS"):
    assert text in data, text
PY
out=$("$wine_run" "$build/velmora.exe" --version 2>/dev/null | tr -d '\r')
[[ $out == "Велмора $(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ]] ||
    die "velmora.exe --version printed: $out"

say "installer, MSI and zip, signed with a throw-away certificate made for this run"
signing=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$signing"' EXIT
scripts/windows-sign-check.sh cert "$signing"
VELMORA_SIGN_PKCS12=$signing/signing.p12 VELMORA_SIGN_PASSWORD_FILE=$signing/password \
    scripts/windows-package.sh "$build"
version=$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
setup=$build/velmora-setup-$version.exe
msi=$build/velmora-$version-win64.msi
stage=$build/package/velmora-$version-win64
[[ -f $setup && -f $msi ]] || die "no installer $setup or MSI $msi"
mapfile -d '' binaries < <(find "$stage" -type f \( -iname '*.exe' -o -iname '*.dll' \) -print0)
scripts/windows-sign-check.sh verify "$signing/ca.pem" "${binaries[@]}" "$setup" "$msi"
rm -rf "$signing"
zip=$(ls "$build"/velmora-*-win64.zip)
python3 scripts/windows-check-zip.py "$zip" || die "the zip is not what it should be"
scripts/windows-install.sh "$setup" "$sim" "$build"
say "the MSI: silent install, upgrade and removal"
scripts/windows-msi-check.sh "$msi" "$stage" "$build"
say "the Windows leg passed in $(elapsed)"
