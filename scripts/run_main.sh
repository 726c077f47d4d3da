#!/usr/bin/env bash
# The main job: installs what is missing, builds `client`, `server`, the test-only `cred_fixture`
# and the test certificates, then runs all 22 interop cases of `client`: the 14 plain cases
# against `server` on a port of its own, in plaintext and over TLS with the generated test CA;
# the seven credential cases against `server -use_tls` with cred_fixture's fake token endpoint
# and metadata server; and those seven plus pick_first_unary against cred_fixture itself. The
# service account's keys are made with openssl in a temporary directory removed at the end.
# Prints one line per run and a summary; exits non-zero if any run fails.
#
# ZARN_BUILD_DIR (default build/default) and ZARN_BUILD_JOBS (default: the CPU count) let a
# shared machine build elsewhere and on fewer CPUs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZARN_BUILD_DIR:-build/default}
bash scripts/deps.sh
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j "${ZARN_BUILD_JOBS:-$(nproc)}" \
  --target client server cred_fixture zarn_testdata
exec /usr/bin/python3 tests/e2e/interop_matrix.py --bin "$build/bin" --testdata "$build/testdata"
