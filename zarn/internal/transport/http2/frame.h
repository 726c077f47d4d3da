// SPDX-License-Identifier: Apache-2.0
// Typed HTTP/2 frame records as the Framer returns them.
//
// Lifetime: the Framer owns one record of each kind and reuses it; a record returned by
// Framer::ReadFrame, and every view inside it (payload bytes, header fields, settings), is valid
// only until the next ReadFrame on that Framer. Copy out whatever must live longer (a DataFrame
// with `held` set is the one exception).
//
// Dispatch on `frame->type()` and downcast with `frame->As<DataFrame>()` (null when the frame is
// of another kind).
//
// Thread safety: plain data; owned by the Framer's reading thread.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP2_FRAME_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP2_FRAME_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zarn/internal/transport/http2/hpack.h"
#include "zarn/internal/transport/http2/http2_format.h"

namespace zarn::internal::transport::http2 {

struct FrameHeader {
  uint32_t length = 0;  // payload bytes (24 bits)
  FrameType type = FrameType::kData;
  Flags flags = Flags::kNone;
  uint32_t stream_id = 0;  // reserved bit already cleared

  bool Has(Flags f) const { return HasFlags(flags, f); }
  // "[FrameHeader DATA flags=END_STREAM stream=1 len=5]".
  std::string String() const;
};

class Frame {
 public:
  FrameType type() const { return header.type; }
  uint32_t stream_id() const { return header.stream_id; }

  // This frame as T, or null when it is another kind.
  template <typename T>
  const T* As() const {
    return T::Matches(header.type) ? static_cast<const T*>(this) : nullptr;
  }

  // The frame as the reader describes it in logs: its header and, where short, its fields.
  std::string String() const;

  // For a HEADERS or PUSH_PROMISE frame, the header of the first frame of the block (its
  // `length` is that frame's payload length, not the merged block's).
  FrameHeader header;

 protected:
  Frame() = default;
  ~Frame() = default;
};

struct PriorityParam {
  uint32_t stream_dep = 0;  // 31 bits
  bool exclusive = false;
  // As on the wire: the stream's weight minus one (0..255 means 1..256).
  uint8_t weight = 0;
  friend bool operator==(const PriorityParam&, const PriorityParam&) = default;
};

class DataFrame final : public Frame {
 public:
  static bool Matches(FrameType t) { return t == FrameType::kData; }
  bool StreamEnded() const { return header.Has(Flags::kEndStream); }

  // The data, padding removed. Flow control counts header.length (data plus padding).
  Bytes data;
  // When set, `data` lies in a read block this keeps alive: holding a copy of it keeps `data`
  // valid past the next ReadFrame, so a large payload can be passed on without a copy. Null for
  // payloads the Framer may overwrite (copy those).
  std::shared_ptr<const void> held;
};

// HEADERS or PUSH_PROMISE merged with its CONTINUATION frames and HPACK-decoded.
class HeaderBlockFrame : public Frame {
 public:
  // The decoded header list, in order. When `truncated`, the fields beyond the header-list
  // limit were decoded (so HPACK stayed in step) but not kept.
  std::span<const HeaderField> fields;
  bool truncated = false;
  // Compressed bytes of the whole block (every fragment, padding and priority excluded).
  size_t block_length = 0;
  // Nonzero when these fields are those of a block the reader keeps (see Framer): every block
  // given with the same id has the same fields, so what a receiver derives from them alone can
  // be kept under it too. Ids are never reused.
  uint64_t kept_id = 0;

  // The value of the first pseudo-header `name` (":path"), empty when absent.
  std::string_view PseudoValue(std::string_view name) const;

 protected:
  HeaderBlockFrame() = default;
  ~HeaderBlockFrame() = default;
};

class MetaHeadersFrame final : public HeaderBlockFrame {
 public:
  static bool Matches(FrameType t) { return t == FrameType::kHeaders; }
  bool StreamEnded() const { return header.Has(Flags::kEndStream); }

  // The priority fields of a HEADERS frame with the PRIORITY flag; parsed, not acted upon.
  std::optional<PriorityParam> priority;
};
using HeadersFrame = MetaHeadersFrame;

class PushPromiseFrame final : public HeaderBlockFrame {
 public:
  static bool Matches(FrameType t) { return t == FrameType::kPushPromise; }
  uint32_t promised_stream_id = 0;
};

class PriorityFrame final : public Frame {
 public:
  static bool Matches(FrameType t) { return t == FrameType::kPriority; }
  PriorityParam priority;
};

class RSTStreamFrame final : public Frame {
 public:
  static bool Matches(FrameType t) { return t == FrameType::kRSTStream; }
  ErrCode code = ErrCode::kNoError;
};

class SettingsFrame final : public Frame {
 public:
  static bool Matches(FrameType t) { return t == FrameType::kSettings; }
  bool IsAck() const { return header.Has(Flags::kAck); }
  // The value of the last entry with `id`, if any.
  std::optional<uint32_t> Value(SettingID id) const;

  // Entries in frame order; values of the known settings are already checked (RFC 7540 6.5.2).
  std::span<const Setting> settings;
};

class PingFrame final : public Frame {
 public:
  static bool Matches(FrameType t) { return t == FrameType::kPing; }
  bool IsAck() const { return header.Has(Flags::kAck); }
  std::array<uint8_t, 8> data{};
};

class GoAwayFrame final : public Frame {
 public:
  static bool Matches(FrameType t) { return t == FrameType::kGoAway; }
  std::string_view DebugData() const { return AsStringView(debug_data); }

  uint32_t last_stream_id = 0;  // reserved bit cleared
  ErrCode code = ErrCode::kNoError;
  Bytes debug_data;
};

class WindowUpdateFrame final : public Frame {
 public:
  static bool Matches(FrameType t) { return t == FrameType::kWindowUpdate; }
  uint32_t increment = 0;  // 1..2^31-1, reserved bit cleared
};

// A frame of a type this reader does not know. RFC 7540 4.1: receivers ignore it.
class UnknownFrame final : public Frame {
 public:
  static bool Matches(FrameType t) { return static_cast<uint8_t>(t) > 0x9; }
  Bytes payload;
};

}  // namespace zarn::internal::transport::http2

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP2_FRAME_H_
