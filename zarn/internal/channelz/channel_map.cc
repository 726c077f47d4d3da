// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/channelz/channel_map.h"

#include <algorithm>
#include <system_error>

#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::channelz {

// The storage's lock in shared mode, counted in lockHolders_.
class channelMap::ReadLock {
 public:
  explicit ReadLock(const channelMap& m) : m_(m) {
    m_.mu_.lock_shared();
    // Counted only after the lock is taken and uncounted before it is given up, so lockHolders()
    // never reports a thread that does not hold the lock.
    m_.lockHolders_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~ReadLock() { unlock(); }
  // Queries call this to let go early; the flag then makes the destructor a no-op. A query that
  // returns before reaching it is still released by the destructor.
  void unlock() {
    if (!locked_) return;
    locked_ = false;
    m_.lockHolders_.fetch_sub(1, std::memory_order_acq_rel);
    m_.mu_.unlock_shared();
  }

 private:
  const channelMap& m_;
  bool locked_ = true;
};

// The storage's lock in exclusive mode, counted in lockHolders_.
class channelMap::WriteLock {
 public:
  // std::shared_mutex is not recursive, so code that already runs under this lock, such as
  // findEntry or decrTraceRefCount, must not construct another lock object on the same storage.
  explicit WriteLock(channelMap& m) : m_(m) {
    m_.mu_.lock();
    m_.lockHolders_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~WriteLock() {
    m_.lockHolders_.fetch_sub(1, std::memory_order_acq_rel);
    m_.mu_.unlock();
  }

 private:
  channelMap& m_;
};

channelMap::~channelMap() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(relMu_);
    stop_ = true;
    // The thread is moved out under relMu_ but joined without it, because releaseLoop has to
    // reacquire relMu_ to see stop_. A batch already in progress is finished before the join
    // returns, while the maps still exist; ids left in pending_ are not processed.
    t = std::move(releaser_);
  }
  relCv_.notify_all();
  if (t.joinable()) t.join();
}

// --- storing ---

void channelMap::addChannel(int64_t id, std::shared_ptr<channel> cn, bool isTopChannel,
                            int64_t pid) {
  WriteLock l(*this);
  cn->cm = this;
  cn->trace->setChannelMap(this);
  channels_[id] = cn;
  if (isTopChannel) {
    // A top-level channel has no parent, so pid is not used on this path.
    topLevelChannels_.insert(id);
  } else {
    // For an unknown pid the call lands on a throwaway dummyEntry, never on a null pointer.
    findEntry(pid)->addChild(id, cn);
  }
}

void channelMap::addSubChannel(int64_t id, std::shared_ptr<subChannel> sc, int64_t pid) {
  WriteLock l(*this);
  sc->cm = this;
  sc->trace->setChannelMap(this);
  subChannels_[id] = sc;
  findEntry(pid)->addChild(id, sc);
}

void channelMap::addServer(int64_t id, std::shared_ptr<server> s) {
  WriteLock l(*this);
  // Has to come before the move on the next line, which leaves s empty.
  s->cm = this;
  servers_[id] = std::move(s);
}

void channelMap::addListenSocket(int64_t id, std::shared_ptr<listenSocket> ls, int64_t pid) {
  WriteLock l(*this);
  ls->cm = this;
  listenSockets_[id] = ls;
  findEntry(pid)->addChild(id, ls);
}

void channelMap::addNormalSocket(int64_t id, std::shared_ptr<normalSocket> ns, int64_t pid) {
  WriteLock l(*this);
  ns->cm = this;
  normalSockets_[id] = ns;
  findEntry(pid)->addChild(id, ns);
}

void channelMap::removeEntry(int64_t id) {
  WriteLock l(*this);
  // The temporary pointer from findEntry keeps the record alive until triggerDelete returns, even
  // if the record's map slot is erased during that call.
  findEntry(id)->triggerDelete();
}

// --- tree support (exclusive lock held by the caller) ---

std::shared_ptr<entry> channelMap::findEntry(int64_t id) {
  // The pointer returned shares ownership and is never null, so callers may use it without a check
  // and may keep using it after the id has been erased.
  if (auto it = channels_.find(id); it != channels_.end()) return it->second;
  if (auto it = subChannels_.find(id); it != subChannels_.end()) return it->second;
  if (auto it = servers_.find(id); it != servers_.end()) return it->second;
  if (auto it = listenSockets_.find(id); it != listenSockets_.end()) return it->second;
  if (auto it = normalSockets_.find(id); it != normalSockets_.end()) return it->second;
  // The dummy is not stored in any map and disappears with the caller's pointer.
  return std::make_shared<dummyEntry>(id);
}

