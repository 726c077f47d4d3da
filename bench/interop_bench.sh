#!/usr/bin/env bash
# Whole-call figures of `server` and our channel, each beside its anchor measured in the same run
# on the same machine, servers pinned to the same CPUs (taskset), load on others:
#   1. unary req/s: `server` UnaryCall vs nghttpd (-n 4) serving a 19-byte file to the same
#      POSTs, h2load -t 4 -c 16 -m 100                                   target >= 0.5
#   2. single-stream latency, h2load -c 1 -m 1, mean time per request    target <= 1.3
#   3. our channel (callers as tasks, 16 channels x 100) vs h2load, both against `server`,
#      three runs of each, alternating
#                                                                        target >= 0.7
#   4. one FullDuplexCall stream of 1 MiB messages, upload and download, vs raw loopback TCP
#      in 1 MiB writes (bench/raw_tcp.cc), three rounds alternating      target >= 0.8 each
#   5. RSS and threads with 1000 and 10000 idle connections              <= 64 KiB each, no
#                                                                        thread per connection
#   6. context switches, system calls and allocations per unary call
#   7. threads under h2load -c 200 -m 100, and with 2000 streams sleeping in
#      StreamingOutputCall
#   8. 2 M calls in two rounds: failures, RSS after each round            within 10 %
# Usage: bench/interop_bench.sh [BUILD_DIR]   (default build/release, made by
#   scripts/build_release.sh: the programs built with profile feedback)
# Prints one "name value" line per figure and one line per ratio; exits 0 (figures, not tests).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bin=$build/bin
for b in server interop_bench raw_tcp; do
  [ -x "$bin/$b" ] || { echo "missing $bin/$b (bash scripts/build_release.sh)" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 20000 2>/dev/null || true

ncpu=$(nproc)
if [ "$ncpu" -ge 8 ]; then
  srv_cpus=0-3; load_cpus=4-7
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
h2load_latency_us() {  # url: mean time per request of one stream at a time, in µs
  taskset -c "$load_cpus" h2load -t 1 -c 1 -m 1 -n 20000 -d "$tmp/unary.bin" \
    -H 'content-type: application/zarn' -H 'te: trailers' "$1" 2>&1 |
    awk '/^time for request:/ {
      v = $6; if (v ~ /ms$/) { sub("ms", "", v); v *= 1000 } else if (v ~ /us$/) { sub("us", "", v) }
      print v }'
}
proc_field() {  # pid key: a number from /proc/PID/status
  awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"
}
ctx_switches() {  # pid: voluntary + involuntary switches of every thread
  cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ { s += $2 } END { print s }'
}

# UnaryCall with a 10-byte payload, asking for 10 bytes: flag 0, length, SimpleRequest.
python3 - "$tmp/unary.bin" "$tmp/sleep.bin" <<'PY'
import struct, sys
body = b"\x12\x0a" + b"\x00" * 10             # Payload.body
msg = b"\x10\x0a" + b"\x1a" + bytes([len(body)]) + body  # response_size=10, payload
open(sys.argv[1], "wb").write(b"\x00" + struct.pack(">I", len(msg)) + msg)
# StreamingOutputCall asking for one 1-byte response after 4 s: the handler sleeps meanwhile.
params = b"\x08\x01\x10" + bytes([0x80, 0x92, 0xf4, 0x01])  # size 1, interval_us 4000000
msg = b"\x12" + bytes([len(params)]) + params
open(sys.argv[2], "wb").write(b"\x00" + struct.pack(">I", len(msg)) + msg)
PY
# The same size of answer for nghttpd: a 5-byte prefix and a 14-byte SimpleResponse.
mkdir -p "$tmp/htdocs/zarn.testing.TestService"
head -c 19 /dev/zero >"$tmp/htdocs/zarn.testing.TestService/UnaryCall"

start_server() {  # [env...]: starts `server` pinned to the server CPUs; sets port, srv_pid
  port=$(free_port)
  env "$@" taskset -c "$srv_cpus" "$bin/server" -port="$port" 2>"$tmp/server.err" >/dev/null &
  srv_pid=$!
  pids+=($srv_pid)
  wait_port "$port"
  url="http://127.0.0.1:$port/zarn.testing.TestService/UnaryCall"
}
stop_server() {
  kill "$srv_pid" 2>/dev/null || true
  wait "$srv_pid" 2>/dev/null || true
}

best_of() { python3 -c 'import sys; print("%.0f" % max(float(v) for v in sys.argv[1:]))' "$@"; }

