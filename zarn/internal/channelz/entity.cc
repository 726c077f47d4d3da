// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/channelz/entity.h"

#include "zarn/internal/channelz/channel_map.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::channelz {

namespace {

// Calls f with e as a pointer to its concrete record type, so that %T names the dynamic kind.
template <typename F>
void withConcrete(entry* e, F&& f) {
  // The cast relies on kind() naming the record's real class. There is no default case, so a new
  // kind needs its own case here, or f is not called for it. f is compiled for every record type
  // and so must accept each pointer type.
  switch (e->kind()) {
    case entryKind::channel:
      f(static_cast<channel*>(e));
      return;
    case entryKind::subChannel:
      f(static_cast<subChannel*>(e));
      return;
    case entryKind::server:
      f(static_cast<server*>(e));
      return;
    case entryKind::listenSocket:
      f(static_cast<listenSocket*>(e));
      return;
    case entryKind::normalSocket:
      f(static_cast<normalSocket*>(e));
      return;
    case entryKind::dummyEntry:
      f(static_cast<dummyEntry*>(e));
      return;
  }
}

// Only logs; the caller's maps stay as they are. The format must take the id first and then the
// type, and since a pointer is passed, %T prints a name such as "*channelz.normalSocket".
void refuseChild(const char* format, int64_t id, entry* e) {
  withConcrete(e, [&](auto* concrete) { zarnlog::Errorf(format, id, concrete); });
}

}  // namespace

// entry and tracedChannel are separate bases, so the pointer has to go through the concrete class,
// where the conversion to the second base adjusts the address.
tracedChannel* asTraced(entry* e) {
  switch (e->kind()) {
    case entryKind::channel:
      return static_cast<channel*>(e);
    case entryKind::subChannel:
      return static_cast<subChannel*>(e);
    default:
      return nullptr;
  }
}

// --- channel ---

channel::channel(std::string ref, std::shared_ptr<Channel> src, int64_t id, int64_t pid,
                 Time created)
    : refName(std::move(ref)),
      c(std::move(src)),
      id(id),
      pid(pid),
      trace(std::make_shared<channelTrace>(created)) {}

// Stores only the child's id and a copy of its name, not the record, so parent and child do not
// keep each other alive.
void channel::addChild(int64_t childID, const std::shared_ptr<entry>& e) {
  switch (e->kind()) {
    case entryKind::subChannel:
      subChans[childID] = static_cast<subChannel*>(e.get())->refName;
      return;
    case entryKind::channel:
      nestedChans[childID] = static_cast<channel*>(e.get())->refName;
      return;
    default:
      refuseChild("cannot add a child (id = %d) of type %T to a channel", childID, e.get());
  }
}

// The child's kind is not passed in, so both maps are tried; erasing an absent id does nothing.
// The erase must precede the readiness check, or the last child would still seem to hold the
// channel.
void channel::deleteChild(int64_t childID) {
  subChans.erase(childID);
  nestedChans.erase(childID);
  deleteSelfIfReady();
}

void channel::triggerDelete() {
  closeCalled = true;
  deleteSelfIfReady();
}

// Returns true once the channel has left its parent. Telling the parent can remove it too, and so
// on upward, before this call returns. findEntry yields a dummyEntry for a missing parent, so the
// result needs no null check.
bool channel::deleteSelfFromTree() {
  if (!closeCalled || !subChans.empty() || !nestedChans.empty()) return false;
  // A top-level channel has no parent to tell.
  if (pid != 0) cm->findEntry(pid)->deleteChild(id);
  return true;
}

void channel::deleteSelfFromMap() {
  // The record stays in the map for the events that still refer to it, but lets go of the
  // registered object now. Queries then get all-zero figures from the dummy.
  if (traceRefCount.load(std::memory_order_acquire) != 0) {
    c = std::make_shared<dummyChannel>();
    return;
  }
  // Clear only when this call removed the record: a release triggered while leaving the tree can
  // already have deleted it, and its references must be released once.
  if (cm->deleteEntry(id)) trace->clear();
}

// The tree comes first because telling the parent can release trace references to this channel;
// the count read in the second step must already reflect that.
void channel::deleteSelfIfReady() {
  if (!deleteSelfFromTree()) return;
  deleteSelfFromMap();
}

// --- subChannel ---

subChannel::subChannel(std::string ref, std::shared_ptr<Channel> src, int64_t id, int64_t pid,
                       Time created)
    : refName(std::move(ref)),
      c(std::move(src)),
      id(id),
      pid(pid),
      trace(std::make_shared<channelTrace>(created)) {}

void subChannel::addChild(int64_t childID, const std::shared_ptr<entry>& e) {
  if (e->kind() == entryKind::normalSocket) {
    sockets[childID] = static_cast<normalSocket*>(e.get())->refName;
    return;
  }
  refuseChild("cannot add a child (id = %d) of type %T to a subChannel", childID, e.get());
}

