// SPDX-License-Identifier: Apache-2.0
// The registry's ids, parent/child tree, removal cascade and log lines.
#include "zarn/internal/channelz/channelz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/internal/channelz/test_sources.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::internal::channelz {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NewChannel;
using testing::NewServer;
using testing::NewSocket;

// Runs registry tests on a fresh storage with captured log lines. Each test builds a small tree
// through the Register functions, removes entries, and then checks both what the lookups return
// and exactly which lines were logged. Since the registry member restarts the id counter for every
// test, ids can be written as literals: the first registration gets 1. The counter and storage are
// process-wide, so two such fixtures must not be alive at once.
class ChannelzTest : public ::testing::Test {
 protected:
  ScopedRegistryForTesting registry_;
  zarnlog::LogCapture log_;
};

// Ids are shared by all kinds, so an id is looked up in each of the four kinds, and one hit is
// enough.
bool Found(int64_t id) {
  return GetChannel(id) || GetSubChannel(id) || GetServer(id) || GetSocket(id);
}

// A plain TEST, since the fixture would switch the registry on.
TEST(ChannelzOffTest, OffByDefaultAndNothingIsStored) {
  EXPECT_FALSE(IsOn());
  // The operations themselves do not test the switch; without a storage they keep nothing.
  int64_t id = RegisterChannel(NewChannel(), 0, "c");
  // Only the sign is checked: the counter is process-wide and is not reset when a scoped registry
  // ends, so earlier tests in the same process may have advanced it.
  EXPECT_GT(id, 0);
  EXPECT_FALSE(GetChannel(id));
  auto [page, end] = GetTopChannels(0, 0);
  EXPECT_THAT(page, IsEmpty());
  EXPECT_TRUE(end);
  // Neither call has anything to act on; both must simply return when no storage is installed.
  RemoveEntry(id);
  AddTraceEvent(id, {"e", CtINFO, nullptr});
}

// The expected results run 1, 0, 2, 0, 3, 0, 4, 5, 6, 7: each refusal yields 0 and the next
// accepted registration carries on without a gap.
TEST_F(ChannelzTest, IdsRunAcrossKindsAndRefusedRegistrationsTakeNone) {
  EXPECT_TRUE(IsOn());
  EXPECT_EQ(RegisterChannel(NewChannel(), 0, "top"), 1);
  EXPECT_EQ(RegisterSubChannel(NewChannel(), 0, "sc0"), 0);
  EXPECT_EQ(RegisterSubChannel(NewChannel(), 1, "sc"), 2);
  EXPECT_EQ(RegisterNormalSocket(NewSocket(), 0, "ns0"), 0);
  EXPECT_EQ(RegisterServer(NewServer(), "srv"), 3);
  EXPECT_EQ(RegisterListenSocket(NewSocket(), 0, "ls0"), 0);
  EXPECT_EQ(RegisterListenSocket(NewSocket(), 3, "ls"), 4);
  EXPECT_EQ(RegisterNormalSocket(NewSocket(), 2, "conn"), 5);
  EXPECT_EQ(RegisterNormalSocket(NewSocket(), 3, "accepted"), 6);
  EXPECT_EQ(RegisterChannel(NewChannel(), 1, "nested"), 7);
  // Exactly the three refusals, in call order; a line from any accepted registration would fail
  // this too.
  EXPECT_THAT(log_.Messages(), ElementsAre("ERROR: a SubChannel's parent id cannot be 0",
                                           "ERROR: a NormalSocket's parent id cannot be 0",
                                           "ERROR: a ListenSocket's parent id cannot be 0"));

  auto top = GetChannel(1);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->RefName, "top");
  EXPECT_EQ(top->SubChans, (ChildMap{{2, "sc"}}));
  // The channel with id 7 was registered last but hangs under 1: the tree follows the pid, not the
  // order of ids. Subchannels and nested channels are kept apart.
  EXPECT_EQ(top->NestedChans, (ChildMap{{7, "nested"}}));
  EXPECT_THAT(top->Sockets, IsEmpty());
  // This value comes from the fake source object, which shows that the query asks the registered
  // object for its figures.
  EXPECT_EQ(top->ChannelData.Target, "fake");

  auto sc = GetSubChannel(2);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->Sockets, (ChildMap{{5, "conn"}}));
  EXPECT_THAT(sc->SubChans, IsEmpty());

  auto srv = GetServer(3);
  ASSERT_TRUE(srv);
  // The accepted connection, id 6, is also a child of this server but is held in a separate map,
  // so it must not show up among the listen sockets.
  EXPECT_EQ(srv->ListenSockets, (ChildMap{{4, "ls"}}));
  EXPECT_EQ(srv->ServerData.CallsStarted, 3);

  // Only channels registered without a parent are top-level.
  auto [page, end] = GetTopChannels(0, 0);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].ID, 1);
  EXPECT_TRUE(end);
}

