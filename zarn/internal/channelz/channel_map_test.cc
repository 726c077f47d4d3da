// SPDX-License-Identifier: Apache-2.0
// The registry's queries: pages, single lookups, metric calls outside the lock, and the storage
// under concurrent use.
#include "zarn/internal/channelz/channel_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zarn/internal/channelz/channelz.h"
#include "zarn/internal/channelz/test_sources.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::internal::channelz {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NewChannel;
using testing::NewServer;
using testing::NewSocket;

// Keeps the order of the page, so comparisons against the result also check that ids ascend.
template <typename M>
std::vector<int64_t> Ids(const std::vector<M>& page) {
  std::vector<int64_t> ids;
  for (const M& m : page) ids.push_back(m.ID);
  return ids;
}

class QueryTest : public ::testing::Test {
 protected:
  // Each test gets its own fixture and with it a registry whose ids start at 1; the literal ids in
  // the tests depend on that.
  ScopedRegistryForTesting registry_;
};

TEST_F(QueryTest, TopChannelPages) {
  // Top-level channels 1, 4 and 9; the ids between are subchannels.
  ASSERT_EQ(RegisterChannel(NewChannel(), 0, "c1"), 1);
  RegisterSubChannel(NewChannel(), 1, "s2");
  RegisterSubChannel(NewChannel(), 1, "s3");
  ASSERT_EQ(RegisterChannel(NewChannel(), 0, "c4"), 4);
  // Uses up ids 5 to 8, so that the next channel gets 9 and c4 has four subchannels.
  for (int i = 5; i <= 8; ++i) RegisterSubChannel(NewChannel(), 4, "s");
  ASSERT_EQ(RegisterChannel(NewChannel(), 0, "c9"), 9);

  struct Case {
    int64_t start, max;
    std::vector<int64_t> ids;
    bool end;
  };
  // Start 2 is not a top-level channel, so the walk begins at 4. Start 4 includes 4 itself. Start
  // 10 lies past the last id and gives an empty page with the end flag set. A max of 0 selects the
  // default page size, and a max of 2 from 0 stops before 9, so the flag is false.
  for (const Case& c : std::vector<Case>{{2, 1, {4}, false},
                                         {2, 2, {4, 9}, true},
                                         {4, 2, {4, 9}, true},
                                         {10, 5, {}, true},
                                         {0, 0, {1, 4, 9}, true},
                                         {0, 3, {1, 4, 9}, true},
                                         {0, 2, {1, 4}, false}}) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " max " << c.max);
    auto [page, end] = GetTopChannels(c.start, c.max);
    EXPECT_EQ(Ids(page), c.ids);
    EXPECT_EQ(end, c.end);
  }
  auto [page, end] = GetTopChannels(4, 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].RefName, "c4");
  // Counts the subchannels with ids 5 to 8; s2 and s3 belong to c1 and must not appear.
  EXPECT_EQ(page[0].SubChans.size(), 4u);
  EXPECT_EQ(page[0].ChannelData.Target, "fake");
  EXPECT_EQ(page[0].ChannelData.State, connectivity::State::Ready);
}

TEST_F(QueryTest, NonPositivePageSizeMeansFifty) {
  // One more than a default page, with ids 1 to 51: the first page ends at 50 without reaching the
  // end, and a query from 51 returns the one left.
  for (int i = 0; i < 51; ++i) RegisterChannel(NewChannel(), 0, "c");
  for (int64_t max : {0, -1}) {
    auto [page, end] = GetTopChannels(0, max);
    EXPECT_EQ(page.size(), 50u);
    EXPECT_FALSE(end);
  }
  auto [rest, end] = GetTopChannels(51, 0);
  EXPECT_THAT(Ids(rest), ElementsAre(51));
  EXPECT_TRUE(end);

  for (int i = 0; i < 51; ++i) RegisterServer(NewServer(), "s");
  // Start 0 lies below every id, so the channels registered earlier do not matter here.
  auto [servers, send] = GetServers(0, 0);
  EXPECT_EQ(servers.size(), 50u);
  EXPECT_FALSE(send);
}

