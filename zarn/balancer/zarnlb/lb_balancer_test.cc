// SPDX-License-Identifier: Apache-2.0
// The policy on a fake parent ClientConn, with the balancer channel's dial replaced by a
// recorder and server lists handed in directly.
#include "zarn/balancer/zarnlb/lb_balancer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

#include "google/protobuf/descriptor.h"
#include "zarn/status/status.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::balancer::zarnlb {

// Stands in for the balancer stream of the policy.
class lbBalancerTestPeer {
 public:
  // Takes mu_ because the flag is guarded by it. With the dial faked no stream opens by itself,
  // and a non-Ready aggregate without an open stream sends the policy into fallback. Tests of
  // plain state changes therefore set this first.
  static void SetStreamOpen(lbBalancer& b, bool open) {
    std::lock_guard<std::mutex> lock(b.mu_);
    b.remoteBalancerConnected_ = open;
  }
  // Hands out the mutex unlocked. While a test holds it, each policy operation that needs mu_
  // blocks, so it must be released before Close is expected to return, the one in TearDown
  // included.
  static std::mutex& Mu(lbBalancer& b) { return b.mu_; }
  // Reads the event without mu_, so a test can poll it while holding that lock itself. Close fires
  // the event before it takes mu_, which is what lets the poll succeed.
  static bool Closing(lbBalancer& b) { return b.doneCh_.HasFired(); }
  // What the fallback timer's task runs when it fires.
  static void FallbackCheck(lbBalancer& b) { b.fallbackToBackendsAfter(); }
};

namespace {

using connectivity::State;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Records what the policy asks of a subchannel and never changes state by itself: a test has to
// report each state through SetState.
class FakeSubConn final : public SubConn {
 public:
  explicit FakeSubConn(std::vector<resolver::Address> a) : addrs(std::move(a)) {}
  void Connect() override { ++connects; }
  // Replaces the list instead of adding to it, so addrs shows what the subchannel would connect to
  // now.
  void UpdateAddresses(const std::vector<resolver::Address>& a) override { addrs = a; }
  std::vector<resolver::Address> addrs;
  // Atomic because the fallback task connects on its own thread while the test thread polls the
  // count.
  std::atomic<int> connects{0};
};

// One successful NewSubConn call. addrs is the list at creation and stays as it was, while
// sc->addrs follows later UpdateAddresses calls.
struct Made {
  std::shared_ptr<FakeSubConn> sc;
  std::vector<resolver::Address> addrs;
  NewSubConnOptions opts;
};

// The parent channel. The fallback task calls it from another thread.
class FakeParent final : public balancer::ClientConn {
 public:
  // An empty list is refused and leaves no record, so NumMade counts successes only. Records are
  // appended in call order, which is why tests can address them as made[0], made[1] and so on.
  std::pair<std::shared_ptr<SubConn>, Error> NewSubConn(const std::vector<resolver::Address>& a,
                                                        const NewSubConnOptions& o) override {
    std::lock_guard<std::mutex> lock(mu);
    if (a.empty()) return {nullptr, Error::New("empty address list")};
    auto sc = std::make_shared<FakeSubConn>(a);
    made.push_back({sc, a, o});
    // Wakes WaitMade and also the test that waits on cv directly to show that nothing gets made.
    cv.notify_all();
    return {sc, Error()};
  }
  // Only records the removal. No Shutdown is reported back, so the policy keeps its state entry
  // for the subchannel unless the test sends that state.
  void RemoveSubConn(const std::shared_ptr<SubConn>& sc) override {
    std::lock_guard<std::mutex> lock(mu);
    removed.push_back(sc);
  }
  void ResolveNow(const resolver::ResolveNowOption&) override { ++resolveNow; }
  std::string Target() const override { return "parent"; }
  // Keeps the latest report only. The picker stays null until the first one, which is how a test
  // can tell that the policy has reported nothing yet.
  void UpdateBalancerState(State s, std::shared_ptr<Picker> p) override {
    std::lock_guard<std::mutex> lock(mu);
    state = s;
    picker = std::move(p);
  }

