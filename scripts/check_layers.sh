#!/usr/bin/env bash
# Layering rules that a compiler would not catch: the base kit (zarn/base) includes nothing of
# the project outside itself, and builds no source of another folder.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0
if bad=$(grep -nE '^#include "zarn/' zarn/base/*.h zarn/base/*.cc | grep -v '#include "zarn/base/'); then
  echo "zarn/base includes outside zarn/base:"; echo "$bad"; fail=1
fi
if bad=$(grep -nE 'PROJECT_SOURCE_DIR|\.\./' zarn/base/CMakeLists.txt); then
  echo "zarn/base builds sources of other folders:"; echo "$bad"; fail=1
fi
exit "$fail"
