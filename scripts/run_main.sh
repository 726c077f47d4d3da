#!/usr/bin/env bash
# The main job: installs what is missing, builds `client` and `server`, then starts `server` on a
# port of its own and runs with `client` every test case that can pass against it, in plaintext
# and over TLS with the generated test CA. Prints one line per case; exits non-zero if any fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target client server zarn_testdata
exec /usr/bin/python3 tests/e2e/interop_matrix.py --bin build/default/bin \
  --testdata build/default/testdata
