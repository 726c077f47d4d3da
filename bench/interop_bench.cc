// SPDX-License-Identifier: Apache-2.0
// Whole calls through our own channel against a running `server`; prints one figure.
//
//   interop_bench -mode=unary -server_port=P [-conns=16] [-threads=64] [-duration_ms=5000]
//       concurrent UnaryCall (10-byte request payload, 10-byte response); prints calls/s
//   interop_bench -mode=upload|download -server_port=P [-msg_bytes=1048576] [-total_mb=1024]
//       one FullDuplexCall stream of msg_bytes messages, client to server (upload: requests
//       that ask for nothing) or server to client (download: requests asking for responses of
//       msg_bytes); prints bytes/s
// Output is one line "<figure> <value>" so scripts can read it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/flags.h"
#include "zarn/base/io.h"
#include "zarn/base/loop.h"
#include "zarn/clientconn.h"
#include "zarn/dialoptions.h"
#include "zarn/internal/zarnsync/event.h"
#include "zarn/interop/zarn_testing/test_client.h"
#include "zarn/zarnlog/zarnlog.h"

namespace {

namespace zt = zarn::interop::zarn_testing;
using Clock = std::chrono::steady_clock;

std::vector<std::shared_ptr<zarn::ClientConn>> dialAll(const std::string& target, int n) {
  std::vector<std::shared_ptr<zarn::ClientConn>> conns;
  for (int i = 0; i < n; ++i) {
    auto [cc, err] = zarn::Dial(target, {zarn::WithInsecure(), zarn::WithBlock()});
    if (err) zarn::zarnlog::Fatalf("dial %s: %v", target, err);
    conns.push_back(cc);
  }
  return conns;
}

// Callers run as threads, or as tasks on the event loops: the way a program with many calls in
// flight uses the channel, with no thread per call.
int runUnary(const std::string& target, int nconns, int ncallers, int durationMs, bool onTasks) {
  auto conns = dialAll(target, nconns);
  zt::SimpleRequest req;
  req.set_response_size(10);
  req.mutable_payload()->mutable_body()->assign(10, '\0');
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::atomic<int> running{ncallers};
  zarn::Event allDone;
  std::vector<std::thread> threads;
  for (int t = 0; t < ncallers; ++t) {
    auto stub = zt::NewTestServiceClient(conns[static_cast<size_t>(t % nconns)]);
    auto caller = [stub, &req, &stop, &calls, &running, &allDone] {
      int64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = stub->UnaryCall(zarn::Background(), req, {});
        if (r.second) zarn::zarnlog::Fatalf("UnaryCall: %v", r.second);
        ++mine;
      }
      calls.fetch_add(mine, std::memory_order_relaxed);
      if (--running == 0) allDone.Fire();
    };
    if (onTasks) {
      zarn::Go(caller);
    } else {
      threads.emplace_back(caller);
    }
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(durationMs));
  stop.store(true);
  allDone.Wait();
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("unary_calls_per_s %.0f\n", static_cast<double>(calls.load()) / secs);
  for (auto& cc : conns) (void)cc->Close();
  return 0;
}

int runStream(const std::string& target, bool upload, int msgBytes, int totalMB) {
  auto conns = dialAll(target, 1);
  auto stub = zt::NewTestServiceClient(conns[0]);
  auto [stream, err] = stub->FullDuplexCall(zarn::Background(), {});
  if (err) zarn::zarnlog::Fatalf("FullDuplexCall: %v", err);
  const int64_t count = static_cast<int64_t>(totalMB) * 1048576 / msgBytes;
  int64_t bytes = 0;
  auto start = Clock::now();
  if (upload) {
    zt::StreamingOutputCallRequest req;
    req.mutable_payload()->mutable_body()->assign(static_cast<size_t>(msgBytes), '\0');
    for (int64_t i = 0; i < count; ++i) {
      if (zarn::Error e = stream->Send(req)) zarn::zarnlog::Fatalf("Send: %v", e);
      bytes += msgBytes;
    }
    (void)stream->CloseSend();
    auto end = stream->Recv();  // the server answers nothing; the call's end acknowledges all
    if (end.second != zarn::ErrEOF()) zarn::zarnlog::Fatalf("end: %v", end.second);
  } else {
    // Requests of 16 responses each keep the server busy without one huge request.
    const int64_t per = 16;
    zt::StreamingOutputCallRequest req;
    for (int i = 0; i < per; ++i) req.add_response_parameters()->set_size(msgBytes);
    const int64_t requests = (count + per - 1) / per;
    std::thread sender([&stream, &req, requests] {
      for (int64_t i = 0; i < requests; ++i) {
        if (zarn::Error e = stream->Send(req)) zarn::zarnlog::Fatalf("Send: %v", e);
      }
      (void)stream->CloseSend();
    });
    for (;;) {
      auto r = stream->Recv();
      if (r.second == zarn::ErrEOF()) break;
      if (r.second) zarn::zarnlog::Fatalf("Recv: %v", r.second);
      bytes += static_cast<int64_t>(r.first->payload().body().size());
    }
    sender.join();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%s_bytes_per_s %.0f\n", upload ? "upload" : "download",
              static_cast<double>(bytes) / secs);
  (void)conns[0]->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zarn::InitChannel();
  zarn::FlagSet flags("interop_bench");
  std::string* mode = flags.String("mode", "unary", "unary, upload or download");
  std::string* host = flags.String("server_host", "127.0.0.1", "The server host");
  int* port = flags.Int("server_port", 10000, "The server port");
  int* conns = flags.Int("conns", 16, "Channels (one connection each), unary mode");
  int* threads = flags.Int("threads", 64, "Calling threads, spread over the channels");
  int* tasks = flags.Int("tasks_per_conn", 0,
                         "Unary mode: callers as tasks, this many per channel (0: threads)");
  int* durationMs = flags.Int("duration_ms", 5000, "How long to call, unary mode");
  int* msgBytes = flags.Int("msg_bytes", 1048576, "Message size, stream modes");
  int* totalMB = flags.Int("total_mb", 1024, "MiB to move, stream modes");
  flags.ParseOrExit(argc, argv);
  if (*conns < 1 || *threads < 1 || *msgBytes < 1 || *totalMB < 1) {
    std::fprintf(stderr, "counts must be positive\n");
    return 2;
  }
  const std::string target = *host + ":" + std::to_string(*port);
  if (*mode == "unary" && *tasks > 0) {
    return runUnary(target, *conns, *conns * *tasks, *durationMs, true);
  }
  if (*mode == "unary") return runUnary(target, *conns, *threads, *durationMs, false);
  if (*mode == "upload" || *mode == "download") {
    return runStream(target, *mode == "upload", *msgBytes, *totalMB);
  }
  std::fprintf(stderr, "unknown mode %s\n", mode->c_str());
  return 2;
}
