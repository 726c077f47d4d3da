#!/usr/bin/env bash
# Makes the test certificates and keys in the given directory with openssl:
#   ca.pem, ca.key              a test certificate authority
#   server1.pem, server1.key    a server certificate signed by it, valid for DNS localhost,
#                               IP 127.0.0.1, IP ::1 and DNS foo.test.zarn.example
#   other_ca.pem, other_ca.key  an unrelated authority, for wrong-CA tests
# Idempotent: does nothing when every file exists. The keys are for tests only and live in the
# build tree; they are never committed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <dir>" >&2
  exit 2
fi
dir=$1
files=(ca.pem ca.key server1.pem server1.key other_ca.pem other_ca.key)

all=1
for f in "${files[@]}"; do
  [ -s "$dir/$f" ] || all=0
done
[ "$all" = 1 ] && exit 0

mkdir -p "$dir"
tmp=$(mktemp -d "$dir/.gen.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

days=3650

# Runs openssl quietly; on failure shows what it said.
run() {
  if ! "$@" >>"$tmp/log" 2>&1; then
    cat "$tmp/log" >&2
    echo "gen_testdata: failed: $*" >&2
    exit 1
  fi
}

make_ca() {  # name subject
  run openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" \
    -keyout "$tmp/$1.key" -out "$tmp/$1.pem" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
}

make_ca ca "/O=Zarn Test/CN=Zarn Test CA"
make_ca other_ca "/O=Zarn Other/CN=Zarn Unrelated Test CA"

run openssl req -new -newkey rsa:2048 -nodes -sha256 \
  -keyout "$tmp/server1.key" -out "$tmp/server1.csr" \
  -subj "/O=Zarn Test/CN=foo.test.zarn.example"
cat >"$tmp/server1.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,DNS:foo.test.zarn.example
EXT
run openssl x509 -req -in "$tmp/server1.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
  -CAcreateserial -days "$days" -sha256 -extfile "$tmp/server1.ext" \
  -out "$tmp/server1.pem"

chmod 600 "$tmp"/*.key
# Moved into place last, so a run that was cut short leaves no half set behind.
for f in "${files[@]}"; do
  mv -f "$tmp/$f" "$dir/$f"
done
