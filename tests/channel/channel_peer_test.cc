// SPDX-License-Identifier: Apache-2.0
// The channel against real servers on loopback: nghttpd (it answers the HTTP/2 preface, which is
// all a subchannel needs to become READY), a listener that never answers, and closed ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "zarn/base/net.h"
#include "zarn/clientconn.h"
#include "zarn/codes/codes.h"
#include "zarn/status/status.h"
#include "zarn/zarnlog/log_capture.h"

extern char** environ;

namespace zarn {
namespace {

using connectivity::State;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A free loopback port: bound, read and released (the tests start their server on it).
std::string FreePort() {
  auto [l, err] = ListenTCP("127.0.0.1:0");
  std::string a = l->ListenAddr().address;
  l->Close();
  return a.substr(a.rfind(':') + 1);
}

bool Accepts(const std::string& port) {
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto [c, err] = DialTCP(ctx, "127.0.0.1:" + port);
  cancel();
  if (err) return false;
  c->Close();
  return true;
}

// nghttpd on a loopback port, verbose output to a file; killed on destruction.
class Nghttpd {
 public:
  explicit Nghttpd(std::string port) : port_(std::move(port)) {
    log_ = std::string(::testing::TempDir()) + "nghttpd_" + port_ + ".log";
  }
  ~Nghttpd() { Stop(); }
  void Start() {
    std::string cmd =
        "exec nghttpd --no-tls -v --address=127.0.0.1 " + port_ + " > " + log_ + " 2>&1";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(Accepts(port_)) << "nghttpd did not start";
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string port_;
  std::string log_;
  pid_t pid_ = -1;
};

std::shared_ptr<ClientConn> DialOrDie(const std::string& port, std::vector<DialOption> opts = {}) {
  opts.push_back(WithInsecure());
  auto [cc, err] = Dial("passthrough:///127.0.0.1:" + port, opts);
  EXPECT_FALSE(err) << err.Text();
  return cc;
}

TEST(ChannelPeerTest, FailFastToClosedPortIsUnavailableWithLatestError) {
  std::string port = FreePort();
  auto cc = DialOrDie(port);
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto r = cc->getTransport(ctx, true, "/svc/M");
  cancel();
  ASSERT_TRUE(r.err);
  status::Status st = status::Convert(r.err);
  EXPECT_EQ(st.Code(), codes::Code::Unavailable);
  EXPECT_THAT(st.Message(), StartsWith("all SubConns are in TransientFailure, latest connection "
                                       "error: connection error: desc = \"transport: Error while "
                                       "dialing dial tcp 127.0.0.1:" +
                                       port));
  cc->Close();
}

TEST(ChannelPeerTest, WaitForReadyDeadlineCarriesLatestConnectionError) {
  auto cc = DialOrDie(FreePort());
  auto [ctx, cancel] = WithTimeout(Background(), 2s);
  TimePoint start = Clock::now();
  auto r = cc->getTransport(ctx, false, "/svc/M");
  cancel();
  EXPECT_GE(Clock::now() - start, 1900ms);
  status::Status st = status::Convert(r.err);
  EXPECT_EQ(st.Code(), codes::Code::DeadlineExceeded);
  EXPECT_THAT(st.Message(), StartsWith("latest connection error: connection error: desc = "));
  cc->Close();
}

TEST(ChannelPeerTest, CloseWakesWaitingCallsWithCanceled) {
  auto cc = DialOrDie(FreePort());
  Error got;
  Event done;
  std::thread waiter([&] {
    got = cc->getTransport(Background(), false, "/svc/M").err;
    done.Fire();
  });
  EXPECT_FALSE(done.Wait(Clock::now() + 200ms));
  cc->Close();
  ASSERT_TRUE(done.Wait(Clock::now() + 10s));
  waiter.join();
  EXPECT_EQ(status::CodeOf(got), codes::Code::Canceled);
  EXPECT_EQ(status::Convert(got).Message(), "zarn: the client connection is closing");
}

TEST(ChannelPeerTest, BlockingDialReachesReadyOnceServerStartsAndReconnectsAfterRestart) {
  // Until the server starts, the port belongs to a listener that closes the connections it
  // gets: the server starts only once the dial has failed twice, so the dial is in its back-off.
  auto listened = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(listened.second) << listened.second.Text();
  std::unique_ptr<Listener> gate = std::move(listened.first);
  const std::string addr = gate->ListenAddr().address;
  std::string port = addr.substr(addr.rfind(':') + 1);
  Nghttpd server(port);
  std::thread late([&, lis = gate.get()] {
    for (int attempts = 0; attempts < 2; ++attempts) {
      auto [c, aerr] = lis->Accept();
      if (aerr) break;
      c->Close();
    }
    lis->Close();
    server.Start();
  });
  TimePoint start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  auto [cc, err] =
      DialContext(ctx, "passthrough:///127.0.0.1:" + port, {WithInsecure(), WithBlock()});
  cancel();
  late.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cc->GetState(), State::Ready);
  EXPECT_GE(Clock::now() - start, 1s);  // at least the first back-off

