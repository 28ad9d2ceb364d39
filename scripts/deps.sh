#!/usr/bin/env bash
# Installs the Debian packages the build needs; with "test", also what the tests need; with
# "package", what building and checking the .deb files needs.
# Skips what is installed; uses sudo when not root.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config qt6-base-dev libxcb1-dev libcurl4-openssl-dev
          rapidjson-dev libsodium-dev libmicrohttpd-dev fonts-liberation2
          qt6-translations-l10n
          # velmora-cli serve --web.config.file: its YAML, bcrypt through crypt(3), and
          # GnuTLS (libmicrohttpd's TLS) for the client certificate's check.
          libyaml-cpp-dev libcrypt-dev libgnutls28-dev)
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
                   # A locale whose time separator is a point (fi_FI), made below.
                   locales
                   # velmora-cli beside the monitoring systems it plugs into: the Zabbix
                   # agent's test mode, the Monitoring Plugins' check_http, and curl for the
                   # benchmark's baseline.
                   zabbix-agent monitoring-plugins-basic curl
                   # velmora-cli serve against the real engines (tests/monitoring): Prometheus
                   # and promtool, systemd-analyze, the scripts' YAML; the load generators of
                   # bench/exporter.sh and the blackbox exporter it is compared with.
                   prometheus systemd python3 python3-yaml wrk apache2-utils
                   prometheus-blackbox-exporter
                   # Alertmanager and amtool: the shipped inhibition, alerts to a webhook.
                   prometheus-alertmanager
                   # The plugin's shipped definitions in the real engines: the Icinga 2 and
                   # Nagios 4 daemons (the core only: no web interface), openssl for the
                   # test's own certificates of Icinga's API and for the exporter's TLS test
                   # (htpasswd, in apache2-utils, makes its bcrypt hashes).
                   icinga2 nagios4-core openssl
                   # The Zabbix templates inside a running Zabbix (tests/monitoring): the
                   # server on a PostgreSQL cluster of the test's own, the frontend's API
                   # under PHP's built-in server.
                   zabbix-server-pgsql postgresql-15 zabbix-frontend-php php-cli php-pgsql)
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
if ((${#missing[@]})); then
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    # The services that installing may bring, by the package that holds each (exim4 comes
    # with nagios4 for its mail): those that are not here yet are disabled afterwards.
    declare -A service_of=([zabbix-agent]=zabbix-agent [prometheus]=prometheus
                           [prometheus-blackbox-exporter]=prometheus-blackbox-exporter
                           [icinga2-bin]=icinga2 [nagios4-common]=nagios4 [exim4-base]=exim4
                           [prometheus-alertmanager]=prometheus-alertmanager
                           [zabbix-server-pgsql]=zabbix-server [postgresql-common]=postgresql)
    new_services=()
    for package in "${!service_of[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            new_services+=("${service_of[$package]}")
    done
    # A package with a service (those above) would start it on installing: the tests run
    # their own, or the test mode. Where nothing forbids it yet, service starts are refused
    # for the install (invoke-rc.d and deb-systemd-invoke ask policy-rc.d); a container
    # without systemd then does not fail on it either.
    policy=/usr/sbin/policy-rc.d
    own_policy=
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\n# scripts/deps.sh: no service starts while installing\nexit 101\n' |
            "${sudo[@]}" tee "$policy" >/dev/null
        "${sudo[@]}" chmod 755 "$policy"
        own_policy=1
    fi
    code=0
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" || code=$?
    if [[ -n $own_policy ]]; then "${sudo[@]}" rm -f "$policy"; fi
    ((code == 0)) || exit "$code"
    # Nor does it start at the next boot: test tools here, not this machine's services.
    for service in "${new_services[@]}"; do
        if [[ -d /run/systemd/system ]]; then
            "${sudo[@]}" systemctl disable --now "$service" >/dev/null 2>&1 || true
        else
            "${sudo[@]}" update-rc.d "$service" disable >/dev/null 2>&1 || true
        fi
    done
fi

# The report's time test runs once as a Finnish user (time separator "."): the C library's
# fi_FI.UTF-8 locale is made when it is missing.
if [[ "${1:-}" == test ]] && ! locale -a 2>/dev/null | grep -qix 'fi_FI.utf8'; then
    sudo=()
    if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
    if ! grep -Eq '^fi_FI.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
        echo 'fi_FI.UTF-8 UTF-8' | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
    fi
    "${sudo[@]}" locale-gen >/dev/null
fi
