// SPDX-License-Identifier: Apache-2.0
// Message framing and the helpers around it, shared by the client streams and the server.
//
// Every message of a call travels in its stream's DATA as one frame (integers big-endian):
//
//   payload format (1 byte) | length (4 bytes) | message bytes (length bytes)
//
// Format 0 (compressionNone): the codec's output as is. Format 1 (compressionMade): compressed
// with the encoding the sender announced in "zarn-encoding". Any other format is refused. Frames
// are independent of DATA frame boundaries.
//
// Sending: encode (codec) -> compress (optional) -> msgHeader (prefix); prepareMsg does all three
// or passes a PreparedMsg through. Receiving: a parser per stream reads frames (recvMsg), then
// recvAndDecompress checks the format and decompresses, and recv decodes into the caller's
// message. Every failure is returned as a value (mostly status errors, see each function); none
// is logged.
//
// Thread safety: the functions keep no shared state. A parser belongs to one stream and serves
// one receiving caller at a time. A PreparedMsg must not be encoded while it is being sent.
#ifndef ZARN_RPC_UTIL_H_
#define ZARN_RPC_UTIL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/io.h"
#include "zarn/encoding/encoding.h"
#include "zarn/status/status.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zarn::credentials {
class PerRPCCredentials;
}  // namespace zarn::credentials

namespace zarn {

// Call counters of a channel, subchannel or server, for introspection (atomic).
struct channelzData {
  std::atomic<int64_t> callsStarted{0};
  std::atomic<int64_t> callsFailed{0};
  std::atomic<int64_t> callsSucceeded{0};
  std::atomic<int64_t> lastCallStartedTime{0};  // nanoseconds since 1970
};

class ClientStream;

// --- Frame layout ---------------------------------------------------------------------------

using payloadFormat = uint8_t;
inline constexpr payloadFormat compressionNone = 0;
inline constexpr payloadFormat compressionMade = 1;

inline constexpr size_t payloadLen = 1;  // the format byte
inline constexpr size_t sizeLen = 4;     // the length field
inline constexpr size_t headerLen = payloadLen + sizeLen;

// The most message bytes one frame's length field can announce.
inline constexpr uint64_t maxFrameMessageLength = 4294967295u;

// --- Default size limits (bytes) ------------------------------------------------------------

inline constexpr int64_t defaultClientMaxReceiveMessageSize = 1024 * 1024 * 4;
inline constexpr int64_t defaultClientMaxSendMessageSize = 2147483647;
inline constexpr int64_t defaultServerMaxReceiveMessageSize = 1024 * 1024 * 4;
inline constexpr int64_t defaultServerMaxSendMessageSize = 2147483647;

// --- Codecs and compressors -----------------------------------------------------------------

// What a call needs of a codec; the codec registry's codecs serve it. Codecs are registered for
// the life of the process, so calls hold them as plain pointers.
using baseCodec = encoding::Codec;

// The channel's legacy compressor, held in the dial settings (nothing in the system sets one).
// Implementations must be safe for concurrent use.
class Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses all of data into w.
  virtual Error Do(Writer& w, std::string_view data) = 0;
  // The encoding name announced in "zarn-encoding".
  virtual std::string Type() const = 0;
};

// The legacy decompressor counterpart. Implementations must be safe for concurrent use.
class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // All decompressed bytes of what r holds, or an error.
  virtual std::pair<std::string, Error> Do(Reader& r) = 0;
  virtual std::string Type() const = 0;
};

// --- Call settings --------------------------------------------------------------------------