  // Waits (bounded) until `n` subchannels were made.
  bool WaitMade(size_t n) {
    // The predicate is checked before the first wait, so subchannels made earlier count too. `n`
    // is a minimum, and false means that 5 s passed without reaching it.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [&] { return made.size() >= n; });
  }
  size_t NumMade() {
    std::lock_guard<std::mutex> lock(mu);
    return made.size();
  }
  // Returns a shared pointer copied under the lock, so the picker stays alive through a Pick even
  // when the policy installs another one meanwhile.
  std::shared_ptr<balancer::Picker> CurrentPicker() {
    std::lock_guard<std::mutex> lock(mu);
    return picker;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Made> made;
  std::vector<std::shared_ptr<SubConn>> removed;
  std::atomic<int> resolveNow{0};
  State state = State::Idle;
  std::shared_ptr<balancer::Picker> picker;
};

// Leaves Type at its default, which the policy treats as a backend: such addresses are what the
// fallback connects to.
resolver::Address Backend(const std::string& a) {
  resolver::Address r;
  r.Addr = a;
  return r;
}

// The policy dials by `name`, not by `a`: the dials_ checks compare against the server name given
// here.
resolver::Address Balancer(const std::string& a, const std::string& name) {
  resolver::Address r;
  r.Addr = a;
  r.Type = resolver::AddressType::ZARNLB;
  r.ServerName = name;
  return r;
}

// `ip` holds raw address bytes in network order, not dotted text. Nothing is checked here, so
// tests can build entries with a wrong length or a port such as -1 or 65536.
lb::v1::Server Server(const std::string& ip, int port, const std::string& token) {
  lb::v1::Server s;
  s.set_ip_address(ip);
  s.set_port(port);
  s.set_load_balance_token(token);
  return s;
}
const std::string kIP1("\x0a\x00\x00\x01", 4), kIP2("\x0a\x00\x00\x02", 4);

// Keeps the order of the entries, which matters: subchannels are made in that order and the drop
// cycle steps through it.
lb::v1::ServerList List(std::vector<lb::v1::Server> servers) {
  lb::v1::ServerList l;
  for (auto& s : servers) *l.add_servers() = std::move(s);
  return l;
}

// Has neither address nor port: a drop entry takes a turn in the pick cycle but never leads to a
// subchannel.
lb::v1::Server DropEntry(const std::string& token) {
  lb::v1::Server s;
  s.set_load_balance_token(token);
  s.set_drop(true);
  return s;
}

std::string TokenOf(const resolver::Address& a) {
  if (!a.Metadata) return "<none>";
  auto v = a.Metadata->Get("lb-token");
  return v.empty() ? "<none>" : v[0];
}

class PolicyTest : public ::testing::Test {
 protected:
  // The default of one hour keeps the fallback timer from firing during a test; tests of the timed
  // fallback pass 20 ms. A second call replaces bal_ but keeps parent_, and TearDown closes only
  // the latest policy, so the test must close an earlier one.
  void Build(Duration fallback = 1h, BuildOptions opt = {}) {
    InitChannel();  // the balancer channel's options name pick_first and the resolver hook
    // Records the name and reports success with a null channel. An error here would end the
    // process, since the policy treats a failed dial as fatal.
    lbBuilder builder(fallback, [this](const std::string& target, std::vector<DialOption>) {
      dials_.push_back(target);
      return std::pair<std::shared_ptr<zarn::ClientConn>, Error>(nullptr, Error());
    });
    opt.Target.Endpoint = "svc.test";
    bal_ = std::dynamic_pointer_cast<lbBalancer>(builder.Build(parent_, opt));
    ASSERT_NE(bal_, nullptr);
  }
  // Also runs after tests that closed the policy themselves, which works because a second Close
  // does nothing.
  void TearDown() override {
    if (bal_) bal_->Close();
  }

  // An empty `config` leaves BalancerConfig null, as in an update without any service config,
  // whereas "{}" passes a parsed but empty one. If parsing fails, the assertion returns from this
  // helper before the policy sees the update.
  void Update(std::vector<resolver::Address> addrs, std::string config = "") {
    ClientConnState s;
    s.ResolverState.Addresses = std::move(addrs);
    if (!config.empty()) {
      auto [cfg, err] = parseConfig(config);
      ASSERT_FALSE(err) << err.Text();
      s.BalancerConfig = cfg;
    }
    bal_->UpdateClientConnState(s);
  }
  void SetState(const std::shared_ptr<SubConn>& sc, State s) {
    bal_->UpdateSubConnState(sc, SubConnState{s});
  }
  // Every subchannel made so far, Ready.
  void AllReady() {
    // Walks `made` without the parent's lock, since SetState can lead back into
    // UpdateBalancerState, which takes it. Call this only when no fallback task can still be
    // adding subchannels.
    for (auto& m : parent_->made) SetState(m.sc, State::Ready);
  }
  // Fetches the picker anew for each pick, so consecutive calls follow picker changes. Needs a
  // picker to have been reported before; otherwise it dereferences null.
  PickResult Pick() { return parent_->CurrentPicker()->Pick(Background(), {}); }

