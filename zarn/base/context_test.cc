// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "zarn/base/loop.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

// Exercises contexts through their public functions: values are looked up towards the root, while
// cancellation travels down to descendants. A cancel function holds only a weak reference, so the
// tests keep the contexts they inspect in locals. Checks straight after a cancel need no wait,
// because Fire runs the callbacks that link children on the cancelling thread before it returns.
// Deadlines end a context from a timer, so those tests wait on Done() with a generous limit.
int kKeyA, kKeyB;  // addresses used as private keys

TEST(ContextTest, ValuesNearestWins) {
  auto bg = Background();
  auto c1 = WithValue(bg, &kKeyA, std::make_shared<int>(1));
  auto c2 = WithValue(c1, &kKeyA, std::make_shared<int>(2));
  // Has a null key of its own, so a lookup passes over it to c2 and stops at 2 before reaching
  // c1's 1.
  auto [c3, cancel] = WithCancel(c2);
  EXPECT_EQ(*c3->ValueAs<int>(&kKeyA), 2);
  EXPECT_EQ(*c1->ValueAs<int>(&kKeyA), 1);
  EXPECT_EQ(c3->Value(&kKeyB), nullptr);
  EXPECT_FALSE(bg->CanBeDone());
  EXPECT_TRUE(c3->CanBeDone());
  cancel();
}

TEST(ContextTest, CancellationReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // Makes no signal of its own: it points at child's event and error, so cancelling child ends
  // both in one step.
  auto grandchild = WithValue(child, &kKeyA, nullptr);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child->Done().HasFired());
  EXPECT_TRUE(grandchild->Done().HasFired());
  EXPECT_TRUE(grandchild->Err() == ErrCanceled());
  EXPECT_FALSE(parent->Err());
  EXPECT_FALSE(sibling->Err());

  cancel_parent();
  EXPECT_TRUE(sibling->Err() == ErrCanceled());
  EXPECT_EQ(sibling->Err().Text(), "context canceled");
  // Has no effect: CancelWith returns early once an error is set.
  cancel_sibling();
}

TEST(ContextTest, CauseAndDeadline) {
  auto [c, cancel] = WithCancelCause(Background());
  Error why = Error::New("why");
  cancel(why);
  cancel(Error::New("ignored"));
  EXPECT_TRUE(c->Err() == ErrCanceled());
  EXPECT_TRUE(c->Cause() == why);

  auto [d, cancel_d] = WithTimeout(Background(), 5ms);
  ASSERT_TRUE(d->Done().Wait(Clock::now() + 10s));
  EXPECT_TRUE(d->Err() == ErrDeadlineExceeded());
  EXPECT_EQ(d->Err().Text(), "context deadline exceeded");
  cancel_d();
  EXPECT_TRUE(d->Err() == ErrDeadlineExceeded());  // first end sticks

  // A child's deadline is the earlier of its own and its parent's.
  auto [p, cp] = WithTimeout(Background(), 1h);
  auto [ch, cch] = WithTimeout(p, 2h);
  // Exact equality holds because the child copies the parent's time point when that is earlier:
  // here 1h beats 2h.
  EXPECT_EQ(ch->Deadline(), p->Deadline());
  // A deadline already past ends the context during construction, with no timer, so Err() is set
  // at once.
  auto [past, cpast] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Err() == ErrDeadlineExceeded());
  cp(), cch(), cpast();
}

// A cancellable context with a value of its own behaves as the two contexts it stands for.
TEST(ContextTest, CancelValueIsACancellableChildWithAValue) {
  auto [parent, cancelParent] =
      WithCancel(WithValue(Background(), &kKeyB, std::make_shared<int>(7)));
  auto [c, cancel] = WithCancelValue(parent, std::nullopt, &kKeyA, std::make_shared<int>(1));
  EXPECT_EQ(*c->ValueAs<int>(&kKeyA), 1);
  EXPECT_EQ(*c->ValueAs<int>(&kKeyB), 7);
  auto child = WithValue(c, &kKeyB, std::make_shared<int>(8));
  EXPECT_EQ(*child->ValueAs<int>(&kKeyA), 1);
  cancel();
  EXPECT_TRUE(child->Err() == ErrCanceled());
  EXPECT_FALSE(parent->Err());

  // Created after c ended but while parent is still live, so it starts undone and ends only
  // through parent's callback.
  auto [follows, cf] = WithCancelValue(parent, std::nullopt, &kKeyA, nullptr);
  cancelParent();
  EXPECT_TRUE(follows->Err() == ErrCanceled());

  auto [timed, ct] = WithCancelValue(Background(), Clock::now() + 5ms, &kKeyA, nullptr);
  ASSERT_TRUE(timed->Done().Wait(Clock::now() + 10s));
  EXPECT_TRUE(timed->Err() == ErrDeadlineExceeded());
  cf(), ct();
}

// The background context is never done: a wait that includes its signal (directly or through a
// value child) ends by its other sources or its deadline, from a task and from a thread.
TEST(ContextTest, AWaitOnTheBackgroundSignalEndsByItsOtherSources) {
  ContextPtr bg = WithValue(Background(), &kKeyA, std::make_shared<int>(1));
  EXPECT_FALSE(bg->CanBeDone());
  EXPECT_EQ(WaitAny({&bg->Done()}, Clock::now() + std::chrono::milliseconds(5)), -1);
  Event other;
  std::thread firer([&] { other.Fire(); });
  // The result is the index of the fired event, so 1 means other, whether it fired before or
  // during the wait.
  EXPECT_EQ(WaitAny({&bg->Done(), &other}, Clock::now() + std::chrono::seconds(10)), 1);
  firer.join();
  Event onTask, done;
  Go([&] {
    EXPECT_EQ(WaitAny({&Background()->Done(), &onTask}, Clock::now() + std::chrono::seconds(10)),
              1);
    done.Fire();
  });
  onTask.Fire();
  // The task borrows onTask and done by reference, so the test waits for it before they leave
  // scope.
  EXPECT_TRUE(done.Wait(Clock::now() + std::chrono::seconds(10)));
  EXPECT_FALSE(bg->Err());
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeStopped) {
  auto [c, cancel] = WithCancel(Background());
  int ran = 0, stopped_ran = 0;
  auto h1 = c->OnDone([&] { ran++; });
  auto h2 = c->OnDone([&] { stopped_ran++; });
  EXPECT_TRUE(h2.Stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(stopped_ran, 0);
  // Fire moved the callbacks out before running them, so there is nothing left to remove.
  EXPECT_FALSE(h1.Stop());
  c->OnDone([&] { ran++; });  // already done: runs at once
  EXPECT_EQ(ran, 2);
}

TEST(ContextTest, AbandonedChildIsFreed) {
  auto [parent, cancel] = WithCancel(Background());
  std::weak_ptr<const Context> weak;
  {
    auto [child, cancel_child] = WithCancel(parent);
    weak = child;
  }
  // The parent's callback and cancel_child hold weak references, so leaving the block dropped the
  // last owner.
  EXPECT_TRUE(weak.expired());
  cancel();
}

}  // namespace
}  // namespace zarn
