#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the end-to-end checks. Until the
# interop programs exist this is the end-to-end subset of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)" -L 'e2e|peer' --no-tests=ignore