TEST_F(QueryTest, ServersAndTheirSockets) {
  int64_t s1 = RegisterServer(NewServer(), "s1");
  int64_t ls = RegisterListenSocket(NewSocket(), s1, "ls");
  int64_t n1 = RegisterNormalSocket(NewSocket(), s1, "n1");
  int64_t n2 = RegisterNormalSocket(NewSocket(), s1, "n2");
  int64_t s2 = RegisterServer(NewServer(), "s2");

  auto [servers, end] = GetServers(0, 0);
  EXPECT_THAT(Ids(servers), ElementsAre(s1, s2));
  EXPECT_TRUE(end);
  EXPECT_EQ(servers[0].ListenSockets, (ChildMap{{ls, "ls"}}));
  EXPECT_EQ(servers[0].ServerData.CallsStarted, 3);
  // The id s1 + 1 belongs to the listen socket, not to a server; the walk moves on to the next
  // server id.
  EXPECT_THAT(Ids(GetServers(s1 + 1, 1).first), ElementsAre(s2));

  // Listen sockets are never listed among a server's sockets.
  auto [socks, send] = GetServerSockets(s1, 0, 0);
  EXPECT_THAT(Ids(socks), ElementsAre(n1, n2));
  EXPECT_TRUE(send);
  EXPECT_EQ(socks[0].RefName, "n1");
  EXPECT_EQ(socks[0].SocketData.StreamsStarted, 5);
  // The page is full after n1 and the walk stops before n2, so the end flag is false.
  auto [first, fend] = GetServerSockets(s1, 0, 1);
  EXPECT_THAT(Ids(first), ElementsAre(n1));
  EXPECT_FALSE(fend);
  EXPECT_THAT(Ids(GetServerSockets(s1, n2, 1).first), ElementsAre(n2));
  // The start id is inclusive and n2 is the last socket, so a full page of one still reports the
  // end.
  EXPECT_TRUE(GetServerSockets(s1, n2, 1).second);

  // A listen socket, a normal socket and an id that was never registered are all answered like a
  // server without sockets.
  for (int64_t notServer : {ls, n1, int64_t{99}}) {
    auto [none, nend] = GetServerSockets(notServer, 0, 0);
    EXPECT_THAT(none, IsEmpty());
    EXPECT_TRUE(nend);
  }
}