// One pairing of a parent with a child kind it does not accept. The function pointers take plain
// functions and captureless lambdas alike, and are called inside the test body, once the registry
// is installed.
struct RefusedChild {
  std::string name;
  // Registers the parent and returns its id.
  int64_t (*parent)();
  // Registers the child under pid and returns its id.
  int64_t (*child)(int64_t pid);
  // Holds the text without the "ERROR: " prefix, which the test adds.
  std::string line;  // with %d for the child's id
};

class RefusedChildTest : public ::testing::TestWithParam<RefusedChild> {
 protected:
  ScopedRegistryForTesting registry_;
  zarnlog::LogCapture log_;
};

// A refused link does not undo the registration: the child keeps its id and can be looked up,
// while the parent's child maps stay empty.
TEST_P(RefusedChildTest, ChildIsStoredButLinkedNowhere) {
  const RefusedChild& c = GetParam();
  int64_t pid = c.parent();
  int64_t id = c.child(pid);
  // The parent is the last entity registered before the child, so the ids are adjacent. For a
  // subchannel parent the grandparent channel gets 1, the parent 2 and the child 3.
  EXPECT_EQ(id, pid + 1);
  EXPECT_TRUE(Found(id));
  EXPECT_THAT(log_.Messages(), ElementsAre("ERROR: " + Sprintf(c.line, id)));
  // Only the lookup that matches the parent's kind finds something. For a socket parent none of
  // the three does, and the checks above are the whole test.
  if (auto ch = GetChannel(pid)) {
    EXPECT_THAT(ch->SubChans, IsEmpty());
    EXPECT_THAT(ch->NestedChans, IsEmpty());
  }
  if (auto sc = GetSubChannel(pid)) {
    EXPECT_THAT(sc->Sockets, IsEmpty());
  }
  if (auto srv = GetServer(pid)) {
    EXPECT_THAT(srv->ListenSockets, IsEmpty());
    EXPECT_THAT(GetServerSockets(pid, 0, 0).first, IsEmpty());
  }
}

int64_t TopChannel() { return RegisterChannel(NewChannel(), 0, "parent"); }
// TopChannel() runs as an argument, so the channel is registered before its subchannel and has the
// lower id.
int64_t SubChannelUnderNewChannel() {
  return RegisterSubChannel(NewChannel(), TopChannel(), "parent");
}
int64_t ServerId() { return RegisterServer(NewServer(), "parent"); }
int64_t ListenSocketUnderNewServer() { return RegisterListenSocket(NewSocket(), ServerId(), "p"); }
int64_t NormalSocketUnderNewServer() { return RegisterNormalSocket(NewSocket(), ServerId(), "p"); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedChildTest,
    ::testing::Values(
        RefusedChild{"SocketUnderChannel", TopChannel,
                     [](int64_t pid) { return RegisterNormalSocket(NewSocket(), pid, "x"); },
                     "cannot add a child (id = %d) of type *channelz.normalSocket to a channel"},
        RefusedChild{"ChannelUnderSubChannel", SubChannelUnderNewChannel,
                     [](int64_t pid) { return RegisterChannel(NewChannel(), pid, "x"); },
                     "cannot add a child (id = %d) of type *channelz.channel to a subChannel"},
        RefusedChild{"SubChannelUnderServer", ServerId,
                     [](int64_t pid) { return RegisterSubChannel(NewChannel(), pid, "x"); },
                     "cannot add a child (id = %d) of type *channelz.subChannel to a server"},
        RefusedChild{"SocketUnderListenSocket", ListenSocketUnderNewServer,
                     [](int64_t pid) { return RegisterNormalSocket(NewSocket(), pid, "x"); },
                     "cannot add a child (id = %d) of type *channelz.normalSocket to a listen "
                     "socket"},
        RefusedChild{"ListenSocketUnderNormalSocket", NormalSocketUnderNewServer,
                     [](int64_t pid) { return RegisterListenSocket(NewSocket(), pid, "x"); },
                     "cannot add a child (id = %d) of type *channelz.listenSocket to a normal "
                     "socket"}),
    [](const auto& info) { return info.param.name; });

// Registering ns under a listen socket is refused but still stores it with ls as its parent, so
// its removal later asks ls to delete a child it never had.
TEST_F(ChannelzTest, RemovingASocketUnderASocketLogsAndStillDeletesIt) {
  int64_t srv = RegisterServer(NewServer(), "srv");
  int64_t ls = RegisterListenSocket(NewSocket(), srv, "ls");
  int64_t ns = RegisterNormalSocket(NewSocket(), ls, "ns");
  RemoveEntry(ns);
  EXPECT_FALSE(GetSocket(ns));
  EXPECT_TRUE(GetSocket(ls));
  // Only the last line is compared, because the refused registration has already logged one.
  EXPECT_EQ(log_.Messages().back(),
            Sprintf("ERROR: cannot delete a child (id = %d) from a listen socket", ns));
}

