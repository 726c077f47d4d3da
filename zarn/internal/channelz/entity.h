// SPDX-License-Identifier: Apache-2.0
// The registry's entity records and the tree operations between them (private to the package).
//
// Five kinds of record live in the storage's maps: channel, subChannel, server, listenSocket and
// normalSocket. A dummyEntry stands, for one operation, for an id that no map holds. Which
// children a kind accepts:
//   channel      -> nested channels (nestedChans) and subchannels (subChans)
//   subChannel   -> normal sockets (sockets)
//   server       -> listen sockets (listenSockets) and normal sockets (sockets)
//   sockets      -> none
// A closed channel, subchannel or server leaves only once it has no children; a closed,
// childless channel or subchannel still referenced by its parent's trace stays further (its
// metric source replaced by a dummyChannel) until the last reference is released.
//
// Thread safety: every field not marked otherwise, and every operation, is used only under the
// storage's exclusive lock. traceRefCount is atomic. Records are held by shared_ptr so that an
// operation running on a record keeps it alive while the record deletes itself from the maps.
#ifndef ZARN_INTERNAL_CHANNELZ_ENTITY_H_
#define ZARN_INTERNAL_CHANNELZ_ENTITY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "zarn/internal/channelz/trace.h"
#include "zarn/internal/channelz/types.h"

namespace zarn::internal::channelz {

class channelMap;

enum class entryKind { channel, subChannel, server, listenSocket, normalSocket, dummyEntry };

class entry {
 public:
  virtual ~entry() = default;
  virtual entryKind kind() const = 0;
  // Records child `id` (whose record is `e`) when this kind accepts that child kind; logs
  // otherwise.
  virtual void addChild(int64_t id, const std::shared_ptr<entry>& e) = 0;
  virtual void deleteChild(int64_t id) = 0;
  virtual void deleteSelfIfReady() = 0;
  virtual int64_t getParentID() const = 0;
  // RemoveEntry of this entity.
  virtual void triggerDelete() = 0;
};

// The traced kinds: channel and subChannel.
class tracedChannel {
 public:
  virtual ~tracedChannel() = default;
  virtual void decrTraceRefCount() = 0;
  virtual channelTrace& getChannelTrace() = 0;
  virtual const std::string& getRefName() const = 0;
  virtual void incrTraceRefCount() = 0;
};

// Metric source of a channel or subchannel kept only for trace references: all-zero figures.
class dummyChannel final : public Channel {
 public:
  ChannelInternalMetric ChannelzMetric() override { return ChannelInternalMetric{}; }
};

class channel final : public entry, public tracedChannel {
 public:
  channel(std::string ref, std::shared_ptr<Channel> src, int64_t id, int64_t pid, Time created);

  entryKind kind() const override { return entryKind::channel; }
  void addChild(int64_t id, const std::shared_ptr<entry>& e) override;
  void deleteChild(int64_t id) override;
  void deleteSelfIfReady() override;
  int64_t getParentID() const override { return pid; }
  void triggerDelete() override;

  void decrTraceRefCount() override { traceRefCount.fetch_sub(1, std::memory_order_acq_rel); }
  channelTrace& getChannelTrace() override { return *trace; }
  const std::string& getRefName() const override { return refName; }
  void incrTraceRefCount() override { traceRefCount.fetch_add(1, std::memory_order_acq_rel); }

  const std::string refName;
  // The registered object; replaced by a dummyChannel when the channel stays only for trace
  // references.
  std::shared_ptr<Channel> c;
  // Set by RemoveEntry; the channel goes once it is also childless and unreferenced.
  bool closeCalled = false;
  ChildMap nestedChans;
  ChildMap subChans;
  const int64_t id;
  // 0 for a top-level channel.
  const int64_t pid;
  // Set when stored.
  channelMap* cm = nullptr;
  // Shared with queries that took a snapshot source; lives as long as any holder.
  const std::shared_ptr<channelTrace> trace;
  // Events about this channel held by its parent's trace and not yet released.
  std::atomic<int32_t> traceRefCount{0};

 private:
  bool deleteSelfFromTree();
  void deleteSelfFromMap();
};

class subChannel final : public entry, public tracedChannel {
 public:
  subChannel(std::string ref, std::shared_ptr<Channel> src, int64_t id, int64_t pid, Time created);

