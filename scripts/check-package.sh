#!/usr/bin/env bash
# Builds the three Debian packages with CPack from a configured and built folder and checks
# them without installing anything: velmora (the program, its desktop entry, metainfo, icons,
# manual pages), velmora-lm-sim (the simulator and its manual page) and velmora-cli (the
# command line, its manual page and bash completion), each with its copyright file and
# changelog; what each depends on; Debian's hardening; lintian.
#   check-package.sh [STEP] [BUILD]    BUILD defaults to build/
# STEP: --build (run cpack), --contents (check the packages' contents and fields),
# --lintian (lintian: no error, no warning, no hardening tag); without STEP all three.
# Exit 77 (CTest: skipped) when a tool is missing.
set -euo pipefail
cd "$(dirname "$(realpath "$0")")/.."
. scripts/lib/sim.sh

steps=(--build --contents --lintian)
if [[ "${1:-}" == --* ]]; then
    steps=("$1")
    shift
fi
build=$(realpath -m "${1:-build}")
id=org.velmora.Velmora

fail() { echo "check-package: FAILED: $*" >&2; exit 1; }
tools=(cpack dpkg-deb desktop-file-validate appstreamcli file readelf lintian)
if ! absent=$(missing_tools "${tools[@]}"); then
    echo "check-package: skipped: missing: $absent (scripts/deps.sh test installs them)"
    exit 77
fi

