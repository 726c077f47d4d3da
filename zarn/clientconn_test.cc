// SPDX-License-Identifier: Apache-2.0
// The channel's pieces in-process: dial options, target parsing, dial-time credential checks,
// method-config lookup, the retry throttler, interceptor chaining and the balancer adapter with a
// scripted policy.
#include "zarn/clientconn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn/base/format.h"
#include "zarn/codes/codes.h"
#include "zarn/credentials/credentials.h"
#include "zarn/status/status.h"
#include "zarn/vantle/rpc/status.pb.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn {

// Tests the channel in layers: options are applied to a bare dialOptions, targets are parsed
// without a channel, and Dial is run on passthrough targets for its errors and authority. The
// balancer tests put a ccBalancerWrapper between the fixture's channel and a ScriptedBalancer.
// ScriptedBuilder hands the wrapper the fixture's own policy object, so a test pushes updates into
// the wrapper and reads them back as text events through WaitEvents. The peer sets the channel's
// policy name under the channel's lock, because the wrapper's address filter depends on it.
class ClientConnTestPeer {
 public:
  static void SetCurBalancerName(ClientConn& cc, std::string name) {
    std::unique_lock<std::shared_mutex> l(cc.mu_);
    cc.curBalancerName_ = std::move(name);
  }
};

namespace {

using connectivity::State;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(DialOptionsTest, DefaultsAndEffects) {
  dialOptions d = defaultDialOptions();
  EXPECT_FALSE(d.block);
  EXPECT_FALSE(d.insecure);
  EXPECT_EQ(d.copts.WriteBufferSize, 32768);
  EXPECT_EQ(d.copts.ReadBufferSize, 32768);
  EXPECT_EQ(d.timeout, Duration::zero());
  EXPECT_FALSE(d.balancerBuilder);

  auto tls1 = credentials::NewTLS();
  auto tls2 = credentials::NewTLS();
  // The options hit one struct in list order, so tls1 is stored and then replaced by tls2.
  // WithInsecure next to credentials is accepted at this stage; the conflict shows up only in
  // Dial.
  for (const auto& o : {WithBlock(), WithInsecure(), WithTransportCredentials(tls1),
                        WithTransportCredentials(tls2), WithChannelzParentID(7)}) {
    o.apply(&d);
  }
  EXPECT_TRUE(d.block);
  EXPECT_TRUE(d.insecure);
  EXPECT_EQ(d.copts.TransportCredentials, tls2);  // the last wins
  EXPECT_EQ(d.channelzParentID, 7);
}

TEST(DialOptionsTest, KeepaliveBelowTenSecondsIsRaisedWithAWarning) {
  zarnlog::LogCapture logs;
  dialOptions d = defaultDialOptions();
  WithKeepaliveParams({5s, 1s, true}).apply(&d);
  EXPECT_EQ(d.copts.KeepaliveParams.Time, 10s);
  EXPECT_TRUE(d.copts.KeepaliveParams.PermitWithoutStream);
  WithKeepaliveParams({30s, 1s, false}).apply(&d);
  EXPECT_EQ(d.copts.KeepaliveParams.Time, 30s);
  // ElementsAre matches the complete list, so this also proves that the 30s setting logged
  // nothing.
  EXPECT_THAT(logs.Messages(),
              ::testing::ElementsAre(
                  "WARNING: Adjusting keepalive ping interval to minimum period of 10s"));
}

TEST(DialOptionsDeathTest, UnknownBalancerNameStopsTheProgram) {
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 1 does not end the
  // test run.
  EXPECT_EXIT(WithBalancerName("no_such_policy"), ::testing::ExitedWithCode(1),
              "zarn.WithBalancerName: no balancer is registered for name no_such_policy");
}

TEST(DialOptionsTest, BalancerNameIsCaseInsensitive) {
  InitChannel();
  dialOptions d = defaultDialOptions();
  WithBalancerName("PICK_FIRST").apply(&d);
  ASSERT_TRUE(d.balancerBuilder);
  EXPECT_EQ(d.balancerBuilder->Name(), "pick_first");
}

TEST(DialOptionsTest, InterceptorsRunFirstToLast) {
  std::vector<int> order;
  dialOptions d;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value so that each interceptor keeps its own number; order is shared by
    // reference.
    d.chainUnaryInts.push_back([&order, i](const ContextPtr& ctx, const std::string& m,
                                           const google::protobuf::Message& req,
                                           google::protobuf::Message* reply, ClientConn* cc,
                                           const UnaryInvoker& inv,
                                           const std::vector<CallOptionPtr>& opts) {
      // The number is recorded before inv is called, so order shows entry into the chain. An
      // interceptor that did not call inv would cut off the later ones and the real invoker.
      order.push_back(i);
      return inv(ctx, m, req, reply, cc, opts);
    });
  }
  chainUnaryClientInterceptors(&d);
  ASSERT_TRUE(d.unaryInt);
  bool invoked = false;
  UnaryInvoker real = [&](const ContextPtr&, const std::string&, const google::protobuf::Message&,
                          google::protobuf::Message*, ClientConn*,
                          const std::vector<CallOptionPtr>&) {
    invoked = true;
    return Error();
  };
  vantle::rpc::Status req;
  // The null reply and null channel are fine here because neither the interceptors nor the invoker
  // dereference them.
  d.unaryInt(Background(), "/s/m", req, nullptr, nullptr, real, {});
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(invoked);
}

