// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/zarnlb/subconn_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "zarn/balancer/zarnlb/lb_resolver.h"
#include "zarn/base/timer.h"

namespace zarn::balancer::zarnlb {
namespace {

using namespace std::chrono_literals;

// Exercises the subchannel cache against a fake parent channel and a clock the tests move by hand.
// A cache test creates subchannels through the cache, hands them back, steps the clock short of or
// past the 10 s timeout, and checks which removals reached the parent. Those removals come from
// other threads, so the parent's records share one mutex and a condition variable on which tests
// wait. The last test gives the same fake parent to the manual resolver and checks that states
// flow down and re-resolution requests flow up.
class FakeSubConn final : public SubConn {
 public:
  explicit FakeSubConn(std::vector<resolver::Address> a) : addrs(std::move(a)) {}
  void Connect() override {}
  void UpdateAddresses(const std::vector<resolver::Address>&) override {}
  const std::vector<resolver::Address> addrs;
};

// The parent channel: records what the cache asks of it; removals arrive on other tasks.
class FakeParent final : public balancer::ClientConn {
 public:
  std::pair<std::shared_ptr<SubConn>, Error> NewSubConn(const std::vector<resolver::Address>& a,
                                                        const NewSubConnOptions&) override {
    // A refusal returns before the counter moves, so `made` counts only subchannels that were
    // really created.
    std::lock_guard<std::mutex> lock(mu);
    if (fail) return {nullptr, fail};
    ++made;
    return {std::make_shared<FakeSubConn>(a), Error()};
  }
  void RemoveSubConn(const std::shared_ptr<SubConn>& sc) override {
    std::lock_guard<std::mutex> lock(mu);
    // Repeats are kept, not merged, so a subchannel removed twice would show up as two entries.
    removed.push_back(sc);
    cv.notify_all();
  }
  void ResolveNow(const resolver::ResolveNowOption&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++resolveNow;
  }
  std::string Target() const override { return "parent"; }
  void UpdateBalancerState(connectivity::State, std::shared_ptr<Picker>) override {}

  // Waits until `n` removals arrived or `bound` passed; returns the removals seen.
  std::vector<std::shared_ptr<SubConn>> WaitRemoved(size_t n, Duration bound = 5s) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is tested before sleeping, so removals that already arrived are not missed. On
    // a timeout the shorter list is returned without failing the test; the caller has to check it.
    cv.wait_for(lock, bound, [&] { return removed.size() >= n; });
    return removed;
  }

  std::mutex mu;
  std::condition_variable cv;
  Error fail;
  int made = 0;
  int resolveNow = 0;
  std::vector<std::shared_ptr<SubConn>> removed;
};

resolver::Address Addr(const std::string& a, const std::string& token) {
  resolver::Address r;
  r.Addr = a;
  // An empty token leaves Metadata null instead of storing an empty pair, so TokenOf must not be
  // used on a subchannel made from such an address.
  if (!token.empty()) {
    r.Metadata = std::make_shared<const metadata::MD>(metadata::Pairs({"lb-token", token}));
  }
  return r;
}

// Reads the token from the addresses given at creation, which are const. It therefore tells a
// reused subchannel from a new one even when the later request carried another token.
std::string TokenOf(const std::shared_ptr<SubConn>& sc) {
  auto* f = dynamic_cast<FakeSubConn*>(sc.get());
  auto v = f->addrs.at(0).Metadata->Get("lb-token");
  return v.empty() ? "" : v[0];
}

class CacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeParent> parent_ = std::make_shared<FakeParent>();
  // Must stay below parent_: members are initialized in declaration order, and this one uses it.
  std::shared_ptr<lbCacheClientConn> cache_ = lbCacheClientConn::New(parent_, 10s);

  std::shared_ptr<SubConn> New(const std::string& a, const std::string& token) {
    auto [sc, err] = cache_->NewSubConn({Addr(a, token)}, {});
    EXPECT_FALSE(err) << err.Text();
    return sc;
  }
  // Removals run on tasks of their own: give one that would be due a moment to arrive before
  // checking that there is none beyond `expected`.
  size_t RemovedAfterAWhile(size_t expected) {
    // Asking for one more than expected makes the wait end early only when a surplus removal
    // arrives. With expected 1 it waits for a second removal and normally returns 1 after the full
    // 100 ms.
    return parent_->WaitRemoved(expected + 1, 100ms).size();
  }
};

TEST_F(CacheTest, OnlyOneAddressLists) {
  for (size_t n : {0u, 2u}) {
    // For n = 2 the list holds the same address twice, so it is the length that is refused, not
    // the number of distinct addresses.
    std::vector<resolver::Address> addrs(n, Addr("a:1", ""));
    auto [sc, err] = cache_->NewSubConn(addrs, {});
    EXPECT_EQ(sc, nullptr);
    EXPECT_EQ(err.Text(), "zarnlb calling NewSubConn with addrs of length " + std::to_string(n));
  }
  EXPECT_EQ(parent_->made, 0);
}

