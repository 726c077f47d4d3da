// SPDX-License-Identifier: Apache-2.0
// Whole calls through our own channel against a running `server`; prints one figure.
//
//   interop_bench -mode=unary -server_port=P [-conns=16] [-threads=64] [-duration_ms=5000]
//       concurrent UnaryCall (10-byte request payload, 10-byte response); prints calls/s
//   interop_bench -mode=upload|download -server_port=P [-msg_bytes=1048576] [-total_mb=1024]
//       one FullDuplexCall stream of msg_bytes messages, client to server (upload: requests
//       that ask for nothing) or server to client (download: requests asking for responses of
//       msg_bytes); prints bytes/s
//   -target=T (any of the modes) dials T in place of server_host:server_port: the channel's
//       resolver ("dns" for a target without a scheme), service config and balancing policy
//       (pick_first, round_robin or zarnlb) apply, and every call waits for ready
// Output is one line "<figure> <value>" so scripts can read it, then one line
// "peer_calls <address> <calls>" per peer address that answered calls, so that the spread
// over many backends can be measured from outside.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zarn/balancer/roundrobin/round_robin.h"
#include "zarn/balancer/zarnlb/zarnlb.h"
#include "zarn/base/flags.h"
#include "zarn/base/io.h"
#include "zarn/base/loop.h"
#include "zarn/call_options.h"
#include "zarn/clientconn.h"
#include "zarn/dialoptions.h"
#include "zarn/internal/zarnsync/event.h"
#include "zarn/interop/zarn_testing/test_client.h"
#include "zarn/peer/peer.h"
#include "zarn/resolver/dns/dns_resolver.h"
#include "zarn/resolver/resolver.h"
#include "zarn/zarnlog/zarnlog.h"

namespace {

namespace zt = zarn::interop::zarn_testing;
using Clock = std::chrono::steady_clock;

// Calls answered per peer address, summed over the callers.
class PeerCounts {
 public:
  using Map = std::unordered_map<std::string, int64_t>;
  void Add(const Map& m) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [addr, n] : m) total_[addr] += n;
  }
  void Print() {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [addr, n] : total_) {
      std::printf("peer_calls %s %lld\n", addr.empty() ? "<unknown>" : addr.c_str(),
                  static_cast<long long>(n));
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> total_;  // guarded by mu_; sorted for the output
};

// The options of a call: the answering peer is stored into *p; with a target of the caller's
// choosing the call waits for ready, since a policy may still be connecting.
std::vector<zarn::CallOptionPtr> callOptions(zarn::peer::Peer* p, bool waitForReady) {
  std::vector<zarn::CallOptionPtr> opts = {zarn::Peer(p)};
  if (waitForReady) opts.push_back(zarn::WaitForReady(true));
  return opts;
}

// The options of the unary callers. Only a target of the caller's choosing can have several
// answering addresses; a fixed address is the only peer, so its calls are counted without asking
// each call for its peer (which would add the bench's own bookkeeping to the figure).
std::vector<zarn::CallOptionPtr> unaryOptions(zarn::peer::Peer* p, bool anyTarget) {
  if (anyTarget) return callOptions(p, true);
  return {};
}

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
int runUnary(const std::string& target, int nconns, int ncallers, int durationMs, bool onTasks,
             bool anyTarget) {
  auto conns = dialAll(target, nconns);
  zt::SimpleRequest req;
  req.set_response_size(10);
  req.mutable_payload()->mutable_body()->assign(10, '\0');
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::atomic<int> running{ncallers};
  zarn::Event allDone;
  PeerCounts peers;
  std::vector<std::thread> threads;
  for (int t = 0; t < ncallers; ++t) {
    auto stub = zt::NewTestServiceClient(conns[static_cast<size_t>(t % nconns)]);
    auto caller = [stub, &req, &stop, &calls, &running, &allDone, &peers, &target, anyTarget] {
      int64_t mine = 0;
      // A request of its own: marshalling writes the message's cached size, and one message
      // shared by every caller would bounce that line between the CPUs.
      const zt::SimpleRequest own = req;
      zarn::peer::Peer p;
      const std::vector<zarn::CallOptionPtr> opts = unaryOptions(&p, anyTarget);
      PeerCounts::Map byPeer;
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = stub->UnaryCall(zarn::Background(), own, opts);
        if (r.second) zarn::zarnlog::Fatalf("UnaryCall: %v", r.second);
        ++mine;
        if (anyTarget) ++byPeer[p.Addr.address];
      }
      calls.fetch_add(mine, std::memory_order_relaxed);
      if (!anyTarget) byPeer[target] = mine;
      peers.Add(byPeer);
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
  peers.Print();
  for (auto& cc : conns) (void)cc->Close();
  return 0;
}

int runStream(const std::string& target, bool upload, int msgBytes, int totalMB,
              bool waitForReady) {
  auto conns = dialAll(target, 1);
  auto stub = zt::NewTestServiceClient(conns[0]);
  zarn::peer::Peer p;
  auto [stream, err] = stub->FullDuplexCall(zarn::Background(), callOptions(&p, waitForReady));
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
  PeerCounts peers;
  peers.Add({{p.Addr.address, 1}});
  peers.Print();
  (void)conns[0]->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zarn::InitChannel();
  zarn::resolver::dns::Init();
  zarn::balancer::roundrobin::Init();
  zarn::balancer::zarnlb::Init();
  zarn::FlagSet flags("interop_bench");
  std::string* targetFlag =
      flags.String("target", "",
                   "Dial this target instead of server_host:server_port, through its resolver "
                   "and policy, with wait-for-ready calls");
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
  const bool anyTarget = !targetFlag->empty();
  // As the client program does: a target without a scheme is a DNS name.
  if (anyTarget) zarn::resolver::SetDefaultScheme("dns");
  const std::string target = anyTarget ? *targetFlag : *host + ":" + std::to_string(*port);
  if (*mode == "unary" && *tasks > 0) {
    return runUnary(target, *conns, *conns * *tasks, *durationMs, true, anyTarget);
  }
  if (*mode == "unary") return runUnary(target, *conns, *threads, *durationMs, false, anyTarget);
  if (*mode == "upload" || *mode == "download") {
    return runStream(target, *mode == "upload", *msgBytes, *totalMB, anyTarget);
  }
  std::fprintf(stderr, "unknown mode %s\n", mode->c_str());
  return 2;
}
