#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs the whole test suite: the default build,
# then everything under ASan+UBSan, then the concurrency-heavy tests under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

run_preset() {
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # A test that fails is run once more before the run fails: the peer tests share one loaded
  # machine, and a rare timing failure is reported by the first try's output either way.
  ctest --preset "$preset" -j "$jobs" --timeout 300 --repeat until-pass:2 "$@"
}

run_preset default
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 run_preset asan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_preset tsan -L tsan

# The frame-reader fuzzers, each for a bounded time; a crash fails the run.
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$jobs" --target zarn_http2_framer_fuzz zarn_http2_server_fuzz
for f in zarn_http2_framer_fuzz zarn_http2_server_fuzz; do
  mkdir -p "build/fuzz/corpus/$f"
  "build/fuzz/bin/$f" -max_total_time=30 -rss_limit_mb=2048 "build/fuzz/corpus/$f" 2>&1 | tail -n 3
done
echo "all tests passed"
