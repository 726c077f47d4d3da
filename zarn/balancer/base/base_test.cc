// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/base/base.h"

#include <map>
#include <set>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zarn/base/format.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::balancer::base {
namespace {

using connectivity::State;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Drives the base balancer against a faked channel and checks what comes back: subchannels made
// and removed, aggregate states and pickers. The fixture builds the policy over a fake client
// connection and a recording picker builder. Its tests feed in resolver results, report subchannel
// states by address, and then read the newest entry of the update log. A resolver result has to
// come first, since a state can be reported by address only once that address has a subchannel.
// The fakes are read right after each call, so the policy must have finished its work when a call
// returns.
class FakeSubConn final : public SubConn {
 public:
  explicit FakeSubConn(resolver::Address a) : addr(std::move(a)) {}
  void Connect() override { ++connects; }
  void UpdateAddresses(const std::vector<resolver::Address>&) override {}
  resolver::Address addr;
  int connects = 0;
};

// Logs the policy's calls instead of acting on them. The logs are never trimmed, so an unchanged
// size proves that nothing was reported.
class FakeClientConn final : public ClientConn {
 public:
  std::pair<std::shared_ptr<SubConn>, Error> NewSubConn(const std::vector<resolver::Address>& addrs,
                                                        const NewSubConnOptions& opts) override {
    // The first address is the key below, so exactly one is expected. An ASSERT cannot be used
    // here, as it needs a function returning void.
    EXPECT_EQ(addrs.size(), 1u);
    // Logged before the failure check, so `health` has one entry for each request, refused ones
    // included.
    health.push_back(opts.HealthCheckEnabled);
    if (fail.count(addrs[0].Addr) != 0)
      return {nullptr, Error::New("cannot make " + addrs[0].Addr)};
    auto sc = std::make_shared<FakeSubConn>(addrs[0]);
    // Keyed by address text alone: a second subchannel for the same text replaces the first here,
    // though `health` still counts both.
    made[addrs[0].Addr] = sc;
    return {sc, Error()};
  }
  void RemoveSubConn(const std::shared_ptr<SubConn>& sc) override { removed.push_back(sc); }
  void ResolveNow(const resolver::ResolveNowOption&) override {}
  std::string Target() const override { return "target"; }
  void UpdateBalancerState(State s, std::shared_ptr<Picker> p) override {
    updates.push_back({s, std::move(p)});
  }

  std::map<std::string, std::shared_ptr<FakeSubConn>> made;
  std::set<std::string> fail;
  std::vector<bool> health;
  std::vector<std::shared_ptr<SubConn>> removed;
  std::vector<std::pair<State, std::shared_ptr<Picker>>> updates;
};

// Records what it is given; its pickers name the addresses they were built from.
class RecordingPickerBuilder final : public PickerBuilder {
 public:
  class SetPicker final : public Picker {
   public:
    explicit SetPicker(std::set<std::string> a) : addrs(std::move(a)) {}
    PickResult Pick(const ContextPtr&, const PickOptions&) override {
      PickResult r;
      // Over a non-empty set the result has neither an error nor a subchannel; the tests look at
      // `addrs` and `err` instead.
      if (addrs.empty()) r.err = ErrNoSubConnAvailable();
      return r;
    }
    std::set<std::string> addrs;
  };
  std::shared_ptr<Picker> Build(const ReadySubConns& ready) override {
    std::set<std::string> addrs;
    for (const auto& [a, sc] : ready) {
      // The cast holds because the fake connection makes nothing but FakeSubConn. The whole
      // address is compared, so a subchannel filed under a wrong key shows up.
      EXPECT_EQ(static_cast<FakeSubConn*>(sc.get())->addr, a);
      addrs.insert(a.Addr);
    }
    // One entry for each call, so the size of `builds` counts the rebuilds.
    builds.push_back(addrs);
    return std::make_shared<SetPicker>(addrs);
  }
  std::vector<std::set<std::string>> builds;
};

resolver::Address Addr(const std::string& a) {
  resolver::Address r;
  r.Addr = a;
  return r;
}

ClientConnState StateOf(const std::vector<std::string>& addrs) {
  ClientConnState s;
  for (const auto& a : addrs) s.ResolverState.Addresses.push_back(Addr(a));
  return s;
}

class BaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests need the V2 calls, so the built balancer is cast. A null result ends the test at
    // the assertion below instead of crashing it later.
    bal_ = std::dynamic_pointer_cast<V2Balancer>(
        NewBalancerBuilderWithConfig("Test_Policy", pb_, Config{true})->Build(cc_, {}));
    ASSERT_NE(bal_, nullptr);
  }
  void Set(const std::string& addr, State s) {
    // `made` keeps removed subchannels too; at() throws for an address that never got one.
    bal_->UpdateSubConnState(cc_->made.at(addr), SubConnState{s});
  }
  // This and the two helpers below need at least one update in the log, since back() of an empty
  // vector is undefined.
  State LastState() const { return cc_->updates.back().first; }
  Error LastPickErr() const { return cc_->updates.back().second->Pick(Background(), {}).err; }
  std::set<std::string> LastPickerAddrs() const {
    auto* p = dynamic_cast<RecordingPickerBuilder::SetPicker*>(cc_->updates.back().second.get());
    // The marker tells an error picker that did not come from the builder apart from a built
    // picker over an empty set.
    return p ? p->addrs : std::set<std::string>{"<not built>"};
  }

  std::shared_ptr<FakeClientConn> cc_ = std::make_shared<FakeClientConn>();
  std::shared_ptr<RecordingPickerBuilder> pb_ = std::make_shared<RecordingPickerBuilder>();
  std::shared_ptr<V2Balancer> bal_;
};