// The settings of one call that the call options edit and the stream code reads. Defaults are a
// channel call's.
struct callInfo {
  // Registry compressor to send with; empty: the channel's legacy compressor, if any.
  std::string compressorType;
  // True: fail at once when no connection is ready; false: wait for one.
  bool failFast = true;
  // The call's own stream, set once the stream record exists; read by the options' `after`
  // steps. Not owned: the stream owns this record.
  ClientStream* stream = nullptr;
  // Size limits in bytes; unset until the stream settles them.
  std::optional<int64_t> maxReceiveMessageSize;
  std::optional<int64_t> maxSendMessageSize;
  std::shared_ptr<credentials::PerRPCCredentials> creds;
  // Codec name and content-type suffix; empty: "proto".
  std::string contentSubtype;
  // The call's codec; null until setCallInfoCodec.
  const baseCodec* codec = nullptr;
  // Bytes of sent messages kept for replay on retry.
  int64_t maxRetryRPCBufferSize = 256 * 1024;
};

// Keeps a codec already set; else the "proto" codec without a content subtype, or the codec
// registered under the content subtype. Errors: Internal
// "no codec registered for content-subtype %s".
Error setCallInfoCodec(callInfo* c);

// --- Sending --------------------------------------------------------------------------------

// A message encoded ahead of time, to be sent (on calls like the one it was encoded for) more
// than once without being encoded again.
class PreparedMsg {
 public:
  // Encodes msg with the codec and compressors that the stream's call stores in its context
  // (newContextWithRPCInfo) and fills the record. S is any stream offering
  // `ContextPtr Context()`; for a channel's client stream that commits the call.
  // Errors: Internal "zarn: unable to get rpcInfo", "zarn: rpcInfo.preloaderInfo is nil",
  // "zarn: rpcInfo.preloaderInfo.codec is nil"; and those of encode and compress.
  template <typename S>
  Error Encode(S& s, const google::protobuf::Message* msg) {
    return encodeWithContext(s.Context(), msg);
  }
  Error encodeWithContext(const ContextPtr& ctx, const google::protobuf::Message* msg);

  // Codec output, uncompressed.
  std::shared_ptr<const std::string> encodedData;
  // The five-byte prefix.
  std::string hdr;
  // The bytes after the prefix: compressed when a compressor was in force, else the very same
  // bytes as encodedData.
  std::shared_ptr<const std::string> payload;
};

// A message handed to a send: a Protocol Buffers message (null for none, which is sent as an
// empty message) or a PreparedMsg, which is sent as prepared. Borrows what it refers to.
class OutgoingMsg {
 public:
  OutgoingMsg(std::nullptr_t) {}
  OutgoingMsg(const google::protobuf::Message* m) : m_(m) {}
  OutgoingMsg(const google::protobuf::Message& m) : m_(&m) {}
  OutgoingMsg(const PreparedMsg& p) : m_(&p) {}

  // The message, or null (also for a PreparedMsg).
  const google::protobuf::Message* message() const;
  // The prepared message, or null.
  const PreparedMsg* prepared() const;

 private:
  std::variant<const google::protobuf::Message*, const PreparedMsg*> m_{
      static_cast<const google::protobuf::Message*>(nullptr)};
};

// The codec's bytes for msg; a null msg gives no bytes and no error. Errors: Internal
// "zarn: error while marshaling: %v"; ResourceExhausted "zarn: message too large (%d bytes)"
// above maxFrameMessageLength.
std::pair<std::string, Error> encode(const baseCodec* c, const google::protobuf::Message* msg);

// The compressed bytes of in, with the registry compressor when given (preferred), else the
// legacy one. Neither: no bytes (nullopt: send uncompressed) and no error. Errors: Internal
// "zarn: error while compressing: %v". Compressors are borrowed for the call.
std::pair<std::optional<std::string>, Error> compress(std::string_view in, Compressor* cp,
                                                      const encoding::Compressor* compressor);

// The prefix for a payload, and the payload: compData (format 1) when there is one, else data
// (format 0). The length is that of the payload; callers keep it within maxFrameMessageLength.
std::pair<std::string, std::shared_ptr<const std::string>> msgHeader(
    std::shared_ptr<const std::string> data, std::shared_ptr<const std::string> compData);

