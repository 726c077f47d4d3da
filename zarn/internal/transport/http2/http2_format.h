// SPDX-License-Identifier: Apache-2.0
// Wire constants shared by the HTTP/2 frame reader and writer (RFC 7540).
//
// Frame header is length (24) type (8) flags (8) R+stream id (31), all big-endian; the reserved
// bit R is ignored on receipt and sent as 0.
//
// Thread safety: constants and pure functions only.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP2_HTTP2_FORMAT_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP2_HTTP2_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarn::internal::transport::http2 {

// Bytes of a frame header.
inline constexpr size_t kFrameHeaderLen = 9;

// The client connection preface (RFC 7540 3.5), sent before the client's first SETTINGS.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
static_assert(kClientPreface.size() == 24);

// SETTINGS_MAX_FRAME_SIZE starts at this value and may not be set below it.
inline constexpr uint32_t kInitialMaxFrameSize = 16384;
// The largest SETTINGS_MAX_FRAME_SIZE (2^24-1): the length field has 24 bits.
inline constexpr uint32_t kMaxAllowedFrameSize = (1u << 24) - 1;
// The largest flow-control window and window increment (2^31-1).
inline constexpr uint32_t kMaxWindowSize = 0x7fffffffu;
// Initial stream and connection flow-control windows.
inline constexpr uint32_t kInitialWindowSize = 65535;
// Initial HPACK dynamic table size in both directions (SETTINGS_HEADER_TABLE_SIZE default).
inline constexpr uint32_t kInitialHeaderTableSize = 4096;
// Per-field overhead in the header-list size (RFC 7540 6.5.2): name + value + 32.
inline constexpr uint32_t kHeaderFieldOverhead = 32;
// Stream identifiers have 31 bits.
inline constexpr uint32_t kMaxStreamID = 0x7fffffffu;

enum class FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRSTStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

// Frame flags. The same bit means different things on different frame types (0x1 is END_STREAM
// on DATA and HEADERS, ACK on SETTINGS and PING).
enum class Flags : uint8_t {
  kNone = 0x0,
  kEndStream = 0x1,
  kAck = 0x1,
  kEndHeaders = 0x4,
  kPadded = 0x8,
  kPriority = 0x20,
};

constexpr Flags operator|(Flags a, Flags b) {
  return static_cast<Flags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr Flags operator&(Flags a, Flags b) {
  return static_cast<Flags>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}
constexpr Flags operator~(Flags a) { return static_cast<Flags>(~static_cast<uint8_t>(a)); }
constexpr Flags& operator|=(Flags& a, Flags b) { return a = a | b; }
constexpr Flags& operator&=(Flags& a, Flags b) { return a = a & b; }
// True when every bit of `want` is set in `f`.
constexpr bool HasFlags(Flags f, Flags want) { return (f & want) == want; }

// SETTINGS identifiers (RFC 7540 6.5.2). Unknown identifiers are kept as their number.
enum class SettingID : uint16_t {
  kHeaderTableSize = 0x1,
  kEnablePush = 0x2,
  kMaxConcurrentStreams = 0x3,
  kInitialWindowSize = 0x4,
  kMaxFrameSize = 0x5,
  kMaxHeaderListSize = 0x6,
};

// One SETTINGS entry: identifier (16) value (32) on the wire.
struct Setting {
  SettingID id;
  uint32_t val;
  friend bool operator==(const Setting&, const Setting&) = default;
};
inline constexpr size_t kSettingLen = 6;

// HTTP/2 error codes (RFC 7540 7). A peer may send any 32-bit value; values without a name are
// kept as they are.
enum class ErrCode : uint32_t {
  kNoError = 0x0,
  kProtocol = 0x1,
  kInternal = 0x2,
  kFlowControl = 0x3,
  kSettingsTimeout = 0x4,
  kStreamClosed = 0x5,
  kFrameSize = 0x6,
  kRefusedStream = 0x7,
  kCancel = 0x8,
  kCompression = 0x9,
  kConnect = 0xa,
  kEnhanceYourCalm = 0xb,
  kInadequateSecurity = 0xc,
  kHTTP11Required = 0xd,
};

// "PROTOCOL_ERROR", ...; "unknown error code 0x%x" for a code without a name.
std::string ToString(ErrCode code);
// "DATA", "HEADERS", ...; "UNKNOWN_FRAME_TYPE_%d" for a type without a name.
std::string ToString(FrameType type);
// "HEADER_TABLE_SIZE", ...; "UNKNOWN_SETTING_%d" for an identifier without a name.
std::string ToString(SettingID id);
// "MAX_FRAME_SIZE=16384".
std::string ToString(const Setting& s);

// Byte views used by the frame API. A frame's payload views point into the framer's buffers.
using Bytes = std::span<const uint8_t>;
inline Bytes AsBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsStringView(Bytes b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace zarn::internal::transport::http2

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP2_HTTP2_FORMAT_H_
