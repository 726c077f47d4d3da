// SPDX-License-Identifier: Apache-2.0
// Test-only probe: serves HTTP/2 server transports on a loopback port, so that scripted peers
// (python3-h2), curl, nghttp and h2load can talk to the transport alone.
//
//   server_probe [--name=value ...]
//
// Prints "port <n>" on stdout once listening. Runs until its standard input closes; then it
// closes every transport, waits (bounded) until every transport is gone and every handler has
// returned, and exits 0, or 3 when something is still alive (a leak).
//
// Each connection gets the ServerConfig the flags describe. Streams run on an elastic pool of
// worker threads (grows on demand, reuses idle workers); a stream for which no worker can be
// had is refused with REFUSED_STREAM. The handler is chosen by the last segment of the method
// path; request metadata tunes it:
//   Echo     reads each request message and writes it back; status OK after the request ends.
//   Respond  reads the request to its end (unless x-early is set), waits x-delay-ms, sends a
//            header with x-header-size bytes of metadata when asked, a response message of
//            x-response-size bytes when above 0, and the status x-code / x-message (the latter
//            percent-encoded as zarn-message is).
//   Wait     waits for the stream's context to end (at most 30 s) and reports the wait in the
//            status message: "waited <ms>ms".
//   Drain    calls Drain on the transport, then answers as Respond.
// Handler failures are printed on stderr as "<mode>: <error>".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/net.h"
#include "zarn/base/timer.h"
#include "zarn/codes/codes.h"
#include "zarn/internal/transport/http2_server.h"
#include "zarn/internal/transport/http_util.h"
#include "zarn/metadata/metadata.h"
#include "zarn/status/status.h"

namespace t = zarn::internal::transport;
using zarn::Clock;
using zarn::Duration;

namespace {

// Grows on demand and reuses idle workers; idle workers retire after a while.
class ElasticPool {
 public:
  explicit ElasticPool(int maxWorkers) : maxWorkers_(maxWorkers) {}

