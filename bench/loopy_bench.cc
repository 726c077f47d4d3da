// SPDX-License-Identifier: Apache-2.0
// The writer loop pushing small messages over a loopback TCP connection: time per message and
// how many frames leave per system write (the loop coalesces what is queued into few writes).
#include <benchmark/benchmark.h>

#include <thread>

#include "zarn/base/context.h"
#include "zarn/base/net.h"
#include "zarn/internal/transport/conn_framer.h"
#include "zarn/internal/transport/controlbuf.h"
#include "zarn/internal/transport/loopy.h"

namespace t = zarn::internal::transport;
namespace h2 = zarn::internal::transport::http2;

namespace {

// A connected pair over loopback; the far side is drained by a thread counting bytes.
struct Pipe {
  zarn::ConnPtr near, far;
  std::atomic<uint64_t> received{0};
  std::thread drainer;

  Pipe() {
    auto [l, lerr] = zarn::ListenTCP("127.0.0.1:0");
    std::thread acceptor([&, lp = l.get()] { far = lp->Accept().first; });
    near = zarn::DialTCP(zarn::Background(), lp_addr(l.get())).first;
    acceptor.join();
    drainer = std::thread([this] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        auto r = far->Read(buf.data(), buf.size());
        if (r.second) return;
        received.fetch_add(r.first, std::memory_order_relaxed);
      }
    });
  }
  static std::string lp_addr(zarn::Listener* l) { return l->ListenAddr().address; }
  ~Pipe() {
    near->Close();
    far->Close();
    drainer.join();
  }
};

void BM_LoopySmallMessages(benchmark::State& state) {
  const int kMessages = static_cast<int>(state.range(0));
  Pipe pipe;
  t::framer fr(pipe.near, 32 * 1024, 32 * 1024, h2::kDefaultMaxHeaderListSize);
  auto cc = zarn::WithCancel(zarn::Background());
  t::controlBuffer cbuf(cc.first);
  t::loopyWriter loopy(t::side::serverSide, &fr, &cbuf, nullptr);
  std::thread writer([&] { loopy.run(); });
  auto reg = std::make_unique<t::registerStream>();
  reg->streamID = 1;
  cbuf.put(std::move(reg));
  // Large windows so flow control never stops the loop.
  auto ws = std::make_unique<t::incomingSettings>();
  ws->ss.push_back({4, 0x7fffffff});
  cbuf.put(std::move(ws));
  auto wu = std::make_unique<t::incomingWindowUpdate>();
  wu->streamID = 0;
  wu->increment = 0x7fff0000;
  cbuf.put(std::move(wu));

  uint64_t frames = 0;
  uint64_t expected = pipe.received.load();
  const uint64_t writesAtStart = fr.writer().conn_writes();
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i) {
      auto df = std::make_unique<t::dataFrame>();
      df->streamID = 1;
      df->h.assign("\0\0\0\0\x05hello", 10);
      cbuf.put(std::move(df));
    }
    expected += static_cast<uint64_t>(kMessages) * (9 + 10);
    // Bounded wait for the bytes to reach the far side.
    for (int spin = 0; spin < 10000000 && pipe.received.load() < expected; ++spin) {
      std::this_thread::yield();
    }
    frames += kMessages;
  }
  // The writer is idle once every byte arrived, so the count is settled.
  const double writes = static_cast<double>(fr.writer().conn_writes() - writesAtStart);
  state.counters["frames_per_write"] = static_cast<double>(frames) / std::max(1.0, writes);
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  cbuf.finish();
  cc.second();
  writer.join();
}
BENCHMARK(BM_LoopySmallMessages)->Arg(1)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
