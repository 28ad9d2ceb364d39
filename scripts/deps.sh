#!/usr/bin/env bash
# Installs the Debian packages the build needs; with "test", also what the tests need; with
# "package", what building and checking the .deb files needs.
# Skips what is installed; uses sudo when not root.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config qt6-base-dev libcurl4-openssl-dev
          rapidjson-dev libsodium-dev libmicrohttpd-dev fonts-liberation2
          qt6-translations-l10n)
# Building and checking the .deb files (scripts/build-package.sh, check-package.sh).
package_tools=(dpkg-dev file binutils desktop-file-utils appstream lintian)
case "${1:-}" in
    "") ;;
    test)
        packages+=(libgtest-dev xvfb xauth x11-utils xdotool imagemagick clang libclang-rt-14-dev
                   clang-format "${package_tools[@]}"
                   # What a screen reader sees: the accessibility bus and its Python binding.
                   dbus at-spi2-core python3-gi gir1.2-atspi-2.0
                   # The cursor X shows, read by a small tool of the tests (XFixes, Xcursor).
                   libxfixes-dev libxcursor-dev
                   # velmora-cli serve against the real engines (tests/monitoring): Prometheus
                   # and promtool, the Zabbix agent, systemd-analyze; the scripts' YAML; the
                   # load generators of bench/exporter.sh.
                   prometheus zabbix-agent systemd python3 python3-yaml wrk apache2-utils)
        ;;
    package) packages+=("${package_tools[@]}") ;;
    *) echo "usage: scripts/deps.sh [test|package]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
# Packages whose installation would start a daemon (and enable it at boot): the tests start
# their own, on loopback, with their data in a temporary folder.
daemons=(prometheus zabbix-agent)
if ((${#missing[@]})); then
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    # policy-rc.d's "101" keeps invoke-rc.d and deb-systemd-invoke from starting anything
    # during the install, on a machine with systemd and in a container without it alike.
    policy=/usr/sbin/policy-rc.d
    own_policy=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\n# scripts/deps.sh: no daemon starts while it installs\nexit 101\n' |
            "${sudo[@]}" tee "$policy" >/dev/null
        "${sudo[@]}" chmod 755 "$policy"
        own_policy=1
        trap '"${sudo[@]}" rm -f "$policy"' EXIT
    fi
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
    for d in "${daemons[@]}"; do
        [[ " ${missing[*]} " == *" $d "* ]] || continue
        # Installed here for the tests only: not started at boot either.
        "${sudo[@]}" deb-systemd-helper disable "$d.service" >/dev/null 2>&1 || true
        "${sudo[@]}" update-rc.d "$d" disable >/dev/null 2>&1 || true
    done
    if ((own_policy)); then
        "${sudo[@]}" rm -f "$policy"
        trap - EXIT
    fi
fi
