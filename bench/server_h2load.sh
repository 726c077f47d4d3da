#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Full load on the server runtime: h2load -n 100000 -c 50 -m 100 against a unary method of the
# server tests' probe; must report 0 failed and 0 errored. Prints h2load's summary.
#
#   bench/server_h2load.sh <build dir>      (default: build/default)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/default}
cd "$here/tests/server"
ZARN_BIN_DIR="$build/bin" ZARN_TESTDATA_DIR="$build/testdata" PYTHONDONTWRITEBYTECODE=1 \
  ZARN_H2LOAD_REQUESTS=100000 ZARN_H2LOAD_CLIENTS=50 ZARN_H2LOAD_STREAMS=100 \
  ZARN_H2LOAD_VERBOSE=1 \
  exec /usr/bin/python3 -m unittest -v test_server_runtime.LoadTest.test_h2load_unary