TEST_F(CacheTest, ParentFailureIsReturnedAndNothingRecorded) {
  parent_->fail = Error::New("refused");
  auto [sc, err] = cache_->NewSubConn({Addr("a:1", "t")}, {});
  EXPECT_EQ(err, parent_->fail);
  // Cleared only now because the comparison above still reads it.
  parent_->fail = Error();
  EXPECT_EQ(sc, nullptr);
  // The cache never handed out this subchannel, so removing it must start no timer; the clock then
  // passes the timeout to prove it.
  cache_->RemoveSubConn(std::make_shared<FakeSubConn>(std::vector<resolver::Address>{}));
  AdvanceClockForTesting(11s);
  EXPECT_EQ(RemovedAfterAWhile(0), 0u);
}

TEST_F(CacheTest, RevivedWithinTheTimeoutKeepsItsOldToken) {
  auto sc = New("a:1", "old");
  cache_->RemoveSubConn(sc);
  AdvanceClockForTesting(5s);
  auto again = New("a:1", "new");
  EXPECT_EQ(again, sc);
  EXPECT_EQ(TokenOf(again), "old");
  EXPECT_EQ(parent_->made, 1);
  // The clock now stands at 5 + 10 = 15 s, past the 10 s at which the timer of the first removal
  // would have been due.
  AdvanceClockForTesting(10s);
  EXPECT_EQ(RemovedAfterAWhile(0), 0u) << "a revived subchannel is not removed by its old timer";
}

TEST_F(CacheTest, RemovedFromTheParentAfterTheTimeoutOnce) {
  auto sc = New("a:1", "t");
  cache_->RemoveSubConn(sc);
  cache_->RemoveSubConn(sc);  // one timer only
  AdvanceClockForTesting(9s);
  EXPECT_EQ(RemovedAfterAWhile(0), 0u);
  // 9 + 2 = 11 s, just past the timeout, while the check before it ran 1 s short.
  AdvanceClockForTesting(2s);
  EXPECT_THAT(parent_->WaitRemoved(1), ::testing::ElementsAre(sc));
  EXPECT_EQ(RemovedAfterAWhile(1), 1u);
  // Gone from both maps: the address gets a new subchannel, and removing the old one is ignored.
  EXPECT_NE(New("a:1", "t"), sc);
  cache_->RemoveSubConn(sc);
  AdvanceClockForTesting(11s);
  EXPECT_EQ(RemovedAfterAWhile(1), 1u);
}

TEST_F(CacheTest, SecondSubConnOfAKeptAddressIsRemovedAtOnce) {
  // Two live subchannels of one address: the cache keeps only the first one removed.
  auto first = New("a:1", "t");
  auto second = New("a:1", "u");
  // Nothing has been removed yet, so the second request finds nothing to reuse although the
  // address is the same.
  ASSERT_NE(first, second);
  cache_->RemoveSubConn(first);
  cache_->RemoveSubConn(second);
  // The clock has not moved, so this removal cannot come from a timer.
  EXPECT_THAT(parent_->WaitRemoved(1), ::testing::ElementsAre(second));
  EXPECT_EQ(New("a:1", ""), first);
}

TEST_F(CacheTest, CloseCancelsPendingRemovals) {
  auto a = New("a:1", "t");
  auto b = New("b:1", "t");
  cache_->RemoveSubConn(a);
  cache_->RemoveSubConn(b);
  cache_->close();
  AdvanceClockForTesting(11s);
  EXPECT_EQ(RemovedAfterAWhile(0), 0u);
}

TEST_F(CacheTest, AddressesDifferingOnlyInTokenShareAKey) {
  auto a = New("a:1", "t1");
  EXPECT_EQ(withoutMetadata(Addr("a:1", "t1")), withoutMetadata(Addr("a:1", "t2")));
  cache_->RemoveSubConn(a);
  // The kept subchannel was made with token t1, and a request with no token still finds it.
  EXPECT_EQ(New("a:1", ""), a);
}

class FakeResolverCC final : public resolver::ClientConn {
 public:
  void NewAddress(const std::vector<resolver::Address>&) override {}
  void NewServiceConfig(const std::string&) override {}
  void UpdateState(const resolver::State& s) override { states.push_back(s); }
  std::vector<resolver::State> states;
};

TEST(LbManualResolver, PassesStateDownAndResolveNowUp) {
  auto parent = std::make_shared<FakeParent>();
  auto r = std::make_shared<lbManualResolver>("zarnlb_internal_x", parent);
  EXPECT_EQ(r->Scheme(), "zarnlb_internal_x");
  r->UpdateState({});  // before Build: nowhere to go
  auto ccr = std::make_shared<FakeResolverCC>();
  auto [res, err] = r->Build({}, ccr, {});
  EXPECT_FALSE(err);
  EXPECT_EQ(res.get(), static_cast<resolver::Resolver*>(r.get()));
  resolver::State s;
  s.Addresses.push_back(Addr("lb:1", ""));
  r->UpdateState(s);
  // One state, not two: the update sent before Build was dropped rather than queued for later.
  ASSERT_EQ(ccr->states.size(), 1u);
  EXPECT_EQ(ccr->states[0].Addresses, s.Addresses);
  r->ResolveNow({});
  EXPECT_EQ(parent->resolveNow, 1);
  // Close drops the balancer channel's side only: the parent still re-resolves.
  r->Close();
  // Only the test's own reference is left, so Close has released the resolver's.
  EXPECT_EQ(ccr.use_count(), 1);
  r->UpdateState(s);
  EXPECT_EQ(ccr->states.size(), 1u);
  r->ResolveNow({});
  EXPECT_EQ(parent->resolveNow, 2);
}

}  // namespace
}  // namespace zarn::balancer::zarnlb