bool channelMap::deleteEntry(int64_t id) {
  if (normalSockets_.erase(id) != 0) return true;
  if (subChannels_.erase(id) != 0) return true;
  if (channels_.erase(id) != 0) {
    // Keeps topLevelChannels_ a subset of the keys of channels_. For a nested channel the id is
    // not in the set and this erase does nothing.
    topLevelChannels_.erase(id);
    return true;
  }
  if (listenSockets_.erase(id) != 0) return true;
  return servers_.erase(id) != 0;
}

// --- traces ---

void channelMap::traceEvent(int64_t id, const TraceEventDesc& desc) {
  WriteLock l(*this);
  std::shared_ptr<entry> child = findEntry(id);
  tracedChannel* childTC = asTraced(child.get());
  // An entity without a trace ends the whole operation here, so desc.Parent is not recorded
  // either.
  if (childTC == nullptr) return;
  // The entity's own event refers to no other entity, hence the id 0 and the empty name.
  childTC->getChannelTrace().append(TraceEvent{desc.Desc, desc.Severity, {}, 0, "", RefChannel});
  if (desc.Parent == nullptr) return;
  std::shared_ptr<entry> parent = findEntry(child->getParentID());
  tracedChannel* parentTC = asTraced(parent.get());
  if (parentTC == nullptr) return;
  // Tells readers of the parent's trace which kind of entity the id in the event belongs to.
  RefChannelType refType = child->kind() == entryKind::subChannel ? RefSubChannel : RefChannel;
  parentTC->getChannelTrace().append(
      TraceEvent{desc.Parent->Desc, desc.Parent->Severity, {}, id, childTC->getRefName(), refType});
  // One reference is counted for each parent event that names this child, and decrTraceRefCount
  // gives one back. Counting after the append is fine because the exclusive lock is held
  // throughout: the releaser needs that lock too, so it cannot decrement in between.
  childTC->incrTraceRefCount();
}

void channelMap::decrTraceRefCount(int64_t id) {
  // Holding e by shared pointer keeps the record, and tc which points into it, valid while
  // deleteSelfIfReady may take it out of its map.
  std::shared_ptr<entry> e = findEntry(id);
  tracedChannel* tc = asTraced(e.get());
  if (tc == nullptr) return;
  tc->decrTraceRefCount();
  e->deleteSelfIfReady();
}

void channelMap::scheduleTraceRefRelease(int64_t id) {
  std::lock_guard<std::mutex> l(relMu_);
  // Queued before the thread is started, so a failed start loses nothing.
  pending_.push_back(id);
  // joinable() is true once the releaser has been started, so there is at most one. The destructor
  // moves the thread out, which makes joinable() false again; without the stop_ test a late call
  // could start a second thread that nobody joins.
  if (!releaser_.joinable() && !stop_) {
    try {
      releaser_ = std::thread([this] { releaseLoop(); });
    } catch (const std::system_error& e) {
      // The references stay queued; the next eviction tries to start the releaser again.
      zarnlog::Errorf("channelz: cannot start the trace reference releaser: %v", e.what());
    }
  }
  // No wakeup is lost if the releaser is not waiting yet, since it tests pending_ before it
  // sleeps.
  relCv_.notify_one();
}

void channelMap::releaseLoop() {
  std::unique_lock<std::mutex> l(relMu_);
  for (;;) {
    relCv_.wait(l, [this] { return stop_ || !pending_.empty(); });
    // Stopping wins over queued work: ids still in pending_ are left there.
    if (stop_) return;
    std::vector<int64_t> batch;
    // Taking the whole queue leaves pending_ empty for ids that arrive while the batch runs; the
    // next round picks those up. An id may occur more than once, and each occurrence releases one
    // reference: a batch of 7, 7 releases two of entity 7.
    batch.swap(pending_);
    // Set before relMu_ is released; otherwise waitForTraceRefReleases could see an empty queue
    // and return while the batch is still being worked on.
    busy_ = true;
    // scheduleTraceRefRelease takes relMu_ while its caller holds mu_. Keeping relMu_ here while
    // waiting for mu_ would reverse that order and could deadlock.
    l.unlock();
    {
      WriteLock w(*this);
      for (int64_t id : batch) decrTraceRefCount(id);
    }
    l.lock();
    busy_ = false;
    if (pending_.empty()) idleCv_.notify_all();
  }
}

// The caller must not hold the storage's lock, because the releaser needs it exclusively to empty
// the queue.
void channelMap::waitForTraceRefReleases() {
  std::unique_lock<std::mutex> l(relMu_);
  idleCv_.wait(l, [this] { return pending_.empty() && !busy_; });
}