  std::shared_ptr<FakeParent> parent_ = std::make_shared<FakeParent>();
  std::shared_ptr<lbBalancer> bal_;
  std::vector<std::string> dials_;
};

TEST(Init, RegistersThePolicyAndTheSchema) {
  Init();
  // The mixed-case name shows that the lookup ignores case, while the builder itself reports the
  // lower-case name.
  auto b = balancer::Get("ZarnLB");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Name(), "zarnlb");
  // Get returns the builder interface; parsing is a separate base class of the same object, hence
  // the cross cast.
  auto* parser = dynamic_cast<ConfigParser*>(b.get());
  ASSERT_NE(parser, nullptr);
  auto [cfg, err] = parser->ParseConfig(R"({"childPolicy": [{"pick_first": {}}]})");
  ASSERT_FALSE(err);
  EXPECT_TRUE(childIsPickFirst(dynamic_cast<const zarnlbServiceConfig*>(cfg.get())));
  for (const char* name :
       {"zarn.lb.v1.LoadBalanceRequest", "zarn.lb.v1.InitialLoadBalanceRequest",
        "zarn.lb.v1.ClientStatsPerToken", "zarn.lb.v1.ClientStats",
        "zarn.lb.v1.LoadBalanceResponse", "zarn.lb.v1.InitialLoadBalanceResponse",
        "zarn.lb.v1.ServerList", "zarn.lb.v1.Server"}) {
    EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name),
              nullptr)
        << name;
  }
  EXPECT_EQ(errServerTerminatedConnection().Text(),
            "zarnlb: failed to recv server list: server terminated connection");
}

TEST(Config, ChildPolicyChoosesTheMode) {
  // The first entry with a known name decides. In the fourth row round_robin stands first, so the
  // later pick_first has no effect; in the fifth "other" is passed over and pick_first wins.
  // "PICK_FIRST" is no known policy name and leaves the default, although the member name itself
  // matches in any case. When the member occurs twice, the last row expects the second to count.
  const struct {
    const char* json;
    bool pickFirst;
  } rows[] = {
      {R"({})", false},
      {R"({"childPolicy": null})", false},
      {R"({"childPolicy": []})", false},
      {R"({"childPolicy": [{"round_robin": {}}, {"pick_first": {}}]})", false},
      {R"({"CHILDPOLICY": [{"other": {}}, {"pick_first": {}}]})", true},
      {R"({"ChildPolicy": [{"PICK_FIRST": {}}]})", false},
      {R"({"childpolicy": [{"pick_first": {}, "round_robin": {}}]})", false},
      {R"({"other": 1, "childPolicy": [{"pick_first": {"x": [1, 2]}}]})", true},
      {R"({"childPolicy": [{"pick_first": {}}], "childPolicy": [{"round_robin": {}}]})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto [cfg, err] = parseConfig(row.json);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(childIsPickFirst(cfg.get()), row.pickFirst);
  }
  EXPECT_FALSE(childIsPickFirst(nullptr));
  auto [cfg, err] = parseConfig(R"({"childPolicy": [{"pick_first": {"a": [1,2]}}]})");
  ASSERT_FALSE(err);
  // The value must be the source text itself: the space after the colon and the missing one after
  // the comma would not both survive being written out again.
  EXPECT_EQ(cfg->ChildPolicy->at(0).at("pick_first"), R"({"a": [1,2]})");
}

TEST(Config, WrongShapesAreRefused) {
  for (const char* json : {R"([])", R"({"childPolicy": {}})", R"({"childPolicy": [1]})",
                           R"({"childPolicy": "pick_first"})"}) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(parseConfig(json).second);
    // The null dial function does no harm because parsing never dials. This checks that the
    // builder passes the parser's error on.
    EXPECT_TRUE(lbBuilder(1s, nullptr).ParseConfig(json).second);
  }
}

