// SPDX-License-Identifier: Apache-2.0
// Stats: the events an optional stats Handler observes on every call and connection, and the
// context carriers of the opaque tags and trace bytes a call may send or has received.
//
// Records are plain structs; call events derive from RPCStats, connection events from
// ConnStats, and IsClient() of each gives its Client field. A Handler tells records apart with
// dynamic_cast. Records passed to a Handler are borrowed for the duration of the call; so is
// the message a payload record points to.
//
// Neither program installs a handler: transports and the channel make and report records only
// when one is set.
//
// Thread safety: records are values owned by the reporting thread. A Handler is called from
// many threads at once and must be safe for that. Contexts may be read from any thread.
#ifndef ZARN_STATS_STATS_H_
#define ZARN_STATS_STATS_H_

#include <chrono>
#include <memory>
#include <string>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/net.h"
#include "zarn/metadata/metadata.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zarn::stats {

// Wall-clock time, as the records report it.
using WallTime = std::chrono::system_clock::time_point;

// A call event.
class RPCStats {
 public:
  virtual ~RPCStats() = default;
  // Whether the event was observed on the client side.
  virtual bool IsClient() const = 0;

 protected:
  RPCStats() = default;
  RPCStats(const RPCStats&) = default;
  RPCStats& operator=(const RPCStats&) = default;
};

// A connection event.
class ConnStats {
 public:
  virtual ~ConnStats() = default;
  virtual bool IsClient() const = 0;

 protected:
  ConnStats() = default;
  ConnStats(const ConnStats&) = default;
  ConnStats& operator=(const ConnStats&) = default;
};

// The call began.
struct Begin final : RPCStats {
  bool Client = false;
  WallTime BeginTime;
  // The call's fail-fast setting.
  bool FailFast = false;
  bool IsClient() const override { return Client; }
};

// A message was received.
struct InPayload final : RPCStats {
  bool Client = false;
  // The decoded message; borrowed.
  const google::protobuf::Message* Payload = nullptr;
  // Its uncompressed bytes.
  std::string Data;
  // Data's length.
  int Length = 0;
  // The message bytes as they arrived (compressed or not), without the 5-byte frame prefix.
  int WireLength = 0;
  WallTime RecvTime;
  bool IsClient() const override { return Client; }
};

// A header block was received. The last four fields are filled on the server side only.
struct InHeader final : RPCStats {
  bool Client = false;
  // Payload length of the header frame.
  int WireLength = 0;
  std::string FullMethod;
  zarn::Addr RemoteAddr;
  zarn::Addr LocalAddr;
  std::string Compression;
  bool IsClient() const override { return Client; }
};

// The trailers were received.
struct InTrailer final : RPCStats {
  bool Client = false;
  // Payload length of the trailer frame.
  int WireLength = 0;
  bool IsClient() const override { return Client; }
};

// A message was sent.
struct OutPayload final : RPCStats {
  bool Client = false;
  // The message; borrowed.
  const google::protobuf::Message* Payload = nullptr;
  // Its encoded, uncompressed bytes.
  std::string Data;
  // Data's length.
  int Length = 0;
  // The message bytes as sent (compressed when compression is on) plus the 5-byte frame prefix.
  int WireLength = 0;
  WallTime SentTime;
  bool IsClient() const override { return Client; }
};

// A header block was sent.
struct OutHeader final : RPCStats {
  bool Client = false;
  std::string FullMethod;
  zarn::Addr RemoteAddr;
  zarn::Addr LocalAddr;
  // Name of the compression used for sending.
  std::string Compression;
  bool IsClient() const override { return Client; }
};

// The trailers were written (server side; the server transports leave WireLength 0).
struct OutTrailer final : RPCStats {
  bool Client = false;
  int WireLength = 0;
  bool IsClient() const override { return Client; }
};

// The call ended.
struct End final : RPCStats {
  bool Client = false;
  WallTime BeginTime;
  WallTime EndTime;
  metadata::MD Trailer;
  // The call's error; success when it succeeded.
  zarn::Error Error;
  bool IsClient() const override { return Client; }
};

struct ConnBegin final : ConnStats {
  bool Client = false;
  bool IsClient() const override { return Client; }
};

struct ConnEnd final : ConnStats {
  bool Client = false;
  bool IsClient() const override { return Client; }
};

struct ConnTagInfo {
  zarn::Addr RemoteAddr;
  zarn::Addr LocalAddr;
};

struct RPCTagInfo {
  std::string FullMethodName;
  bool FailFast = false;
};

// The stats handler contract: an option of the channel and of the server.
class Handler {
 public:
  virtual ~Handler() = default;
  // A connection event, with the context TagConn returned for that connection.
  virtual void HandleConn(const ContextPtr& ctx, const ConnStats& s) = 0;
  // A call event, with the context TagRPC returned for that call.
  virtual void HandleRPC(const ContextPtr& ctx, const RPCStats& s) = 0;
  // Called once per connection; the result is the context of that connection's events.
  virtual ContextPtr TagConn(const ContextPtr& ctx, const ConnTagInfo& info) = 0;
  // Called once per call; the result is the context the call goes on with.
  virtual ContextPtr TagRPC(const ContextPtr& ctx, const RPCTagInfo& info) = 0;
};

// Outgoing tags and trace bytes: the client transport sends non-empty ones as "zarn-tags-bin"
// and "zarn-trace-bin". Nothing in the programs stores them; the setters serve applications and
// tests.
ContextPtr SetTags(const ContextPtr& ctx, std::string b);
ContextPtr SetTrace(const ContextPtr& ctx, std::string b);
// The stored bytes, or empty.
std::string OutgoingTags(const ContextPtr& ctx);
std::string OutgoingTrace(const ContextPtr& ctx);

// Incoming tags and trace bytes (server side), under keys of their own.
ContextPtr SetIncomingTags(const ContextPtr& ctx, std::string b);
ContextPtr SetIncomingTrace(const ContextPtr& ctx, std::string b);
// The stored bytes, or empty.
std::string Tags(const ContextPtr& ctx);
std::string Trace(const ContextPtr& ctx);

}  // namespace zarn::stats

#endif  // ZARN_STATS_STATS_H_
