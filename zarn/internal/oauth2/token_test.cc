// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/oauth2/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "zarn/base/event.h"
#include "zarn/base/loop.h"

namespace zarn::internal::oauth2 {
namespace {

using namespace std::chrono_literals;

// Checks how a token writes its type and when it stops being valid, then how ReuseTokenSource
// caches tokens and shares fetches between threads, loop tasks and contexts. Most of the reuse
// tests put a GatedSource below it, whose fetches stop at a gate: the test waits until a fetch is
// inside, acts while it is held there, and then opens the gate. Its tokens are numbered by fetch
// count, so "tok1" or "tok2" tells which fetch a caller was served from.
TEST(TokenTest, TypeAsWritten) {
  // The whole string must match: "bearer " with its trailing space is no known type and comes back
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"BEARER", "Bearer"}, {"bearer", "Bearer"}, {"", "Bearer"},       {"Mac", "MAC"},
      {"mAC", "MAC"},       {"BASIC", "Basic"},   {"Custom", "Custom"}, {"bearer ", "bearer "},
  };
  for (const auto& [type, want] : cases) {
    Token t;
    t.token_type = type;
    EXPECT_EQ(t.Type(), want) << "type " << type;
  }
}

TEST(TokenTest, ValidUntilTenSecondsBeforeExpiry) {
  // One fixed instant serves both the expiries and ValidAt, which makes the edge exact: at 10 s,
  // now <= now + 10 s - 10 s holds, while at 9 s the limit is already 1 s in the past.
  const WallClock::time_point now = WallClock::now();
  struct Case {
    const char* name;
    std::string access;
    WallClock::time_point expiry;
    bool valid;
  };
  const Case cases[] = {
      {"empty access token", "", WallClock::time_point{}, false},
      {"never expires", "a", WallClock::time_point{}, true},
      {"expires in 20 s", "a", now + 20s, true},
      {"expires in exactly 10 s", "a", now + 10s, true},
      {"expires in 9 s", "a", now + 9s, false},
      {"expires in 5 s", "a", now + 5s, false},
      {"expired", "a", now - 1s, false},
  };
  for (const Case& c : cases) {
    Token t;
    t.access_token = c.access;
    t.expiry = c.expiry;
    EXPECT_EQ(t.ValidAt(now), c.valid) << c.name;
  }
}

// A source whose fetches block until released, counting them.
class GatedSource : public TokenSource {
 public:
  std::pair<oauth2::Token, Error> TokenContext(const ContextPtr& ctx) override {
    std::unique_lock<std::mutex> l(mu_);
    ++fetches_;
    // Wakes WaitForFetches. The count rises before the gate, so a test can tell that a fetch is
    // inside while it is still held.
    cv_.notify_all();
    // The end of ctx does not signal cv_ by itself; a held fetch notices it only when something
    // notifies, which is what Poke is for.
    cv_.wait(l, [&] { return open_ || ctx->Err(); });
    if (!open_) return {oauth2::Token{}, ctx->Err()};
    if (fail_) return {oauth2::Token{}, Error::New("refused")};
    oauth2::Token t;
    // Uses the count at the moment of release, not of entry.
    t.access_token = "tok" + std::to_string(fetches_);
    t.expiry = expiry_;
    return {t, Error()};
  }
  void Open(bool fail = false) {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    fail_ = fail;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  // Counts all fetches since construction, not those now waiting. The 10 s limit makes a missing
  // fetch fail the test and not hang it.
  bool WaitForFetches(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return fetches_ >= n; });
  }
  int fetches() {
    std::lock_guard<std::mutex> l(mu_);
    return fetches_;
  }
  // Wakes fetches that wait, so that they look at their contexts again.
  void Poke() {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }
  // The zero value means never, so tokens from this source stay cached once fetched.
  WallClock::time_point expiry_{};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int fetches_ = 0;
  bool open_ = false;
  bool fail_ = false;
};

TEST(ReuseTokenSourceTest, ConcurrentCallersShareOneFetchAndItsResult) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing fetch" : "good fetch");
    auto gated = std::make_shared<GatedSource>();
    auto src = ReuseTokenSource(std::nullopt, gated);
    std::vector<std::pair<Token, Error>> results(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = src->Token(); });
    // Makes sure a fetch is under way before the gate opens. Callers that come later find its
    // flight or, after a good fetch, the cached token.
    ASSERT_TRUE(gated->WaitForFetches(1));
    gated->Open(fail);
    for (auto& t : threads) t.join();
    // A caller that came after a failed fetch had ended fetches anew, so only a good fetch
    // counts exactly; a failed one is shared by those that waited for it.
    const int fetches = gated->fetches();
    if (!fail) {
      EXPECT_EQ(fetches, 1);
    }
    for (const auto& [token, err] : results) {
      EXPECT_EQ(bool(err), fail);
      EXPECT_EQ(token.access_token, fail ? "" : "tok1");
    }
    // A failure leaves nothing cached: the next call fetches again.
    auto [again, err] = src->Token();
    // The gate is still open and fail_ unchanged, so after a failure this call fetches and fails
    // once more; after a good fetch it takes the cached "tok1" and the count stays 1.
    EXPECT_EQ(gated->fetches(), fail ? fetches + 1 : 1);
  }
}