TEST(BackendAddress, FromServerEntries) {
  // Fifteen zero bytes and a one make the 16 bytes of ::1. The zeros come from a count because a
  // plain literal would stop at the first one.
  const std::string v6loop = std::string(15, '\0') + '\x01';
  const std::string mapped = std::string(10, '\0') + "\xff\xff" + kIP1;
  const struct {
    const char* name;
    std::string ip;
    int port;
    const char* want;  // null: no backend
  } rows[] = {
      {"IPv4", kIP1, 443, "10.0.0.1:443"},
      {"IPv6 loopback", v6loop, 443, "[::1]:443"},
      {"mapped IPv4 is dotted", mapped, 443, "10.0.0.1:443"},
      {"highest port", kIP1, 65535, "10.0.0.1:65535"},
      {"3 bytes", std::string("\x0a\x00\x00", 3), 443, nullptr},
      {"no address", "", 443, nullptr},
      {"port 0", kIP1, 0, nullptr},
      {"negative port", kIP1, -1, nullptr},
      {"port above 65535", kIP1, 65536, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto a = backendAddress(Server(row.ip, row.port, "tok"));
    if (!row.want) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Addr, row.want);
    EXPECT_EQ(a->Type, resolver::AddressType::Backend);
    EXPECT_EQ(a->ServerName, "");
    EXPECT_EQ(TokenOf(*a), "tok");
  }
  // An empty token is still sent.
  auto a = backendAddress(Server(kIP1, 1, ""));
  ASSERT_TRUE(a && a->Metadata);
  // One empty value proves that the key is present. A dropped token would give an empty list
  // instead.
  EXPECT_THAT(a->Metadata->Get("lb-token"), ::testing::ElementsAre(""));
}

TEST_F(PolicyTest, BuildDialsNothingAndNamesItsResolver) {
  Build();
  EXPECT_TRUE(dials_.empty());
  EXPECT_EQ(bal_->target(), "svc.test");
  EXPECT_THAT(bal_->scheme(), ::testing::StartsWith("zarnlb_internal_"));
  auto first = bal_;
  Build();
  // Each policy has its own scheme, so two policies alive in one process do not share a resolver.
  EXPECT_NE(first->scheme(), bal_->scheme());
  // bal_ now points to the second policy, so TearDown would not close this one.
  first->Close();
  // Both policies were built on the same parent_, so a null picker covers the two of them.
  EXPECT_EQ(parent_->CurrentPicker(), nullptr) << "nothing reported before a subchannel exists";
}

TEST_F(PolicyTest, DialsOnceWithTheFirstBalancerName) {
  Build();
  Update({}, R"({"childPolicy": [{"round_robin": {}}]})");  // configuration only
  EXPECT_TRUE(dials_.empty());
  Update({Backend("1.1.1.1:1"), Balancer("2.2.2.2:2", "lb-a"), Balancer("3.3.3.3:3", "lb-b")});
  Update({Balancer("4.4.4.4:4", "lb-c")});
  Update({Backend("1.1.1.1:1")});
  // Neither "lb-b", second in its update, nor the later "lb-c" leads to a dial: the channel is
  // dialled once, with the first name seen.
  EXPECT_THAT(dials_, ::testing::ElementsAre("lb-a"));
  EXPECT_EQ(parent_->NumMade(), 0u) << "no subchannel before a list or the fallback";
}

TEST_F(PolicyTest, FallbackAfterTheTimeoutThenTheServerListReplacesIt) {
  // Short enough for the real timer to fire within the test.
  Build(20ms);
  Update({Backend("1.1.1.1:1"), Backend("1.1.1.2:1"), Balancer("2.2.2.2:2", "lb")});
  ASSERT_TRUE(parent_->WaitMade(2));
  // The fallback task connects each subchannel after making it: wait for that too.
  auto allConnected = [&] {
    std::lock_guard<std::mutex> lock(parent_->mu);
    for (auto& m : parent_->made) {
      if (m.sc->connects == 0) return false;
    }
    return true;
  };
  // Polls for at most 500 * 10 ms = 5 s, then goes on; the exact count is checked below, so a
  // timeout shows up there.
  for (int i = 0; i < 500 && !allConnected(); ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard<std::mutex> lock(parent_->mu);
    for (auto& m : parent_->made) {
      EXPECT_EQ(m.opts.CredsBundle, nullptr);
      EXPECT_EQ(m.addrs.size(), 1u);
      EXPECT_EQ(m.sc->connects, 1);
    }
  }
  AllReady();
  PickResult r = Pick();
  ASSERT_FALSE(r.err);
  // An empty `done` means that no load statistics are kept for the call. The balancer did not
  // choose this backend.
  EXPECT_FALSE(r.done) << "fallback calls are not counted";

  bal_->processServerList(List({Server(kIP1, 443, "t1")}));
  // Two fallback subchannels plus one for the list, made before processServerList returns, so no
  // waiting is needed.
  ASSERT_EQ(parent_->NumMade(), 3u);
  EXPECT_EQ(parent_->made[2].addrs[0].Addr, "10.0.0.1:443");
  EXPECT_EQ(TokenOf(parent_->made[2].addrs[0]), "t1");
  SetState(parent_->made[2].sc, State::Ready);
  r = Pick();
  ASSERT_FALSE(r.err);
  // The two fallback subchannels were reported Ready too, yet the pick must be the new one: the
  // list has taken them out of the set.
  EXPECT_EQ(r.sub_conn, parent_->made[2].sc);
  EXPECT_TRUE(r.done) << "balancer-driven calls are counted";
}

