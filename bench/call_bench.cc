// SPDX-License-Identifier: Apache-2.0
// One unary call on the client side: the framing of the request alone, and the whole round trip
// through zarn::Dial / Invoke against a local peer on the HTTP/2 server transport (one worker
// answering each request with its own bytes). Reported: calls per second, and allocations per
// call, both process-wide (client and peer) and on the calling thread only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "zarn/base/net.h"
#include "zarn/clientconn.h"
#include "zarn/codes/codes.h"
#include "zarn/encoding/encoding.h"
#include "zarn/encoding/proto/proto.h"
#include "zarn/internal/transport/http2_server.h"
#include "zarn/rpc_util.h"
#include "zarn/status/status.h"
#include "zarn/stream.h"
#include "zarn/vantle/rpc/status.pb.h"

// ---- Allocation counting ----

// The replaced operator new pairs with the replaced delete; g++ cannot see that once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<uint64_t> gAllocs{0};
thread_local uint64_t tAllocs = 0;
}  // namespace

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  ++tAllocs;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace transport = zarn::internal::transport;

vantle::rpc::Status Request() {
  vantle::rpc::Status m;
  m.set_code(3);
  m.set_message(std::string(100, 'a'));
  return m;
}

void BM_PrepareUnaryRequest(benchmark::State& state) {
  zarn::encoding::proto::Init();
  const zarn::baseCodec* codec = zarn::encoding::GetCodec("proto");
  vantle::rpc::Status m = Request();
  const uint64_t before = tAllocs;
  for (auto _ : state) {
    auto r = zarn::prepareMsg(&m, codec, nullptr, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/call"] =
      static_cast<double>(tAllocs - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PrepareUnaryRequest);

// A peer that answers every request with its own message and status OK.
class echoPeer {
 public:
  echoPeer() {
    auto [lis, err] = zarn::ListenTCP("127.0.0.1:0");
    if (err) std::abort();
    lis_ = std::move(lis);
    addr_ = lis_->ListenAddr().String();
    std::thread([this] { acceptLoop(); }).detach();
    std::thread([this] { worker(); }).detach();
  }
  const std::string& addr() const { return addr_; }

 private:
  void acceptLoop() {
    for (;;) {
      auto [conn, err] = lis_->Accept();
      if (err) return;
      auto [st, serr] = transport::NewServerTransport("http2", conn, transport::ServerConfig{});
      if (serr) continue;
      std::thread([this, st] {
        st->HandleStreams(
            [this](const transport::StreamPtr& s) {
              {
                std::lock_guard<std::mutex> l(mu_);
                queue_.push_back(s);
              }
              cv_.notify_one();
            },
            [](const zarn::ContextPtr& ctx, const std::string&) { return ctx; });
      }).detach();
    }
  }

  void worker() {
    for (;;) {
      transport::StreamPtr s;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return !queue_.empty(); });
        s = std::move(queue_.front());
        queue_.pop_front();
      }
      uint8_t hdr[5];
      if (s->Read(hdr, 5).second) continue;
      const uint32_t n = (uint32_t{hdr[1]} << 24) | (uint32_t{hdr[2]} << 16) |
                         (uint32_t{hdr[3]} << 8) | uint32_t{hdr[4]};
      auto body = std::make_shared<std::string>(n, '\0');
      if (n > 0 && s->Read(body->data(), n).second) continue;
      s->st->WriteHeader(s, zarn::metadata::MD());
      s->st->Write(s, std::string(reinterpret_cast<const char*>(hdr), 5), body, {});
      s->st->WriteStatus(s, zarn::status::New(zarn::codes::Code::OK, ""));
    }
  }

  std::unique_ptr<zarn::Listener> lis_;
  std::string addr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<transport::StreamPtr> queue_;  // guarded by mu_
};

void BM_UnaryRoundTrip(benchmark::State& state) {
  static echoPeer* peer = new echoPeer();
  auto [cc, err] =
      zarn::Dial("passthrough:///" + peer->addr(), {zarn::WithInsecure(), zarn::WithBlock()});
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  vantle::rpc::Status req = Request(), reply;
  zarn::ContextPtr ctx = zarn::Background();
  // One call first, so connection set-up stays out of the figures.
  if (zarn::Error e = cc->Invoke(ctx, "/bench.Echo/Call", req, &reply)) {
    state.SkipWithError(e.Text().c_str());
    return;
  }
  const uint64_t globalBefore = gAllocs.load();
  const uint64_t threadBefore = tAllocs;
  for (auto _ : state) {
    if (zarn::Error e = cc->Invoke(ctx, "/bench.Echo/Call", req, &reply)) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["calls/s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
  state.counters["allocs/call"] = static_cast<double>(gAllocs.load() - globalBefore) / calls;
  state.counters["caller_allocs/call"] = static_cast<double>(tAllocs - threadBefore) / calls;
  cc->Close();
}
BENCHMARK(BM_UnaryRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