TEST_F(BaseTest, TypicalStart) {
  EXPECT_EQ(NewBalancerBuilder("Test_Policy", pb_)->Name(), "Test_Policy");
  bal_->UpdateClientConnState(StateOf({"a:1", "b:1", "a:1", "c:1"}));
  ASSERT_EQ(cc_->made.size(), 3u);  // a listed twice gets one subchannel
  // Three entries show three requests. `made` alone could not, as its key would hide a second
  // subchannel for a.
  EXPECT_EQ(cc_->health, std::vector<bool>({true, true, true}));
  for (auto& [a, sc] : cc_->made) EXPECT_EQ(sc->connects, 1) << a;
  EXPECT_TRUE(cc_->updates.empty());  // nothing until a subchannel changes state

  // Connecting: the first picker still fails with ErrNoSubConnAvailable; nothing is rebuilt.
  for (const char* a : {"a:1", "b:1", "c:1"}) Set(a, State::Connecting);
  // Every change is reported, even the second and third, which leave the aggregate at Connecting.
  EXPECT_EQ(cc_->updates.size(), 3u);
  EXPECT_EQ(LastState(), State::Connecting);
  EXPECT_TRUE(LastPickErr() == ErrNoSubConnAvailable());
  EXPECT_TRUE(pb_->builds.empty());

  Set("b:1", State::Ready);
  EXPECT_EQ(LastState(), State::Ready);
  EXPECT_EQ(LastPickerAddrs(), std::set<std::string>({"b:1"}));
  Set("a:1", State::Ready);
  EXPECT_EQ(LastPickerAddrs(), std::set<std::string>({"a:1", "b:1"}));
  // A Connecting -> TransientFailure change of a non-Ready one keeps the picker.
  auto picker = cc_->updates.back().second;
  // Two subchannels remain Ready, so the aggregate stays Ready and the report carries the very
  // same picker object.
  Set("c:1", State::TransientFailure);
  EXPECT_EQ(cc_->updates.back().second, picker);
  EXPECT_EQ(LastState(), State::Ready);
  // One build for b turning Ready and one for a; c's failure added none.
  EXPECT_EQ(pb_->builds.size(), 2u);
}