TEST_F(PolicyTest, AServerListPreventsTheTimedFallback) {
  Build(20ms);
  Update({Backend("1.1.1.1:1"), Balancer("2.2.2.2:2", "lb")});
  bal_->processServerList(List({}));  // equal to the empty stored list, still received
  std::unique_lock<std::mutex> lock(parent_->mu);
  // Waits ten times the 20 ms timeout; false means that no subchannel appeared. The empty list
  // alone has to stop the fallback, so receipt is tracked apart from the list's contents.
  EXPECT_FALSE(parent_->cv.wait_for(lock, 200ms, [&] { return !parent_->made.empty(); }));
}

TEST_F(PolicyTest, NoBalancerAddressStillFallsBack) {
  // Installed before the update, because the message is logged while that update is handled.
  zarnlog::LogCapture logs;
  Build(20ms);
  Update({Backend("1.1.1.1:1")});
  EXPECT_THAT(logs.Messages(),
              Contains("ERROR: zarnlb: no remote balancer address is available, should never "
                       "happen"));
  EXPECT_TRUE(dials_.empty());
  ASSERT_TRUE(parent_->WaitMade(1));
  EXPECT_EQ(parent_->made[0].addrs[0].Addr, "1.1.1.1:1");
  // The fallback follows the resolver's backends, before and after a balancer is named.
  Update({Backend("1.1.1.4:1")});
  // No wait here: once in fallback, the policy applies the resolver's backends within the update
  // itself instead of starting another timer.
  ASSERT_EQ(parent_->NumMade(), 2u);
  EXPECT_EQ(parent_->made[1].addrs[0].Addr, "1.1.1.4:1");
  Update({Backend("1.1.1.3:1"), Balancer("2.2.2.2:2", "lb")});
  EXPECT_THAT(dials_, ::testing::ElementsAre("lb"));
  // Naming a balancer does not end the fallback; only a server list does, and none has arrived.
  ASSERT_EQ(parent_->NumMade(), 3u);
  EXPECT_EQ(parent_->made[2].addrs[0].Addr, "1.1.1.3:1");
}

TEST_F(PolicyTest, AggregateStatesAndPickers) {
  Build();
  Update({Balancer("2.2.2.2:2", "lb")});
  lbBalancerTestPeer::SetStreamOpen(*bal_, true);
  bal_->processServerList(List({Server(kIP1, 1, "a"), Server(kIP2, 1, "b")}));
  ASSERT_EQ(parent_->NumMade(), 2u);
  auto a = parent_->made[0].sc, b = parent_->made[1].sc;
  // Neither Ready nor Connecting is present, so two idle subchannels add up to TransientFailure.
  // One Connecting is enough to change that, and one Ready outranks both.
  EXPECT_EQ(parent_->state, State::TransientFailure) << "all new and idle";
  EXPECT_TRUE(Pick().err == ErrTransientFailure());
  SetState(a, State::Connecting);
  EXPECT_EQ(parent_->state, State::Connecting);
  EXPECT_TRUE(Pick().err == ErrNoSubConnAvailable());
  SetState(a, State::Ready);
  EXPECT_EQ(parent_->state, State::Ready);
  // Only Ready subchannels are picked, so `b`, still idle, gets no turn.
  EXPECT_EQ(Pick().sub_conn, a);
  // Compared with an earlier count because making the subchannel has already connected it.
  const int before = b->connects;
  SetState(b, State::Idle);
  EXPECT_EQ(b->connects, before + 1) << "an idle subchannel reconnects at once";
  // Shutdown erases the state entry. The Ready that follows finds no entry and must not bring the
  // aggregate back to Ready.
  SetState(a, State::Shutdown);
  SetState(a, State::Ready);  // unknown now: ignored
  EXPECT_NE(parent_->state, State::Ready);
}