// --- queries ---

namespace {

// Maps 0 and -1 to 50 and leaves 1 or more unchanged. The result is always positive, which
// walkPage needs: with a max of 0 it would stop before the first id.
int64_t pageSize(int64_t maxResults) { return maxResults < 1 ? EntryPerPage : maxResults; }

// Walks the ids of `ids` (ascending) from the first one >= start, calling pick(id) for each,
// which returns whether the id was found (and taken). Stops before an id when `taken` reached
// max. Returns the end flag: true when the walk handled the last id or had nothing to walk.
template <typename Ids, typename Pick>
bool walkPage(const Ids& ids, int64_t start, int64_t max, Pick&& pick) {
  int64_t taken = 0;
  auto it = ids.lower_bound(start);
  while (it != ids.end()) {
    // Tested before the pick, so a page that fills up exactly on the last id still reports the
    // end. With ids 1, 4, 9 and start 2, a max of 2 takes 4 and 9 and returns true, while a max of
    // 1 takes 4, stops before 9 and returns false.
    if (taken == max) return false;
    int64_t id = *it;
    // An id that pick rejects uses no slot, so the page can still fill up with later ids.
    if (pick(id)) ++taken;
    ++it;
  }
  return true;
}

template <typename M>
struct keyView {
  const M& m;
  struct iterator {
    typename M::const_iterator it;
    int64_t operator*() const { return it->first; }
    iterator& operator++() {
      ++it;
      return *this;
    }
    bool operator!=(const iterator& o) const { return it != o.it; }
    bool operator==(const iterator& o) const { return it == o.it; }
  };
  iterator lower_bound(int64_t k) const { return {m.lower_bound(k)}; }
  iterator end() const { return {m.end()}; }
};

template <typename M>
keyView<M> keysOf(const M& m) {
  return keyView<M>{m};
}

// What a page query takes under the lock and completes after releasing it.
struct pickedChannel {
  ChannelMetric metric;
  // Shared ownership keeps the source and the trace usable after the lock is released, even if the
  // entity is removed meanwhile.
  std::shared_ptr<Channel> source;
  std::shared_ptr<channelTrace> trace;
};

template <typename Metric, typename Source>
Metric metricOf(const std::shared_ptr<Source>& src) {
  // An entity registered without a source reports a default metric.
  return src ? src->ChannelzMetric() : Metric{};
}

void complete(pickedChannel& p) {
  // Runs without the lock, so this data may be newer than the tree fields collected earlier. The
  // source may be null, the trace may not.
  p.metric.ChannelData = metricOf<ChannelInternalMetric>(p.source);
  p.metric.Trace = p.trace->dumpData();
}

}  // namespace

std::pair<std::vector<ChannelMetric>, bool> channelMap::GetTopChannels(int64_t id,
                                                                       int64_t maxResults) {
  const int64_t max = pageSize(maxResults);
  std::vector<pickedChannel> picked;
  ReadLock l(*this);
  // Bounded by the number of channels as well, so a huge maxResults does not cause a huge
  // allocation: 3 channels and a max of 50 reserve 3.
  picked.reserve(std::min<size_t>(topLevelChannels_.size(), static_cast<size_t>(max)));
  bool end = walkPage(topLevelChannels_, id, max, [&](int64_t cid) {
    auto it = channels_.find(cid);
    if (it == channels_.end()) return false;
    const channel& cn = *it->second;
    pickedChannel p;
    p.metric.ID = cn.id;
    p.metric.RefName = cn.refName;
    // The child lists change under the exclusive lock, so they have to be taken here and not in
    // complete.
    p.metric.NestedChans = cn.nestedChans;
    p.metric.SubChans = cn.subChans;
    p.source = cn.c;
    p.trace = cn.trace;
    picked.push_back(std::move(p));
    return true;
  });
  // Without this call l would keep the lock until the function returns, and the sources below
  // would be called under it.
  l.unlock();
  std::vector<ChannelMetric> out;
  out.reserve(picked.size());
  for (auto& p : picked) {
    complete(p);
    out.push_back(std::move(p.metric));
  }
  return {std::move(out), end};
}

