// SPDX-License-Identifier: Apache-2.0
// The introspection registry's metric sources and the records its queries return.
//
// A registered object offers its current figures through one of three interfaces (Channel,
// Server, Socket), each with one operation, ChannelzMetric, that returns a new record owned by
// the caller. The registry calls these operations only after it has released its own lock, so an
// implementation may take its own locks or wait briefly (a transport may wait for its writer).
//
// Thread safety: ChannelzMetric may be called from any thread, concurrently with the object's own
// work and with other queries; implementations read their figures atomically or under their own
// locks. The records are plain values.
#ifndef ZARN_INTERNAL_CHANNELZ_TYPES_H_
#define ZARN_INTERNAL_CHANNELZ_TYPES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "zarn/base/net.h"
#include "zarn/connectivity/connectivity.h"
#include "zarn/internal/channelz/trace.h"

namespace zarn::credentials {
class ChannelzSecurityValue;
}  // namespace zarn::credentials

namespace zarn::internal::channelz {

// Figures of a channel or a subchannel.
struct ChannelInternalMetric {
  connectivity::State State = connectivity::State::Idle;
  std::string Target;
  int64_t CallsStarted = 0;
  int64_t CallsSucceeded = 0;
  int64_t CallsFailed = 0;
  Time LastCallStartedTimestamp{};
};

// Figures of a server.
struct ServerInternalMetric {
  int64_t CallsStarted = 0;
  int64_t CallsSucceeded = 0;
  int64_t CallsFailed = 0;
  Time LastCallStartedTimestamp{};
};

// Socket options of a socket. This build reads none.
struct SocketOptionData {
  // Reads the options of the socket `fd`: on this build none are read; the first call in the
  // process logs one warning line, later calls do nothing.
  void Getsockopt(int fd);
};

// Figures of a listen socket or a connection.
struct SocketInternalMetric {
  int64_t StreamsStarted = 0;
  int64_t StreamsSucceeded = 0;
  int64_t StreamsFailed = 0;
  int64_t MessagesSent = 0;
  int64_t MessagesReceived = 0;
  int64_t KeepAlivesSent = 0;
  Time LastLocalStreamCreatedTimestamp{};
  Time LastRemoteStreamCreatedTimestamp{};
  Time LastMessageSentTimestamp{};
  Time LastMessageReceivedTimestamp{};
  int64_t LocalFlowControlWindow = 0;
  int64_t RemoteFlowControlWindow = 0;
  // Empty when absent.
  Addr LocalAddr;
  Addr RemoteAddr;
  std::string RemoteName;
  // Null when absent.
  std::shared_ptr<SocketOptionData> SocketOptions;
  // The connection's security details; null when the connection has none.
  std::shared_ptr<credentials::ChannelzSecurityValue> Security;
};

// Offered by the client channel's adapter and by each subchannel.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual ChannelInternalMetric ChannelzMetric() = 0;
};

// Offered by the server's adapter.
class Server {
 public:
  virtual ~Server() = default;
  virtual ServerInternalMetric ChannelzMetric() = 0;
};

// Offered by the HTTP/2 transports (one per connection) and by the server's listeners.
class Socket {
 public:
  virtual ~Socket() = default;
  virtual SocketInternalMetric ChannelzMetric() = 0;
};

// A child map of a query result: child id -> the child's reference name (a copy).
using ChildMap = std::map<int64_t, std::string>;

// A channel as a query shows it. NestedChans and SubChans are filled for a channel; a
// subchannel's result fills only Sockets.
struct ChannelMetric {
  int64_t ID = 0;
  std::string RefName;
  ChannelInternalMetric ChannelData;
  ChildMap NestedChans;
  ChildMap SubChans;
  ChildMap Sockets;
  ChannelTrace Trace;
};

using SubChannelMetric = ChannelMetric;

struct ServerMetric {
  int64_t ID = 0;
  std::string RefName;
  ServerInternalMetric ServerData;
  ChildMap ListenSockets;
};

struct SocketMetric {
  int64_t ID = 0;
  std::string RefName;
  SocketInternalMetric SocketData;
};

}  // namespace zarn::internal::channelz

#endif  // ZARN_INTERNAL_CHANNELZ_TYPES_H_