start_server
have_h2=0
command -v h2load >/dev/null && command -v nghttpd >/dev/null && have_h2=1
if [ "$have_h2" = 1 ]; then
  nport=$(free_port)
  ncpus_srv=$(taskset -c "$srv_cpus" nproc)
  taskset -c "$srv_cpus" nghttpd --no-tls -n "$ncpus_srv" -d "$tmp/htdocs" "$nport" \
    >/dev/null 2>&1 &
  ng_pid=$!
  pids+=($ng_pid)
  wait_port "$nport"
  nurl="http://127.0.0.1:$nport/zarn.testing.TestService/UnaryCall"

  # 1. Throughput in the steady state (each server first serves an untimed load: pooled task
  # stacks and the allocator's caches fill during the first seconds), alternating so a drift
  # of the machine touches both.
  h2load_rate "$url" >/dev/null; h2load_rate "$nurl" >/dev/null
  s_runs=""; n_runs=""
  for _ in 1 2 3; do
    s_runs="$s_runs $(h2load_rate "$url")"; n_runs="$n_runs $(h2load_rate "$nurl")"
  done
  server_rate=$(best_of $s_runs)
  ng_rate=$(best_of $n_runs)
  echo "server_unary_req_per_s $server_rate (runs$s_runs)"
  echo "nghttpd_${ncpus_srv}thread_req_per_s $ng_rate (runs$n_runs)"
  ratio ratio_unary_server_vs_nghttpd "$server_rate" "$ng_rate" 0.5 ">="

  # 2. One stream at a time.
  sl=$(h2load_latency_us "$url"); nl=$(h2load_latency_us "$nurl")
  echo "server_single_stream_us $sl"
  echo "nghttpd_single_stream_us $nl"
  ratio ratio_single_stream_server_vs_nghttpd "$sl" "$nl" 1.3 "<="
  kill "$ng_pid" 2>/dev/null || true
else
  echo "skip: h2load/nghttpd not installed (nghttp2-client, nghttp2-server)"
fi

# 3. Our channel against the same server, alternating with h2load as in 1: the machine's drift
# between the first figures and these would otherwise land on one side of the ratio.
client_rate_once() {
  taskset -c "$load_cpus" "$bin/interop_bench" -mode=unary -server_port="$port" \
    -conns=16 -tasks_per_conn=100 -duration_ms=5000 | awk '/_per_s / { print $2 }'
}
c_runs=""; h_runs=""
for _ in 1 2 3; do
  c_runs="$c_runs $(client_rate_once)"
  if [ "$have_h2" = 1 ]; then h_runs="$h_runs $(h2load_rate "$url")"; fi
done
client_rate=$(best_of $c_runs)
echo "client_unary_calls_per_s $client_rate (runs$c_runs)"
if [ "$have_h2" = 1 ]; then
  h2load_rate_now=$(best_of $h_runs)
  echo "h2load_unary_req_per_s $h2load_rate_now (runs$h_runs)"
  ratio ratio_client_vs_h2load "$client_rate" "$h2load_rate_now" 0.7 ">="
fi

# 4. One stream of 1 MiB messages, each direction, vs raw TCP between the same CPUs: three
# rounds of the three, alternating as in 1, the best of each.
stream_once() {  # mode: bytes/s of one run
  taskset -c "$load_cpus" "$bin/interop_bench" -mode="$1" -server_port="$port" -total_mb=2048 |
    awk '/_per_s / { print $2 }'
}
raw_once() {
  rport=$(free_port)
  taskset -c "$srv_cpus" "$bin/raw_tcp" -mode=sink -port="$rport" &
  sink=$!
  wait_port "$rport"
  taskset -c "$load_cpus" "$bin/raw_tcp" -mode=send -port="$rport" -total_mb=2048 | awk '{ print $2 }'
  wait "$sink" 2>/dev/null || true
}
up_runs=""; down_runs=""; raw_runs=""
for _ in 1 2 3; do
  up_runs="$up_runs $(stream_once upload)"
  down_runs="$down_runs $(stream_once download)"
  raw_runs="$raw_runs $(raw_once)"
done
up=$(best_of $up_runs)
down=$(best_of $down_runs)
raw=$(best_of $raw_runs)
echo "stream_upload_bytes_per_s $up (runs$up_runs)"
echo "stream_download_bytes_per_s $down (runs$down_runs)"
echo "raw_tcp_bytes_per_s $raw (runs$raw_runs)"
ratio ratio_upload_vs_raw_tcp "$up" "$raw" 0.8 ">="
ratio ratio_download_vs_raw_tcp "$down" "$raw" 0.8 ">="

