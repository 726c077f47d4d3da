// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/channelz/channelz.h"

#include <atomic>
#include <shared_mutex>

#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::channelz {

namespace {

// The switch: 1 means on. Constant-initialised; acquire pairs with the release that switches it
// on after the storage is installed, so a hook that sees 1 finds the storage.
std::atomic<int32_t> curState{0};

// The process-wide id counter; genID gives 1, 2, 3, ...
std::atomic<int64_t> idGen{0};

// fetch_add returns the old value, so the +1 makes the first id 1 and leaves 0 free to mean "no
// parent" or "refused". Relaxed order is enough because the counter only has to keep ids distinct;
// it publishes no other data.
int64_t genID() { return idGen.fetch_add(1, std::memory_order_relaxed) + 1; }

// The holder of the storage: its lock guards only the reference.
struct dbWrapper {
  std::shared_mutex mu;
  std::shared_ptr<channelMap> DB;

  // Returns a copy of the reference, so an operation that has fetched the storage keeps it alive
  // to its end even if set(nullptr) runs meanwhile. The lock is released before the storage is
  // used.
  std::shared_ptr<channelMap> get() {
    std::shared_lock<std::shared_mutex> l(mu);
    return DB;
  }
  void set(std::shared_ptr<channelMap> m) {
    std::unique_lock<std::shared_mutex> l(mu);
    DB = std::move(m);
  }
};

dbWrapper& db() {
  static dbWrapper* w = new dbWrapper();  // never destroyed: hooks may run during exit
  return *w;
}

Time now() { return std::chrono::system_clock::now(); }

}  // namespace

bool IsOn() { return curState.load(std::memory_order_acquire) == 1; }

// The id is taken before the storage is looked up, so the caller gets a fresh non-zero id even
// when nothing is installed and the record is simply dropped. With pid 0 the record is passed on
// as top-level; a pid that is unknown still counts as nested.
int64_t RegisterChannel(std::shared_ptr<Channel> c, int64_t pid, std::string ref) {
  int64_t id = genID();
  auto cn = std::make_shared<channel>(std::move(ref), std::move(c), id, pid, now());
  if (auto m = db().get()) m->addChannel(id, std::move(cn), pid == 0, pid);
  return id;
}

int64_t RegisterSubChannel(std::shared_ptr<Channel> c, int64_t pid, std::string ref) {
  // This test comes before genID, so a refusal leaves no gap: after id 1, a refused call returns 0
  // and the next accepted one gets 2.
  if (pid == 0) {
    zarnlog::Error("a SubChannel's parent id cannot be 0");
    return 0;
  }
  int64_t id = genID();
  auto sc = std::make_shared<subChannel>(std::move(ref), std::move(c), id, pid, now());
  if (auto m = db().get()) m->addSubChannel(id, std::move(sc), pid);
  return id;
}

int64_t RegisterServer(std::shared_ptr<Server> s, std::string ref) {
  int64_t id = genID();
  auto sv = std::make_shared<server>(std::move(ref), std::move(s), id);
  if (auto m = db().get()) m->addServer(id, std::move(sv));
  return id;
}

int64_t RegisterListenSocket(std::shared_ptr<Socket> s, int64_t pid, std::string ref) {
  if (pid == 0) {
    zarnlog::Error("a ListenSocket's parent id cannot be 0");
    return 0;
  }
  int64_t id = genID();
  auto ls = std::make_shared<listenSocket>(std::move(ref), std::move(s), id, pid);
  if (auto m = db().get()) m->addListenSocket(id, std::move(ls), pid);
  return id;
}

int64_t RegisterNormalSocket(std::shared_ptr<Socket> s, int64_t pid, std::string ref) {
  if (pid == 0) {
    zarnlog::Error("a NormalSocket's parent id cannot be 0");
    return 0;
  }
  int64_t id = genID();
  auto ns = std::make_shared<normalSocket>(std::move(ref), std::move(s), id, pid);
  if (auto m = db().get()) m->addNormalSocket(id, std::move(ns), pid);
  return id;
}

void RemoveEntry(int64_t id) {
  if (auto m = db().get()) m->removeEntry(id);
}

void AddTraceEvent(int64_t id, const TraceEventDesc& desc) {
  // With capacity 0 the event is dropped before the holder's lock or the storage is touched.
  if (getMaxTraceEntry() == 0) return;
  if (auto m = db().get()) m->traceEvent(id, desc);
}

std::pair<std::vector<ChannelMetric>, bool> GetTopChannels(int64_t id, int64_t maxResults) {
  if (auto m = db().get()) return m->GetTopChannels(id, maxResults);
  // The true is the end flag: a caller that pages through results sees an empty last page and
  // stops.
  return {{}, true};
}

std::pair<std::vector<ServerMetric>, bool> GetServers(int64_t id, int64_t maxResults) {
  if (auto m = db().get()) return m->GetServers(id, maxResults);
  return {{}, true};
}

std::pair<std::vector<SocketMetric>, bool> GetServerSockets(int64_t id, int64_t startID,
                                                            int64_t maxResults) {
  if (auto m = db().get()) return m->GetServerSockets(id, startID, maxResults);
  return {{}, true};
}

std::optional<ChannelMetric> GetChannel(int64_t id) {
  if (auto m = db().get()) return m->GetChannel(id);
  return std::nullopt;
}

std::optional<SubChannelMetric> GetSubChannel(int64_t id) {
  if (auto m = db().get()) return m->GetSubChannel(id);
  return std::nullopt;
}

std::optional<SocketMetric> GetSocket(int64_t id) {
  if (auto m = db().get()) return m->GetSocket(id);
  return std::nullopt;
}

std::optional<ServerMetric> GetServer(int64_t id) {
  if (auto m = db().get()) return m->GetServer(id);
  return std::nullopt;
}

ScopedRegistryForTesting::ScopedRegistryForTesting()
    : storage_(std::make_shared<channelMap>()), savedMaxTraceEntry_(getMaxTraceEntry()) {
  // The counter and storage are set before the switch, so a hook that sees it on finds an empty
  // storage and numbering that starts at 1.
  idGen.store(0, std::memory_order_relaxed);
  db().set(storage_);
  curState.store(1, std::memory_order_release);
}

ScopedRegistryForTesting::~ScopedRegistryForTesting() {
  // Switching off first turns new hooks away. A hook already past its IsOn() test then finds
  // either the old storage, kept alive by its own copy, or none, and both are handled. storage_
  // still holds a reference here, so dropping the holder's one does not destroy the map under the
  // holder's lock.
  curState.store(0, std::memory_order_release);
  db().set(nullptr);
  SetMaxTraceEntryForTesting(savedMaxTraceEntry_);
}

}  // namespace zarn::internal::channelz