  // The server sees our user agent and the channel's authority.
  auto picked = cc->getTransport(Background(), false, "/svc/M");
  ASSERT_FALSE(picked.err);
  internal::transport::CallHdr hdr;
  hdr.Host = cc->authority();
  hdr.Method = "/svc/M";
  auto [s, serr] = picked.transport->NewStream(Background(), hdr);
  ASSERT_FALSE(serr);
  picked.transport->Write(s, "", nullptr, internal::transport::Options{true});
  s->Done().Wait(Clock::now() + 10s);
  std::string log = server.Log();
  EXPECT_THAT(log, HasSubstr("user-agent: zarnix/1.24.0-dev"));
  EXPECT_THAT(log, HasSubstr(":authority: 127.0.0.1:" + port));

  // Kill and restart: the next wait-for-ready pick finds a new transport.
  server.Stop();
  server.Start();
  auto [ctx2, cancel2] = WithTimeout(Background(), 30s);
  auto again = cc->getTransport(ctx2, false, "/svc/M");
  cancel2();
  EXPECT_FALSE(again.err) << again.err.Text();
  cc->Close();
}

TEST(ChannelPeerTest, SilentListenerTimesOutTheHandshakeAndReconnects) {
  zarnlog::LogCapture logs;
  auto listened = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(listened.second);
  Listener* l = listened.first.get();
  std::string addr = l->ListenAddr().address;
  std::vector<ConnPtr> accepted;
  std::mutex mu;
  std::thread acceptor([&] {
    for (int i = 0; i < 10; ++i) {
      auto [c, err] = l->Accept();
      if (err) return;
      std::lock_guard<std::mutex> g(mu);
      accepted.push_back(c);  // held open, never answered
    }
  });
  // The connect time is the larger of this floor and the back-off (1 s at first).
  DialOption shortConnect([](dialOptions* o) { o->minConnectTimeout = [] { return 300ms; }; });
  auto [cc, err] = Dial("passthrough:///" + addr, {WithInsecure(), shortConnect});
  ASSERT_FALSE(err);
  auto [ctx, cancel] = WithTimeout(Background(), 4s);
  auto r = cc->getTransport(ctx, false, "/svc/M");
  cancel();
  EXPECT_EQ(status::CodeOf(r.err), codes::Code::DeadlineExceeded);
  EXPECT_THAT(status::Convert(r.err).Message(),
              HasSubstr("timed out waiting for server handshake"));
  cc->Close();
  l->Close();
  acceptor.join();
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_GE(accepted.size(), 2u);  // it reconnected
    for (auto& c : accepted) c->Close();
  }
  bool warned = false;
  for (const auto& m : logs.Messages()) {
    if (m.find("didn't receive server preface in time. Reconnecting...") != std::string::npos) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace zarn
