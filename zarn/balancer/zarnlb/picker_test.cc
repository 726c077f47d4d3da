// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/zarnlb/picker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "zarn/status/status.h"

namespace zarn::balancer::zarnlb {
namespace {

// Exercises the pickers and the call counters with subchannels that do nothing and are told apart
// only by pointer. A typical test builds a picker over a small server list, picks a known number
// of times, then compares the results and the counts taken from the shared rpcStats. The first
// subchannel is random, so checks of order compare each index with the previous one, not with a
// fixed value. The last test runs picks and reports on several threads at once.
class FakeSubConn final : public SubConn {
 public:
  void Connect() override {}
  void UpdateAddresses(const std::vector<resolver::Address>&) override {}
};

using SCs = std::vector<std::shared_ptr<SubConn>>;

SCs MakeSCs(int n) {
  SCs out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<FakeSubConn>());
  return out;
}

lb::v1::Server Backend(int port) {
  lb::v1::Server s;
  // The explicit length keeps the zero bytes; without it the string would end after the first
  // byte.
  s.set_ip_address(std::string("\x0a\x00\x00\x01", 4));
  s.set_port(port);
  s.set_load_balance_token("b" + std::to_string(port));
  return s;
}

lb::v1::Server Drop(const std::string& token) {
  lb::v1::Server s;
  s.set_load_balance_token(token);
  s.set_drop(true);
  return s;
}

ServerList List(std::vector<lb::v1::Server> servers) {
  return std::make_shared<const std::vector<lb::v1::Server>>(std::move(servers));
}

PickResult Pick(Picker& p) { return p.Pick(Background(), {}); }

// A drop must carry no done callback: Pick has already counted it, and running one could count the
// call again.
bool IsDrop(const PickResult& r) {
  auto st = status::Convert(r.err);
  return r.err && !r.sub_conn && !r.done && st.Code() == codes::Code::Unavailable &&
         st.Message() == kDropMessage;
}

// Index of `sc` in `scs`, or -1.
int IndexOf(const SCs& scs, const std::shared_ptr<SubConn>& sc) {
  for (size_t i = 0; i < scs.size(); ++i) {
    if (scs[i] == sc) return static_cast<int>(i);
  }
  return -1;
}

struct Counts {
  int64_t started, finished, failed_to_send, known_received;
  std::map<std::string, int64_t> dropped;
  bool operator==(const Counts&) const = default;
};

// Taking also resets, so a result covers only what was counted since the previous Take on the same
// stats.
Counts Take(rpcStats& s) {
  lb::v1::ClientStats cs = s.toClientStats();
  EXPECT_FALSE(cs.has_timestamp());
  Counts c{cs.num_calls_started(),
           cs.num_calls_finished(),
           cs.num_calls_finished_with_client_failed_to_send(),
           cs.num_calls_finished_known_received(),
           {}};
  for (const auto& d : cs.calls_finished_with_drop()) {
    // Checked before the assignment, because a repeated token would overwrite the earlier number
    // and hide it.
    EXPECT_EQ(c.dropped.count(d.load_balance_token()), 0u) << "one entry per token";
    c.dropped[d.load_balance_token()] = d.num_calls();
  }
  return c;
}

TEST(LbPicker, DropLevelAndSubConnLevelTurnIndependently) {
  SCs ready = MakeSCs(2);
  auto stats = std::make_shared<rpcStats>();
  auto p = newLBPicker(List({Backend(1), Drop("t"), Backend(2)}), ready, stats);
  int prev = -1;
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    PickResult r = Pick(*p);
    // The drop sits at index 1 of three entries, so picks 1, 4 and 7 are drops. The six others
    // alternate between the two subchannels, and prev carries over across a drop.
    if (i % 3 == 1) {
      EXPECT_TRUE(IsDrop(r));
      continue;
    }
    ASSERT_FALSE(r.err);
    ASSERT_TRUE(r.done);
    int idx = IndexOf(ready, r.sub_conn);
    ASSERT_GE(idx, 0);
    // The subchannel follows its own turn over the ready list, not the entry's address.
    if (prev >= 0) {
      EXPECT_EQ(idx, (prev + 1) % 2);
    }
    prev = idx;
  }
  // No done callback was run, so the six picked calls are absent and just the three drops count.
  EXPECT_EQ(Take(*stats), (Counts{3, 3, 0, 0, {{"t", 3}}}));
}

