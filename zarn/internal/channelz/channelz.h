// SPDX-License-Identifier: Apache-2.0
// channelz: the process-wide introspection registry of live channels, subchannels, servers,
// listen sockets and connections (normal sockets), with ids, a parent/child tree, metrics and
// bounded traces.
//
// The registry has an on/off switch. Every hook of the framework tests IsOn() first and does
// nothing when it is off; the operations below do not test it. Nothing in the programs switches
// the registry on, so a dormant registry costs one atomic load per hook and never gets its
// storage. Tests switch it on with ScopedRegistryForTesting.
//
// Ids come from one process-wide counter (1, 2, 3, ... across all kinds, never reused); a
// refused registration takes none. A caller keeps the returned id for RemoveEntry, AddTraceEvent
// and as the parent id of its children. The registry holds the registered object (its metric
// source) until the entity leaves it; RemoveEntry is the owner's duty.
//
// No operation fails or reports an error to its caller; anomalies are logged through the
// installed logger (zarn/zarnlog) and the operation carries on.
//
// Thread safety: every function may be called from any thread at any time.
#ifndef ZARN_INTERNAL_CHANNELZ_CHANNELZ_H_
#define ZARN_INTERNAL_CHANNELZ_CHANNELZ_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/internal/channelz/channel_map.h"
#include "zarn/internal/channelz/trace.h"
#include "zarn/internal/channelz/types.h"

namespace zarn::internal::channelz {

// Whether the registry is switched on (one atomic load).
bool IsOn();

// Registers a channel: top-level when pid is 0, else nested under pid. Returns the new id.
int64_t RegisterChannel(std::shared_ptr<Channel> c, int64_t pid, std::string ref);
// Registers a subchannel under the channel pid. With pid 0 it logs "a SubChannel's parent id
// cannot be 0" at error severity, registers nothing and returns 0.
int64_t RegisterSubChannel(std::shared_ptr<Channel> c, int64_t pid, std::string ref);
// Registers a server (no parent). Returns the new id.
int64_t RegisterServer(std::shared_ptr<Server> s, std::string ref);
// Registers a listen socket under the server pid; with pid 0 logs "a ListenSocket's parent id
// cannot be 0" and returns 0.
int64_t RegisterListenSocket(std::shared_ptr<Socket> s, int64_t pid, std::string ref);
// Registers a connection under the subchannel or server pid; with pid 0 logs "a NormalSocket's
// parent id cannot be 0" and returns 0.
int64_t RegisterNormalSocket(std::shared_ptr<Socket> s, int64_t pid, std::string ref);

// Removes an entity. A socket goes at once. A channel, subchannel or server is closed and goes
// once it has no children (and, for the traced kinds, once no event of its parent's trace refers
// to it); its parent may then go in turn. An unknown id logs a warning.
void RemoveEntry(int64_t id);

// Records desc in the trace of channel or subchannel id, and desc.Parent in its parent's trace
// with a reference to id. Nothing happens for other kinds or unknown ids, or when the trace
// capacity (getMaxTraceEntry) is 0. Never waits for the release of evicted references.
void AddTraceEvent(int64_t id, const TraceEventDesc& desc);

// Queries over the installed storage (see channelMap); with none installed they find nothing.
std::pair<std::vector<ChannelMetric>, bool> GetTopChannels(int64_t id, int64_t maxResults);
std::pair<std::vector<ServerMetric>, bool> GetServers(int64_t id, int64_t maxResults);
std::pair<std::vector<SocketMetric>, bool> GetServerSockets(int64_t id, int64_t startID,
                                                            int64_t maxResults);
std::optional<ChannelMetric> GetChannel(int64_t id);
std::optional<SubChannelMetric> GetSubChannel(int64_t id);
std::optional<SocketMetric> GetSocket(int64_t id);
std::optional<ServerMetric> GetServer(int64_t id);

// Switches the registry on over a fresh, empty storage and restarts the id counter at 0 (so the
// next id is 1); the destructor switches it off, drops the storage and restores the trace
// capacity. For tests only; one at a time per process.
class ScopedRegistryForTesting {
 public:
  ScopedRegistryForTesting();
  ~ScopedRegistryForTesting();
  ScopedRegistryForTesting(const ScopedRegistryForTesting&) = delete;
  ScopedRegistryForTesting& operator=(const ScopedRegistryForTesting&) = delete;

  // The installed storage (for waitForTraceRefReleases and lockHolders).
  channelMap& storage() { return *storage_; }

 private:
  std::shared_ptr<channelMap> storage_;
  int32_t savedMaxTraceEntry_;
};

}  // namespace zarn::internal::channelz

namespace zarn {
// Code of package zarn spells the registry `channelz::`.
namespace channelz = ::zarn::internal::channelz;
}  // namespace zarn

#endif  // ZARN_INTERNAL_CHANNELZ_CHANNELZ_H_
