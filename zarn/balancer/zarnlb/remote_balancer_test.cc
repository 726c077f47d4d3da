// SPDX-License-Identifier: Apache-2.0
// The balancer stream against an in-process fake balancer served by our own server, with the
// parent channel faked: server lists become subchannels of the fake parent, load reports reach
// the fake balancer, and streams are paced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <thread>

#include "zarn/balancer/zarnlb/lb_balancer.h"
#include "zarn/balancer/zarnlb/zarn_lb_v1/load_balancer_service.h"
#include "zarn/base/event.h"
#include "zarn/base/net.h"
#include "zarn/base/timer.h"
#include "zarn/base/wait.h"
#include "zarn/server.h"
#include "zarn/status/status.h"

namespace zarn::balancer::zarnlb {
namespace {

using connectivity::State;
using namespace std::chrono_literals;

TEST(ReportInterval, SaturatesCapsAndRaises) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* name;
    bool present;
    int64_t seconds;
    int32_t nanos;
    Duration want;
  } rows[] = {
      {"absent", false, 0, 0, 0s},
      {"zero", true, 0, 0, 0s},
      {"negative", true, -1, 0, 0s},
      {"negative sum", true, 0, -5, 0s},
      {"one second", true, 1, 0, 1s},
      {"seconds and nanos add up", true, 2, 5, 2s + 5ns},
      {"under a second is raised", true, 0, 1, 1s},
      {"just under a second", true, 1, -1, 1s},
      {"the largest seconds saturate to the cap", true, kMax, 999999999, kMaxReportInterval},
      {"past the cap", true, 200LL * 365 * 24 * 3600, 0, kMaxReportInterval},
      {"most negative", true, std::numeric_limits<int64_t>::min(), -999999999, 0s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lb::v1::InitialLoadBalanceResponse r;
    if (row.present) {
      r.mutable_client_stats_report_interval()->set_seconds(row.seconds);
      r.mutable_client_stats_report_interval()->set_nanos(row.nanos);
    }
    EXPECT_EQ(reportInterval(r), row.want);
  }
  // Adding the cap to now must not overflow the clock.
  EXPECT_GT(Now() + kMaxReportInterval, Now());
}

// How the fake balancer answers each stream.
enum class Mode {
  kServe,              // initial response (1 s reports), a server list, then reads reports
  kEndAfterHandshake,  // initial response, then ends the call with OK
  kListFirst,          // a server list instead of the initial response
  // The first stream: initial response, a server list, then the end once endFirst fires; the
  // later ones: initial response only, then reads until the client ends them.
  kListOnceThenNone,
};

class FakeBalancer final : public zarn_lb_v1::LoadBalancerServer {
 public:
  explicit FakeBalancer(Mode m) : mode_(m) {}

  Error BalanceLoad(zarn_lb_v1::LoadBalancer_BalanceLoadServer& stream) override {
    auto [init, err] = stream.Recv();
    if (err) return err;
    int index;
    {
      std::lock_guard<std::mutex> lock(mu);
      names.push_back(init->initial_request().name());
      index = ++streams;
      cv.notify_all();
    }
    lb::v1::LoadBalanceResponse resp;
    if (mode_ == Mode::kListFirst) {
      resp.mutable_server_list();
      return stream.Send(resp);
    }
    resp.mutable_initial_response()->mutable_client_stats_report_interval()->set_seconds(1);
    if (Error e = stream.Send(resp)) return e;
    if (mode_ == Mode::kEndAfterHandshake) return Error();
    if (mode_ == Mode::kListOnceThenNone && index > 1) {
      for (;;) {
        if (stream.Recv().second) return Error();
      }
    }
    lb::v1::LoadBalanceResponse list;
    auto* backend = list.mutable_server_list()->add_servers();
    backend->set_ip_address(std::string("\x0a\x00\x00\x01", 4));
    backend->set_port(443);
    backend->set_load_balance_token("t1");
    auto* drop = list.mutable_server_list()->add_servers();
    drop->set_load_balance_token("t");
    drop->set_drop(true);
    if (Error e = stream.Send(list)) return e;
    if (mode_ == Mode::kListOnceThenNone) {
      WaitAny({&endFirst, &stream.Context()->Done()});
      return Error();
    }
    for (;;) {
      auto [req, rerr] = stream.Recv();
      if (rerr) return Error();
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(req->client_stats());
      cv.notify_all();
    }
  }

