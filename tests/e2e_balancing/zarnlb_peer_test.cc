// SPDX-License-Identifier: Apache-2.0
// The zarnlb policy end to end: dnsmasq names a balancer by an SRV record, a fake balancer on
// our own server answers the policy's stream as each test scripts it, and counting backends
// on loopback addresses show where the calls went, with which token, over how many
// connections.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>

#include "tests/e2e_balancing/e2e_peers.h"
#include "zarn/balancer/zarnlb/zarn_lb_v1/load_balancer_service.h"
#include "zarn/balancer/zarnlb/zarnlb.h"
#include "zarn/base/wait.h"
#include "zarn/call_options.h"
#include "zarn/keepalive/keepalive.h"
#include "zarn/resolver/dns/dns_resolver.h"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using balancer::zarnlb::zarn_lb_v1::LoadBalancer_BalanceLoadServer;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::SizeIs;
using Steady = std::chrono::steady_clock;

// What the fake balancer does on each stream once it has read the initial request.
enum class Script {
  kServe,      // initial response (with the report interval), then the pushed responses
  kSilent,     // nothing of its own; only what the test pushes (an initial response first)
  kListFirst,  // a server list instead of the initial response, then the end of the stream
};

class FakeBalancer final : public balancer::zarnlb::zarn_lb_v1::LoadBalancerServer {
 public:
  FakeBalancer(Script script, Duration reportInterval)
      : script_(script), reportInterval_(reportInterval) {}

  Error BalanceLoad(LoadBalancer_BalanceLoadServer& stream) override {
    auto [init, err] = stream.Recv();
    if (err) return err;
    {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back(Steady::now());
      names_.push_back(init->initial_request().name());
      auto [md, ok] = metadata::FromIncomingContext(stream.Context());
      auto a = ok && md ? md->Get(":authority") : std::vector<std::string>{};
      authorities_.push_back(a.empty() ? "" : a[0]);
    }
    lb::v1::LoadBalanceResponse resp;
    if (script_ == Script::kListFirst) {
      resp.mutable_server_list();
      return stream.Send(resp);
    }
    if (script_ == Script::kServe) {
      auto* initial = resp.mutable_initial_response();
      if (reportInterval_ > Duration::zero()) {
        initial->mutable_client_stats_report_interval()->set_seconds(
            std::chrono::duration_cast<std::chrono::seconds>(reportInterval_).count());
      }
      if (Error e = stream.Send(resp)) return e;
    }
    // Reports are read beside the sends (one sender, one receiver); Recv fails once the
    // client ends the stream.
    std::thread reader([this, &stream] {
      for (;;) {
        auto [req, rerr] = stream.Recv();
        if (rerr) return;
        if (!req->has_client_stats()) continue;
        std::lock_guard<std::mutex> lock(mu_);
        reports_.push_back(req->client_stats());
      }
    });
    Error result;
    // Bounded by the stream: the client's end or the server's Stop fires Done.
    while (WaitAny({&stream.Context()->Done(), &pushed_}) != 0) {
      std::deque<lb::v1::LoadBalanceResponse> out;
      {
        std::lock_guard<std::mutex> lock(mu_);
        out.swap(queue_);
      }
      for (const auto& r : out) {
        if ((result = stream.Send(r))) break;
      }
      if (result) break;
    }
    reader.join();
    return result;
  }

  // Queues a response for the open stream (or the next one).
  void Push(lb::v1::LoadBalanceResponse r) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(std::move(r));
    }
    pushed_.Notify();
  }
  void PushInitialResponse() {
    lb::v1::LoadBalanceResponse r;
    r.mutable_initial_response();
    Push(std::move(r));
  }

  int streams() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(starts_.size());
  }
  std::vector<Steady::time_point> starts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return starts_;
  }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mu_);
    return names_;
  }
  std::vector<std::string> authorities() const {
    std::lock_guard<std::mutex> lock(mu_);
    return authorities_;
  }
  std::vector<lb::v1::ClientStats> reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

 private:
  const Script script_;
  const Duration reportInterval_;
  Notifier pushed_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::deque<lb::v1::LoadBalanceResponse> queue_;
  std::vector<Steady::time_point> starts_;  // when each stream's initial request arrived
  std::vector<std::string> names_, authorities_;
  std::vector<lb::v1::ClientStats> reports_;
};

