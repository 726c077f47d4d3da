// SPDX-License-Identifier: Apache-2.0
// channelMap: the registry's storage. It owns every entity record through its maps, runs the
// tree operations, records trace events and answers the queries.
//
// Locking: one reader-writer lock guards the maps and every record's tree fields. Registration,
// removal and trace events take it exclusively; queries share it while they collect, and call
// the objects' ChannelzMetric and take trace snapshots only after releasing it. A trace's mutex
// is taken inside the exclusive lock, never the reverse.
//
// Trace references: when an event that refers to a child is evicted from a trace, the child's
// reference is not released in place (the evicting operation holds the exclusive lock). It is
// queued, and one releaser thread per storage, started on the first eviction, releases queued
// references in batches under the exclusive lock of its own. A hook that evicts never waits for
// the release. When that thread cannot be started, the queue keeps the references and the next
// eviction tries again.
//
// Thread safety: every public operation may be called from any thread. The operations marked
// "requires the exclusive lock" are for the entity records, which run under the lock taken by
// the public operation that called them.
#ifndef ZARN_INTERNAL_CHANNELZ_CHANNEL_MAP_H_
#define ZARN_INTERNAL_CHANNELZ_CHANNEL_MAP_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zarn/internal/channelz/entity.h"
#include "zarn/internal/channelz/trace.h"
#include "zarn/internal/channelz/types.h"

namespace zarn::internal::channelz {

// The page size a page query uses when given no positive size.
inline constexpr int64_t EntryPerPage = 50;

class channelMap {
 public:
  channelMap() = default;
  // Stops and joins the releaser; references still queued are dropped with the storage.
  ~channelMap();
  channelMap(const channelMap&) = delete;
  channelMap& operator=(const channelMap&) = delete;

  // Storing (each takes the exclusive lock). The record is put into its map before the parent
  // is looked up, so a missing or refusing parent leaves a stored record without a link.
  void addChannel(int64_t id, std::shared_ptr<channel> cn, bool isTopChannel, int64_t pid);
  void addSubChannel(int64_t id, std::shared_ptr<subChannel> sc, int64_t pid);
  void addServer(int64_t id, std::shared_ptr<server> s);
  void addListenSocket(int64_t id, std::shared_ptr<listenSocket> ls, int64_t pid);
  void addNormalSocket(int64_t id, std::shared_ptr<normalSocket> ns, int64_t pid);
  // Asks the entity to delete itself (takes the exclusive lock).
  void removeEntry(int64_t id);
  // Records desc for entity id, and desc.Parent for its parent (takes the exclusive lock).
  void traceEvent(int64_t id, const TraceEventDesc& desc);

  // For the records; each requires the exclusive lock.
  // The record under id (channels, subchannels, servers, listen sockets, normal sockets, in this
  // order), or a new dummyEntry.
  std::shared_ptr<entry> findEntry(int64_t id);
  // Removes id from the first map that holds it; whether one did.
  bool deleteEntry(int64_t id);
  // Releases one trace reference of entity id and lets it delete itself if ready.
  void decrTraceRefCount(int64_t id);
  // Queues the release of one trace reference of entity id for the releaser. Never waits.
  void scheduleTraceRefRelease(int64_t id);

  // Queries (share the lock while collecting). Page queries start at the first id >= the start
  // id, hold at most maxResults entries (EntryPerPage when maxResults < 1) and give true as the
  // second value when the walk reached the last id.
  std::pair<std::vector<ChannelMetric>, bool> GetTopChannels(int64_t id, int64_t maxResults);
  std::pair<std::vector<ServerMetric>, bool> GetServers(int64_t id, int64_t maxResults);
  // A server's normal sockets (never its listen sockets); an empty list and true when id is not
  // a server.
  std::pair<std::vector<SocketMetric>, bool> GetServerSockets(int64_t id, int64_t startID,
                                                              int64_t maxResults);
  // None when no entity of that kind has the id.
  std::optional<ChannelMetric> GetChannel(int64_t id);
  std::optional<SubChannelMetric> GetSubChannel(int64_t id);
  std::optional<SocketMetric> GetSocket(int64_t id);
  std::optional<ServerMetric> GetServer(int64_t id);

  // Test aids. Blocks until every queued trace reference has been released.
  void waitForTraceRefReleases();
  // The number of threads holding the storage's lock right now (in either mode).
  int lockHolders() const { return lockHolders_.load(std::memory_order_acquire); }

 private:
  class ReadLock;
  class WriteLock;

  void releaseLoop();

  // Guards every map below and the tree fields of the records.
  mutable std::shared_mutex mu_;
  // Threads inside mu_; lets tests see that metric sources run outside the lock.
  mutable std::atomic<int> lockHolders_{0};

  std::set<int64_t> topLevelChannels_;
  std::map<int64_t, std::shared_ptr<server>> servers_;
  std::map<int64_t, std::shared_ptr<channel>> channels_;
  std::map<int64_t, std::shared_ptr<subChannel>> subChannels_;
  std::map<int64_t, std::shared_ptr<listenSocket>> listenSockets_;
  std::map<int64_t, std::shared_ptr<normalSocket>> normalSockets_;

  // The releaser. relMu_ is a leaf lock: taken under mu_ by scheduleTraceRefRelease, and
  // released by the releaser before it takes mu_.
  std::mutex relMu_;
  std::condition_variable relCv_;   // work queued, or stopping
  std::condition_variable idleCv_;  // queue empty and no batch in progress
  // Ids whose reference awaits release; guarded by relMu_.
  std::vector<int64_t> pending_;
  // True while the releaser works on a batch outside relMu_; guarded by relMu_.
  bool busy_ = false;
  // Set by the destructor; guarded by relMu_.
  bool stop_ = false;
  // Started on the first eviction; joined by the destructor. Guarded by relMu_.
  std::thread releaser_;
};

}  // namespace zarn::internal::channelz

#endif  // ZARN_INTERNAL_CHANNELZ_CHANNEL_MAP_H_