TEST(LbPicker, DropsAreCountedPerTokenAndReportsReset) {
  auto stats = std::make_shared<rpcStats>();
  auto p = newLBPicker(List({Drop("t"), Drop("t"), Drop("u")}), MakeSCs(1), stats);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsDrop(Pick(*p)));
  EXPECT_EQ(Take(*stats), (Counts{3, 3, 0, 0, {{"t", 2}, {"u", 1}}}));
  EXPECT_EQ(Take(*stats), (Counts{0, 0, 0, 0, {}}));
}

TEST(LbPicker, DoneCallbackCountsByTheTwoFlags) {
  const struct {
    const char* name;
    DoneInfo info;
    Counts want;
  } rows[] = {
      {"empty DoneInfo: picked but not ready", {}, {1, 1, 1, 0, {}}},
      {"no stream, with an error", {Error::New("boom"), {}, false, false, {}}, {1, 1, 1, 0, {}}},
      {"stream and bytes received", {Error(), {}, true, true, {}}, {1, 1, 0, 1, {}}},
      {"failed call that received bytes", {Error::New("x"), {}, true, true, {}}, {1, 1, 0, 1, {}}},
      {"stream but nothing received: no trace", {Error(), {}, true, false, {}}, {0, 0, 0, 0, {}}},
  };
  // Fresh counters and a fresh picker for each row make want the whole effect of one callback.
  // Rows that differ in the error but not in the flags expect equal counts.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto stats = std::make_shared<rpcStats>();
    auto p = newLBPicker(List({Backend(1)}), MakeSCs(1), stats);
    PickResult r = Pick(*p);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(Take(*stats), (Counts{0, 0, 0, 0, {}})) << "nothing counted at the pick";
    r.done(row.info);
    EXPECT_EQ(Take(*stats), row.want);
  }
}

TEST(LbPicker, EmptyServerListSkipsTheDropLevel) {
  // An empty list and a null one must behave alike.
  for (ServerList list : {List({}), ServerList()}) {
    SCs ready = MakeSCs(3);
    auto stats = std::make_shared<rpcStats>();
    auto p = newLBPicker(list, ready, stats);
    std::vector<int> order;
    for (int i = 0; i < 6; ++i) {
      PickResult r = Pick(*p);
      ASSERT_FALSE(r.err);
      ASSERT_TRUE(r.done);
      order.push_back(IndexOf(ready, r.sub_conn));
      r.done(DoneInfo{});
    }
    for (size_t i = 1; i < order.size(); ++i) {
      EXPECT_EQ(order[i], (order[i - 1] + 1) % 3);
    }
    EXPECT_EQ(Take(*stats), (Counts{6, 6, 6, 0, {}}));
  }
}

TEST(LbPicker, NoReadySubConnStillConsumesTheEntry) {
  auto stats = std::make_shared<rpcStats>();
  // The first pick uses up Backend(1) although it finds no subchannel, so the second meets the
  // drop. Had the entry been kept, the second would fail like the first.
  auto p = newLBPicker(List({Backend(1), Drop("t")}), {}, stats);
  EXPECT_TRUE(Pick(*p).err == ErrNoSubConnAvailable());
  EXPECT_TRUE(IsDrop(Pick(*p)));
}