TEST_F(BaseTest, TransientFailureAndBack) {
  bal_->UpdateClientConnState(StateOf({"a:1", "b:1"}));
  Set("a:1", State::Connecting);
  Set("b:1", State::Connecting);
  Set("a:1", State::TransientFailure);
  // One subchannel is Connecting and one failing at this point, and Connecting wins.
  EXPECT_EQ(LastState(), State::Connecting);
  Set("b:1", State::TransientFailure);
  EXPECT_EQ(LastState(), State::TransientFailure);
  EXPECT_TRUE(LastPickErr() == ErrTransientFailure());
  // One connects again: Connecting, and the picker is rebuilt over no Ready subchannel.
  Set("a:1", State::Connecting);
  EXPECT_EQ(LastState(), State::Connecting);
  // An empty set, not the "<not built>" marker: the builder was called and was given nothing.
  EXPECT_EQ(LastPickerAddrs(), std::set<std::string>());
  EXPECT_TRUE(LastPickErr() == ErrNoSubConnAvailable());
}

TEST_F(BaseTest, IdleSubConnIsReconnected) {
  bal_->UpdateClientConnState(StateOf({"a:1"}));
  Set("a:1", State::Connecting);
  Set("a:1", State::Ready);
  Set("a:1", State::Idle);
  // One connect when the subchannel was made and a second when it went Idle.
  EXPECT_EQ(cc_->made.at("a:1")->connects, 2);
  // The only subchannel is Idle: the verdict is TransientFailure.
  EXPECT_EQ(LastState(), State::TransientFailure);
  EXPECT_TRUE(LastPickErr() == ErrTransientFailure());
}

TEST_F(BaseTest, RemovedSubConnStaysInPickerUntilShutdown) {
  bal_->UpdateClientConnState(StateOf({"a:1", "b:1"}));
  Set("a:1", State::Ready);
  Set("b:1", State::Ready);
  // Held here so that its states can still be reported after the policy has removed it.
  auto b = cc_->made.at("b:1");
  size_t updates = cc_->updates.size();

  bal_->UpdateClientConnState(StateOf({"a:1"}));
  ASSERT_EQ(cc_->removed.size(), 1u);
  EXPECT_EQ(cc_->removed[0], b);
  EXPECT_EQ(cc_->updates.size(), updates);  // not reported here
  EXPECT_EQ(LastPickerAddrs(), std::set<std::string>({"a:1", "b:1"}));

  // Shutdown of a Ready subchannel rebuilds the picker: two were Ready, and a alone is left.
  bal_->UpdateSubConnState(b, SubConnState{State::Shutdown});
  EXPECT_EQ(LastPickerAddrs(), std::set<std::string>({"a:1"}));
  EXPECT_EQ(LastState(), State::Ready);
  // Its record is gone: later changes of it are ignored.
  updates = cc_->updates.size();
  bal_->UpdateSubConnState(b, SubConnState{State::Ready});
  EXPECT_EQ(cc_->updates.size(), updates);
  bal_->UpdateSubConnState(std::make_shared<FakeSubConn>(Addr("x:1")), SubConnState{State::Ready});
  EXPECT_EQ(cc_->updates.size(), updates);
}

TEST_F(BaseTest, EmptyResultRemovesEverySubConn) {
  bal_->UpdateClientConnState(StateOf({"a:1", "b:1"}));
  Set("a:1", State::Ready);
  Set("b:1", State::Connecting);
  auto a = cc_->made.at("a:1");
  auto b = cc_->made.at("b:1");
  bal_->UpdateClientConnState(StateOf({}));
  // The order of removal is left open.
  EXPECT_THAT(cc_->removed, UnorderedElementsAre(a, b));
  bal_->UpdateSubConnState(a, SubConnState{State::Shutdown});
  bal_->UpdateSubConnState(b, SubConnState{State::Shutdown});
  // One subchannel leaves from Ready and the other from Connecting, so both counts must drop for
  // this verdict.
  EXPECT_EQ(LastState(), State::TransientFailure);
  EXPECT_TRUE(LastPickErr() == ErrTransientFailure());
  // The counters are back at zero: a new subchannel connecting reports Connecting, then Ready.
  bal_->UpdateClientConnState(StateOf({"c:1"}));
  Set("c:1", State::Connecting);
  EXPECT_EQ(LastState(), State::Connecting);
  Set("c:1", State::Ready);
  EXPECT_EQ(LastState(), State::Ready);
}

