#!/usr/bin/env bash
# Authenticode signatures with osslsigncode (Debian's package) and the chain's own certificate,
# for SmartScreen and AppLocker/WDAC publisher rules. Each file is signed in place (SHA-256).
#   VELMORA_SIGN_PKCS12=<certificate and key.p12> VELMORA_SIGN_PASSWORD_FILE=<file>
#   [VELMORA_SIGN_TIMESTAMP_URL=<RFC 3161 time-stamp server>] scripts/windows-sign.sh FILE...
# The password is read from its file by osslsigncode itself: it is never on a command line, in
# the environment or in the output. Without a time stamp a signature ends with the
# certificate's validity: give the URL of your certificate authority's time-stamp server.
set -euo pipefail
die() { printf '[windows] FAILED: %s\n' "$*" >&2; exit 1; }
p12=${VELMORA_SIGN_PKCS12:?VELMORA_SIGN_PKCS12 names the certificate and key (.p12/.pfx)}
password=${VELMORA_SIGN_PASSWORD_FILE:?VELMORA_SIGN_PASSWORD_FILE names the file with its password}
[[ -f $p12 && -r $p12 ]] || die "cannot read the certificate file $p12"
[[ -f $password && -r $password ]] || die "cannot read the password file $password"
command -v osslsigncode >/dev/null || die "osslsigncode is missing (apt-get install osslsigncode)"
stamp=()
[[ -z ${VELMORA_SIGN_TIMESTAMP_URL:-} ]] || stamp=(-ts "$VELMORA_SIGN_TIMESTAMP_URL")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for file in "$@"; do
    signed=$work/$(basename "$file")
    rm -f "$signed"
    if ! osslsigncode sign -pkcs12 "$p12" -readpass "$password" -h sha256 \
        -n "Велмора" -i "https://velmora.org/" "${stamp[@]}" \
        -in "$file" -out "$signed" >"$work/log" 2>&1; then
        # osslsigncode's own words name files and causes, never the password.
        cat "$work/log" >&2
        die "could not sign $file"
    fi
    chmod --reference="$file" "$signed"
    cp -f "$signed" "$file"
done
printf '[windows] signed %d file(s)\n' "$#"