# 6. Per-call costs over a fixed number of calls, on a server with the allocation counter.
if [ "$have_h2" = 1 ] && [ -e "$bin/liballoc_count.so" ]; then
  stop_server
  start_server LD_PRELOAD="$PWD/$bin/liballoc_count.so"
  calls=500000
  cs0=$(ctx_switches "$srv_pid")
  kill -USR2 "$srv_pid"
  perf_out="$tmp/perf.txt"
  if command -v perf >/dev/null; then
    perf stat -e raw_syscalls:sys_enter -p "$srv_pid" -o "$perf_out" &
    perf_pid=$!
  fi
  taskset -c "$load_cpus" h2load -t 4 -c 16 -m 100 -n "$calls" -d "$tmp/unary.bin" \
    -H 'content-type: application/zarn' -H 'te: trailers' "$url" >/dev/null 2>&1
  kill -USR2 "$srv_pid"
  if [ -n "${perf_pid:-}" ]; then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true; fi
  cs1=$(ctx_switches "$srv_pid")
  for _ in $(seq 50); do [ "$(grep -c '^allocations' "$tmp/server.err")" -ge 2 ] && break; sleep 0.1; done
  a0=$(grep '^allocations' "$tmp/server.err" | sed -n 1p | awk '{ print $2 }')
  a1=$(grep '^allocations' "$tmp/server.err" | sed -n 2p | awk '{ print $2 }')
  python3 -c 'import sys; print("context_switches_per_call %.3f" % ((int(sys.argv[2]) - int(sys.argv[1])) / float(sys.argv[3])))' "$cs0" "$cs1" "$calls"
  python3 -c 'import sys; print("allocations_per_call %.1f" % ((int(sys.argv[2]) - int(sys.argv[1])) / float(sys.argv[3])))' "$a0" "$a1" "$calls"
  if [ -s "$perf_out" ]; then
    sc=$(awk '/raw_syscalls:sys_enter/ { gsub(",", "", $1); print $1 }' "$perf_out")
    python3 -c 'import sys; print("syscalls_per_call %.3f" % (int(sys.argv[1]) / float(sys.argv[2])))' "$sc" "$calls"
  fi
  stop_server
  start_server
fi

# 7. Threads under load and with sleeping streams.
if [ "$have_h2" = 1 ]; then
  base_threads=$(proc_field "$srv_pid" Threads)
  taskset -c "$load_cpus" h2load -t 4 -c 200 -m 100 -D 4 -d "$tmp/unary.bin" \
    -H 'content-type: application/zarn' -H 'te: trailers' "$url" >/dev/null 2>&1 &
  load=$!
  peak=$base_threads
  while kill -0 "$load" 2>/dev/null; do
    t=$(proc_field "$srv_pid" Threads); [ "$t" -gt "$peak" ] && peak=$t
    sleep 0.2
  done
  echo "threads_idle $base_threads"
  echo "threads_peak_h2load_c200_m100 $peak"
  surl="http://127.0.0.1:$port/zarn.testing.TestService/StreamingOutputCall"
  taskset -c "$load_cpus" h2load -t 2 -c 20 -m 100 -n 2000 -d "$tmp/sleep.bin" \
    -H 'content-type: application/zarn' -H 'te: trailers' "$surl" >"$tmp/sleep.out" 2>&1 &
  load=$!
  sleeping_peak=$base_threads
  for _ in $(seq 30); do
    t=$(proc_field "$srv_pid" Threads); [ "$t" -gt "$sleeping_peak" ] && sleeping_peak=$t
    sleep 0.1
  done
  wait "$load" || true
  echo "threads_with_2000_sleeping_streams $sleeping_peak"
  echo "sleeping_streams_succeeded $(awk '/^requests:/ { print $8 }' "$tmp/sleep.out")"
fi

# 8. Two rounds of 1 M calls: failures, and the resident set after each.
if [ "$have_h2" = 1 ]; then
  for round in 1 2; do
    out=$(taskset -c "$load_cpus" h2load -t 4 -c 16 -m 100 -n 1000000 -d "$tmp/unary.bin" \
      -H 'content-type: application/zarn' -H 'te: trailers' "$url" 2>&1)
    echo "round${round}_failed $(echo "$out" | awk '/^requests:/ { print $10 }')"
    rss=$(proc_field "$srv_pid" VmRSS)
    echo "round${round}_rss_kb $rss"
    eval "rss_round$round=$rss"
  done
  ratio ratio_rss_round2_vs_round1 "$rss_round2" "$rss_round1" 1.1 "<="
fi

# 5. Idle connections, each count on a fresh server.
for n in 1000 10000; do
  stop_server
  start_server
  out=$(python3 bench/idle_conns.py "$srv_pid" "$port" "$n")
  per=$(echo "$out" | awk '/per_conn_kb/ { print $2 }')
  echo "idle_${n}_rss_mb $(echo "$out" | awk '/^rss_kb/ { printf "%.1f", $2 / 1024 }')"
  echo "idle_${n}_per_conn_kb $per"
  echo "idle_${n}_threads $(echo "$out" | awk '/^threads/ { print $2 }') (before: $(echo "$out" | awk '/base_threads/ { print $2 }'))"
  python3 -c 'import sys; r=float(sys.argv[1]); print("idle_%s_per_conn_target %.1f KiB (<= 64: %s)" % (sys.argv[2], r, "met" if r <= 64 else "NOT met"))' "$per" "$n"
done