// The prefix, the payload and the uncompressed encoded bytes of one outgoing message. A
// PreparedMsg gives its stored parts unchanged, whatever the codec and compressors. Errors:
// those of encode and compress, and ResourceExhausted "zarn: message too large (%d bytes)" when
// compression made the payload longer than a frame can announce. The payload and the encoded
// bytes are shared, not copied, when no compression happened.
std::tuple<std::string, std::shared_ptr<const std::string>, std::shared_ptr<const std::string>,
           Error>
prepareMsg(const OutgoingMsg& m, const baseCodec* codec, Compressor* cp,
           const encoding::Compressor* comp);

// --- Receiving ------------------------------------------------------------------------------

// Out-record of a receive, for statistics and binary logging.
struct payloadInfo {
  // Length of the message bytes as they arrived (compressed or not), without the prefix.
  int64_t wireLength = 0;
  // The message bytes as handed to the codec; filled by recv on success.
  std::string uncompressedBytes;
};

// The frame reader of one stream. `r` must outlive the parser and fill what it is asked for or
// fail (zarn::ReadFull is applied on top, so short reads are fine).
class parser {
 public:
  explicit parser(Reader* reader) : r(reader) {}

  // The next frame's format and message bytes.
  //  - An error of the prefix read is returned unchanged: a clean end before any byte is
  //    ErrEOF() (the normal end of the message sequence), an end inside it ErrUnexpectedEOF().
  //  - A length above maxReceiveMessageSize: ResourceExhausted
  //    "zarn: received message larger than max (%d vs. %d)", before any message byte is read.
  //  - An end inside the message bytes: ErrUnexpectedEOF(); other read errors unchanged.
  // The message buffer grows with the bytes that arrive rather than being allocated at the
  // announced length, so a peer cannot make us reserve memory it never sends.
  std::tuple<payloadFormat, std::string, Error> recvMsg(int64_t maxReceiveMessageSize);
  // recvMsg in two steps: the prefix (format and length, with the errors of the prefix and of
  // the length), then the length's bytes (with the errors of the bytes).
  std::tuple<payloadFormat, uint32_t, Error> recvPrefix(int64_t maxReceiveMessageSize);
  std::pair<std::string, Error> recvBody(uint32_t length);

  Reader* r;
  // Reused for every prefix.
  uint8_t header[headerLen] = {};
};

// Absent when a frame of format pf is acceptable on a stream whose peer announced
// recvCompress; haveCompressor says whether a decompressor (legacy or registry) is at hand.
// Refusals: Internal "zarn: compressed flag set with identity or empty encoding"; Unimplemented
// "zarn: Decompressor is not installed for zarn-encoding %q"; Internal
// "zarn: received unexpected payload format %d".
status::Status checkRecvPayload(payloadFormat pf, std::string_view recvCompress,
                                bool haveCompressor);

// recvAndDecompress with the stream's announced receive encoding given by a callback, which is
// called only once a frame has arrived (on the client that is after the response header).
std::pair<std::string, Error> recvAndDecompressWith(
    parser* p, const std::function<std::string()>& recvCompress, Decompressor* dc,
    int64_t maxReceiveMessageSize, payloadInfo* inPayload, const encoding::Compressor* compressor);

// The next message's bytes, decompressed. S is the transport stream (anything offering
// `std::string RecvCompress()`). dc is the legacy decompressor (preferred) and compressor the
// registry one; either may be null. Errors: those of recvMsg (unchanged), of checkRecvPayload
// (as status errors), Internal "zarn: failed to decompress the received message %v", and
// ResourceExhausted "zarn: received message larger than max (%d vs. %d)" for decompressed bytes
// over the limit (a registry decompressor is read for at most limit + 1 bytes). Sets
// inPayload->wireLength when given.
template <typename S>
std::pair<std::string, Error> recvAndDecompress(parser* p, S& s, Decompressor* dc,
                                                int64_t maxReceiveMessageSize,
                                                payloadInfo* inPayload,
                                                const encoding::Compressor* compressor) {
  return recvAndDecompressWith(
      p, [&s]() -> std::string { return s.RecvCompress(); }, dc, maxReceiveMessageSize, inPayload,
      compressor);
}