  template <typename P>
  bool WaitFor(P pred, Duration bound = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, bound, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  int streams = 0;
  std::vector<std::string> names;
  std::vector<lb::v1::ClientStats> reports;
  Event endFirst;

 private:
  const Mode mode_;
};

class FakeSubConn final : public SubConn {
 public:
  explicit FakeSubConn(std::vector<resolver::Address> a) : addrs(std::move(a)) {}
  void Connect() override {}
  void UpdateAddresses(const std::vector<resolver::Address>& a) override { addrs = a; }
  std::vector<resolver::Address> addrs;
};

class FakeParent final : public balancer::ClientConn {
 public:
  std::pair<std::shared_ptr<SubConn>, Error> NewSubConn(const std::vector<resolver::Address>& a,
                                                        const NewSubConnOptions&) override {
    std::lock_guard<std::mutex> lock(mu);
    if (a.empty()) return {nullptr, Error::New("empty address list")};
    made.push_back(std::make_shared<FakeSubConn>(a));
    cv.notify_all();
    return {made.back(), Error()};
  }
  void RemoveSubConn(const std::shared_ptr<SubConn>&) override {}
  void ResolveNow(const resolver::ResolveNowOption&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++resolveNow;
    cv.notify_all();
  }
  std::string Target() const override { return "parent"; }
  void UpdateBalancerState(State, std::shared_ptr<Picker> p) override {
    std::lock_guard<std::mutex> lock(mu);
    picker = std::move(p);
  }
  template <typename P>
  bool WaitFor(P pred, Duration bound = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, bound, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FakeSubConn>> made;
  int resolveNow = 0;
  std::shared_ptr<Picker> picker;
};

class RemoteBalancerTest : public ::testing::Test {
 protected:
  void Start(Mode mode) {
    InitChannel();
    fake_ = std::make_shared<FakeBalancer>(mode);
    server_ = NewServer();
    zarn_lb_v1::RegisterLoadBalancerServer(server_.get(), fake_);
    auto [lis, err] = ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    addr_ = lis->ListenAddr().address;
    std::shared_ptr<Listener> l(std::move(lis));
    std::shared_ptr<Server> s = server_;
    serve_ = std::thread([s, l] { (void)s->Serve(l); });

    BuildOptions opt;
    opt.Target.Endpoint = "svc.test";
    bal_ = newLBBuilderWithFallbackTimeout(1h)->Build(parent_, opt);
    auto* v2 = dynamic_cast<V2Balancer*>(bal_.get());
    ClientConnState ccs;
    resolver::Address lb;
    lb.Addr = addr_;
    lb.Type = resolver::AddressType::ZARNLB;
    lb.ServerName = "lb.test";
    resolver::Address backend;
    backend.Addr = "127.0.0.1:1";
    ccs.ResolverState.Addresses = {lb, backend};
    v2->UpdateClientConnState(ccs);
  }
  void TearDown() override {
    if (bal_) bal_->Close();
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
  }
  int Streams() {
    std::lock_guard<std::mutex> lock(fake_->mu);
    return fake_->streams;
  }

  std::shared_ptr<FakeParent> parent_ = std::make_shared<FakeParent>();
  std::shared_ptr<FakeBalancer> fake_;
  std::shared_ptr<Server> server_;
  std::thread serve_;
  std::string addr_;
  std::shared_ptr<Balancer> bal_;
};

TEST_F(RemoteBalancerTest, ServerListsBecomeSubConnsAndDropsAreReported) {
  Start(Mode::kServe);
  ASSERT_TRUE(parent_->WaitFor([&] { return !parent_->made.empty(); }));
  {
    std::lock_guard<std::mutex> lock(fake_->mu);
    EXPECT_THAT(fake_->names, ::testing::ElementsAre("svc.test"));
  }
  std::shared_ptr<FakeSubConn> sc;
  {
    std::lock_guard<std::mutex> lock(parent_->mu);
    ASSERT_EQ(parent_->made.size(), 1u);
    sc = parent_->made[0];
  }
  ASSERT_EQ(sc->addrs.size(), 1u);
  EXPECT_EQ(sc->addrs[0].Addr, "10.0.0.1:443");
  EXPECT_THAT(sc->addrs[0].Metadata->Get("lb-token"), ::testing::ElementsAre("t1"));

  dynamic_cast<V2Balancer*>(bal_.get())->UpdateSubConnState(sc, SubConnState{State::Ready});
  std::shared_ptr<Picker> picker;
  {
    std::lock_guard<std::mutex> lock(parent_->mu);
    picker = parent_->picker;
  }
  ASSERT_NE(picker, nullptr);
  PickResult first = picker->Pick(Background(), {});
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.sub_conn, sc);
  first.done(DoneInfo{Error(), {}, true, true, {}});
  PickResult dropped = picker->Pick(Background(), {});
  EXPECT_EQ(status::Code(dropped.err), codes::Code::Unavailable);
  EXPECT_EQ(status::Convert(dropped.err).Message(), "request dropped by zarnlb");

