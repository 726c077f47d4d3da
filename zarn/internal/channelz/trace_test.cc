// SPDX-License-Identifier: Apache-2.0
// Channel traces: bounded event lists, references from a parent's trace and their release.
#include "zarn/internal/channelz/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "zarn/internal/channelz/channelz.h"
#include "zarn/internal/channelz/test_sources.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::internal::channelz {
namespace {

using ::testing::IsEmpty;
using testing::NewChannel;
using testing::NewServer;
using testing::NewSocket;

class TraceTest : public ::testing::Test {
 protected:
  // Adds an event to id whose parent description is `parentDesc`.
  static void EventWithParent(int64_t id, const std::string& desc, const std::string& parentDesc) {
    auto parent = std::make_shared<TraceEventDesc>(TraceEventDesc{parentDesc, CtWarning, nullptr});
    AddTraceEvent(id, TraceEventDesc{desc, CtINFO, parent});
  }
  // Adds n plain events to id.
  static void Events(int64_t id, int n) {
    for (int i = 0; i < n; ++i) AddTraceEvent(id, {"filler", CtINFO, nullptr});
  }
  ChannelTrace TraceOf(int64_t id) {
    if (auto c = GetChannel(id)) return c->Trace;
    if (auto s = GetSubChannel(id)) return s->Trace;
    ADD_FAILURE() << "no channel or subchannel " << id;
    return {};
  }

  ScopedRegistryForTesting registry_;
};

TEST_F(TraceTest, KeepsTheLastThirtyEventsAndCountsAll) {
  int64_t id = RegisterChannel(NewChannel(), 0, "c");
  Time before = std::chrono::system_clock::now();
  for (int i = 1; i <= 31; ++i) AddTraceEvent(id, {"event " + std::to_string(i), CtINFO, nullptr});
  ChannelTrace t = TraceOf(id);
  EXPECT_EQ(t.EventNum, 31);
  ASSERT_EQ(t.Events.size(), 30u);
  EXPECT_EQ(t.Events.front()->Desc, "event 2");
  EXPECT_EQ(t.Events.back()->Desc, "event 31");
  EXPECT_LE(t.CreationTime, before);
  for (size_t i = 1; i < t.Events.size(); ++i) {
    EXPECT_LE(t.Events[i - 1]->Timestamp, t.Events[i]->Timestamp);
  }
  EXPECT_GE(t.Events.front()->Timestamp, before);

  // A snapshot does not follow later events.
  AddTraceEvent(id, {"event 32", CtINFO, nullptr});
  EXPECT_EQ(t.EventNum, 31);
  EXPECT_EQ(t.Events.back()->Desc, "event 31");
}

TEST_F(TraceTest, EventsForUntracedOrUnknownIdsAreDroppedSilently) {
  zarnlog::LogCapture log;
  int64_t srv = RegisterServer(NewServer(), "srv");
  int64_t ls = RegisterListenSocket(NewSocket(), srv, "ls");
  int64_t ns = RegisterNormalSocket(NewSocket(), srv, "ns");
  for (int64_t id : {srv, ls, ns, int64_t{77}}) EventWithParent(id, "e", "p");
  EXPECT_THAT(log.Messages(), IsEmpty());
  EXPECT_TRUE(GetServer(srv));
}

TEST_F(TraceTest, ParentEventsCarryAReferenceToTheChild) {
  int64_t top = RegisterChannel(NewChannel(), 0, "top");
  int64_t sc = RegisterSubChannel(NewChannel(), top, "sc");
  int64_t nested = RegisterChannel(NewChannel(), top, "nested");
  EventWithParent(sc, "sc event", "about sc");
  EventWithParent(nested, "nested event", "about nested");

  ChannelTrace t = TraceOf(top);
  ASSERT_EQ(t.Events.size(), 2u);
  EXPECT_EQ(t.Events[0]->Desc, "about sc");
  EXPECT_EQ(t.Events[0]->Severity, CtWarning);
  EXPECT_EQ(t.Events[0]->RefID, sc);
  EXPECT_EQ(t.Events[0]->RefName, "sc");
  EXPECT_EQ(t.Events[0]->RefType, RefSubChannel);
  EXPECT_EQ(t.Events[1]->RefID, nested);
  EXPECT_EQ(t.Events[1]->RefName, "nested");
  EXPECT_EQ(t.Events[1]->RefType, RefChannel);

  ChannelTrace own = TraceOf(sc);
  ASSERT_EQ(own.Events.size(), 1u);
  EXPECT_EQ(own.Events[0]->Desc, "sc event");
  EXPECT_EQ(own.Events[0]->Severity, CtINFO);
  EXPECT_EQ(own.Events[0]->RefID, 0);
}

TEST_F(TraceTest, ParentDescriptionOfATopLevelChannelTakesNoReference) {
  int64_t top = RegisterChannel(NewChannel(), 0, "top");
  EventWithParent(top, "own", "nobody");
  EXPECT_EQ(TraceOf(top).EventNum, 1);
  RemoveEntry(top);  // no reference holds it back
  EXPECT_FALSE(GetChannel(top));
}

TEST_F(TraceTest, ReferencedSubChannelStaysUntilItsEventIsEvicted) {
  int64_t top = RegisterChannel(NewChannel(), 0, "top");
  int64_t sc = RegisterSubChannel(NewChannel("sc-target"), top, "sc");
  EventWithParent(sc, "created", "sc created");
  RemoveEntry(sc);

  // Out of its parent's tree, but still found by id, reporting all-zero figures.
  ASSERT_TRUE(GetChannel(top));
  EXPECT_THAT(GetChannel(top)->SubChans, IsEmpty());
  auto kept = GetSubChannel(sc);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ChannelData.Target, "");
  EXPECT_EQ(kept->ChannelData.CallsStarted, 0);
  EXPECT_EQ(kept->ChannelData.State, connectivity::State::Idle);
  EXPECT_EQ(kept->Trace.EventNum, 1);