TEST(ParseTargetTest, Table) {
  struct Case {
    std::string in;
    resolver::Target want;
  } cases[] = {
      {"dns:///localhost:10000", {"dns", "", "localhost:10000"}},
      {"dns://127.0.0.1:53/svc.test:80", {"dns", "127.0.0.1:53", "svc.test:80"}},
      {"dns://a/b/c", {"dns", "a", "b/c"}},
      {"dns://nohost", {"", "", "dns://nohost"}},
      {"localhost:10000", {"", "", "localhost:10000"}},
      {"passthrough:///", {"passthrough", "", ""}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseTarget(c.in), c.want) << c.in;
  }
  auto [a, b, ok] = split2("x::y", "::");
  EXPECT_TRUE(ok);
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, "y");
  EXPECT_FALSE(std::get<2>(split2("xy", "::")));
}

TEST(DialTest, CredentialChecks) {
  auto tls = credentials::NewTLS();
  struct Case {
    std::vector<DialOption> opts;
    // Points at the expected error itself, which works because the error functions return
    // references, not temporaries.
    const Error* want;
  };
  std::vector<Case> cases;
  cases.push_back({{WithInsecure(), WithTransportCredentials(tls)}, &errCredentialsConflict()});
  cases.push_back({{}, &errNoTransportSecurity()});
  for (auto& c : cases) {
    auto [cc, err] = Dial("passthrough:///127.0.0.1:1", c.opts);
    EXPECT_FALSE(cc);
    EXPECT_TRUE(err == *c.want) << err.Text();
  }
  auto [cc, err] = Dial("passthrough:///127.0.0.1:1", {WithTransportCredentials(tls)});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cc->authority(), "127.0.0.1:1");
  // The order matters: the first Close succeeds, the second reports that the channel is already
  // closing, and the state stays Shutdown.
  EXPECT_FALSE(cc->Close());
  EXPECT_TRUE(cc->Close() == ErrClientConnClosing());
  EXPECT_EQ(cc->GetState(), State::Shutdown);
}

TEST(DialTest, UnregisteredSchemeFallsBackWithWholeTargetAsEndpoint) {
  zarnlog::LogCapture logs;
  // Parsed by itself this target would be scheme "foo", authority "a", endpoint "b". With no
  // resolver for "foo", the endpoint becomes the full original string, not just "b".
  auto [cc, err] = Dial("foo://a/b", {WithInsecure()});
  ASSERT_FALSE(err);
  EXPECT_EQ(cc->parsedTarget(), (resolver::Target{"passthrough", "", "foo://a/b"}));
  EXPECT_EQ(cc->authority(), "foo://a/b");
  cc->Close();
  auto [cc2, err2] = Dial("127.0.0.1:9", {WithInsecure()});
  ASSERT_FALSE(err2);
  EXPECT_EQ(cc2->authority(), "127.0.0.1:9");
  cc2->Close();
}