TEST(ReuseTokenSourceTest, TasksOfOneLoopWaitingForOneFetchDoNotHoldTheThread) {
  // The fetch suspends its task; the other callers, tasks of the same single loop, must wait
  // by suspending too, or the fetch could never resume.
  class SleepySource : public TokenSource {
   public:
    std::pair<oauth2::Token, Error> TokenContext(const ContextPtr&) override {
      fetches.fetch_add(1);
      SleepFor(std::chrono::milliseconds(50));
      oauth2::Token t;
      t.access_token = "slept";
      return {t, Error()};
    }
    std::atomic<int> fetches{0};
  };
  auto src = std::make_shared<SleepySource>();
  auto reuse = ReuseTokenSource(std::nullopt, src);
  // A single loop puts the fetching task and the waiting ones on one thread.
  LoopGroup group(1);
  constexpr int kCallers = 4;
  std::atomic<int> good{0};
  std::atomic<int> left{kCallers};
  Event allDone;
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(group.At(0)->Go([&] {
      if (reuse->TokenContext(Background()).first.access_token == "slept") good.fetch_add(1);
      // fetch_sub returns the value before it, so 1 marks the last caller to finish, whatever the
      // order.
      if (left.fetch_sub(1) == 1) allDone.Fire();
    }));
  }
  ASSERT_TRUE(allDone.Wait(Clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(good.load(), kCallers);
  EXPECT_EQ(src->fetches.load(), 1);
}

TEST(ReuseTokenSourceTest, InitialTokenIsReusedWhileValid) {
  struct Case {
    const char* name;
    std::chrono::seconds expires_in;  // 0: never
    // Fetches expected over three calls. With 5 s left the token is inside the 10 s margin, so the
    // first call fetches; the new token never expires and serves the other two, which makes 1.
    int fetches;
  };
  const Case cases[] = {{"expires in 5 s", 5s, 1}, {"expires in 20 s", 20s, 0}, {"never", 0s, 0}};
  for (const Case& c : cases) {
    auto gated = std::make_shared<GatedSource>();
    gated->Open();
    Token initial;
    initial.access_token = "cached";
    if (c.expires_in != 0s) initial.expiry = WallClock::now() + c.expires_in;
    auto src = ReuseTokenSource(initial, gated);
    for (int i = 0; i < 3; ++i) (void)src->Token();
    EXPECT_EQ(gated->fetches(), c.fetches) << c.name;
  }
}

TEST(ReuseTokenSourceTest, AWaiterLeavesWithItsContextAndTheFetchGoesOn) {
  auto gated = std::make_shared<GatedSource>();
  auto src = ReuseTokenSource(std::nullopt, gated);
  std::pair<Token, Error> first;
  std::thread fetcher([&] { first = src->Token(); });
  // The fetcher must own the flight before the second caller starts, or that caller could run the
  // fetch itself.
  ASSERT_TRUE(gated->WaitForFetches(1));
  auto [ctx, cancel] = WithCancel(Background());
  std::pair<Token, Error> waiter;
  std::thread waiting([&, ctx = ctx] { waiter = src->TokenContext(ctx); });
  cancel();
  // Returns while the gate is still shut, which shows that the waiter did not need the fetch to
  // end.
  waiting.join();
  EXPECT_EQ(waiter.second, ErrCanceled());
  gated->Open();
  fetcher.join();
  EXPECT_FALSE(first.second);
  // "tok1" shows that the first fetch itself was finished, not ended by the waiter's cancel and
  // started again.
  EXPECT_EQ(first.first.access_token, "tok1");
}

TEST(ReuseTokenSourceTest, AFetchEndedByItsCallersContextIsRetriedByAWaiter) {
  auto gated = std::make_shared<GatedSource>();
  auto src = ReuseTokenSource(std::nullopt, gated);
  auto [ctx, cancel] = WithCancel(Background());
  std::pair<Token, Error> first;
  std::thread fetcher([&, ctx = ctx] { first = src->TokenContext(ctx); });
  ASSERT_TRUE(gated->WaitForFetches(1));
  std::pair<Token, Error> second;
  std::thread waiting([&] { second = src->Token(); });
  cancel();
  // Must follow cancel, so that the woken fetch finds its context ended. Poke takes the source's
  // mutex, so the wake-up cannot fall between the fetch's check and its wait.
  gated->Poke();
  fetcher.join();
  EXPECT_EQ(first.second, ErrCanceled());
  // The gate has stayed shut, so the first fetch could end only through its context, and the
  // second must come from the caller whose context is still live.
  ASSERT_TRUE(gated->WaitForFetches(2));
  gated->Open();
  waiting.join();
  EXPECT_FALSE(second.second);
  EXPECT_EQ(second.first.access_token, "tok2");
}

}  // namespace
}  // namespace zarn::internal::oauth2