  Events(top, defaultMaxTraceEntry - 1);  // fills the trace; the reference is still held
  registry_.storage().waitForTraceRefReleases();
  EXPECT_TRUE(GetSubChannel(sc));
  Events(top, 1);  // evicts the event about sc
  registry_.storage().waitForTraceRefReleases();
  EXPECT_FALSE(GetSubChannel(sc));
  EXPECT_TRUE(GetChannel(top));
}

TEST_F(TraceTest, RemovingTheParentReleasesReferencesDownTheTree) {
  int64_t top = RegisterChannel(NewChannel(), 0, "top");
  int64_t nested = RegisterChannel(NewChannel(), top, "nested");
  int64_t sc1 = RegisterSubChannel(NewChannel(), nested, "sc1");
  int64_t sc2 = RegisterSubChannel(NewChannel(), nested, "sc2");
  EventWithParent(sc1, "e", "about sc1");
  EventWithParent(sc1, "e", "about sc1 again");
  EventWithParent(sc2, "e", "about sc2");
  EventWithParent(nested, "e", "about nested");
  RemoveEntry(sc1);
  RemoveEntry(sc2);
  RemoveEntry(nested);
  for (int64_t id : {nested, sc1, sc2}) EXPECT_TRUE(GetChannel(id) || GetSubChannel(id)) << id;

  // top's trace holds nested; nested's trace holds sc1 (twice) and sc2. Clearing cascades.
  RemoveEntry(top);
  for (int64_t id : {top, nested, sc1, sc2}) {
    EXPECT_FALSE(GetChannel(id) || GetSubChannel(id)) << id;
  }
  EXPECT_THAT(GetTopChannels(0, 0).first, IsEmpty());
}

TEST_F(TraceTest, ReferencesOfAnEntityDeletedWhileLeavingAreReleasedOnce) {
  // sc's removal makes its closed parent childless; the parent's deletion releases sc's
  // reference while sc is still leaving, so sc is deleted inside its own removal. Its trace's
  // references (to x, a channel that sc refused as a child) must be released exactly once, or x
  // would never be able to go.
  zarnlog::LogCapture log;
  int64_t top = RegisterChannel(NewChannel(), 0, "top");
  int64_t sc = RegisterSubChannel(NewChannel(), top, "sc");
  int64_t x = RegisterChannel(NewChannel(), sc, "x");
  EventWithParent(x, "e", "about x");
  EventWithParent(sc, "e", "about sc");
  RemoveEntry(top);
  EXPECT_TRUE(GetChannel(top));
  RemoveEntry(sc);
  EXPECT_FALSE(GetChannel(top));
  EXPECT_FALSE(GetSubChannel(sc));
  ASSERT_TRUE(GetChannel(x));
  RemoveEntry(x);
  EXPECT_FALSE(GetChannel(x));
}

TEST_F(TraceTest, CapacityZeroRecordsNothingAndTakesNoReferences) {
  SetMaxTraceEntryForTesting(0);  // restored by the fixture's registry
  int64_t top = RegisterChannel(NewChannel(), 0, "top");
  int64_t sc = RegisterSubChannel(NewChannel(), top, "sc");
  EventWithParent(sc, "e", "about sc");
  EXPECT_EQ(TraceOf(top).EventNum, 0);
  EXPECT_EQ(TraceOf(sc).EventNum, 0);
  RemoveEntry(sc);
  EXPECT_FALSE(GetSubChannel(sc));
}

}  // namespace
}  // namespace zarn::internal::channelz
