#!/usr/bin/env bash
# The signing step tried with a throw-away certificate, made here and never kept:
#   scripts/windows-sign-check.sh cert <folder>   a CA and a code-signing certificate issued by
#       it, as <folder>/signing.p12 with a random password in <folder>/password (mode 0600),
#       and the CA as <folder>/ca.pem
#   scripts/windows-sign-check.sh verify <ca.pem> FILE...   each file's signature, checked
#       by osslsigncode verify against that CA
set -euo pipefail
die() { printf '[windows] FAILED: %s\n' "$*" >&2; exit 1; }
case ${1:-} in
    cert)
        dir=${2:?usage: windows-sign-check.sh cert <folder>}
        mkdir -p "$dir"
        (
            umask 077
            cd "$dir"
            openssl rand -hex 24 >password
            cat >leaf.cnf <<'CNF'
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
            openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Velmora test CA" \
                -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
                -keyout ca.key -out ca.pem 2>/dev/null
            openssl req -newkey rsa:3072 -nodes -subj "/CN=Velmora test signer/O=Velmora tests" \
                -keyout leaf.key -out leaf.csr 2>/dev/null
            openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
                -extfile leaf.cnf -extensions ext -out leaf.pem 2>/dev/null
            openssl pkcs12 -export -inkey leaf.key -in leaf.pem -certfile ca.pem \
                -passout file:password -out signing.p12
            rm -f ca.key leaf.key leaf.csr ca.srl leaf.cnf
        ) || die "could not make the throw-away certificate"
        ;;
    verify)
        ca=${2:?usage: windows-sign-check.sh verify <ca.pem> FILE...}
        shift 2
        for file in "$@"; do
            out=$(osslsigncode verify -CAfile "$ca" -in "$file" 2>&1) ||
                die "the signature of $file does not verify: $(tail -5 <<<"$out")"
            grep -q 'Signature verification: ok' <<<"$out" ||
                die "no verified signature on $file: $(tail -5 <<<"$out")"
        done
        printf '[windows] %d signature(s) verified against the test CA\n' "$#"
        ;;
    *) die "usage: windows-sign-check.sh cert <folder> | verify <ca.pem> FILE..." ;;
esac