  entryKind kind() const override { return entryKind::subChannel; }
  void addChild(int64_t id, const std::shared_ptr<entry>& e) override;
  void deleteChild(int64_t id) override;
  void deleteSelfIfReady() override;
  int64_t getParentID() const override { return pid; }
  void triggerDelete() override;

  void decrTraceRefCount() override { traceRefCount.fetch_sub(1, std::memory_order_acq_rel); }
  channelTrace& getChannelTrace() override { return *trace; }
  const std::string& getRefName() const override { return refName; }
  void incrTraceRefCount() override { traceRefCount.fetch_add(1, std::memory_order_acq_rel); }

  const std::string refName;
  std::shared_ptr<Channel> c;
  bool closeCalled = false;
  ChildMap sockets;
  const int64_t id;
  const int64_t pid;
  channelMap* cm = nullptr;
  const std::shared_ptr<channelTrace> trace;
  std::atomic<int32_t> traceRefCount{0};

 private:
  bool deleteSelfFromTree();
  void deleteSelfFromMap();
};

class server final : public entry {
 public:
  server(std::string ref, std::shared_ptr<Server> src, int64_t id)
      : refName(std::move(ref)), s(std::move(src)), id(id) {}

  entryKind kind() const override { return entryKind::server; }
  void addChild(int64_t id, const std::shared_ptr<entry>& e) override;
  void deleteChild(int64_t id) override;
  void deleteSelfIfReady() override;
  int64_t getParentID() const override { return 0; }
  void triggerDelete() override;

  const std::string refName;
  const std::shared_ptr<Server> s;
  bool closeCalled = false;
  ChildMap sockets;
  ChildMap listenSockets;
  const int64_t id;
  channelMap* cm = nullptr;
};

class listenSocket final : public entry {
 public:
  listenSocket(std::string ref, std::shared_ptr<Socket> src, int64_t id, int64_t pid)
      : refName(std::move(ref)), s(std::move(src)), id(id), pid(pid) {}

  entryKind kind() const override { return entryKind::listenSocket; }
  void addChild(int64_t id, const std::shared_ptr<entry>& e) override;
  void deleteChild(int64_t id) override;
  void deleteSelfIfReady() override;
  int64_t getParentID() const override { return pid; }
  void triggerDelete() override;

  const std::string refName;
  const std::shared_ptr<Socket> s;
  const int64_t id;
  const int64_t pid;
  channelMap* cm = nullptr;
};

class normalSocket final : public entry {
 public:
  normalSocket(std::string ref, std::shared_ptr<Socket> src, int64_t id, int64_t pid)
      : refName(std::move(ref)), s(std::move(src)), id(id), pid(pid) {}

  entryKind kind() const override { return entryKind::normalSocket; }
  void addChild(int64_t id, const std::shared_ptr<entry>& e) override;
  void deleteChild(int64_t id) override;
  void deleteSelfIfReady() override;
  int64_t getParentID() const override { return pid; }
  void triggerDelete() override;

  const std::string refName;
  const std::shared_ptr<Socket> s;
  const int64_t id;
  const int64_t pid;
  channelMap* cm = nullptr;
};

// An id that no map holds; made on the spot by findEntry, never stored.
class dummyEntry final : public entry {
 public:
  explicit dummyEntry(int64_t idNotFound) : idNotFound(idNotFound) {}

  entryKind kind() const override { return entryKind::dummyEntry; }
  void addChild(int64_t id, const std::shared_ptr<entry>& e) override;
  void deleteChild(int64_t id) override;
  void deleteSelfIfReady() override {}
  int64_t getParentID() const override { return 0; }
  void triggerDelete() override;

  const int64_t idNotFound;
};

// The names %T prints for the records ("*channelz.subChannel" for a subChannel*).
inline std::string ZarnTypeName(const channel*) { return "channelz.channel"; }
inline std::string ZarnTypeName(const subChannel*) { return "channelz.subChannel"; }
inline std::string ZarnTypeName(const server*) { return "channelz.server"; }
inline std::string ZarnTypeName(const listenSocket*) { return "channelz.listenSocket"; }
inline std::string ZarnTypeName(const normalSocket*) { return "channelz.normalSocket"; }
inline std::string ZarnTypeName(const dummyEntry*) { return "channelz.dummyEntry"; }

// The traced view of a record, or null for the kinds without a trace.
tracedChannel* asTraced(entry* e);

}  // namespace zarn::internal::channelz

#endif  // ZARN_INTERNAL_CHANNELZ_ENTITY_H_
