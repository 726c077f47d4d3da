#!/usr/bin/env bash
# Whole-call figures of `server` and our channel, each beside a reference measured in the same
# run on the same machine, with both servers on the same CPUs (taskset):
#   1. `server` answering UnaryCall vs nghttpd serving a small file to the same POSTs
#      (h2load -t 4 -c 16 -m 100, pre-encoded request body)             target ratio >= 0.3
#   2. our channel making concurrent UnaryCalls vs h2load, both against `server`
#                                                                        target ratio >= 0.5
#   3. one FullDuplexCall stream of 1 MiB messages vs iperf3 on loopback  target ratio >= 0.3
#   4. peak RSS of `server` holding 1000 idle connections                target <= 300 MB
# Usage: bench/interop_bench.sh [BUILD_DIR]   (default build/default; needs server, interop_bench)
# Prints one "name value" line per figure and one line per ratio; exits 0 (figures, not tests).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
bin=$build/bin
for b in server interop_bench; do
  [ -x "$bin/$b" ] || { echo "missing $bin/$b (build with -DZARN_BUILD_BENCH=ON)" >&2; exit 2; }
done
ulimit -n 8192 2>/dev/null || true

ncpu=$(nproc)
if [ "$ncpu" -ge 8 ]; then
  srv_cpus=0-3; load_cpus=4-$((ncpu > 12 ? 11 : ncpu - 1))
elif [ "$ncpu" -ge 2 ]; then
  srv_cpus=0-$((ncpu / 2 - 1)); load_cpus=$((ncpu / 2))-$((ncpu - 1))
else
  srv_cpus=0; load_cpus=0
fi
echo "server_cpus $srv_cpus"
echo "load_cpus $load_cpus"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {  # port: waits (bounded) until something accepts on it
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2; exit 1
}
ratio() {  # name num den target op
  python3 - "$@" <<'PY'
import sys
name, num, den, target, op = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
r = num / den if den else 0.0
ok = r >= target if op == ">=" else r <= target
print("%s %.3f (target %s %s: %s)" % (name, r, op, sys.argv[4], "met" if ok else "NOT met"))
PY
}
h2load_rate() {  # url: requests per second of a UnaryCall load
  taskset -c "$load_cpus" h2load -t 4 -c 16 -m 100 -D 5 --warm-up-time=1 -d "$tmp/unary.bin" \
    -H 'content-type: application/zarn' -H 'te: trailers' "$1" 2>&1 |
    awk '/^finished in/ { gsub(",", "", $4); print $4 }'
}

# UnaryCall with a 10-byte payload, asking for 10 bytes: flag 0, length, SimpleRequest.
python3 - "$tmp/unary.bin" <<'PY'
import struct, sys
body = b"\x12\x0a" + b"\x00" * 10             # Payload.body
msg = b"\x10\x0a" + b"\x1a" + bytes([len(body)]) + body  # response_size=10, payload
open(sys.argv[1], "wb").write(b"\x00" + struct.pack(">I", len(msg)) + msg)
PY
# The same size of answer for nghttpd: a 5-byte prefix and a 14-byte SimpleResponse.
mkdir -p "$tmp/htdocs/zarn.testing.TestService"
head -c 19 /dev/zero >"$tmp/htdocs/zarn.testing.TestService/UnaryCall"

port=$(free_port)
taskset -c "$srv_cpus" "$bin/server" -port="$port" &
pids+=($!)
srv_pid=$!
wait_port "$port"
url="http://127.0.0.1:$port/zarn.testing.TestService/UnaryCall"

# 1 and 2: server and client throughput.
if command -v h2load >/dev/null && command -v nghttpd >/dev/null; then
  server_rate=$(h2load_rate "$url")
  echo "server_unary_req_per_s $server_rate"
  # nghttpd with as many threads as `server` has CPUs (the fair figure), and with its default
  # single thread for reference.
  ncpus_srv=$(taskset -c "$srv_cpus" nproc)
  for threads in "$ncpus_srv" 1; do
    nport=$(free_port)
    taskset -c "$srv_cpus" nghttpd --no-tls -n "$threads" -d "$tmp/htdocs" "$nport" \
      >/dev/null 2>&1 &
    pids+=($!)
    wait_port "$nport"
    rate=$(h2load_rate "http://127.0.0.1:$nport/zarn.testing.TestService/UnaryCall")
    echo "nghttpd_${threads}thread_req_per_s $rate"
    ratio "ratio_server_vs_nghttpd_${threads}thread" "$server_rate" "$rate" 0.3 ">="
  done
else
  echo "skip: h2load/nghttpd not installed (nghttp2-client, nghttp2-server)"
fi
client_rate=$(taskset -c "$load_cpus" "$bin/interop_bench" -mode=unary -server_port="$port" \
  -conns=16 -threads=64 -duration_ms=5000 | awk '{ print $2 }')
echo "client_unary_calls_per_s $client_rate"
if [ -n "${server_rate:-}" ]; then
  ratio ratio_client_vs_h2load "$client_rate" "$server_rate" 0.5 ">="
fi

# 3: one stream of 1 MiB messages, each direction, vs iperf3.
up=$(taskset -c "$load_cpus" "$bin/interop_bench" -mode=upload -server_port="$port" \
  -total_mb=2048 | awk '{ print $2 }')
down=$(taskset -c "$load_cpus" "$bin/interop_bench" -mode=download -server_port="$port" \
  -total_mb=2048 | awk '{ print $2 }')
echo "stream_upload_bytes_per_s $up"
echo "stream_download_bytes_per_s $down"
if command -v iperf3 >/dev/null; then
  iport=$(free_port)
  # Not -1: the readiness probe below would use up its one session.
  taskset -c "$srv_cpus" iperf3 -s -p "$iport" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$iport"
  iperf=$(taskset -c "$load_cpus" iperf3 -c 127.0.0.1 -p "$iport" -t 5 -J |
    python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8))')
  echo "iperf3_bytes_per_s $iperf"
  ratio ratio_upload_vs_iperf3 "$up" "$iperf" 0.3 ">="
  ratio ratio_download_vs_iperf3 "$down" "$iperf" 0.3 ">="
else
  echo "skip: iperf3 not installed"
fi

# 4: peak RSS with 1000 idle connections, on a fresh server.
kill "$srv_pid" 2>/dev/null || true
port=$(free_port)
"$bin/server" -port="$port" &
pids+=($!)
wait_port "$port"
rss=$(python3 bench/idle_conns.py "$!" "$port" 1000 | awk '/peak_rss_mb/ { print $2 }')
python3 -c 'import sys; r=float(sys.argv[1]); print("idle_1000_peak_rss_mb %.1f (target <= 300: %s)" % (r, "met" if r <= 300 else "NOT met"))' "$rss"
