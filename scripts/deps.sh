#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: only what `dpkg -s` does
# not report as installed is fetched, so a machine that has everything touches no network.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libnghttp2-dev libprotobuf-dev protobuf-compiler
  libboost-context-dev libjemalloc-dev libsimdjson-dev nlohmann-json3-dev libc-ares-dev libcurl4-openssl-dev libre2-dev
  nghttp2-client nghttp2-server python3-h2 dnsmasq-base tinyproxy curl
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
