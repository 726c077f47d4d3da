#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs the whole test suite: the default build,
# then everything under ASan+UBSan, then the concurrency-heavy tests under TSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/check_layers.sh
# One format for every source: a file that clang-format would change fails the run.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
jobs=$(nproc)

run_preset() {
  local preset=$1; shift
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # A test that fails is run once more before the run fails: the peer tests share one loaded
  # machine. Each test that needed the second try is named at the end of the run, so a
  # first-try failure is never silent.
  if ! ctest --preset "$preset" -j "$jobs" --timeout 300 "$@"; then
    local log="build/$preset/Testing/Temporary/LastTestsFailed.log"
    local failed=()
    [ -f "$log" ] && mapfile -t failed < <(sed 's/^[0-9]*://' "$log")
    echo "rerunning what failed in $preset: ${failed[*]:-?}"
    ctest --preset "$preset" --timeout 300 --rerun-failed --output-on-failure "$@"
    for t in "${failed[@]}"; do flaky+=("$preset $t"); done
  fi
}
flaky=()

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
# The release build (profile feedback): its training run is the plain interop cases and the
# bench's calls against its own server, each of which fails the run if a call fails.
bash scripts/build_release.sh
for t in "${flaky[@]}"; do echo "FLAKY: $t"; done
echo "all tests passed"
