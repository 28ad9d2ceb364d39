#!/usr/bin/env bash
# Prepares the Windows cross build on Debian: the mingw-w64 (posix) compilers, Wine, NSIS, and,
# built once per machine from Debian's own source packages, Qt 6 qtbase (Core, Gui, Widgets,
# Test; DLLs), a static libcurl with Schannel, GNU libmicrohttpd (a DLL) and GoogleTest for
# x86_64-w64-mingw32.
#
# The installs are cached outside the work tree by Debian version:
#   ${VELMORA_WINDOWS_CACHE:-~/.cache/velmora-windows}/qt6-base-<version>/     qt6-base -> it
#   ${VELMORA_WINDOWS_CACHE:-~/.cache/velmora-windows}/curl-<version>/         curl -> it
#   ${VELMORA_WINDOWS_CACHE:-~/.cache/velmora-windows}/googletest-<version>/   googletest -> it
#   ${VELMORA_WINDOWS_CACHE:-~/.cache/velmora-windows}/microhttpd-<version>/   microhttpd -> it
#   ${VELMORA_WINDOWS_CACHE:-~/.cache/velmora-windows}/noarch/include/         header-only libraries
#   ${VELMORA_WINDOWS_CACHE:-~/.cache/velmora-windows}/bin/wine-run
# A run that finds them complete only checks. Sources and build folders live under build/ there
# and are removed after success.
#
# Usage: scripts/windows-toolchain.sh [packages|qt|curl|microhttpd|gtest ...]  (default: all)
# Environment: VELMORA_WINDOWS_CACHE, VELMORA_JOBS (default 2).
set -Eeuo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VELMORA_WINDOWS_CACHE:-$HOME/.cache/velmora-windows}
jobs=${VELMORA_JOBS:-2}
triple=x86_64-w64-mingw32
toolchain=$here/cmake/mingw-w64-x86_64.cmake
host_cmake_dir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/cmake

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-tools wine64 wine nsis
          dpkg-dev perl cmake ninja-build pkg-config
          qt6-base-dev qt6-base-dev-tools qt6-translations-l10n
          libgtest-dev rapidjson-dev libmicrohttpd-dev xvfb xauth imagemagick locales zip fonts-wine
          wixl osslsigncode openssl)
# wixl: the MSI; osslsigncode and openssl: signing, and the test's throw-away certificate.

say() { printf '[windows-toolchain] %s\n' "$*"; }
run() {
    say "+ $*"
    "$@"
}
die() {
    say "error: $*" >&2
    exit 1
}
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
apt_updated=0
apt_update() {
    if ((!apt_updated)); then
        run "${sudo[@]}" apt-get update -qq
        apt_updated=1
    fi
}
seconds() { date +%s; }

# --- Debian packages and deb-src --------------------------------------------------------------