// A backend dropped from the list waits in the cache with its state entry kept: when it goes
// Idle there, it is reconnected at once like a listed one.
TEST_F(PolicyTest, CachedSubConnGoingIdleReconnectsAtOnce) {
  Build();
  Update({Balancer("2.2.2.2:2", "lb")});
  lbBalancerTestPeer::SetStreamOpen(*bal_, true);
  bal_->processServerList(List({Server(kIP1, 1, "a"), Server(kIP2, 1, "b")}));
  ASSERT_EQ(parent_->NumMade(), 2u);
  auto b = parent_->made[1].sc;
  SetState(b, State::Ready);
  // Leaves out the second backend, which moves its subchannel into the cache instead of removing
  // it on the parent.
  bal_->processServerList(List({Server(kIP1, 1, "a")}));
  EXPECT_TRUE(parent_->removed.empty()) << "kept by the cache";
  const int before = b->connects;
  SetState(b, State::Idle);
  EXPECT_EQ(b->connects, before + 1);
  // Listed again: the kept subchannel comes back, no new one is made.
  bal_->processServerList(List({Server(kIP1, 1, "a"), Server(kIP2, 1, "b2")}));
  // The new token "b2" does not matter here: the cached subchannel is found by address without
  // metadata.
  EXPECT_EQ(parent_->NumMade(), 2u);
}

