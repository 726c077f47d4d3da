#!/usr/bin/env bash
# The release build of `server`, `client` and the benchmark programs: g++ with profile feedback.
# It builds counting programs, runs them against each other on a loopback port (unary calls from
# tasks and from threads, a 1 MiB-message stream each way, the plain interop cases), then builds
# again from the counts, with link-time optimisation. A call's code is larger than the
# first-level instruction cache, and the counts let the compiler move what a call never runs out
# of the way.
#
# ZARN_BUILD_DIR (default build/release) and ZARN_BUILD_JOBS (default: the CPU count).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZARN_BUILD_DIR:-build/release}
jobs=${ZARN_BUILD_JOBS:-$(nproc)}
targets=(server client interop_bench raw_tcp alloc_count)
bash scripts/deps.sh

# Counts of an earlier round would add to this one's.
if [ -d "$build" ]; then find "$build" -name '*.gcda' -delete; fi
cmake --preset release -B "$build" -DZARN_PROFILE=GENERATE >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

bin=$build/bin
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin/server" -port="$port" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
up=0
for _ in $(seq 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
  sleep 0.05
done
[ "$up" = 1 ] || { echo "build_release: the training server did not start" >&2; exit 1; }
"$bin/interop_bench" -mode=unary -server_port="$port" -conns=16 -tasks_per_conn=100 \
  -duration_ms=3000 >/dev/null
"$bin/interop_bench" -mode=unary -server_port="$port" -conns=4 -threads=16 -duration_ms=1000 \
  >/dev/null
"$bin/interop_bench" -mode=upload -server_port="$port" -total_mb=128 >/dev/null
"$bin/interop_bench" -mode=download -server_port="$port" -total_mb=128 >/dev/null
for t in empty_unary large_unary client_streaming server_streaming ping_pong; do
  "$bin/client" -server_port="$port" -test_case="$t" >/dev/null
done
# The server writes its counts when it takes the signal (bench/profile_dump.cc).
kill -TERM "$server"
wait "$server" || true
trap - EXIT

cmake --preset release -B "$build" -DZARN_PROFILE=USE >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
echo "release build in $bin"