// Both lines come from the dummyEntry that stands in for parent 99, first when the channel is
// added and then when it leaves. Not being top-level follows from the non-zero pid alone, whether
// or not that parent exists.
TEST_F(ChannelzTest, ChannelUnderAMissingParentIsStoredNotTopLevelAndRemovable) {
  int64_t id = RegisterChannel(NewChannel(), 99, "orphan");
  EXPECT_TRUE(GetChannel(id));
  EXPECT_THAT(GetTopChannels(0, 0).first, IsEmpty());
  RemoveEntry(id);
  EXPECT_FALSE(GetChannel(id));
  EXPECT_THAT(log_.Messages(),
              ElementsAre("INFO: attempt to add child of type *channelz.channel with id 1 to a "
                          "parent (id=99) that doesn't currently exist",
                          "INFO: attempt to delete child with id 1 from a parent (id=99) that "
                          "doesn't currently exist"));
}

// Closing from the top down leaves each entity waiting for the one below it, so nothing goes until
// the connection does.
TEST_F(ChannelzTest, RemovalWaitsForChildrenAndCascadesUpward) {
  int64_t top = RegisterChannel(NewChannel(), 0, "top");
  int64_t nested = RegisterChannel(NewChannel(), top, "nested");
  int64_t sc = RegisterSubChannel(NewChannel(), nested, "sc");
  int64_t conn = RegisterNormalSocket(NewSocket(), sc, "conn");

  RemoveEntry(top);
  RemoveEntry(nested);
  RemoveEntry(sc);
  // Closed but with children: all still visible, the top one still listed.
  EXPECT_TRUE(GetChannel(top));
  EXPECT_TRUE(GetChannel(nested));
  EXPECT_TRUE(GetSubChannel(sc));
  EXPECT_EQ(GetTopChannels(0, 0).first.size(), 1u);

  // One call empties the tree: conn leaves sc, which is closed and now childless and so leaves
  // nested, which in turn leaves top.
  RemoveEntry(conn);
  for (int64_t id : {top, nested, sc, conn}) EXPECT_FALSE(Found(id)) << id;
  EXPECT_THAT(GetTopChannels(0, 0).first, IsEmpty());
  // An empty log shows that each step of the cascade still found its parent in the storage.
  EXPECT_THAT(log_.Messages(), IsEmpty());
}

// Losing the last child is not enough to remove a parent; it must also have been closed by its own
// RemoveEntry.
TEST_F(ChannelzTest, ParentThatIsNotClosedStaysWhenItsLastChildGoes) {
  int64_t top = RegisterChannel(NewChannel(), 0, "top");
  int64_t sc = RegisterSubChannel(NewChannel(), top, "sc");
  int64_t conn = RegisterNormalSocket(NewSocket(), sc, "conn");
  RemoveEntry(conn);  // a socket goes at once, its parent stays
  EXPECT_FALSE(GetSocket(conn));
  ASSERT_TRUE(GetSubChannel(sc));
  EXPECT_THAT(GetSubChannel(sc)->Sockets, IsEmpty());
  RemoveEntry(sc);
  EXPECT_FALSE(GetSubChannel(sc));
  ASSERT_TRUE(GetChannel(top));
  EXPECT_THAT(GetChannel(top)->SubChans, IsEmpty());
}

// A server keeps two child maps, and both must be empty: after the listen socket goes, the
// connection alone still holds the server.
TEST_F(ChannelzTest, ServerGoesAfterItsListenAndNormalSockets) {
  int64_t srv = RegisterServer(NewServer(), "srv");
  int64_t ls = RegisterListenSocket(NewSocket(), srv, "ls");
  int64_t conn = RegisterNormalSocket(NewSocket(), srv, "conn");
  RemoveEntry(srv);
  EXPECT_TRUE(GetServer(srv));
  RemoveEntry(ls);
  EXPECT_TRUE(GetServer(srv));
  RemoveEntry(conn);
  EXPECT_FALSE(GetServer(srv));
  EXPECT_THAT(GetServers(0, 0).first, IsEmpty());
}

// The first removal of the socket is silent; the repeat and the id 42, which was never given out,
// each log one warning.
TEST_F(ChannelzTest, RemovingAnUnknownOrRemovedIdWarnsAndChangesNothing) {
  int64_t keep = RegisterChannel(NewChannel(), 0, "keep");
  int64_t gone = RegisterNormalSocket(NewSocket(), RegisterServer(NewServer(), "s"), "gone");
  RemoveEntry(gone);
  RemoveEntry(gone);
  RemoveEntry(42);
  EXPECT_TRUE(GetChannel(keep));
  EXPECT_THAT(log_.Messages(),
              ElementsAre(Sprintf("WARNING: attempt to delete an entry (id=%d) that doesn't "
                                  "currently exist",
                                  gone),
                          "WARNING: attempt to delete an entry (id=42) that doesn't currently "
                          "exist"));
}

}  // namespace
}  // namespace zarn::internal::channelz