# deb_of <package>: the one .deb of that package in the build folder.
deb_of() {
    local debs=("$build/$1"_*.deb)
    [[ -f "${debs[0]}" ]] || fail "no $1_*.deb in $build/; run check-package.sh --build first"
    ((${#debs[@]} == 1)) || fail "more than one $1_*.deb in $build/"
    echo "${debs[0]}"
}

build_packages() {
    [[ -x "$build/velmora" && -x "$build/velmora-lm-sim" && -x "$build/velmora-cli" ]] ||
        fail "$build/ is not built"
    rm -f "$build"/velmora_*.deb "$build"/velmora-lm-sim_*.deb "$build"/velmora-cli_*.deb
    (cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log" >&2; fail "cpack failed"; }
    echo "packages: $(deb_of velmora) $(deb_of velmora-lm-sim) $(deb_of velmora-cli)"
}

# expect_files <deb> <path>...: each path is in the package.
expect_files() {
    local deb=$1 path listing
    shift
    listing=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
    for path in "$@"; do
        grep -qxF "$path" <<<"$listing" || fail "$path is not in $(basename "$deb")"
    done
}

# hardened <file>: relro, bind-now and the stack protector, as dpkg-buildflags asks for
# (fortify: see compiled_with_fortify).
hardened() {
    local elf=$1 what=${1#"$work"/*/} headers dynamic symbols
    # Whole outputs first: grep -q would end a pipe early, and pipefail would count that.
    headers=$(readelf -lW "$elf")
    dynamic=$(readelf -dW "$elf")
    symbols=$(readelf --dyn-syms -W "$elf")
    grep -q GNU_RELRO <<<"$headers" || fail "$what is not linked with -z relro"
    grep -Eq '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' <<<"$dynamic" ||
        fail "$what is not linked with -z now"
    grep -q '__stack_chk_fail' <<<"$symbols" ||
        fail "$what is not compiled with -fstack-protector-strong"
}

# compiled_with_fortify: every compile command of what the packages ship (the tests' own
# tools are left out) has -D_FORTIFY_SOURCE, which a binary shows only where a call's bounds
# are not known at compile time.
compiled_with_fortify() {
    local commands=$build/compile_commands.json unfortified
    [[ -f "$commands" ]] || fail "$commands is missing: configure the build folder with CMake"
    unfortified=$(python3 - "$commands" "$PWD" <<'PY'
import json, sys
commands, root = sys.argv[1], sys.argv[2]
for entry in json.load(open(commands)):
    source = entry["file"]
    if source.startswith(root + "/tests/"):
        continue
    if "-D_FORTIFY_SOURCE=" not in entry.get("command", " ".join(entry.get("arguments", []))):
        print(source)
PY
    ) || fail "could not read $commands"
    [[ -z "$unfortified" ]] ||
        fail "compile commands lack -D_FORTIFY_SOURCE (configure with -DVELMORA_DEB_HARDENING=ON): $unfortified"
}

check_contents() {
    local gui sim cli changelog_version package deb version
    gui=$(deb_of velmora)
    sim=$(deb_of velmora-lm-sim)
    cli=$(deb_of velmora-cli)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT

    local expected=(
        /usr/bin/velmora
        "/usr/share/applications/$id.desktop"
        "/usr/share/metainfo/$id.metainfo.xml"
        "/usr/share/icons/hicolor/scalable/apps/$id.svg"
        /usr/share/man/man1/velmora.1.gz
        /usr/share/man/ru/man1/velmora.1.gz
        /usr/share/doc/velmora/copyright
        /usr/share/doc/velmora/changelog.Debian.gz
        /usr/share/velmora/translations/qtbase_ru.qm
    )
    local size
    for size in 16 24 32 48 64 128 256; do
        expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
    done
    expect_files "$gui" "${expected[@]}"
    expect_files "$sim" /usr/bin/velmora-lm-sim /usr/share/man/man1/velmora-lm-sim.1.gz \
        /usr/share/doc/velmora-lm-sim/copyright /usr/share/doc/velmora-lm-sim/changelog.Debian.gz
    expect_files "$cli" /usr/bin/velmora-cli /usr/share/man/man1/velmora-cli.1.gz \
        /usr/share/bash-completion/completions/velmora-cli \
        /usr/share/doc/velmora-cli/copyright /usr/share/doc/velmora-cli/changelog.Debian.gz \
        /usr/lib/systemd/system/velmora-exporter.service \
        /usr/share/velmora-cli/monitoring/prometheus.yml \
        /usr/share/velmora-cli/monitoring/velmora-modules.yml \
        /usr/share/velmora-cli/monitoring/velmora-alerts.yml \
        /usr/share/velmora-cli/monitoring/alertmanager.yml \
        /usr/share/velmora-cli/monitoring/zabbix-velmora-lm.yaml \
        /usr/share/velmora-cli/monitoring/zabbix-velmora-lm-http.yaml \
        /usr/share/velmora-cli/monitoring/zabbix-velmora-agent.conf
    expect_files "$cli" /usr/share/velmora-cli/monitoring/icinga2-velmora-lm.conf \
        /usr/share/velmora-cli/monitoring/nagios-velmora-lm.cfg
    # The exporter's service is installed, never enabled or started by the package.
    if dpkg-deb -I "$cli" | grep -Eq '^ +[0-9]+ bytes, +[0-9]+ lines +\*? *(postinst|preinst)'; then
        fail "velmora-cli has a maintainer script: the exporter's service must stay disabled"
    fi
    # Each program in its own package only.
    if grep -Eq 'lm-sim|velmora-cli' <<<"$(dpkg-deb -c "$gui")"; then
        fail "velmora holds a file of the simulator or of velmora-cli"
    fi
    if grep -Eq "/usr/bin/velmora(-cli)?\$|$id" <<<"$(dpkg-deb -c "$sim")"; then
        fail "velmora-lm-sim holds a file of another package"
    fi
    if grep -Eq "/usr/bin/velmora(-lm-sim)?\$|$id|/velmora-lm-sim|/usr/share/doc/velmora/" \
        <<<"$(dpkg-deb -c "$cli")"; then
        fail "velmora-cli holds a file of another package"
    fi

    dpkg-deb -x "$gui" "$work/velmora"
    dpkg-deb -x "$sim" "$work/velmora-lm-sim"
    dpkg-deb -x "$cli" "$work/velmora-cli"
    bash -n "$work/velmora-cli/usr/share/bash-completion/completions/velmora-cli" ||
        fail "the bash completion of velmora-cli is not valid bash"
    for package in velmora velmora-lm-sim velmora-cli; do
        grep -q '^ELF.*executable' <<<"$(file -b "$work/$package/usr/bin/$package")" ||
            fail "/usr/bin/$package is not an executable"
        hardened "$work/$package/usr/bin/$package"
    done
    compiled_with_fortify
    # Qt's Russian translation ships as a file the user may replace, never compiled in: no
    # translation's magic number and no resource name (rcc keeps names in UTF-16BE) inside.
    local qm="$work/velmora/usr/share/velmora/translations/qtbase_ru.qm"
    [[ $(head -c 16 "$qm" | od -An -tx1 | tr -d ' \n') == 3cb86418caef9c95cd211cbf60a1bddd ]] ||
        fail "$qm is not a Qt translation"
    if perl -0777 -ne 'exit(!(index($_, "\x3c\xb8\x64\x18\xca\xef\x9c\x95") >= 0 ||
                           index($_, join("", map { "\0$_" } split //, "qtbase_ru")) >= 0))' \
        "$work/velmora/usr/bin/velmora"; then
        fail "velmora has a translation compiled in"
    fi
    if strings "$work/velmora/usr/bin/velmora" | grep -q 'qtbase_ru\.qm'; then
        fail "strings finds qtbase_ru.qm inside velmora"
    fi

    desktop-file-validate "$work/velmora/usr/share/applications/$id.desktop" ||
        fail "desktop-file-validate refuses the desktop entry"
    appstreamcli validate --no-net "$work/velmora/usr/share/metainfo/$id.metainfo.xml" ||
        fail "appstreamcli refuses the metainfo"
    local entry="$work/velmora/usr/share/applications/$id.desktop" exec_program icon
    grep -qx 'Name=Велмора' "$entry" || fail "the entry's Name is not Велмора"
    exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [[ -x "$work/velmora/usr/bin/$exec_program" ]] || fail "Exec=$exec_program is not in /usr/bin"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    [[ -f "$work/velmora/usr/share/icons/hicolor/scalable/apps/$icon.svg" ]] ||
        fail "Icon=$icon has no icon"
    for size in 16 32 48 64 128 256; do
        grep -q "PNG image data, $size x $size" \
            <<<"$(file -b "$work/velmora/usr/share/icons/hicolor/${size}x${size}/apps/$id.png")" ||
            fail "the ${size}px icon is not a ${size}x$size PNG"
    done

    # The changelog's latest entry is the packages' version.
    changelog_version=$(gzip -dc "$work/velmora/usr/share/doc/velmora/changelog.Debian.gz" |
        sed -n '1s/^velmora (\([^)]*\)).*/\1/p')
    for deb in "$gui" "$sim" "$cli"; do
        version=$(dpkg-deb -f "$deb" Version)
        [[ "$version" == "$changelog_version" ]] ||
            fail "$(basename "$deb") is version $version, its changelog's latest entry $changelog_version"
        if grep -q '@localhost' <<<"$(dpkg-deb -f "$deb" Maintainer)"; then
            fail "$(basename "$deb")'s maintainer address is @localhost"
        fi
    done

    local depends suggests
    depends=$(dpkg-deb -f "$gui" Depends)
    suggests=$(dpkg-deb -f "$gui" Suggests)
    echo "velmora: Depends: $depends; Suggests: $suggests"
    grep -q 'libqt6widgets6' <<<"$depends" || fail "velmora does not depend on Qt's runtime"
    grep -Eq '(^|, )fonts-liberation2\b' <<<"$depends" || fail "velmora does not depend on fonts-liberation2"
    grep -Eq '(^|, )fonts-dejavu-core\b' <<<"$depends" || fail "velmora does not depend on fonts-dejavu-core"
    if grep -q 'libmicrohttpd' <<<"$depends"; then
        fail "velmora depends on libmicrohttpd, which only the simulator links"
    fi
    grep -qx 'velmora-lm-sim' <<<"$suggests" || fail "velmora does not suggest velmora-lm-sim"
    depends=$(dpkg-deb -f "$sim" Depends)
    echo "velmora-lm-sim: Depends: $depends"
    grep -q 'libsodium' <<<"$depends" || fail "velmora-lm-sim does not depend on libsodium's runtime"
    grep -q 'libmicrohttpd' <<<"$depends" ||
        fail "velmora-lm-sim does not depend on libmicrohttpd's runtime"
    if grep -q 'libqt6' <<<"$depends"; then fail "velmora-lm-sim depends on Qt, which it never links"; fi
    # velmora-cli runs on a server without a display: Qt Core, never Qt GUI, Widgets or X.
    depends=$(dpkg-deb -f "$cli" Depends)
    echo "velmora-cli: Depends: $depends"
    grep -q 'libqt6core6' <<<"$depends" || fail "velmora-cli does not depend on Qt Core's runtime"
    grep -q 'libcurl' <<<"$depends" || fail "velmora-cli does not depend on libcurl's runtime"
    if grep -Eq 'libqt6(gui|widgets)|libx11|libxcb|libgl|fonts-' <<<"$depends"; then
        fail "velmora-cli depends on a display's libraries"
    fi
    if readelf -dW "$work/velmora-cli/usr/bin/velmora-cli" | grep -Eq 'NEEDED.*(Qt6Gui|Qt6Widgets|libX)'; then
        fail "velmora-cli links a display's libraries"
    fi
    for deb in "$gui" "$sim" "$cli"; do
        if grep -Eq -- '-dev\b' <<<"$(dpkg-deb -f "$deb" Depends)"; then
            fail "$(basename "$deb") depends on a development package"
        fi
    done
    echo "check-package: the three packages are complete"
}

run_lintian() {
    local gui sim cli output code=0
    gui=$(deb_of velmora)
    sim=$(deb_of velmora-lm-sim)
    cli=$(deb_of velmora-cli)
    # Info tags shown too: Debian 12's lintian reports a missing bind-now or fortify only so.
    output=$(lintian --fail-on error,warning --display-info "$gui" "$sim" "$cli" 2>&1) || code=$?
    echo "$(lintian --version): $(basename "$gui") $(basename "$sim") $(basename "$cli")"
    [[ -z "$output" ]] || echo "$output"
    ((code == 0)) || fail "lintian reports an error or a warning"
    if grep -q 'hardening-' <<<"$output"; then fail "lintian finds a hardening flag missing"; fi
    echo "check-package: lintian reports no error, no warning"
}

for step in "${steps[@]}"; do
    case "$step" in
        --build) build_packages ;;
        --contents) check_contents ;;
        --lintian) run_lintian ;;
        *) echo "usage: check-package.sh [--build|--contents|--lintian] [BUILD]" >&2; exit 2 ;;
    esac
done