  // False when no worker could be had (none idle, and no thread could be made).
  bool Submit(std::function<void()> fn) {
    std::unique_lock<std::mutex> l(mu_);
    if (stop_) return false;
    if (idle_ > static_cast<int>(queue_.size())) {
      queue_.push_back(std::move(fn));
      cv_.notify_one();
      return true;
    }
    if (maxWorkers_ > 0 && workers_ >= maxWorkers_) return false;
    try {
      std::thread([this, f = std::move(fn)]() mutable { Work(std::move(f)); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    workers_++;
    return true;
  }

  // Retires every worker once no task runs; false when that did not happen by the deadline
  // (then the pool must not be destroyed).
  bool Shutdown(zarn::TimePoint deadline) {
    std::unique_lock<std::mutex> l(mu_);
    stop_ = true;
    cv_.notify_all();
    return idleCv_.wait_until(l, deadline, [this] { return workers_ == 0; });
  }

 private:
  void Work(std::function<void()> fn) {
    for (;;) {
      fn();
      fn = nullptr;
      std::unique_lock<std::mutex> l(mu_);
      idle_++;
      bool got =
          cv_.wait_for(l, std::chrono::seconds(30), [this] { return !queue_.empty() || stop_; });
      idle_--;
      if (!got || queue_.empty()) {
        // Nothing of the pool is touched after the lock is released.
        if (--workers_ == 0) idleCv_.notify_all();
        return;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  const int maxWorkers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int idle_ = 0;                             // guarded by mu_
  int workers_ = 0;                          // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
};

struct Flags {
  std::map<std::string, std::string> kv;
  int64_t Int(const std::string& k, int64_t def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::strtoll(it->second.c_str(), nullptr, 10);
  }
  bool Has(const std::string& k) const { return kv.count(k) > 0; }
  Duration Ms(const std::string& k) const { return std::chrono::milliseconds(Int(k, 0)); }
};

std::string First(const zarn::metadata::MD* md, const std::string& key) {
  if (md == nullptr) return "";
  auto v = md->Get(key);
  return v.empty() ? "" : v[0];
}

std::string Prefix(size_t n) {
  std::string p(5, '\0');
  p[1] = static_cast<char>(n >> 24);
  p[2] = static_cast<char>(n >> 16);
  p[3] = static_cast<char>(n >> 8);
  p[4] = static_cast<char>(n);
  return p;
}

// Reads one request message; false at the end of the request (or on failure, in *err).
bool ReadMessage(const t::StreamPtr& s, std::string* body, zarn::Error* err) {
  unsigned char p[5];
  auto [n, e] = s->Read(p, 5);
  if (e) {
    if (e != zarn::ErrEOF()) *err = e;
    return false;
  }
  size_t len = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
  body->assign(len, '\0');
  if (len > 0) {
    if (auto [m, e2] = s->Read(body->data(), len); e2) {
      *err = e2;
      return false;
    }
  }
  return true;
}

void Report(const std::string& mode, const zarn::Error& err) {
  std::fprintf(stderr, "%s: %s\n", mode.c_str(), err.Text().c_str());
}

void Serve(const std::shared_ptr<t::http2Server>& tr, const t::StreamPtr& s) {
  std::string method = s->Method();
  std::string mode = method.substr(method.rfind('/') + 1);
  auto [mdp, ok] = zarn::metadata::FromIncomingContext(s->Context());
  const zarn::metadata::MD* md = mdp.get();
  zarn::Error err;
  std::string body;

  if (mode == "Echo") {
    while (ReadMessage(s, &body, &err)) {
      auto data = std::make_shared<const std::string>(std::move(body));
      if (zarn::Error e = tr->Write(s, Prefix(data->size()), data, t::Options{})) {
        Report(mode, e);
        return;
      }
    }
    if (err) {
      Report(mode, err);
      return;
    }
    if (zarn::Error e = tr->WriteStatus(s, zarn::status::New(zarn::codes::Code::OK, ""))) {
      Report(mode, e);
    }
    return;
  }

  if (mode == "Wait") {
    auto start = Clock::now();
    zarn::WaitAny({&s->Context()->Done()}, start + std::chrono::seconds(30));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    zarn::Error cerr = s->Context()->Err();
    auto code = cerr == zarn::ErrDeadlineExceeded() ? zarn::codes::Code::DeadlineExceeded
                                                    : zarn::codes::Code::Canceled;
    if (!cerr) code = zarn::codes::Code::OK;
    if (zarn::Error e =
            tr->WriteStatus(s, zarn::status::New(code, "waited " + std::to_string(ms) + "ms"))) {
      Report(mode, e);
    }
    return;
  }

  if (mode == "Drain") tr->Drain();
  if (mode != "Respond" && mode != "Drain") {
    tr->WriteStatus(s, zarn::status::New(zarn::codes::Code::Unimplemented, "unknown " + mode));
    return;
  }
  if (First(md, "x-early").empty()) {
    while (ReadMessage(s, &body, &err)) {
    }
    if (err) {
      Report(mode, err);
      return;
    }
  }
  if (int64_t delay = std::atoll(First(md, "x-delay-ms").c_str()); delay > 0) {
    zarn::WaitAny({&s->Context()->Done()}, Clock::now() + std::chrono::milliseconds(delay));
  }
  if (int64_t hs = std::atoll(First(md, "x-header-size").c_str()); hs > 0) {
    if (zarn::Error e = tr->WriteHeader(
            s, zarn::metadata::Pairs({"x-pad", std::string(static_cast<size_t>(hs), 'p')}))) {
      Report(mode, e);
      return;
    }
  }
  if (int64_t rs = std::atoll(First(md, "x-response-size").c_str()); rs > 0) {
    auto data = std::make_shared<const std::string>(static_cast<size_t>(rs), 'z');
    if (zarn::Error e = tr->Write(s, Prefix(data->size()), data, t::Options{})) {
      Report(mode, e);
      return;
    }
  }
  auto code = static_cast<zarn::codes::Code>(std::atoi(First(md, "x-code").c_str()));
  // Percent-encoded on the way in, so a test can ask for any text.
  std::string msg = t::decodeZarnMessage(First(md, "x-message"));
  if (zarn::Error e = tr->WriteStatus(s, zarn::status::New(code, msg))) {
    Report(mode, e);
  }
}

// Connections whose thread has not finished; global so late threads never outlive it.
std::atomic<int> serving{0};

struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<t::http2Server>> transports;  // guarded by mu

  void Add(const std::shared_ptr<t::http2Server>& tr) {
    std::lock_guard<std::mutex> l(mu);
    transports.push_back(tr);
  }
  std::vector<std::shared_ptr<t::http2Server>> Live() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::shared_ptr<t::http2Server>> out;
    for (auto& w : transports) {
      if (auto tr = w.lock()) out.push_back(tr);
    }
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    while (!a.empty() && a[0] == '-') a.erase(0, 1);
    auto eq = a.find('=');
    if (eq == std::string::npos) {
      flags.kv[a] = "1";
    } else {
      flags.kv[a.substr(0, eq)] = a.substr(eq + 1);
    }
  }
  t::ServerConfig cfg;
  cfg.MaxStreams = static_cast<uint32_t>(flags.Int("max_streams", 0));
  cfg.InitialWindowSize = static_cast<int32_t>(flags.Int("initial_window", 0));
  cfg.InitialConnWindowSize = static_cast<int32_t>(flags.Int("initial_conn_window", 0));
  cfg.WriteBufferSize = static_cast<int>(flags.Int("write_buffer", 32768));
  cfg.ReadBufferSize = static_cast<int>(flags.Int("read_buffer", 32768));
  if (flags.Has("max_header_list")) {
    cfg.MaxHeaderListSize = static_cast<uint32_t>(flags.Int("max_header_list", 0));
  }
  cfg.KeepaliveParams.Time = flags.Ms("kp_time_ms");
  cfg.KeepaliveParams.Timeout = flags.Ms("kp_timeout_ms");
  cfg.KeepaliveParams.MaxConnectionIdle = flags.Ms("max_idle_ms");
  cfg.KeepaliveParams.MaxConnectionAge = flags.Ms("max_age_ms");
  cfg.KeepaliveParams.MaxConnectionAgeGrace = flags.Ms("max_age_grace_ms");
  cfg.KeepalivePolicy.MinTime = flags.Ms("min_time_ms");
  cfg.KeepalivePolicy.PermitWithoutStream = flags.Has("permit_without_stream");
  Duration connTimeout = std::chrono::milliseconds(flags.Int("conn_timeout_ms", 120000));

  auto [listener, lerr] = zarn::ListenTCP("127.0.0.1:0");
  if (lerr) {
    std::fprintf(stderr, "listen: %s\n", lerr.Text().c_str());
    return 1;
  }
  zarn::Listener* lis = listener.get();
  std::printf("port %s\n",
              lis->ListenAddr().String().substr(lis->ListenAddr().String().rfind(':') + 1).c_str());
  std::fflush(stdout);

  // Shared with detached threads: destroyed only once they are all gone.
  auto* pool = new ElasticPool(static_cast<int>(flags.Int("max_workers", 0)));
  auto* registry = new Registry();

  std::thread acceptor([lis, cfg, connTimeout, pool, registry] {
    for (;;) {
      auto [conn, aerr] = lis->Accept();
      if (aerr) return;
      serving++;
      try {
        std::thread([conn = conn, cfg, connTimeout, pool, registry] {
          conn->SetDeadline(Clock::now() + connTimeout);
          auto [tr, err] = t::newHTTP2Server(conn, cfg);
          if (err) {
            // The description unquoted, so tests can look for the transport's own text.
            const auto* ce = err.As<t::ConnectionError>();
            std::fprintf(stderr, "transport: %s\n", ce ? ce->Desc.c_str() : err.Text().c_str());
            conn->Close();
            serving--;
            return;
          }
          conn->SetDeadline(std::nullopt);
          registry->Add(tr);
          std::weak_ptr<t::http2Server> weak = tr;
          tr->HandleStreams(
              [weak, pool](const t::StreamPtr& s) {
                auto tr = weak.lock();
                if (!tr) return;
                if (!pool->Submit([tr, s] { Serve(tr, s); })) {
                  std::fprintf(stderr, "refusing stream %u: no worker\n", s->id);
                  tr->RefuseStream(s);
                }
              },
              nullptr);
          serving--;
        }).detach();
      } catch (const std::system_error&) {
        conn->Close();
        serving--;
      }
    }
  });

  // Standard input: "advance_ms N" lines move the timers' clock forward; its end stops the probe.
  std::string line;
  char c;
  while (read(0, &c, 1) > 0) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("advance_ms ", 0) == 0) {
      zarn::AdvanceClockForTesting(std::chrono::milliseconds(std::stoll(line.substr(11))));
    }
    line.clear();
  }

  lis->Close();
  acceptor.join();
  for (auto& tr : registry->Live()) tr->Close();
  auto deadline = Clock::now() + std::chrono::seconds(10);
  size_t live = 0;
  while (Clock::now() < deadline) {
    live = registry->Live().size();
    if (live == 0 && serving.load() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool idle = pool->Shutdown(deadline);
  if (!idle || live != 0 || serving.load() != 0) {
    std::fprintf(stderr, "still alive: %zu transports, %d connections, workers retired=%d\n", live,
                 serving.load(), idle ? 1 : 0);
    return 3;
  }
  delete pool;
  delete registry;
  return 0;
}