TEST_F(BaseTest, AddressesCompareAsWholeRecords) {
  ClientConnState s = StateOf({"a:1"});
  resolver::Address lb = Addr("a:1");
  // The text equals that of the first address while type and server name differ, so the two
  // records are unequal.
  lb.Type = resolver::AddressType::ZARNLB;
  lb.ServerName = "lb.test";
  s.ResolverState.Addresses.push_back(lb);
  bal_->UpdateClientConnState(s);
  // Counted through `health`, because `made` would show a single entry for the shared text.
  EXPECT_EQ(cc_->health.size(), 2u);
}

TEST_F(BaseTest, SubConnThatCannotBeMadeIsSkippedWithAWarning) {
  zarnlog::LogCapture logs;
  // Has to be set before the update, which asks for the subchannels at once.
  cc_->fail.insert("bad:1");
  bal_->UpdateClientConnState(StateOf({"bad:1", "good:1"}));
  EXPECT_EQ(cc_->made.size(), 1u);
  EXPECT_EQ(cc_->made.count("good:1"), 1u);
  EXPECT_THAT(logs.Messages(),
              Contains("WARNING: base.baseBalancer: failed to create new SubConn: cannot make "
                       "bad:1"));
}

TEST_F(BaseTest, TracesAtVerbosityTwo) {
  {
    zarnlog::LogCapture quiet;
    bal_->UpdateClientConnState(StateOf({"a:1"}));
    Set("a:1", State::Connecting);
    EXPECT_TRUE(quiet.Messages().empty());
  }
  // Started after the subchannel exists and is Connecting, so the messages counted below come from
  // the next three calls alone.
  zarnlog::LogCapture logs(2);
  auto a = cc_->made.at("a:1");
  bal_->UpdateClientConnState(StateOf({"a:1"}));
  Set("a:1", State::Ready);
  auto unknown = std::make_shared<FakeSubConn>(Addr("x:1"));
  bal_->UpdateSubConnState(unknown, SubConnState{State::Ready});
  auto msgs = logs.Messages();
  // One message for the client update, one for a turning Ready and two for the unknown subchannel.
  // An assertion, because the lines below index into the list.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_THAT(msgs[0], HasSubstr("INFO: base.baseBalancer: got new ClientConn state: "));
  EXPECT_THAT(msgs[0], HasSubstr("{a:1 0  <nil>}"));
  EXPECT_EQ(msgs[1], "INFO: " + Sprintf("base.baseBalancer: handle SubConn state change: %p, %v",
                                        a.get(), State::Ready));
  EXPECT_EQ(msgs[2], "INFO: " + Sprintf("base.baseBalancer: handle SubConn state change: %p, %v",
                                        unknown.get(), State::Ready));
  EXPECT_EQ(
      msgs[3],
      "INFO: " + Sprintf("base.baseBalancer: got state changes for an unknown SubConn: %p, %v",
                         unknown.get(), State::Ready));
}

TEST_F(BaseTest, LegacyOperationsAreNotImplemented) {
  // The call ends the process, so the death test runs it in a child and checks the exit code and
  // the error output there.
  EXPECT_EXIT(bal_->HandleResolvedAddrs({}, Error()), ::testing::ExitedWithCode(1),
              "not implemented");
  EXPECT_EXIT(bal_->HandleSubConnStateChange(nullptr, State::Ready), ::testing::ExitedWithCode(1),
              "not implemented");
}

TEST(ErrPicker, FailsEveryPick) {
  Error e = Error::New("boom");
  auto r = NewErrPicker(e)->Pick(Background(), {});
  EXPECT_TRUE(r.err == e);
  EXPECT_EQ(r.sub_conn, nullptr);
  EXPECT_FALSE(r.done);
}

TEST(ReadySubConnsText, SortedMapForm) {
  // One subchannel serves both keys, and b is inserted first, so a coming first in the text shows
  // the sorting.
  auto sc = std::make_shared<FakeSubConn>(Addr("b:1"));
  ReadySubConns m;
  m[Addr("b:1")] = sc;
  m[Addr("a:1")] = sc;
  EXPECT_EQ(ToString(m), Sprintf("map[{a:1 0  <nil>}:%p {b:1 0  <nil>}:%p]", sc.get(), sc.get()));
  EXPECT_EQ(ToString(ReadySubConns{}), "map[]");
}

}  // namespace
}  // namespace zarn::balancer::base
