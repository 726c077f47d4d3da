// SPDX-License-Identifier: Apache-2.0
// MethodLogger: the binary log of one call on one side, and the entry configs that the sides
// hand it.
//
// A side that got a method logger for its call (GetMethodLogger, binarylog.h) reports each event
// of the call as one entry config. Log turns the config into a ZarnLogEntry, stamps the time, the
// call id and the next sequence number of the call (1 for its first entry), cuts header metadata
// and message data to the logger's limits (setting payload_truncated when it cut), and writes the
// entry to the logger's sink. Log never fails towards its caller; conversion problems are logged
// at info level ("binarylogging: ...") and the entry is still written.
//
// Header metadata leaves out the keys a log must not carry: "lb-token", ":path", ":authority",
// "content-encoding", "content-type", "user-agent", "te", "authorization" (a bearer token is a
// secret) and every "zarn-" key but "zarn-trace-bin". Keys are compared in lower case.
//
// Thread safety: Log may be called from several threads at once (the sending and the receiving
// task of a streaming call); it takes no lock. Sequence numbers follow the order in which Log
// calls take them; the sink may see entries of one call in another order.
#ifndef ZARN_INTERNAL_BINARYLOG_METHOD_LOGGER_H_
#define ZARN_INTERNAL_BINARYLOG_METHOD_LOGGER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "zarn/base/error.h"
#include "zarn/base/net.h"
#include "zarn/binarylog/zarn_binarylog_v1/binarylog.pb.h"
#include "zarn/internal/binarylog/sink.h"
#include "zarn/metadata/metadata.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace zarn::internal::binarylog {

// A limit meaning "keep everything".
inline constexpr uint64_t maxUInt = std::numeric_limits<uint64_t>::max();

// An unsigned 64-bit counter whose next() gives 1, 2, 3, ...
class callIDGenerator {
 public:
  uint64_t next() { return id_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<uint64_t> id_{0};
};

// One event of a call, as a side reports it. OnClientSide is true when the client side logs the
// event, whoever sent what it describes.
class LogEntryConfig {
 public:
  virtual ~LogEntryConfig() = default;
  // A new entry with its event type, logging side, payload and peer.
  virtual std::unique_ptr<binlogpb::ZarnLogEntry> toProto() const = 0;
};

// A message to log: a Protocol Buffers message (encoded for the entry), raw bytes (taken as they
// are), or nothing usable (monostate: logs an info line, empty data). Borrowed for the Log call.
using MessageValue =
    std::variant<std::monostate, const google::protobuf::MessageLite*, std::string_view>;

struct ClientHeader final : LogEntryConfig {
  bool OnClientSide = false;
  metadata::MD Header;
  std::string MethodName;
  std::string Authority;
  // Time left until the deadline; 0 (or less) means none.
  std::chrono::nanoseconds Timeout{0};
  // Empty when unknown.
  Addr PeerAddr;
  std::unique_ptr<binlogpb::ZarnLogEntry> toProto() const override;
};

struct ServerHeader final : LogEntryConfig {
  bool OnClientSide = false;
  metadata::MD Header;
  Addr PeerAddr;
  std::unique_ptr<binlogpb::ZarnLogEntry> toProto() const override;
};

struct ClientMessage final : LogEntryConfig {
  bool OnClientSide = false;
  MessageValue Message;
  std::unique_ptr<binlogpb::ZarnLogEntry> toProto() const override;
};

struct ServerMessage final : LogEntryConfig {
  bool OnClientSide = false;
  MessageValue Message;
  std::unique_ptr<binlogpb::ZarnLogEntry> toProto() const override;
};

struct ClientHalfClose final : LogEntryConfig {
  bool OnClientSide = false;
  std::unique_ptr<binlogpb::ZarnLogEntry> toProto() const override;
};

struct ServerTrailer final : LogEntryConfig {
  bool OnClientSide = false;
  metadata::MD Trailer;
  // Success (null) for a call that ended well.
  Error Err;
  Addr PeerAddr;
  std::unique_ptr<binlogpb::ZarnLogEntry> toProto() const override;
};

struct Cancel final : LogEntryConfig {
  bool OnClientSide = false;
  std::unique_ptr<binlogpb::ZarnLogEntry> toProto() const override;
};

class MethodLogger {
 public:
  // Limits in bytes (maxUInt = no limit); the call's id; the sink that receives the entries.
  MethodLogger(uint64_t headerMaxLen, uint64_t messageMaxLen, uint64_t callID,
               std::shared_ptr<Sink> sink);
  MethodLogger(const MethodLogger&) = delete;
  MethodLogger& operator=(const MethodLogger&) = delete;

  void Log(const LogEntryConfig& c);

  // Cuts md in place: walking its entries with a budget of headerMaxLen value bytes
  // ("zarn-trace-bin" values are not counted), drops the first entry that does not fit and all
  // after it. Whether it dropped any.
  bool truncateMetadata(binlogpb::Metadata* md) const;
  // Cuts the data to messageMaxLen bytes; whether it cut. length stays.
  bool truncateMessage(binlogpb::Message* msg) const;

  uint64_t headerMaxLen() const { return headerMaxLen_; }
  uint64_t messageMaxLen() const { return messageMaxLen_; }
  uint64_t callID() const { return callID_; }

 private:
  // Constant after construction.
  const uint64_t headerMaxLen_;
  const uint64_t messageMaxLen_;
  const uint64_t callID_;
  const std::shared_ptr<Sink> sink_;

  // Sequence numbers of this call's entries.
  callIDGenerator idWithinCallGen_;
};

// A new method logger with the given limits, the next process-wide call id (1 for the first
// logged call) and defaultSink().
std::shared_ptr<MethodLogger> newMethodLogger(uint64_t headerMaxLen, uint64_t messageMaxLen);

// A new Metadata message with one entry per value, keys left out as above.
binlogpb::Metadata mdToMetadataProto(const metadata::MD& md);
// The address as the log shows it: IPv4 (also an IPv4-mapped IPv6 address) in dotted form,
// IPv6 in its RFC 5952 form, each with its port; a "unix" address with its path; anything else
// TYPE_UNKNOWN alone.
binlogpb::Address addrToProto(const Addr& addr);

}  // namespace zarn::internal::binarylog

#endif  // ZARN_INTERNAL_BINARYLOG_METHOD_LOGGER_H_