TEST(LbPicker, NewReadyListKeepsThePlaceInTheServerList) {
  auto stats = std::make_shared<rpcStats>();
  auto p = newLBPicker(List({Drop("t"), Backend(1), Backend(2)}), MakeSCs(3), stats);
  EXPECT_TRUE(IsDrop(Pick(*p)));
  EXPECT_FALSE(Pick(*p).err);
  SCs fresh = MakeSCs(1);
  // Two of the three entries are used by now, so the next pick takes Backend(2) and the one after
  // wraps to the drop. Had the update reset the place, the third pick would be a drop.
  p->updateReadySCs(fresh);
  PickResult r = Pick(*p);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.sub_conn, fresh[0]);
  EXPECT_TRUE(IsDrop(Pick(*p)));
}

TEST(LbPicker, NewPickersStartAtTheFirstEntryAndARandomSubConn) {
  SCs ready = MakeSCs(3);
  auto stats = std::make_shared<rpcStats>();
  std::set<int> firsts;
  // Stops once all three starts were seen. With even draws, 200 tries miss one with a chance of
  // about 3 * (2/3)^200, which is negligible.
  for (int i = 0; i < 200 && firsts.size() < 3; ++i) {
    auto p = newLBPicker(List({Drop("t"), Backend(1)}), ready, stats);
    EXPECT_TRUE(IsDrop(Pick(*p)));
    firsts.insert(IndexOf(ready, Pick(*p).sub_conn));
  }
  EXPECT_EQ(firsts.size(), 3u);
}

TEST(RrPicker, CyclesWithoutCounting) {
  SCs ready = MakeSCs(3);
  auto p = newRRPicker(ready);
  int prev = -1;
  for (int i = 0; i < 7; ++i) {
    PickResult r = Pick(*p);
    ASSERT_FALSE(r.err);
    EXPECT_FALSE(r.done);
    int idx = IndexOf(ready, r.sub_conn);
    if (prev >= 0) {
      EXPECT_EQ(idx, (prev + 1) % 3);
    }
    prev = idx;
  }
}

// Calls end on many threads while reports are taken: every count lands in exactly one report.
TEST(RpcStats, ConcurrentCountsAndReportsAddUp) {
  auto stats = std::make_shared<rpcStats>();
  auto p = newLBPicker(List({Backend(1), Drop("t")}), MakeSCs(2), stats);
  constexpr int kThreads = 6, kPicks = 2000;
  std::atomic<int> running{kThreads};
  std::atomic<int64_t> received{0}, sent_only{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      bool toggle = false;
      for (int i = 0; i < kPicks; ++i) {
        PickResult r = Pick(*p);
        if (!r.done) continue;
        // Flips only for picks that have a callback, so each thread alternates received and
        // sent-only calls however the drops fall among the threads.
        toggle = !toggle;
        (toggle ? received : sent_only).fetch_add(1);
        r.done(DoneInfo{Error(), {}, true, toggle, {}});
      }
      running.fetch_sub(1);
    });
  }
  Counts sum{0, 0, 0, 0, {}};
  auto add = [&sum](const Counts& c) {
    sum.started += c.started;
    sum.finished += c.finished;
    sum.failed_to_send += c.failed_to_send;
    sum.known_received += c.known_received;
    for (const auto& [k, v] : c.dropped) sum.dropped[k] += v;
  };
  while (running.load() > 0) add(Take(*stats));
  for (auto& th : threads) th.join();
  // Calls that ended after the loop's last report are still in the counters; after the joins
  // nothing can add more, so this collects the rest.
  add(Take(*stats));
  // The entries alternate, so half the picks are drops; calls that sent but received nothing
  // leave no trace.
  const int64_t drops = kThreads * kPicks / 2;
  // The picker's mutex puts all 12000 picks in one order, so exactly 6000 are drops whichever
  // threads make them. The split of the other 6000 varies: a thread with an odd number of
  // callbacks has one more received than sent-only, so the expected total uses the atomic's value.
  EXPECT_EQ(received.load() + sent_only.load(), drops);
  const int64_t n = drops + received.load();
  EXPECT_EQ(sum, (Counts{n, n, 0, received.load(), {{"t", drops}}}));
}

}  // namespace
}  // namespace zarn::balancer::zarnlb