# Source stanzas for the Debian archive the machine already uses, when it has none.
ensure_deb_src() {
    local lists=() sources=() f
    shopt -s nullglob
    [[ -f /etc/apt/sources.list ]] && lists+=(/etc/apt/sources.list)
    lists+=(/etc/apt/sources.list.d/*.list)
    sources=(/etc/apt/sources.list.d/*.sources)
    shopt -u nullglob
    for f in "${lists[@]}"; do
        if grep -Eq '^[[:space:]]*deb-src[[:space:]]' "$f"; then
            say "deb-src present in $f"
            return
        fi
    done
    for f in "${sources[@]}"; do
        if grep -Eiq '^Types:.*deb-src' "$f"; then
            say "deb-src present in $f"
            return
        fi
    done
    local out=/etc/apt/sources.list.d/velmora-deb-src
    local content=""
    # deb822: copy each stanza of the Debian archive, with "Types: deb-src".
    for f in "${sources[@]}"; do
        content+=$(awk '
            function flush() {
                if (n && debian && deb) { for (i = 1; i <= n; i++) print lines[i]; print "" }
                n = 0; debian = 0; deb = 0
            }
            /^[[:space:]]*$/ { flush(); next }
            /^#/ { next }
            /^Types:/ { if ($0 ~ /[[:space:]]deb([[:space:]]|$)/) deb = 1; lines[++n] = "Types: deb-src"; next }
            /^URIs:/ { if ($0 ~ /\/debian(-security|-ports)?(\/[0-9]+T[0-9]+Z)?\/?([[:space:]]|$)/) debian = 1 }
            /^Enabled:[[:space:]]*no/ { deb = 0 }
            { lines[++n] = $0 }
            END { flush() }' "$f")
        content+=$'\n'
    done
    if [[ -n ${content//[[:space:]]/} ]]; then
        say "adding deb-src for the Debian archive: $out.sources"
        printf '%s\n' "$content" | "${sudo[@]}" tee "$out.sources" >/dev/null
    else
        # One-line format.
        content=$(cat "${lists[@]}" 2>/dev/null |
            sed -nE 's#^[[:space:]]*deb[[:space:]]+(\[[^]]*\][[:space:]]+)?(\S*/debian(-security|-ports)?(/[0-9]+T[0-9]+Z)?/?)[[:space:]]#deb-src \1\2 #p')
        [[ -n $content ]] || die "found no Debian archive in /etc/apt to add deb-src for"
        say "adding deb-src for the Debian archive: $out.list"
        printf '%s\n' "$content" | "${sudo[@]}" tee "$out.list" >/dev/null
    fi
    apt_updated=0
    apt_update
}