std::pair<std::vector<ServerMetric>, bool> channelMap::GetServers(int64_t id, int64_t maxResults) {
  const int64_t max = pageSize(maxResults);
  std::vector<std::pair<ServerMetric, std::shared_ptr<Server>>> picked;
  ReadLock l(*this);
  picked.reserve(std::min<size_t>(servers_.size(), static_cast<size_t>(max)));
  bool end = walkPage(keysOf(servers_), id, max, [&](int64_t sid) {
    // at() cannot throw here: sid comes from the same map, under the same lock.
    const server& s = *servers_.at(sid);
    ServerMetric m;
    m.ID = s.id;
    m.RefName = s.refName;
    m.ListenSockets = s.listenSockets;
    picked.emplace_back(std::move(m), s.s);
    return true;
  });
  l.unlock();
  std::vector<ServerMetric> out;
  out.reserve(picked.size());
  for (auto& [m, src] : picked) {
    m.ServerData = metricOf<ServerInternalMetric>(src);
    out.push_back(std::move(m));
  }
  return {std::move(out), end};
}

std::pair<std::vector<SocketMetric>, bool> channelMap::GetServerSockets(int64_t id, int64_t startID,
                                                                        int64_t maxResults) {
  const int64_t max = pageSize(maxResults);
  std::vector<std::pair<SocketMetric, std::shared_ptr<Socket>>> picked;
  ReadLock l(*this);
  auto sit = servers_.find(id);
  if (sit == servers_.end()) return {{}, true};
  // A reference into the record, valid only until the unlock below.
  const ChildMap& sockets = sit->second->sockets;
  picked.reserve(std::min<size_t>(sockets.size(), static_cast<size_t>(max)));
  bool end = walkPage(keysOf(sockets), startID, max, [&](int64_t nid) {
    auto it = normalSockets_.find(nid);
    // Children without a normal socket record are skipped and do not count towards the page.
    if (it == normalSockets_.end()) return false;
    SocketMetric m;
    m.ID = it->second->id;
    m.RefName = it->second->refName;
    picked.emplace_back(std::move(m), it->second->s);
    return true;
  });
  l.unlock();
  std::vector<SocketMetric> out;
  out.reserve(picked.size());
  for (auto& [m, src] : picked) {
    m.SocketData = metricOf<SocketInternalMetric>(src);
    out.push_back(std::move(m));
  }
  return {std::move(out), end};
}

std::optional<ChannelMetric> channelMap::GetChannel(int64_t id) {
  pickedChannel p;
  {
    ReadLock l(*this);
    auto it = channels_.find(id);
    if (it == channels_.end()) return std::nullopt;
    const channel& cn = *it->second;
    p.metric.ID = cn.id;
    p.metric.RefName = cn.refName;
    p.metric.NestedChans = cn.nestedChans;
    p.metric.SubChans = cn.subChans;
    p.source = cn.c;
    p.trace = cn.trace;
  }
  complete(p);
  return std::move(p.metric);
}

std::optional<SubChannelMetric> channelMap::GetSubChannel(int64_t id) {
  // The same holder serves subchannels; its metric is converted to the return type at the end.
  pickedChannel p;
  {
    ReadLock l(*this);
    auto it = subChannels_.find(id);
    if (it == subChannels_.end()) return std::nullopt;
    const subChannel& sc = *it->second;
    p.metric.ID = sc.id;
    p.metric.RefName = sc.refName;
    p.metric.Sockets = sc.sockets;
    p.source = sc.c;
    p.trace = sc.trace;
  }
  complete(p);
  return std::move(p.metric);
}

std::optional<SocketMetric> channelMap::GetSocket(int64_t id) {
  SocketMetric m;
  std::shared_ptr<Socket> src;
  {
    ReadLock l(*this);
    // Ids of both kinds are accepted, and both maps are searched under a single lock so that the
    // answer reflects one state of the storage.
    if (auto it = listenSockets_.find(id); it != listenSockets_.end()) {
      m.ID = it->second->id;
      m.RefName = it->second->refName;
      src = it->second->s;
    } else if (auto nit = normalSockets_.find(id); nit != normalSockets_.end()) {
      m.ID = nit->second->id;
      m.RefName = nit->second->refName;
      src = nit->second->s;
    } else {
      return std::nullopt;
    }
  }
  // The block above has ended, so the lock is already released when the source is called.
  m.SocketData = metricOf<SocketInternalMetric>(src);
  return m;
}

std::optional<ServerMetric> channelMap::GetServer(int64_t id) {
  ServerMetric m;
  std::shared_ptr<Server> src;
  {
    ReadLock l(*this);
    auto it = servers_.find(id);
    if (it == servers_.end()) return std::nullopt;
    m.ID = it->second->id;
    m.RefName = it->second->refName;
    m.ListenSockets = it->second->listenSockets;
    src = it->second->s;
  }
  m.ServerData = metricOf<ServerInternalMetric>(src);
  return m;
}

}  // namespace zarn::internal::channelz