// A task that passed its check just before Close (the fallback timer's task firing, a server
// list read off the stream) must not make subchannels once Close has returned. The test holds
// the policy's lock so that the task waits for it with Close already under way.
TEST_F(PolicyTest, NoSubConnIsMadeByATaskRacingClose) {
  // The two paths that can make subchannels outside the adapter's calls. Each must check for Close
  // again after getting mu_.
  const struct {
    const char* name;
    std::function<void(lbBalancer&)> task;
  } rows[] = {
      {"fallback timer", [](lbBalancer& b) { lbBalancerTestPeer::FallbackCheck(b); }},
      {"server list", [](lbBalancer& b) { b.processServerList(List({Server(kIP1, 1, "a")})); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new parent for each row, so that the final count starts from zero.
    parent_ = std::make_shared<FakeParent>();
    Build();
    Update({Backend("1.1.1.1:1"), Balancer("2.2.2.2:2", "lb")});
    // Taken after Update, which needs mu_ itself, and before either thread starts, so neither can
    // get past the lock early.
    std::unique_lock<std::mutex> held(lbBalancerTestPeer::Mu(*bal_));
    std::atomic<bool> started{false};
    std::thread task([&] {
      started = true;
      row.task(*bal_);
    });
    // Shows only that the thread runs, not that it has reached the lock. The expected result is
    // zero subchannels in either order, so the test does not depend on it.
    for (int i = 0; i < 100000 && !started; ++i) std::this_thread::yield();
    std::thread closer([&] { bal_->Close(); });
    for (int i = 0; i < 5000 && !lbBalancerTestPeer::Closing(*bal_); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(lbBalancerTestPeer::Closing(*bal_));
    // Released only after doneCh_ has fired. Whichever thread gets mu_ first, the task then runs
    // its locked part with Close already under way.
    held.unlock();
    closer.join();
    task.join();
    // The timer was built with one hour, so a subchannel counted here could only come from the
    // task.
    EXPECT_EQ(parent_->NumMade(), 0u);
  }
}

TEST_F(PolicyTest, ServerListsDropsTokensAndBadEntries) {
  Build();
  Update({Balancer("2.2.2.2:2", "lb")});
  // A drop, an entry without a usable address, a backend.
  auto list = List({DropEntry("t"), Server(std::string(3, 'x'), 1, "bad"), Server(kIP1, 1, "a")});
  zarnlog::LogCapture logs;
  bal_->processServerList(list);
  EXPECT_THAT(logs.Messages(), Contains(HasSubstr("WARNING: zarnlb: server list entry[1]")));
  ASSERT_EQ(parent_->NumMade(), 1u);
  auto a = parent_->made[0].sc;
  SetState(a, State::Ready);
  auto picker = parent_->CurrentPicker();
  // The bad entry keeps its place in the drop cycle.
  for (int round = 0; round < 2; ++round) {
    // The cycle has three places: the drop, the bad entry and the backend. Place 0 drops; places 1
    // and 2 pass on to the ready subchannels, of which there is one, so `a` comes twice. Without
    // the bad entry the drops would come every second pick; the second round shows the
    // wrap-around.
    EXPECT_EQ(status::Convert(Pick().err).Message(), kDropMessage);
    EXPECT_EQ(Pick().sub_conn, a);
    EXPECT_EQ(Pick().sub_conn, a);
  }
  // The same list again: ignored, the picker keeps its place.
  EXPECT_EQ(status::Convert(Pick().err).Message(), kDropMessage);
  bal_->processServerList(list);
  EXPECT_EQ(parent_->CurrentPicker(), picker);
  // The drop before the repeated list used place 0, so this pick stands at place 1 and succeeds. A
  // picker that had started over would drop again.
  EXPECT_EQ(Pick().sub_conn, a);

  // An unknown field makes a different list.
  auto withUnknown = list;
  // Adds field number 9, which the schema does not know, to the third entry. All known fields stay
  // equal, so only a comparison that includes unknown fields sees a change.
  withUnknown.mutable_servers(2)
      ->GetReflection()
      ->MutableUnknownFields(withUnknown.mutable_servers(2))
      ->AddVarint(9, 1);
  bal_->processServerList(withUnknown);
  EXPECT_NE(parent_->CurrentPicker(), picker);

  // Only the token changes: the subchannel, and the token it was made with, stay.
  bal_->processServerList(List({Server(kIP1, 1, "new")}));
  // Round robin looks subchannels up by address without metadata, so the same address with another
  // token finds the existing one. It is not updated, and its token stays "a".
  EXPECT_EQ(parent_->NumMade(), 1u);
  EXPECT_EQ(TokenOf(parent_->made[0].sc->addrs[0]), "a");

  // Only drops: every subchannel goes, and picks fail.
  bal_->processServerList(List({DropEntry("t")}));
  EXPECT_EQ(parent_->state, State::TransientFailure);
  // With no subchannel left the pick reports ErrTransientFailure, not the drop status, although
  // the list's only entry is a drop.
  EXPECT_TRUE(Pick().err == ErrTransientFailure());
}

TEST_F(PolicyTest, ModeSwitchesRebuildTheSubConns) {
  Build();
  Update({Balancer("2.2.2.2:2", "lb")});
  lbBalancerTestPeer::SetStreamOpen(*bal_, true);
  bal_->processServerList(List({Server(kIP1, 1, "a"), Server(kIP2, 1, "b")}));
  ASSERT_EQ(parent_->NumMade(), 2u);
  // The update has no addresses; the new mode is built from the stored server list.
  Update({}, R"({"childPolicy": [{"pick_first": {}}]})");
  ASSERT_EQ(parent_->NumMade(), 3u);
  EXPECT_EQ(parent_->made[2].addrs.size(), 2u) << "one subchannel for the whole list";
  // No removal reaches the parent at the switch, because the cache still holds both.
  EXPECT_TRUE(parent_->removed.empty()) << "round-robin subchannels go through the cache";
  auto pf = parent_->made[2].sc;
  SetState(pf, State::Connecting);
  SetState(pf, State::Ready);
  EXPECT_EQ(Pick().sub_conn, pf);
  // A new list updates the one subchannel's addresses.
  bal_->processServerList(List({Server(kIP2, 2, "c")}));
  // Pick-first keeps its single subchannel and gives it the new list through UpdateAddresses, so
  // the count stays at 3.
  EXPECT_EQ(parent_->NumMade(), 3u);
  ASSERT_EQ(pf->addrs.size(), 1u);
  EXPECT_EQ(pf->addrs[0].Addr, "10.0.0.2:2");
  // Back to round robin: the pick-first subchannel is removed straight on the channel.
  Update({}, R"({})");
  // Exactly `pf`: the two round-robin subchannels must not show up among the removed ones.
  EXPECT_THAT(parent_->removed, ::testing::ElementsAre(pf));
}

TEST_F(PolicyTest, LostBalancerWithNothingReadyFallsBack) {
  Build();
  Update({Backend("1.1.1.1:1"), Balancer("2.2.2.2:2", "lb")});
  bal_->processServerList(List({Server(kIP1, 1, "a")}));
  ASSERT_EQ(parent_->NumMade(), 1u);
  auto a = parent_->made[0].sc;
  // No stream is open (none was ever opened here): a non-Ready aggregate means fallback.
  SetState(a, State::TransientFailure);
  // The timer stands at one hour, so this fallback comes from the state change alone: the only
  // subchannel fails while no stream is open, and the resolver's backend is used at once.
  ASSERT_EQ(parent_->NumMade(), 2u);
  EXPECT_EQ(parent_->made[1].addrs[0].Addr, "1.1.1.1:1");
  EXPECT_EQ(parent_->made[1].opts.CredsBundle, nullptr);
}

class FakeCreds final : public credentials::TransportCredentials {
 public:
  explicit FakeCreds(bool refuse) : refuse_(refuse) {}
  credentials::HandshakeResult ClientHandshake(const ContextPtr&, const std::string&,
                                               ConnPtr) override {
    return {};
  }
  // Copies the name as well, so a later override changes the clone and leaves the original at
  // "orig".
  std::shared_ptr<TransportCredentials> Clone() const override {
    auto c = std::make_shared<FakeCreds>(refuse_);
    c->name = name;
    return c;
  }
  credentials::ProtocolInfo Info() const override { return {}; }
  // A refusal leaves `name` unchanged, which lets the test tell a failed override from a
  // successful one.
  Error OverrideServerName(const std::string& n) override {
    if (refuse_) return Error::New("cannot override");
    name = n;
    return Error();
  }
  credentials::HandshakeResult ServerHandshake(ConnPtr) override { return {}; }
  std::string name = "orig";

 private:
  const bool refuse_;
};

class FakeBundle final : public credentials::Bundle {
 public:
  // Returns a new bundle each time and notes the mode on the one it was called on, so the original
  // lists all modes the policy asked for.
  std::pair<std::shared_ptr<Bundle>, Error> NewWithMode(const std::string& mode) override {
    modes.push_back(mode);
    return {std::make_shared<FakeBundle>(), Error()};
  }
  std::shared_ptr<credentials::PerRPCCredentials> PerRPCCredentials() override { return nullptr; }
  std::shared_ptr<credentials::TransportCredentials> TransportCredentials() override {
    return nullptr;
  }
  std::vector<std::string> modes;
};

TEST_F(PolicyTest, BalancerChannelSecurity) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    auto creds = std::make_shared<FakeCreds>(refuse);
    BuildOptions opt;
    opt.DialCreds = creds;
    Build(1h, opt);
    zarnlog::LogCapture logs;
    BalancerChannelSecurity sec = bal_->balancerChannelSecurity("lb.test");
    ASSERT_NE(sec.creds, nullptr) << "never insecure with transport credentials";
    EXPECT_NE(sec.creds, creds) << "the policy's own clone";
    EXPECT_EQ(creds->name, "orig");
    // A refused override is logged and the clone is used with its old name, so the channel keeps
    // its transport credentials instead of losing them.
    EXPECT_EQ(std::dynamic_pointer_cast<FakeCreds>(sec.creds)->name, refuse ? "orig" : "lb.test");
    // The capture starts after Build, so only messages from choosing the security count.
    EXPECT_EQ(logs.Messages().size(), refuse ? 1u : 0u);
    // The next Build replaces bal_, and TearDown would close only the last policy.
    bal_->Close();
  }
  auto bundle = std::make_shared<FakeBundle>();
  BuildOptions opt;
  opt.CredsBundle = bundle;
  Build(1h, opt);
  // Both modes are requested while building, the balancer channel's first.
  EXPECT_THAT(bundle->modes, ::testing::ElementsAre("balancer", "backend-from-balancer"));
  BalancerChannelSecurity sec = bal_->balancerChannelSecurity("lb.test");
  EXPECT_EQ(sec.creds, nullptr);
  EXPECT_NE(sec.bundle, nullptr);
  // Backends named by the balancer get the backend bundle.
  Update({Balancer("2.2.2.2:2", "lb")});
  bal_->processServerList(List({Server(kIP1, 1, "a")}));
  ASSERT_EQ(parent_->NumMade(), 1u);
  EXPECT_NE(parent_->made[0].opts.CredsBundle, nullptr);
  bal_->Close();
  Build();
  sec = bal_->balancerChannelSecurity("lb.test");
  // Neither credentials nor a bundle were given, and both members null stands for an insecure
  // channel.
  EXPECT_EQ(sec.creds, nullptr);
  EXPECT_EQ(sec.bundle, nullptr);
}

TEST_F(PolicyTest, CloseTwiceAndSubConnsStay) {
  Build();
  Update({Balancer("2.2.2.2:2", "lb")});
  bal_->processServerList(List({Server(kIP1, 1, "a")}));
  bal_->Close();
  bal_->Close();
  // Close asks the parent for no removal: tearing down the subchannels is left to the channel.
  EXPECT_TRUE(parent_->removed.empty());
}

}  // namespace
}  // namespace zarn::balancer::zarnlb