install_packages() {
    local missing=() p
    for p in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if ((${#missing[@]})); then
        apt_update
        say "installing: ${missing[*]}"
        run env DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
            --no-install-recommends "${missing[@]}"
    else
        say "packages: all installed"
    fi
    [[ -x /usr/bin/$triple-g++-posix ]] || die "/usr/bin/$triple-g++-posix is missing"
    say "compiler: $(/usr/bin/$triple-g++-posix --version | head -n1)" \
        "($(/usr/bin/$triple-g++-posix -v 2>&1 | sed -n 's/^Thread model: //p') threads)"
    ensure_ru_locale
    install_wine_runner
    link_noarch_headers
}

# Header-only libraries from the build machine, in a folder of their own: adding /usr/include
# to a mingw build would put glibc's headers in front of mingw's.
link_noarch_headers() {
    mkdir -p "$cache/noarch/include"
    ln -sfn /usr/include/rapidjson "$cache/noarch/include/rapidjson"
    say "header-only: $cache/noarch/include/rapidjson -> /usr/include/rapidjson"
}

# wine-run: wine64 with the posix mingw runtime and the cached Qt and libmicrohttpd on the DLL search path, so that
# cross-built programs and tests run in place; the toolchain file makes it CMake's emulator.
# Debian 12 keeps wine64 in /usr/lib/wine; a wine64 on PATH is what people type.
install_wine_runner() {
    local wine64=/usr/lib/wine/wine64 gcc_dir winpthread_dir
    [[ -x $wine64 ]] || die "$wine64 is missing"
    if ! command -v wine64 >/dev/null; then
        run "${sudo[@]}" ln -sfn "$wine64" /usr/local/bin/wine64
    fi
    gcc_dir=$(dirname "$(/usr/bin/$triple-g++-posix -print-file-name=libstdc++-6.dll)")
    winpthread_dir=$(dirname "$(realpath "$(/usr/bin/$triple-g++-posix -print-file-name=libwinpthread-1.dll)")")
    mkdir -p "$cache/bin"
    cat >"$cache/bin/wine-run.new" <<EOF
#!/bin/sh
# Written by scripts/windows-toolchain.sh. Runs a Windows program under wine64 with the
# posix mingw runtime and the cached Qt's and libmicrohttpd's DLLs on the search path.
WINEPATH="Z:$gcc_dir;Z:$winpthread_dir;Z:$cache/qt6-base/bin;Z:$cache/microhttpd/bin\${WINEPATH:+;\$WINEPATH}"
export WINEPATH
export WINEDEBUG="\${WINEDEBUG-fixme-all}"
# Wine hides QT_* from Windows programs, since a Linux desktop's values would break them, and
# passes WINEQT_* on as QT_*. Pass on what also suits a Windows Qt.
case "\${QT_QPA_PLATFORM-}" in
offscreen | minimal | windows*) export WINEQT_QPA_PLATFORM="\${WINEQT_QPA_PLATFORM-\$QT_QPA_PLATFORM}" ;;
esac
if [ -n "\${QT_LOGGING_RULES+set}" ]; then
    export WINEQT_LOGGING_RULES="\${WINEQT_LOGGING_RULES-\$QT_LOGGING_RULES}"
fi
if [ -n "\${QT_FORCE_STDERR_LOGGING+set}" ]; then
    export WINEQT_FORCE_STDERR_LOGGING="\${WINEQT_FORCE_STDERR_LOGGING-\$QT_FORCE_STDERR_LOGGING}"
fi
exec $wine64 "\$@"
EOF
    chmod +x "$cache/bin/wine-run.new"
    mv "$cache/bin/wine-run.new" "$cache/bin/wine-run"
    say "wine runner: $cache/bin/wine-run"
}

# Wine takes its ANSI code page from the locale: ru_RU.UTF-8 gives 1251.
ensure_ru_locale() {
    if locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
        say "locale ru_RU.UTF-8: present"
        return
    fi
    say "generating locale ru_RU.UTF-8"
    if ! grep -Eq '^ru_RU.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
        echo 'ru_RU.UTF-8 UTF-8' | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
    fi
    run "${sudo[@]}" locale-gen
}

# --- Debian source packages -------------------------------------------------------------------

# Highest version of a source package the archive offers.
source_version() {
    local best="" v
    for v in $(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p'); do
        if [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done
    [[ -n $best ]] && echo "$best"
}

# The version to build; refreshes the package lists once when the archive lists no source.
wanted_version() {
    if ! source_version "$1" >/dev/null; then apt_update; fi
    wanted=$(source_version "$1") || die "no source package $1 in the archive (deb-src?)"
}

# fetch_source <package> <version> <dir>: unpacks into <dir>/src and prints the source tree.
fetch_source() {
    local pkg=$1 ver=$2 dir=$3 t0
    rm -rf "$dir/src"
    mkdir -p "$dir/src"
    t0=$(seconds)
    (cd "$dir/src" && run apt-get source -qq "$pkg=$ver") >&2
    say "fetched and unpacked $pkg $ver in $(($(seconds) - t0)) s" >&2
    find "$dir/src" -mindepth 1 -maxdepth 1 -type d | head -n1
}

# A cache entry is complete when its stamp holds exactly the build's description.
cached() { [[ -f $1/.velmora-stamp ]] && [[ $(cat "$1/.velmora-stamp") == "$2" ]]; }

link_current() {
    ln -sfn "$(basename "$1")" "$cache/$2"
    say "$cache/$2 -> $(basename "$1")"
}

# from_cache NAME LABEL PREFIX STAMP: true, with $cache/NAME linked to it, when PREFIX holds
# that build complete.
from_cache() {
    cached "$3" "$4" || return 1
    say "$2: cached in $3"
    link_current "$3" "$1"
}

# start_source_build NAME PACKAGE OPTION...: the archive's newest source of PACKAGE, unpacked
# for a build into $cache/NAME-<version>; sets prefix, work, stamp and srcdir. False when the
# cache already holds that build with those options (and links it).
start_source_build() {
    local name=$1 package=$2
    shift 2
    ensure_deb_src
    wanted_version "$package"
    prefix=$cache/$name-${wanted//:/_}
    stamp="$package $wanted $*"
    from_cache "$name" "$package" "$prefix" "$stamp" && return 1
    work=$cache/build/$name
    say "$package: building $wanted into $prefix"
    rm -rf "$prefix" "$work"
    mkdir -p "$work/build" "$prefix"
    srcdir=$(fetch_source "$package" "$wanted" "$work")
}

# into_cache NAME LABEL PREFIX STAMP WORK: marks the build in PREFIX complete, removes its
# work folder and links $cache/NAME to it.
into_cache() {
    echo "$4" >"$3/.velmora-stamp"
    say "$2: installed, $(du -sh "$3" | cut -f1)"
    rm -rf "$5"
    link_current "$3" "$1"
}

# --- Qt 6 qtbase --------------------------------------------------------------------------------

qt_options=(-release -shared -xplatform win32-g++ -nomake examples -nomake tests
            -no-icu -no-opengl -no-dbus -no-feature-sql -no-feature-network
            -no-feature-xml -no-feature-printsupport -no-feature-concurrent -no-feature-vulkan
            -no-feature-tabletevent -no-feature-direct2d -no-feature-directwrite3)

# qt-cmake chain-loads the toolchain copy that Qt was configured with; keep it the repo's.
refresh_qt_toolchain() {
    if ! cmp -s "$toolchain" "$1/velmora-mingw-w64-x86_64.cmake"; then
        run cp "$toolchain" "$1/velmora-mingw-w64-x86_64.cmake"
    fi
}

build_qt() {
    local ver prefix work stamp srcdir t0 t1
    ensure_deb_src
    wanted_version qt6-base
    ver=$wanted
    local host_ver
    host_ver=$(dpkg-query -W -f='${Version}' qt6-base-dev)
    [[ ${host_ver%%+*} == "${ver%%+*}" ]] ||
        say "warning: host Qt $host_ver and source $ver differ; the host tools should match"
    prefix=$cache/qt6-base-${ver//:/_}
    stamp="qt6-base $ver ${qt_options[*]}"
    if cached "$prefix" "$stamp"; then
        say "Qt: cached in $prefix"
        refresh_qt_toolchain "$prefix"
        link_current "$prefix" qt6-base
        return
    fi
    work=$cache/build/qt6-base
    say "Qt: building qt6-base $ver into $prefix (about 35 minutes on 2 idle cores)"
    rm -rf "$prefix" "$work"
    mkdir -p "$work/build" "$prefix"
    srcdir=$(fetch_source qt6-base "$ver" "$work")
    [[ -x $srcdir/configure ]] || die "no configure in $srcdir"
    cp "$toolchain" "$prefix/velmora-mingw-w64-x86_64.cmake"

    t0=$(seconds)
    # The copy in the prefix stays valid after the work tree moves: Qt's qt-cmake chain-loads it.
    # Only the mingw sysroot while Qt itself builds, never an older cached Qt.
    (cd "$work/build" && VELMORA_WINDOWS_PREFIXES="" run "$srcdir/configure" -prefix "$prefix" \
        "${qt_options[@]}" -qt-host-path /usr -- -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$prefix/velmora-mingw-w64-x86_64.cmake" \
        -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir")
    t1=$(seconds)
    say "Qt: configure took $((t1 - t0)) s"
    VELMORA_WINDOWS_PREFIXES="" run cmake --build "$work/build" --parallel "$jobs"
    t0=$(seconds)
    say "Qt: build took $((t0 - t1)) s"
    VELMORA_WINDOWS_PREFIXES="" run cmake --install "$work/build" >/dev/null
    say "Qt: install took $(($(seconds) - t0)) s"

    # The Russian texts of the standard buttons; architecture-independent.
    mkdir -p "$prefix/translations"
    run cp /usr/share/qt6/translations/qtbase_ru.qm "$prefix/translations/"

    refresh_qt_toolchain "$prefix"
    echo "$stamp" >"$prefix/.velmora-stamp"
    say "Qt: installed, $(du -sh "$prefix" | cut -f1); build folder $(du -sh "$work" | cut -f1), removing it"
    rm -rf "$work"
    link_current "$prefix" qt6-base
}

# --- libcurl --------------------------------------------------------------------------------------

curl_options=(-DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
              -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF
              -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF
              -DUSE_WIN32_IDN=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCURL_BROTLI=OFF
              -DCURL_ZSTD=OFF -DCURL_USE_LIBPSL=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON
              -DCURL_DISABLE_LDAPS=ON -DUSE_WIN32_LDAP=OFF -DENABLE_UNIX_SOCKETS=OFF
              -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none)

build_curl() {
    local prefix work stamp srcdir t0
    start_source_build curl curl "${curl_options[@]}" || return 0
    t0=$(seconds)
    VELMORA_WINDOWS_PREFIXES="" run cmake -S "$srcdir" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" "${curl_options[@]}" >/dev/null
    VELMORA_WINDOWS_PREFIXES="" run cmake --build "$work/build" --parallel "$jobs"
    run cmake --install "$work/build" >/dev/null
    # The library is static only, and its headers declare the functions dllimport without this.
    # The Libs lines also carry the C compiler's implicit libraries (-lgcc, -lmingwex, ...),
    # which the driver adds by itself; curl's threads are Win32 ones, so -lpthread goes too.
    run sed -i -E -e 's/^(Cflags:.*)$/\1 -DCURL_STATICLIB/' \
        -e '/^Libs/s/ -l(mingw32|gcc|moldname|mingwex|pthread)\>//g' "$prefix/lib/pkgconfig/libcurl.pc"
    say "curl: configure, build and install took $(($(seconds) - t0)) s"
    into_cache curl curl "$prefix" "$stamp" "$work"
}

# --- GoogleTest -----------------------------------------------------------------------------------

# libgtest-dev ships the source in /usr/src/googletest; find_package(GTest) then works unchanged.
build_gtest() {
    local ver prefix work stamp t0 src=/usr/src/googletest
    ver=$(dpkg-query -W -f='${Version}' googletest)
    prefix=$cache/googletest-${ver//:/_}
    stamp="googletest $ver"
    if cached "$prefix" "$stamp"; then
        say "GoogleTest: cached in $prefix"
        link_current "$prefix" googletest
        return
    fi
    work=$cache/build/googletest
    say "GoogleTest: building $ver from $src into $prefix"
    rm -rf "$prefix" "$work"
    t0=$(seconds)
    VELMORA_WINDOWS_PREFIXES="" run cmake -S "$src" -B "$work" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
    VELMORA_WINDOWS_PREFIXES="" run cmake --build "$work" --parallel "$jobs"
    run cmake --install "$work" >/dev/null
    say "GoogleTest: configure, build and install took $(($(seconds) - t0)) s"
    echo "$stamp" >"$prefix/.velmora-stamp"
    rm -rf "$work"
    link_current "$prefix" googletest
}

# --- GNU libmicrohttpd -----------------------------------------------------------------------------

# For velmora-cli serve: a DLL, as Qt's are, so that the LGPL library can be replaced beside the
# program; plain HTTP (the exporter serves no TLS), no examples or documentation. About 10
# minutes here, most of it in configure.
microhttpd_options=(--host=$triple --enable-shared --disable-static --disable-https
                    --disable-doc --disable-examples --disable-curl --disable-nls
                    --without-gnutls --disable-dauth --disable-bauth)

build_microhttpd() {
    local prefix work stamp srcdir t0
    start_source_build microhttpd libmicrohttpd "${microhttpd_options[@]}" || return 0
    t0=$(seconds)
    (cd "$work/build" && run "$srcdir/configure" --prefix="$prefix" "${microhttpd_options[@]}" \
        >"$work/configure.log")
    run make -C "$work/build" -j"$jobs" >"$work/make.log"
    run make -C "$work/build" install >/dev/null
    say "libmicrohttpd: configure, build and install took $(($(seconds) - t0)) s"
    into_cache microhttpd libmicrohttpd "$prefix" "$stamp" "$work"
}

# --------------------------------------------------------------------------------------------------

trap 'say "failed; sources and build folders, if any, are kept in $cache/build"' ERR

stages=("$@")
((${#stages[@]})) || stages=(packages qt curl microhttpd gtest)
mkdir -p "$cache"
for stage in "${stages[@]}"; do
    case $stage in
        packages) install_packages ;;
        qt) build_qt ;;
        curl) build_curl ;;
        gtest) build_gtest ;;
        microhttpd) build_microhttpd ;;
        *) die "unknown stage $stage (packages, qt, curl, gtest, microhttpd)" ;;
    esac
done
rmdir "$cache/build" 2>/dev/null || true
say "done; Qt: $cache/qt6-base/bin/qt-cmake, toolchain: $toolchain"
