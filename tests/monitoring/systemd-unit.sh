#!/usr/bin/env bash
# velmora-exporter.service as systemd reads it: systemd-analyze verify passes and the
# sandboxing's exposure stays at the figure the README gives. The unit and the program are
# put into a root of their own (with systemd's own units), where ExecStart finds
# /usr/bin/velmora-cli. The man page is the cli package's and is not looked for.
# Usage: systemd-unit.sh VELMORA_CLI UNIT. Exit 77 (skipped) without systemd-analyze.
set -euo pipefail
cli=$1 unit=$2
if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is missing (Debian's systemd)"
    exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin" "$root/usr/lib/systemd" "$root/etc/systemd/system"
cp "$cli" "$root/usr/bin/velmora-cli"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
cp "$unit" "$root/usr/lib/systemd/system/velmora-exporter.service"

systemd-analyze verify --man=no --root="$root" velmora-exporter.service
echo "systemd-analyze verify: passed"

# The header's TLS override (credentials handed in, --web.config.file in them) as an admin
# would paste it, beside files of those names.
dropin="$root/etc/systemd/system/velmora-exporter.service.d"
mkdir -p "$dropin" "$root/etc/velmora"
touch "$root"/etc/velmora/{web-config.yml,velmora-exporter.crt,velmora-exporter.key}
sed -n 's/^#     //p' "$unit" | sed -n '/^\[Service\]/,$p' >"$dropin/tls.conf"
grep -q 'web.config.file %d/web-config.yml' "$dropin/tls.conf" ||
    { echo "FAIL: the unit's header lost its TLS override"; exit 1; }
systemd-analyze verify --man=no --root="$root" velmora-exporter.service
rm -r "$dropin"
echo "systemd-analyze verify with the TLS override: passed"

# Every setting the unit must keep, whatever else changes.
for setting in DynamicUser=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
    NoNewPrivileges=yes 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' \
    CapabilityBoundingSet=; do
    grep -qxF "$setting" "$unit" || { echo "FAIL: $setting is missing"; exit 1; }
done
if grep -q '^\[Install\]' "$unit" && grep -qi '^Also=\|^Alias=' "$unit"; then
    echo "FAIL: the unit pulls in others when enabled"
    exit 1
fi

report=$(systemd-analyze security --offline=yes --root="$root" velmora-exporter.service 2>&1)
exposure=$(sed -n 's/.*Overall exposure level for velmora-exporter.service: \([0-9.]*\).*/\1/p' <<<"$report")
echo "systemd-analyze security: exposure $exposure"
# The README gives 1.1; a change that loosens the sandbox shows here.
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 1.1) }' || {
    echo "FAIL: exposure $exposure is above 1.1"
    printf '%s\n' "$report" | grep '✗'
    exit 1
}