  // Reports go every interval of the timer service's clock; the counts sum up across them.
  int64_t started = 0, known = 0, drops = 0;
  for (int i = 0; i < 20 && started < 2; ++i) {
    AdvanceClockForTesting(1s);
    size_t seen;
    {
      std::lock_guard<std::mutex> lock(fake_->mu);
      seen = fake_->reports.size();
    }
    ASSERT_TRUE(fake_->WaitFor([&] { return fake_->reports.size() > seen; }));
    std::lock_guard<std::mutex> lock(fake_->mu);
    const lb::v1::ClientStats& r = fake_->reports.back();
    EXPECT_TRUE(r.has_timestamp());
    EXPECT_GT(r.timestamp().seconds(), 0);
    EXPECT_EQ(r.num_calls_started(), r.num_calls_finished());
    started += r.num_calls_started();
    known += r.num_calls_finished_known_received();
    for (const auto& d : r.calls_finished_with_drop()) {
      EXPECT_EQ(d.load_balance_token(), "t");
      drops += d.num_calls();
    }
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(known, 1);
  EXPECT_EQ(drops, 1);
}

// A balancer that ends every stream after the handshake, and one that breaks the handshake:
// either way the next stream waits for the clock (1 s), and the parent re-resolves after each.
TEST_F(RemoteBalancerTest, StreamsArePacedWhateverTheirEnd) {
  for (Mode mode : {Mode::kEndAfterHandshake, Mode::kListFirst}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TearDown();
    bal_.reset();
    server_.reset();
    parent_ = std::make_shared<FakeParent>();
    Start(mode);
    ASSERT_TRUE(fake_->WaitFor([&] { return fake_->streams >= 1; }));
    ASSERT_TRUE(parent_->WaitFor([&] { return parent_->resolveNow >= 1; }));
    // Nothing was Ready when the stream ended: the resolver's backend is used meanwhile.
    ASSERT_TRUE(parent_->WaitFor([&] { return !parent_->made.empty(); }));
    {
      std::lock_guard<std::mutex> lock(parent_->mu);
      EXPECT_EQ(parent_->made[0]->addrs.at(0).Addr, "127.0.0.1:1");
    }
    // No new stream while the clock stands still.
    EXPECT_FALSE(fake_->WaitFor([&] { return fake_->streams >= 2; }, 300ms));
    AdvanceClockForTesting(1s);
    ASSERT_TRUE(fake_->WaitFor([&] { return fake_->streams >= 2; }));
  }
}

}  // namespace
}  // namespace zarn::balancer::zarnlb

namespace zarn::balancer::zarnlb {
namespace {

// The balancer stream ends while the backend is Ready (so no fallback), and the next stream
// sends no list. The backend then reconnects: the picker built over the emptied list skips the
// drop level and serves it, counted as usual, instead of failing or waiting for a list.
TEST_F(RemoteBalancerTest, ReconnectedBackendServesWhileTheNewStreamHasSentNoList) {
  Start(Mode::kListOnceThenNone);
  ASSERT_TRUE(parent_->WaitFor([&] { return !parent_->made.empty(); }));
  std::shared_ptr<FakeSubConn> sc;
  {
    std::lock_guard<std::mutex> lock(parent_->mu);
    sc = parent_->made[0];
  }
  auto* v2 = dynamic_cast<V2Balancer*>(bal_.get());
  v2->UpdateSubConnState(sc, SubConnState{State::Ready});
  fake_->endFirst.Fire();
  // The next stream waits out the second since the first one's start.
  for (int i = 0; i < 50 && Streams() < 2; ++i) {
    AdvanceClockForTesting(1s);
    fake_->WaitFor([&] { return fake_->streams >= 2; }, 100ms);
  }
  ASSERT_EQ(Streams(), 2);

  v2->UpdateSubConnState(sc, SubConnState{State::TransientFailure});
  v2->UpdateSubConnState(sc, SubConnState{State::Connecting});
  v2->UpdateSubConnState(sc, SubConnState{State::Ready});
  std::shared_ptr<Picker> picker;
  {
    std::lock_guard<std::mutex> lock(parent_->mu);
    EXPECT_EQ(parent_->made.size(), 1u) << "no fallback subchannel";
    picker = parent_->picker;
  }
  for (int i = 0; i < 3; ++i) {
    PickResult r = picker->Pick(Background(), {});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.sub_conn, sc);
    EXPECT_TRUE(r.done) << "counted for the next report";
  }
}

}  // namespace
}  // namespace zarn::balancer::zarnlb
