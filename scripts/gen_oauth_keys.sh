#!/usr/bin/env bash
# Makes the OAuth layer's test keys in the given directory with openssl:
#   rsa_pkcs8.pem   an RSA service-account key, PKCS #8 PEM
#   rsa_pkcs1.pem   the same key, PKCS #1 PEM ("RSA PRIVATE KEY")
#   rsa_pub.pem     its public key, to verify signatures
#   ec_pkcs8.pem    an EC key, which a service-account key must not hold
# Idempotent: does nothing when every file exists. Test keys only; never committed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <dir>" >&2
  exit 2
fi
dir=$1
files=(rsa_pkcs8.pem rsa_pkcs1.pem rsa_pub.pem ec_pkcs8.pem)
all=1
for f in "${files[@]}"; do
  [ -s "$dir/$f" ] || all=0
done
[ "$all" = 1 ] && exit 0

mkdir -p "$dir"
tmp=$(mktemp -d "$dir/.gen.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
run() {
  if ! "$@" >>"$tmp/log" 2>&1; then
    cat "$tmp/log" >&2
    echo "gen_oauth_keys: failed: $*" >&2
    exit 1
  fi
}
run openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/rsa_pkcs8.pem"
run openssl rsa -in "$tmp/rsa_pkcs8.pem" -traditional -out "$tmp/rsa_pkcs1.pem"
run openssl rsa -in "$tmp/rsa_pkcs8.pem" -pubout -out "$tmp/rsa_pub.pem"
run openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/ec_pkcs8.pem"
chmod 600 "$tmp"/*.pem
# Moved into place last, so a run that was cut short leaves no half set behind.
for f in "${files[@]}"; do
  mv -f "$tmp/$f" "$dir/$f"
done
