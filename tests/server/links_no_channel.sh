#!/usr/bin/env bash
# `server` carries none of the client channel: no channel, subchannel or adapter code, no proxy
# dialing, no libcurl. The same pattern must match `client`, so that a renamed symbol cannot
# make this check pass by matching nothing.
set -euo pipefail
server=$1 client=$2
pattern='zarn::(ClientConn|addrConn|ccBalancerWrapper|ccResolverWrapper|acBalancerWrapper)::|zarn::(newProxyDialer|doHTTPConnectHandshake)\(|\bcurl_'
server_syms=$(nm -C "$server")
client_syms=$(nm -C "$client")
if found=$(grep -E "$pattern" <<<"$server_syms"); then
  head -20 <<<"$found"
  echo "FAIL: server links client-channel code (above)"; exit 1
fi
if ! grep -qE "$pattern" <<<"$client_syms"; then
  echo "FAIL: the pattern matches nothing in client"; exit 1
fi
echo "server links no client-channel code"