// The decompressor for the messages of a response whose header announced `ct`: none for
// identity (or nothing announced); else the legacy one in *dc when it is of that type, or the
// registered compressor of that name in *decomp (null when none is; the payload check fails).
void pickDecompressor(const std::string& ct, Decompressor** dc,
                      const encoding::Compressor** decomp);

// Decodes the next message into m; errors as recvAndDecompress, plus Internal
// "zarn: failed to unmarshal the received message %v". On success inPayload, when given, gets
// the bytes in uncompressedBytes.
Error recvWith(parser* p, const baseCodec* c, const std::function<std::string()>& recvCompress,
               Decompressor* dc, google::protobuf::Message* m, int64_t maxReceiveMessageSize,
               payloadInfo* inPayload, const encoding::Compressor* compressor);

template <typename S>
Error recv(parser* p, const baseCodec* c, S& s, Decompressor* dc, google::protobuf::Message* m,
           int64_t maxReceiveMessageSize, payloadInfo* inPayload,
           const encoding::Compressor* compressor) {
  return recvWith(
      p, c, [&s]() -> std::string { return s.RecvCompress(); }, dc, m, maxReceiveMessageSize,
      inPayload, compressor);
}

// --- Errors ---------------------------------------------------------------------------------

// The error as the caller of a call sees it, tested in this order: success and ErrEOF()
// unchanged; ErrUnexpectedEOF() -> Internal "unexpected EOF"; an error carrying a status
// unchanged (the same value); a transport ConnectionError -> Unavailable with its Desc; the
// context's ErrDeadlineExceeded() -> DeadlineExceeded, ErrCanceled() -> Canceled, each with the
// context error's text; anything else Unknown with its text.
Error toRPCErr(const Error& err);

// --- Call information in the context --------------------------------------------------------

// What a PreparedMsg needs to encode like the call does.
struct compressorInfo {
  const baseCodec* codec = nullptr;
  std::shared_ptr<Compressor> cp;
  const encoding::Compressor* comp = nullptr;
};

// Per-call record stored in the call's context.
struct rpcInfo {
  bool failfast = false;
  // May point into this record's own allocation: use it only while holding the rpcInfo.
  std::shared_ptr<const compressorInfo> preloaderInfo;
};

// A child of ctx carrying an rpcInfo, which is valid while the context is held.
ContextPtr newContextWithRPCInfo(const ContextPtr& ctx, bool failfast, const baseCodec* codec,
                                 std::shared_ptr<Compressor> cp, const encoding::Compressor* comp);
// A call's context: a cancellable child of parent (ending at the deadline when there is one)
// that carries the call's rpcInfo.
std::pair<ContextPtr, CancelFunc> newCallContext(const ContextPtr& parent,
                                                 std::optional<TimePoint> deadline, bool failfast,
                                                 const baseCodec* codec,
                                                 std::shared_ptr<Compressor> cp,
                                                 const encoding::Compressor* comp);
// The nearest rpcInfo of ctx, or null.
std::shared_ptr<const rpcInfo> rpcInfoFromContext(const ContextPtr& ctx);

// --- Dialing --------------------------------------------------------------------------------

// The network and address the default dialer uses for a dial target: "unix" and the name for
// "unix:name"; "unix" and the path (or the host when the path is empty) for a URL of scheme
// unix ("unix:///tmp/s", "unix:/tmp/s"); else "tcp" and the whole target.
std::pair<std::string, std::string> parseDialTarget(std::string_view target);

}  // namespace zarn

#endif  // ZARN_RPC_UTIL_H_