void subChannel::deleteChild(int64_t childID) {
  sockets.erase(childID);
  deleteSelfIfReady();
}

void subChannel::triggerDelete() {
  closeCalled = true;
  deleteSelfIfReady();
}

// Unlike a channel, a subchannel has no test for pid 0, because RegisterSubChannel refuses that
// value.
bool subChannel::deleteSelfFromTree() {
  if (!closeCalled || !sockets.empty()) return false;
  cm->findEntry(pid)->deleteChild(id);
  return true;
}

void subChannel::deleteSelfFromMap() {
  if (traceRefCount.load(std::memory_order_acquire) != 0) {
    c = std::make_shared<dummyChannel>();
    return;
  }
  // As for a channel, the trace is cleared only by the call that really removed the record, so its
  // references are released once.
  if (cm->deleteEntry(id)) trace->clear();
}

void subChannel::deleteSelfIfReady() {
  if (!deleteSelfFromTree()) return;
  deleteSelfFromMap();
}

// --- server ---

void server::addChild(int64_t childID, const std::shared_ptr<entry>& e) {
  switch (e->kind()) {
    case entryKind::listenSocket:
      listenSockets[childID] = static_cast<listenSocket*>(e.get())->refName;
      return;
    case entryKind::normalSocket:
      sockets[childID] = static_cast<normalSocket*>(e.get())->refName;
      return;
    default:
      refuseChild("cannot add a child (id = %d) of type %T to a server", childID, e.get());
  }
}

// Normal and listen sockets share one id space, so erasing from both maps can hit at most one
// entry.
void server::deleteChild(int64_t childID) {
  sockets.erase(childID);
  listenSockets.erase(childID);
  deleteSelfIfReady();
}

void server::triggerDelete() {
  closeCalled = true;
  deleteSelfIfReady();
}

// A server has no parent and no trace, so it leaves the map directly: there is nobody to tell and
// no reference count to wait for.
void server::deleteSelfIfReady() {
  if (!closeCalled || !sockets.empty() || !listenSockets.empty()) return;
  cm->deleteEntry(id);
}

// --- listenSocket ---

void listenSocket::addChild(int64_t childID, const std::shared_ptr<entry>& e) {
  refuseChild("cannot add a child (id = %d) of type %T to a listen socket", childID, e.get());
}

// Reached when a child that was refused at registration is removed: its record still names this
// socket as its parent.
void listenSocket::deleteChild(int64_t childID) {
  zarnlog::Errorf("cannot delete a child (id = %d) from a listen socket", childID);
}

// Sockets have no children to wait for and leave through triggerDelete without any readiness
// check.
void listenSocket::deleteSelfIfReady() {
  zarnlog::Errorf("cannot call deleteSelfIfReady on a listen socket");
}

void listenSocket::triggerDelete() {
  // The socket leaves the map before its parent is told, because the parent may be a closed server
  // for which this was the last child and which then goes within the same call. id and pid are
  // read after the map has dropped the record, so the caller must hold its own reference to it.
  cm->deleteEntry(id);
  cm->findEntry(pid)->deleteChild(id);
}

// --- normalSocket ---

void normalSocket::addChild(int64_t childID, const std::shared_ptr<entry>& e) {
  refuseChild("cannot add a child (id = %d) of type %T to a normal socket", childID, e.get());
}

void normalSocket::deleteChild(int64_t childID) {
  zarnlog::Errorf("cannot delete a child (id = %d) from a normal socket", childID);
}

void normalSocket::deleteSelfIfReady() {
  zarnlog::Errorf("cannot call deleteSelfIfReady on a normal socket");
}

void normalSocket::triggerDelete() {
  // Same order as for a listen socket. The parent here may be a subchannel, whose departure can
  // cascade on through its channels.
  cm->deleteEntry(id);
  cm->findEntry(pid)->deleteChild(id);
}

// --- dummyEntry ---

void dummyEntry::addChild(int64_t childID, const std::shared_ptr<entry>& e) {
  // The child gets no link but keeps its pid, so its later removal looks up the same missing
  // parent and ends in deleteChild below.
  withConcrete(e.get(), [&](auto* concrete) {
    zarnlog::Infof(
        "attempt to add child of type %T with id %d to a parent (id=%d) that doesn't currently "
        "exist",
        concrete, childID, idNotFound);
  });
}

void dummyEntry::deleteChild(int64_t childID) {
  zarnlog::Infof(
      "attempt to delete child with id %d from a parent (id=%d) that doesn't currently exist",
      childID, idNotFound);
}

// RemoveEntry reaches this for an id that was never registered or has already gone; no map is
// touched.
void dummyEntry::triggerDelete() {
  zarnlog::Warningf("attempt to delete an entry (id=%d) that doesn't currently exist", idNotFound);
}

}  // namespace zarn::internal::channelz