TEST_F(QueryTest, SingleLookupsFindOnlyTheirOwnKind) {
  int64_t top = RegisterChannel(NewChannel(), 0, "top");
  int64_t nested = RegisterChannel(NewChannel(), top, "nested");
  int64_t sc = RegisterSubChannel(NewChannel(), top, "sc");
  int64_t conn = RegisterNormalSocket(NewSocket(), sc, "conn");
  int64_t srv = RegisterServer(NewServer(), "srv");
  int64_t ls = RegisterListenSocket(NewSocket(), srv, "ls");

  // The nested channel can be looked up by id but is not part of the top-level pages.
  EXPECT_THAT(Ids(GetTopChannels(0, 0).first), ElementsAre(top));
  // Asserted first because the next line dereferences the optional.
  ASSERT_TRUE(GetChannel(nested));
  EXPECT_EQ(GetChannel(nested)->RefName, "nested");
  ASSERT_TRUE(GetSocket(conn));
  EXPECT_EQ(GetSocket(conn)->RefName, "conn");
  ASSERT_TRUE(GetSocket(ls));
  EXPECT_EQ(GetSocket(ls)->SocketData.RemoteName, "peer");

  struct Case {
    int64_t id;
    bool channel, subchannel, socket, server;
  };
  // At most one flag is true per row: an id is found by the lookup of its own kind and by no
  // other. Both socket kinds share GetSocket, and 99 is unregistered.
  for (const Case& c : std::vector<Case>{{top, true, false, false, false},
                                         {nested, true, false, false, false},
                                         {sc, false, true, false, false},
                                         {conn, false, false, true, false},
                                         {ls, false, false, true, false},
                                         {srv, false, false, false, true},
                                         {99, false, false, false, false}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(GetChannel(c.id).has_value(), c.channel);
    EXPECT_EQ(GetSubChannel(c.id).has_value(), c.subchannel);
    EXPECT_EQ(GetSocket(c.id).has_value(), c.socket);
    EXPECT_EQ(GetServer(c.id).has_value(), c.server);
  }
}

// Metric sources that check, while reporting, that no thread holds the registry's lock.
class LockCheckingSource final : public Channel {
 public:
  explicit LockCheckingSource(const channelMap& m) : m_(m) {}
  ChannelInternalMetric ChannelzMetric() override {
    Check();
    return {};
  }
  // The server and socket sources call this too, so one object collects the counts for every kind
  // of entity.
  void Check() {
    calls.fetch_add(1);
    // The count covers all threads and both lock modes. Zero can be expected only because the test
    // queries from a single thread; a nonzero value then means that the query itself still holds
    // the lock.
    if (m_.lockHolders() != 0) underLock.fetch_add(1);
  }
  std::atomic<int> calls{0};
  std::atomic<int> underLock{0};

 private:
  const channelMap& m_;
};

class LockCheckingServer final : public Server {
 public:
  // The reference does not own the source, so ChannelzMetric may be called only while that source
  // exists.
  explicit LockCheckingServer(LockCheckingSource& s) : s_(s) {}
  ServerInternalMetric ChannelzMetric() override {
    s_.Check();
    return {};
  }

 private:
  LockCheckingSource& s_;
};

class LockCheckingSocket final : public Socket {
 public:
  explicit LockCheckingSocket(LockCheckingSource& s) : s_(s) {}
  SocketInternalMetric ChannelzMetric() override {
    s_.Check();
    return {};
  }

 private:
  LockCheckingSource& s_;
};

TEST_F(QueryTest, MetricSourcesAreCalledOutsideTheLock) {
  auto src = std::make_shared<LockCheckingSource>(registry_.storage());
  // This constructor shares ownership with src, so the registry and the test use the same object
  // and its counters can be read afterwards.
  int64_t top = RegisterChannel(std::shared_ptr<Channel>(src, src.get()), 0, "top");
  int64_t sc = RegisterSubChannel(std::shared_ptr<Channel>(src, src.get()), top, "sc");
  int64_t srv = RegisterServer(std::make_shared<LockCheckingServer>(*src), "srv");
  int64_t ls = RegisterListenSocket(std::make_shared<LockCheckingSocket>(*src), srv, "ls");
  int64_t ns = RegisterNormalSocket(std::make_shared<LockCheckingSocket>(*src), srv, "ns");

  GetTopChannels(0, 0);
  GetChannel(top);
  GetSubChannel(sc);
  GetServers(0, 0);
  GetServer(srv);
  GetServerSockets(srv, 0, 0);
  GetSocket(ls);
  GetSocket(ns);
  // Each of the eight queries reaches exactly one source; GetServerSockets reports ns and leaves
  // out ls. Checking the number proves that the sources really ran, since otherwise the zero below
  // would mean nothing.
  EXPECT_EQ(src->calls.load(), 8);
  EXPECT_EQ(src->underLock.load(), 0);
}

TEST(SocketOptionDataTest, GetsockoptWarnsOnce) {
  zarnlog::LogCapture log;
  SocketOptionData d;
  d.Getsockopt(0);
  d.Getsockopt(0);
  // Another object and another argument, to show that the warning is not repeated per object.
  SocketOptionData().Getsockopt(1);
  EXPECT_THAT(log.Messages(),
              ElementsAre("WARNING: Channelz: socket options are not supported on non-linux os "
                          "and velmor."));
}

// Trees built, traced, queried and torn down by several threads at once; afterwards nothing is
// left, and TSan sees no race.
TEST_F(QueryTest, ConcurrentRegistrationTracingQueriesAndRemoval) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are running.
    workers.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        int64_t top = RegisterChannel(NewChannel(), 0, "top");
        int64_t sc = RegisterSubChannel(NewChannel(), top, "sc");
        int64_t conn = RegisterNormalSocket(NewSocket(), sc, "conn");
        // Gives every event on sc a counterpart in top's trace that refers to sc, which is what
        // creates trace references.
        auto parent = std::make_shared<TraceEventDesc>(TraceEventDesc{"child", CtINFO, nullptr});
        // Enough events about sc to evict some of them from top's trace.
        for (int e = 0; e < 20 + t; ++e) AddTraceEvent(sc, {"sc", CtINFO, parent});
        // Torn down from the leaf upwards. After this, references from top's trace can still keep
        // the record of sc stored.
        RemoveEntry(conn);
        RemoveEntry(sc);
        // More events on top push older ones out of its trace, including events that refer to the
        // sc just removed, so that the releaser has work while other threads change the tree.
        for (int e = 0; e < 15; ++e) AddTraceEvent(top, {"top", CtINFO, nullptr});
        RemoveEntry(top);
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      for (const ChannelMetric& m : GetTopChannels(0, 0).first) {
        // The page is a snapshot, so a subchannel listed in it may be gone by now. The lookup then
        // returns nothing, which is fine because only the concurrent access matters here.
        for (const auto& [id, name] : m.SubChans) GetSubChannel(id);
      }
      GetChannel(1);
    }
  });
  // The workers finish first, so the reader keeps querying for as long as the tree changes; only
  // then is it told to stop.
  for (auto& w : workers) w.join();
  done.store(true);
  reader.join();
  // References are released on another thread, so records may outlast the calls that removed them.
  // With the workers joined no new events arrive, and once the queue is drained the checks below
  // see the final state.
  registry_.storage().waitForTraceRefReleases();

  EXPECT_THAT(GetTopChannels(0, 0).first, IsEmpty());
  // Three registrations per round: 6 threads times 40 rounds times 3 gives ids 1 to 720.
  const int64_t lastId = int64_t{kThreads} * kRounds * 3;
  for (int64_t id = 1; id <= lastId; ++id) {
    // GetServer is not asked because this test registers no servers.
    ASSERT_FALSE(GetChannel(id) || GetSubChannel(id) || GetSocket(id)) << id;
  }
}

}  // namespace
}  // namespace zarn::internal::channelz
