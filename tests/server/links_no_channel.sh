#!/usr/bin/env bash
# What `server` must not carry: the client's stubs and test cases, per-call credentials, their
# OAuth layer and bundles, the zarnlb balancer. It carries the client channel only for its dwex
# credentials, which reach the handshaker service as a client. The forbidden pattern must match
# `client`, so that a renamed symbol cannot make this check pass by matching nothing.
set -euo pipefail
server=$1 client=$2
forbidden='zarn::interop::zarn_testing::NewTestServiceClient|zarn::interop::Do[A-Z]|zarn::credentials::(oauth|vantle)::|zarn::internal::oauth2::|zarn::balancer::zarnlb::'
server_syms=$(nm -C "$server")
client_syms=$(nm -C "$client")
if found=$(grep -E "$forbidden" <<<"$server_syms"); then
  head -20 <<<"$found"
  echo "FAIL: server links client-only code (above)"; exit 1
fi
if ! grep -qE "$forbidden" <<<"$client_syms"; then
  echo "FAIL: the pattern matches nothing in client"; exit 1
fi
if grep -qE 'zarn::ClientConn::' <<<"$server_syms" &&
   ! grep -qE 'zarn::credentials::dwex::' <<<"$server_syms"; then
  echo "FAIL: server links the client channel without the dwex credentials that need it"; exit 1
fi
# The zarnlb policy and its schema, by the texts they carry: the registered schema's package
# and the drop status message. Both must be in client, so that the check cannot pass by looking
# for texts nobody writes.
for text in 'zarn.lb.v1' 'request dropped by zarnlb'; do
  if grep -qF "$text" "$server"; then
    echo "FAIL: server carries \"$text\""; exit 1
  fi
  if ! grep -qF "$text" "$client"; then
    echo "FAIL: client does not carry \"$text\""; exit 1
  fi
done
# The HTTP handler transport: carried by server (never called there), absent from client.
if ! grep -qE 'zarn::Server::ServeHTTP' <<<"$server_syms"; then
  echo "FAIL: server does not carry Server::ServeHTTP"; exit 1
fi
if grep -qE 'ServeHTTP|httpserver::|serverHandlerTransport' <<<"$client_syms"; then
  echo "FAIL: client carries the HTTP handler transport"; exit 1
fi
echo "server links no client-only code"
