// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/roundrobin/round_robin.h"

#include <map>
#include <set>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zarn/base/format.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::balancer::roundrobin {
namespace {

using connectivity::State;

// Tests the round-robin policy both as registered, on top of the base balancer, and through its
// picker builder alone. ReadyBalancer registers the policy, builds it over a fake connection,
// feeds in the addresses and brings every subchannel to Ready, after which the tests pick from the
// last picker the connection received. The fakes have no behaviour of their own, so subchannels
// are told apart by pointer.
class FakeSubConn final : public SubConn {
 public:
  void Connect() override {}
  void UpdateAddresses(const std::vector<resolver::Address>&) override {}
};

class FakeClientConn final : public ClientConn {
 public:
  std::pair<std::shared_ptr<SubConn>, Error> NewSubConn(const std::vector<resolver::Address>& addrs,
                                                        const NewSubConnOptions& opts) override {
    // Stays false once any subchannel was made without health checking.
    health = health && opts.HealthCheckEnabled;
    auto sc = std::make_shared<FakeSubConn>();
    made[addrs.at(0).Addr] = sc;
    return {sc, Error()};
  }
  void RemoveSubConn(const std::shared_ptr<SubConn>&) override {}
  void ResolveNow(const resolver::ResolveNowOption&) override {}
  std::string Target() const override { return "target"; }
  void UpdateBalancerState(State s, std::shared_ptr<Picker> p) override {
    // Only the latest report is kept, which is the picker a channel would be using.
    state = s;
    picker = std::move(p);
  }

  std::map<std::string, std::shared_ptr<SubConn>> made;
  bool health = true;
  State state = State::Idle;
  std::shared_ptr<Picker> picker;
};

resolver::Address Addr(const std::string& a) {
  resolver::Address r;
  r.Addr = a;
  return r;
}

// A round-robin balancer over the addresses with every subchannel Ready.
std::shared_ptr<FakeClientConn> ReadyBalancer(const std::vector<std::string>& addrs,
                                              std::shared_ptr<Balancer>* keep) {
  // Repeated by each test that comes here, which works because Init registers once per process.
  Init();
  // Written in capitals although the policy's name is in lower case, so the lookup must ignore
  // case.
  auto builder = balancer::Get("ROUND_ROBIN");
  EXPECT_NE(builder, nullptr);
  auto cc = std::make_shared<FakeClientConn>();
  *keep = builder->Build(cc, {});
  // The caller's `keep` owns the balancer; this pointer is borrowed from it.
  auto* bal = dynamic_cast<V2Balancer*>(keep->get());
  ClientConnState s;
  for (const auto& a : addrs) s.ResolverState.Addresses.push_back(Addr(a));
  bal->UpdateClientConnState(s);
  for (const auto& a : addrs) {
    // One subchannel after the other, so the last report comes when all are Ready and its picker
    // covers the full list.
    bal->UpdateSubConnState(cc->made.at(a), SubConnState{State::Connecting});
    bal->UpdateSubConnState(cc->made.at(a), SubConnState{State::Ready});
  }
  return cc;
}

TEST(RoundRobin, RegisteredWithHealthChecking) {
  Init();
  ASSERT_NE(balancer::Get("round_robin"), nullptr);
  EXPECT_EQ(balancer::Get("round_robin")->Name(), "round_robin");
  std::shared_ptr<Balancer> bal;
  auto cc = ReadyBalancer({"a:1"}, &bal);
  EXPECT_TRUE(cc->health);
}

TEST(RoundRobin, PicksSpreadEvenlyInAFixedOrder) {
  std::shared_ptr<Balancer> bal;
  auto cc = ReadyBalancer({"a:1", "b:1", "c:1"}, &bal);
  ASSERT_EQ(cc->state, State::Ready);
  std::map<SubConn*, int> counts;
  std::vector<SubConn*> order;
  for (int i = 0; i < 30; ++i) {
    auto r = cc->picker->Pick(Background(), {});
    ASSERT_FALSE(r.err);
    EXPECT_FALSE(r.done);
    counts[r.sub_conn.get()]++;
    order.push_back(r.sub_conn.get());
  }
  ASSERT_EQ(counts.size(), 3u);
  // 30 picks over 3 subchannels make 10 each, wherever the round starts.
  for (auto& [sc, n] : counts) EXPECT_EQ(n, 10);
  // Pick i must equal pick i - 3. Even counts alone would also pass for a changing order.
  for (size_t i = 3; i < order.size(); ++i) EXPECT_EQ(order[i], order[i - 3]);
}

TEST(RoundRobin, StartsAtARandomSubConn) {
  auto pb = newPickerBuilder();
  base::ReadySubConns ready;
  for (const char* a : {"a:1", "b:1", "c:1"}) ready[Addr(a)] = std::make_shared<FakeSubConn>();
  // Takes in the line that each of up to 100 builds below logs.
  zarnlog::LogCapture logs;
  std::set<SubConn*> firsts;
  // Stops as soon as all three have come first. With equal chances, one given subchannel is missed
  // in 100 builds with probability (2/3)^100, about 2.5e-18.
  for (int i = 0; i < 100 && firsts.size() < 3; ++i) {
    firsts.insert(pb->Build(ready)->Pick(Background(), {}).sub_conn.get());
  }
  EXPECT_EQ(firsts.size(), 3u);
}

TEST(RoundRobin, PickerBuildIsLoggedAtEveryVerbosity) {
  auto pb = newPickerBuilder();
  zarnlog::LogCapture logs;
  auto p = pb->Build({});
  EXPECT_TRUE(p->Pick(Background(), {}).err == ErrNoSubConnAvailable());
  base::ReadySubConns ready;
  auto sc = std::make_shared<FakeSubConn>();
  ready[Addr("a:1")] = sc;
  pb->Build(ready);
  EXPECT_THAT(
      logs.Messages(),
      ::testing::ElementsAre("INFO: roundrobinPicker: newPicker called with readySCs: map[]",
                             Sprintf("INFO: roundrobinPicker: newPicker called with readySCs: "
                                     "map[{a:1 0  <nil>}:%p]",
                                     sc.get())));
}

TEST(RoundRobin, ConcurrentPicksStayEven) {
  std::shared_ptr<Balancer> bal;
  auto cc = ReadyBalancer({"a:1", "b:1", "c:1", "d:1"}, &bal);
  auto picker = cc->picker;
  std::map<SubConn*, int> idx;
  // The right side of an assignment is evaluated first, so size() is read before the new key goes
  // in and the indexes run from 0 to 3.
  for (auto& [a, sc] : cc->made) idx[sc.get()] = static_cast<int>(idx.size());
  constexpr int kThreads = 8, kPicks = 1000;
  // Each thread writes its own row, so the counts need no lock; they are read after the joins.
  std::vector<std::array<int, 4>> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      counts[t].fill(0);
      for (int i = 0; i < kPicks; ++i)
        counts[t][idx.at(picker->Pick(Background(), {}).sub_conn.get())]++;
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < 4; ++k) {
    int sum = 0;
    for (int t = 0; t < kThreads; ++t) sum += counts[t][k];
    // 8 threads with 1000 picks each make 8000, a multiple of 4, so each subchannel gets exactly
    // 2000 however the threads interleave.
    EXPECT_EQ(sum, kThreads * kPicks / 4);
  }
}

}  // namespace
}  // namespace zarn::balancer::roundrobin