// One entry of a server list: a backend at `hostport` ("127.0.0.2:1234") with its token.
lb::v1::Server Entry(const std::string& hostport, const std::string& token) {
  lb::v1::Server s;
  in_addr ip{};
  inet_pton(AF_INET, hostport.substr(0, hostport.rfind(':')).c_str(), &ip);
  s.set_ip_address(std::string(reinterpret_cast<const char*>(&ip), 4));
  s.set_port(std::stoi(PortOf(hostport)));
  s.set_load_balance_token(token);
  return s;
}
lb::v1::Server Drop(const std::string& token) {
  lb::v1::Server s;
  s.set_load_balance_token(token);
  s.set_drop(true);
  return s;
}
lb::v1::LoadBalanceResponse List(std::vector<lb::v1::Server> servers) {
  lb::v1::LoadBalanceResponse r;
  for (auto& s : servers) *r.mutable_server_list()->add_servers() = std::move(s);
  return r;
}

// The balancer's pings come every 20 s; the server must tolerate them (its default would
// answer "too_many_pings").
ServerOptionPtr TolerateBalancerPings() {
  return std::make_shared<funcServerOption>([](serverOptions* o) {
    o->keepalivePolicy.MinTime = 10s;
    o->keepalivePolicy.PermitWithoutStream = true;
  });
}

class ZarnlbPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitChannel();
    resolver::dns::Init();
    balancer::zarnlb::Init();
  }
  void TearDown() override {
    if (cc_) cc_->Close();
    if (lbServer_) lbServer_->Stop();
    if (lbThread_.joinable()) lbThread_.join();
    resolver::dns::SetMinDNSResRate(prevRate_);
  }

  // Backends B1 (127.0.0.2) and B2 (127.0.0.3) for the balancer to name, A (127.0.0.4) behind
  // the name's own A record, the fake balancer on 127.0.0.5 and dnsmasq naming it by SRV,
  // with `txt` as an extra record; then the channel to "svc.test:PORT(A)".
  void Start(Script script, Duration reportInterval = 0s, const std::string& txt = "") {
    prevRate_ = resolver::dns::SetMinDNSResRate(20ms);
    b1_ = StartBackend("127.0.0.2");
    b2_ = StartBackend("127.0.0.3");
    a_ = StartBackend("127.0.0.4");
    ASSERT_TRUE(b1_ && b2_ && a_);
    endpoint_ = "svc.test:" + PortOf(a_->addr());

    fake_ = std::make_shared<FakeBalancer>(script, reportInterval);
    lbServer_ = NewServer({TolerateBalancerPings()});
    balancer::zarnlb::zarn_lb_v1::RegisterLoadBalancerServer(lbServer_.get(), fake_);
    auto [lis, err] = ListenTCP("127.0.0.5:0");
    ASSERT_FALSE(err) << err.Text();
    std::string lbPort = PortOf(lis->ListenAddr().address);
    std::shared_ptr<Listener> l(std::move(lis));
    lbThread_ = std::thread([s = lbServer_, l] { (void)s->Serve(l); });

    std::vector<std::string> records = {"--srv-host=_zarnlb._tcp.svc.test,balancer.test," + lbPort};
    if (!txt.empty()) records.push_back("--txt-record=_zarn_config.svc.test,zarn_config=" + txt);
    dns_ = std::make_unique<Dnsmasq>("127.0.0.4 svc.test\n127.0.0.5 balancer.test\n", records);
    ASSERT_TRUE(dns_->ok()) << "dnsmasq did not start:\n" << dns_->log().Output();

    dialed_ = Steady::now();
    auto [cc, derr] = Dial("dns://" + dns_->addr() + "/" + endpoint_, {WithInsecure()});
    ASSERT_FALSE(derr) << derr.Text();
    cc_ = cc;
  }

  // One wait-for-ready call: the answering backend, or the error.
  std::pair<std::string, Error> Call(Duration timeout = 20s) {
    return CallOnce(cc_, {WaitForReady(true)}, timeout);
  }
  // Calls until `done` holds (at most `max` calls); every call must succeed.
  bool CallUntil(const std::function<bool()>& done, int max = 300) {
    for (int i = 0; i < max; ++i) {
      if (done()) return true;
      auto [who, err] = Call();
      EXPECT_FALSE(err) << err.Text();
      if (err) return false;
    }
    return done();
  }
  bool WaitFor(const std::function<bool()>& cond, Duration bound = 15s) {
    for (auto end = Steady::now() + bound; Steady::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  Duration prevRate_{};
  std::unique_ptr<CountingBackend> b1_, b2_, a_;
  std::string endpoint_;
  std::shared_ptr<FakeBalancer> fake_;
  std::shared_ptr<Server> lbServer_;
  std::thread lbThread_;
  std::unique_ptr<Dnsmasq> dns_;
  Steady::time_point dialed_;
  std::shared_ptr<ClientConn> cc_;
};

// The stream names the channel's target endpoint to the balancer named by SRV; the calls then
// take turns over the two listed backends, each sending its own token, and the name's own
// address serves nothing.
TEST_F(ZarnlbPeerTest, CallsAlternateOverTheListedBackendsWithTheirTokens) {
  Start(Script::kServe);
  fake_->Push(List({Entry(b1_->addr(), "t1"), Entry(b2_->addr(), "t2")}));
  ASSERT_TRUE(CallUntil([&] { return b1_->calls() > 0 && b2_->calls() > 0; }));
  EXPECT_THAT(fake_->names(), ElementsAre(endpoint_));
  EXPECT_THAT(fake_->authorities(), ElementsAre("balancer.test"));

  std::vector<std::string> who;
  for (int i = 0; i < 10; ++i) {
    auto [w, err] = Call();
    ASSERT_FALSE(err) << err.Text();
    who.push_back(w);
  }
  for (size_t i = 1; i < who.size(); ++i) EXPECT_NE(who[i], who[i - 1]) << "call " << i;
  EXPECT_THAT(b1_->tokens(), ElementsAre(Pair("t1", b1_->calls())));
  EXPECT_THAT(b2_->tokens(), ElementsAre(Pair("t2", b2_->calls())));
  EXPECT_EQ(a_->calls(), 0);
  EXPECT_EQ(fake_->streams(), 1);
}

// [B1, drop t, B2]: every third call fails with the drop status, wait-for-ready or not, and
// the reports (every second) count each call once, started = finished, drops by token.
TEST_F(ZarnlbPeerTest, DropsFailEveryThirdCallAndAreReported) {
  Start(Script::kServe, 1s);
  fake_->Push(List({Entry(b1_->addr(), "tA"), Drop("t"), Entry(b2_->addr(), "tB")}));
  int dropped = 0, answered = 0;
  auto call = [&](std::vector<int>* dropAt, int i) {
    auto [w, err] = Call();
    if (!err) {
      ++answered;
      return;
    }
    EXPECT_EQ(status::Code(err), codes::Code::Unavailable) << err.Text();
    EXPECT_EQ(status::Convert(err).Message(), "request dropped by zarnlb");
    ++dropped;
    if (dropAt) dropAt->push_back(i);
  };
  for (int i = 0; i < 300 && (b1_->calls() == 0 || b2_->calls() == 0); ++i) call(nullptr, i);
  ASSERT_TRUE(b1_->calls() > 0 && b2_->calls() > 0);

  std::vector<int> dropAt;
  for (int i = 0; i < 30; ++i) call(&dropAt, i);
  ASSERT_THAT(dropAt, SizeIs(10));
  for (int i : dropAt) EXPECT_EQ(i % 3, dropAt[0] % 3) << "drop at call " << i;

  // Every call counted once: wait for the reports that hold them all.
  auto sums = [&](int64_t* started, int64_t* known, int64_t* drops) {
    *started = *known = *drops = 0;
    for (const auto& r : fake_->reports()) {
      *started += r.num_calls_started();
      *known += r.num_calls_finished_known_received();
      for (const auto& d : r.calls_finished_with_drop()) *drops += d.num_calls();
    }
  };
  int64_t started = 0, known = 0, drops = 0;
  EXPECT_TRUE(WaitFor([&] {
    sums(&started, &known, &drops);
    return drops >= dropped && known >= answered;
  }));
  EXPECT_EQ(drops, dropped);
  EXPECT_EQ(known, answered);
  EXPECT_GE(started, dropped + answered);
  for (const auto& r : fake_->reports()) {
    EXPECT_EQ(r.num_calls_started(), r.num_calls_finished());
    EXPECT_TRUE(r.has_timestamp());
    for (const auto& d : r.calls_finished_with_drop()) EXPECT_EQ(d.load_balance_token(), "t");
  }
}

// A balancer that never answers: after the 10-second fallback the name's own backend serves,
// without a token; a list that comes later moves the calls to its backend.
TEST_F(ZarnlbPeerTest, SilentBalancerFallsBackThenALaterListMovesTheCalls) {
  Start(Script::kSilent);
  auto [who, err] = Call(60s);
  ASSERT_FALSE(err) << err.Text();
  const Duration waited = Steady::now() - dialed_;
  EXPECT_EQ(who, a_->addr());
  EXPECT_GE(waited, 9s);
  EXPECT_LE(waited, 40s);
  EXPECT_THAT(a_->tokens(), ElementsAre(Pair("<none>", 1)));

  fake_->PushInitialResponse();
  fake_->Push(List({Entry(b1_->addr(), "t1")}));
  ASSERT_TRUE(CallUntil([&] { return b1_->calls() > 0; }));
  const int fromA = a_->calls();
  for (int i = 0; i < 5; ++i) {
    auto [w, cerr] = Call();
    ASSERT_FALSE(cerr) << cerr.Text();
    EXPECT_EQ(w, b1_->addr());
  }
  EXPECT_EQ(a_->calls(), fromA);
  EXPECT_THAT(b1_->tokens(), ElementsAre(Pair("t1", b1_->calls())));
}

// A server list in place of the initial response breaks the handshake: the next streams come
// after about 1 s and 1.6 s (back-off with jitter), and the end of every stream makes the
// parent channel resolve its name again.
TEST_F(ZarnlbPeerTest, ListBeforeInitialResponseBacksOffAndReresolves) {
  Start(Script::kListFirst);
  // Nothing serves this channel: the dial only starts the streams.
  ASSERT_TRUE(WaitFor([&] { return fake_->streams() >= 3; }, 20s)) << fake_->streams();
  auto starts = fake_->starts();
  const Duration first = starts[1] - starts[0], second = starts[2] - starts[1];
  EXPECT_GE(first, 900ms);
  EXPECT_LE(first, 3s);
  EXPECT_GE(second, 1200ms);  // 1.6 s less 20% jitter is 1.28 s
  EXPECT_LE(second, 4s);
  // The first resolution, then one after each of the (at least) three ended streams.
  EXPECT_TRUE(dns_->log().WaitForCount("query[SRV] _zarnlb._tcp.svc.test", 4))
      << dns_->log().Output();
}

// A backend left out of one list and listed again (with a new token) within the retention
// time comes back on its old connection, still sending its old token.
TEST_F(ZarnlbPeerTest, RelistedWithinRetentionKeepsConnectionAndToken) {
  Start(Script::kServe);
  fake_->Push(List({Entry(b1_->addr(), "t1"), Entry(b2_->addr(), "t2")}));
  ASSERT_TRUE(CallUntil([&] { return b1_->calls() > 0 && b2_->calls() > 0; }));

  fake_->Push(List({Entry(b1_->addr(), "t1")}));
  // Once the list has been applied, B2 serves no more: six calls in a row to B1.
  int run = 0, last = b1_->calls();
  ASSERT_TRUE(CallUntil([&] {
    run = b1_->calls() == last + 1 ? run + 1 : 0;
    last = b1_->calls();
    return run >= 6;
  }));
  const int b2Calls = b2_->calls();

  fake_->Push(List({Entry(b1_->addr(), "t1"), Entry(b2_->addr(), "t2-new")}));
  ASSERT_TRUE(CallUntil([&] { return b2_->calls() > b2Calls; }));
  EXPECT_THAT(b2_->tokens(), ElementsAre(Pair("t2", b2_->calls())));
  EXPECT_THAT(b2_->peers(), SizeIs(1)) << "one connection throughout";
  EXPECT_THAT(b1_->peers(), SizeIs(1));
}

// The name's TXT record chooses pick-first under zarnlb: one subchannel over the whole list,
// so one connection serves every call.
TEST_F(ZarnlbPeerTest, PickFirstChildPolicyServesAllOverOneConnection) {
  Start(
      Script::kServe, 0s,
      R"([{"serviceConfig":{"loadBalancingConfig":[{"zarnlb":{"childPolicy":[{"pick_first":{}}]}}]}}])");
  fake_->Push(List({Entry(b1_->addr(), "t1"), Entry(b2_->addr(), "t2")}));
  for (int i = 0; i < 20; ++i) {
    auto [w, err] = Call();
    ASSERT_FALSE(err) << err.Text();
  }
  EXPECT_TRUE(dns_->log().WaitForLine("query[TXT] _zarn_config.svc.test"));
  EXPECT_EQ(b1_->calls(), 20) << "the first backend of the list";
  EXPECT_EQ(b2_->calls(), 0);
  EXPECT_EQ(a_->calls(), 0);
  EXPECT_THAT(b1_->peers(), SizeIs(1));
  EXPECT_THAT(b1_->tokens(), ElementsAre(Pair("t1", 20)));
}

}  // namespace
}  // namespace zarn::e2e