TEST(DialTest, OverriddenServerNameIsTheAuthority) {
  auto creds = credentials::NewClientTLSFromCert(nullptr, "foo.test.zarn.example");
  auto [cc, err] = Dial("passthrough:///127.0.0.1:1", {WithTransportCredentials(creds)});
  ASSERT_FALSE(err);
  EXPECT_EQ(cc->authority(), "foo.test.zarn.example");
  cc->Close();
}

TEST(RetryThrottlerTest, TokensAndThreshold) {
  // Starts with 10 tokens, threshold 5 and 0.1 returned per success. Each throttle() takes one
  // token and then compares: 9, 8, 7 and 6 are above the threshold and let the retry through.
  retryThrottler t(10, 5, 0.1);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(t.throttle()) << i;
  EXPECT_TRUE(t.throttle());  // the fifth in a row leaves 5 = threshold
  EXPECT_DOUBLE_EQ(t.tokens(), 5);
  t.successfulRPC();
  EXPECT_DOUBLE_EQ(t.tokens(), 5.1);
  // A hundred successes would bring 5.1 to 15.1; the count is capped at the initial 10.
  for (int i = 0; i < 100; ++i) t.successfulRPC();
  EXPECT_DOUBLE_EQ(t.tokens(), 10);
}

// A policy that records what the adapter delivers and can be told to block.
class ScriptedBalancer final : public balancer::V2Balancer {
 public:
  // Guards events, which the adapter's deliveries write and the test thread reads in WaitEvents.
  std::mutex mu;
  std::vector<std::string> events;
  Event release;
  Event started;
  bool block = false;
  std::shared_ptr<balancer::ClientConn> cc;

  void record(std::string e) {
    // Blocking comes before the event is stored, so once started has fired the delivery is in
    // progress but not yet visible in events. The 10s limit keeps a failed test from hanging.
    if (block) {
      started.Fire();
      release.Wait(Clock::now() + 10s);
    }
    {
      std::lock_guard<std::mutex> l(mu);
      events.push_back(std::move(e));
    }
    // Notified after the lock is released, so a woken waiter can take mu at once.
    changed.Notify();
  }
  Notifier changed;
  void UpdateClientConnState(const balancer::ClientConnState& s) override {
    std::string e = "addrs:";
    // Every address is followed by a comma, the last one too: "a" and "lb" give "addrs:a,lb,".
    for (const auto& a : s.ResolverState.Addresses) e += a.Addr + ",";
    record(e);
  }
  void UpdateSubConnState(const std::shared_ptr<balancer::SubConn>&,
                          const balancer::SubConnState& s) override {
    record(Sprintf("state:%v", s.ConnectivityState));
  }
  // These two callbacks record nothing, so an adapter that used them would leave the tests short
  // of events.
  void HandleResolvedAddrs(const std::vector<resolver::Address>&, Error) override {}
  void HandleSubConnStateChange(const std::shared_ptr<balancer::SubConn>&, State) override {}
  void Close() override { record("close"); }
};

class ScriptedBuilder final : public balancer::Builder {
 public:
  explicit ScriptedBuilder(std::shared_ptr<ScriptedBalancer> b, std::string name)
      : b_(std::move(b)), name_(std::move(name)) {}
  std::shared_ptr<balancer::Balancer> Build(std::shared_ptr<balancer::ClientConn> cc,
                                            const balancer::BuildOptions&) override {
    // Build returns the same instance each time, so the test can inspect the very policy that the
    // wrapper drives.
    b_->cc = cc;
    return b_;
  }
  std::string Name() const override { return name_; }

 private:
  std::shared_ptr<ScriptedBalancer> b_;
  std::string name_;
};

class BalancerAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cc, err] = Dial("passthrough:///", {WithInsecure()});
    ASSERT_FALSE(err);
    cc_ = cc;
  }
  void TearDown() override { cc_->Close(); }

  std::vector<std::string> WaitEvents(size_t n) {
    // One deadline covers all the waits together, so the total stays near 10s however many
    // notifications arrive.
    TimePoint deadline = Clock::now() + 10s;
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> l(pol_->mu);
        if (pol_->events.size() >= n) return pol_->events;
      }
      if (!pol_->changed.Wait(deadline)) break;
    }
    // Reads once more after the wait gives up and returns what did arrive, so the caller's
    // comparison shows the partial list.
    std::lock_guard<std::mutex> l(pol_->mu);
    return pol_->events;
  }

  balancer::ClientConnState Result(std::vector<std::pair<std::string, bool>> addrs) {
    balancer::ClientConnState s;
    // The bool marks a balancer address, the kind the wrapper may filter out.
    for (auto& [a, lb] : addrs) {
      resolver::Address ad;
      ad.Addr = a;
      ad.Type = lb ? resolver::AddressType::ZARNLB : resolver::AddressType::Backend;
      s.ResolverState.Addresses.push_back(ad);
    }
    return s;
  }

  std::shared_ptr<ClientConn> cc_;
  std::shared_ptr<ScriptedBalancer> pol_ = std::make_shared<ScriptedBalancer>();
};

TEST_F(BalancerAdapterTest, StatesInOrderOnlyLastResultAndZarnlbFiltered) {
  auto w = ccBalancerWrapper::newCCBalancerWrapper(
      cc_, std::make_shared<ScriptedBuilder>(pol_, "scripted"), balancer::BuildOptions{});
  pol_->block = true;
  w->updateClientConnState(Result({{"first", false}}));
  // Without this wait "first" could still be pending when "second" arrives and be replaced by it,
  // and the expected "addrs:first," would be missing.
  ASSERT_TRUE(pol_->started.Wait(Clock::now() + 10s));  // the policy is busy with "first"
  // A wrapper around null is enough, since the scripted policy ignores the SubConn and records
  // only the state.
  auto sc = std::make_shared<acBalancerWrapper>(nullptr);
  w->handleSubConnStateChange(sc, State::Connecting);
  w->handleSubConnStateChange(sc, State::Ready);
  w->handleSubConnStateChange(sc, State::TransientFailure);
  w->updateClientConnState(Result({{"second", false}}));
  // Replaces "second", which the busy policy has not taken yet. The three states are all kept, and
  // "lb" is dropped because the channel's policy is not "zarnlb".
  w->updateClientConnState(Result({{"third", false}, {"lb", true}}));
  // block is a plain bool, so it is cleared while the policy is parked in record(), before Fire
  // lets it read the flag again.
  pol_->block = false;
  pol_->release.Fire();
  auto ev = WaitEvents(5);
  EXPECT_EQ(ev, (std::vector<std::string>{"addrs:first,", "state:CONNECTING", "state:READY",
                                          "state:TRANSIENT_FAILURE", "addrs:third,"}));
  w->close();
  // The sixth event is "close"; waiting for it lets the policy finish before the fixture is torn
  // down.
  WaitEvents(6);
}

TEST_F(BalancerAdapterTest, ZarnlbPolicyKeepsBalancerAddresses) {
  std::shared_ptr<ccBalancerWrapper> w;
  // The filter compares the channel's current policy name exactly.
  ClientConnTestPeer::SetCurBalancerName(*cc_, "zarnlb");
  w = ccBalancerWrapper::newCCBalancerWrapper(
      cc_, std::make_shared<ScriptedBuilder>(pol_, "zarnlb"), balancer::BuildOptions{});
  // The channel's name must be set before this update. Naming the builder "zarnlb" would not by
  // itself keep "lb" in the list.
  w->updateClientConnState(Result({{"a", false}, {"lb", true}}));
  EXPECT_EQ(WaitEvents(1)[0], "addrs:a,lb,");
  w->close();
}

}  // namespace
}  // namespace zarn
