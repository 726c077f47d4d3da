// SPDX-License-Identifier: Apache-2.0
// Framer: the HTTP/2 frame reader and writer of one connection (RFC 7540 4 and 6).
//
// The reading side pulls bytes from a zarn::Reader through its own buffer and returns typed frame
// records (frame.h). HEADERS and PUSH_PROMISE come back merged with their CONTINUATION frames
// and HPACK-decoded into a header list bounded by the header-list limit: a list beyond it is
// marked `truncated` instead of failing, and the whole block is still decoded so that the
// connection's HPACK state stays in step. Records are reused: a frame is valid until the next
// ReadFrame.
//
// The writing side encodes frames into a zarn::Writer (normally a bufWriter, which batches them
// into few system writes; see buf_writer.h). It takes header blocks already HPACK-encoded by the
// writer's own HpackEncoder (hpack.h), whose table size the writer sets from the peer's
// SETTINGS_HEADER_TABLE_SIZE.
//
// Errors of ReadFrame:
//   - ErrEOF(): the input ended cleanly between two frames.
//   - ErrUnexpectedEOF(): the input ended inside a frame or inside a header block.
//   - any error of the Reader, as it is.
//   - a ConnectionError (errors.h): malformed framing; the connection must end (GOAWAY code).
//   - a StreamError: the frame was consumed but is invalid for its stream (a malformed header
//     list, a zero WINDOW_UPDATE increment on a stream, a bad PRIORITY); reset that stream and
//     keep reading.
// Every error but a StreamError is sticky: later calls return it again without reading.
//
// Thread safety: the reading side (ReadFrame, the Set*Read*/SetMaxHeaderListSize setters) belongs
// to one thread and the writing side (Write*, SetMaxWriteFrameSize) to one other thread; the two
// sides share no state. Nothing else is safe to call concurrently.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP2_FRAMER_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP2_FRAMER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zarn/base/error.h"
#include "zarn/base/io.h"
#include "zarn/base/recent_slots.h"
#include "zarn/internal/transport/http2/buf_writer.h"
#include "zarn/internal/transport/http2/errors.h"
#include "zarn/internal/transport/http2/frame.h"
#include "zarn/internal/transport/http2/hpack.h"
#include "zarn/internal/transport/http2/http2_format.h"

namespace zarn::internal::transport::http2 {

// Default header-list limit of both transports (16 MiB).
inline constexpr uint32_t kDefaultMaxHeaderListSize = 16u << 20;

// A header block whose compressed bytes exceed the header-list limit by more than this ends the
// connection with ENHANCE_YOUR_CALM. Every HPACK field representation is shorter than the
// field's share of the list size (name + value + 32), so an honest block this far past the limit
// was already truncated: the rest would be decoded only to be thrown away, and without a bound a
// peer could keep us decoding forever.
inline constexpr uint32_t kMaxHeaderBlockSlack = 1u << 20;
// The most CONTINUATION frames one header block may have (the byte bound above does not see
// empty frames). A 16 MiB list in 16 KiB frames needs 1024.
inline constexpr int kMaxContinuationFrames = 4096;

// DATA payloads of at least kMinHeldPayload bytes are read into blocks of kReadBlockSize bytes
// and handed out by reference (DataFrame::held); one Framer keeps at most kMaxReadBlocks blocks
// alive, those its consumers still hold included.
inline constexpr size_t kMinHeldPayload = 4096;
inline constexpr size_t kReadBlockSize = 128 * 1024;
inline constexpr int kMaxReadBlocks = 32;

struct FramerOptions {
  // Bytes of the read buffer; 0 or less reads every frame header and payload straight from the
  // Reader (two reads per frame).
  int read_buffer_size = 32 * 1024;
  // Header lists larger than this (name + value + 32 per field) are truncated.
  uint32_t max_header_list_size = kDefaultMaxHeaderListSize;
  // Our SETTINGS_MAX_FRAME_SIZE: a longer received frame is a FRAME_SIZE_ERROR.
  uint32_t max_read_frame_size = kInitialMaxFrameSize;
  // The peer's SETTINGS_MAX_FRAME_SIZE: WriteHeaders splits blocks at it and the writers refuse
  // longer payloads.
  uint32_t max_write_frame_size = kInitialMaxFrameSize;
  // Our SETTINGS_HEADER_TABLE_SIZE, the most the decoder's dynamic table may hold.
  uint32_t header_table_size = kInitialHeaderTableSize;
};

// What ReadFrame returns: a frame (valid until the next ReadFrame) or an error.
struct ReadResult {
  const Frame* frame = nullptr;
  Error err;
};

// Fields of a HEADERS frame written one at a time (WriteHeadersFrame).
struct HeadersFrameParam {
  uint32_t stream_id = 0;
  Bytes block_fragment;
  bool end_stream = false;
  bool end_headers = false;
  // PADDED with this many padding bytes when set.
  std::optional<uint8_t> pad_length;
  // PRIORITY with these fields when set.
  std::optional<PriorityParam> priority;
};

struct PushPromiseParam {
  uint32_t stream_id = 0;
  uint32_t promised_stream_id = 0;
  Bytes block_fragment;
  bool end_headers = false;
  std::optional<uint8_t> pad_length;
};

class Framer {
 public:
  // `r` and `w` must outlive the Framer.
  Framer(Reader& r, Writer& w, const FramerOptions& options = {});
  ~Framer();
  Framer(const Framer&) = delete;
  Framer& operator=(const Framer&) = delete;

  // ---- Reading side ----

  // Reads the next frame. See the file comment for the errors. An unknown frame type comes back
  // as an UnknownFrame for the caller to ignore; a stray CONTINUATION is a connection error.
  ReadResult ReadFrame();

  // Changes our SETTINGS_MAX_FRAME_SIZE (clamped to 16384..2^24-1); applies to the next frame.
  void SetMaxReadFrameSize(uint32_t size);
  // Changes the header-list limit; applies from the next header block.
  void SetMaxHeaderListSize(uint32_t size) { max_header_list_size_ = size; }

  // ---- Writing side ----
  // Every writer returns the Writer's error (sticky in a bufWriter), or an "http2: ..." error
  // without writing anything when the arguments make an invalid frame.

  // DATA; `data` may be empty. Refused above the peer's maximum frame size.
  Error WriteData(uint32_t stream_id, bool end_stream, Bytes data);
  // Only the frame header of a DATA frame of `len` payload bytes, which the caller writes next
  // (so that a large payload can go to the connection without a copy).
  Error WriteDataHeader(uint32_t stream_id, bool end_stream, size_t len);
  // DATA with PADDED and `pad_length` zero bytes of padding.
  Error WriteDataPadded(uint32_t stream_id, bool end_stream, Bytes data, uint8_t pad_length);
  // A whole encoded header block: a HEADERS frame with the first fragment of at most the
  // peer's maximum frame size, then CONTINUATION frames, END_HEADERS on the last frame.
  Error WriteHeaders(uint32_t stream_id, bool end_stream, Bytes block);
  // One HEADERS frame exactly as described.
  Error WriteHeadersFrame(const HeadersFrameParam& p);
  Error WriteContinuation(uint32_t stream_id, bool end_headers, Bytes fragment);
  Error WritePriority(uint32_t stream_id, const PriorityParam& p);
  Error WriteRSTStream(uint32_t stream_id, ErrCode code);
  Error WriteSettings(std::span<const Setting> settings);
  Error WriteSettingsAck();
  Error WritePushPromise(const PushPromiseParam& p);
  Error WritePing(bool ack, const std::array<uint8_t, 8>& data);
  Error WriteGoAway(uint32_t last_stream_id, ErrCode code, Bytes debug_data);
  // `increment` must be 1..2^31-1.
  Error WriteWindowUpdate(uint32_t stream_id, uint32_t increment);
  // Any frame, unchecked (the length must fit 24 bits); for tests and extension frames.
  Error WriteRawFrame(FrameType type, Flags flags, uint32_t stream_id, Bytes payload);

  // Follows the peer's SETTINGS_MAX_FRAME_SIZE (clamped to 16384..2^24-1).
  void SetMaxWriteFrameSize(uint32_t size);
  uint32_t max_write_frame_size() const { return max_write_frame_size_; }

 private:
  class BlockSink;

  // Reading.
  Error ReadFrameHeader(FrameHeader* h, bool at_frame_start);
  Error ReadPayload(size_t n, Bytes* out);
  Error FillBuffer(size_t n);
  IOResult ReadExact(uint8_t* dst, size_t n);
  ReadResult ReadFrameInternal();
  ReadResult ParseData(Bytes p);
  ReadResult ParseHeaders(Bytes p);
  ReadResult ParsePushPromise(Bytes p);
  ReadResult ReadHeaderBlock(HeaderBlockFrame* f, Bytes first_fragment, Error stream_err);
  ReadResult ParsePriority(Bytes p);
  ReadResult ParseRSTStream(Bytes p);
  ReadResult ParseSettings(Bytes p);
  ReadResult ParsePing(Bytes p);
  ReadResult ParseGoAway(Bytes p);
  ReadResult ParseWindowUpdate(Bytes p);

  // Writing.
  Error WriteFrame(FrameType type, Flags flags, uint32_t stream_id,
                   std::initializer_list<Bytes> parts);
  Error CheckPayload(size_t n) const;

  // Moves the unread bytes to the start of a buffer: the current block when nobody else holds
  // it, a fresh block while a payload to hold is read, else the private buffer.
  void Relocate();
  // Switches the reads to a fresh read block with the unread bytes; false when the connection
  // already has all the blocks it may keep alive.
  bool EnterBlock();

  // ---- Reading side: touched only by the reading thread ----
  Reader& r_;
  // The private read buffer. Not zero-filled: an idle connection then holds only the pages it
  // read into. Empty when unbuffered.
  std::unique_ptr<uint8_t[]> rbuf_;
  size_t rbufSize_ = 0;
  // Where reads go now: rbuf_, or the read block `block_` while large DATA frames arrive, whose
  // payloads are handed out by reference (DataFrame::held). Bytes [rstart_, rend_) of buf() are
  // read but not yet consumed. Bytes before rstart_ of a block may be held by a consumer, so a
  // block that is shared is never written below rend_.
  std::shared_ptr<uint8_t> block_;
  uint8_t* buf() const { return block_ ? block_.get() : rbuf_.get(); }
  size_t bufSize() const { return block_ ? kReadBlockSize : rbufSize_; }
  // Blocks of this Framer alive (also those only consumers still hold), shared with their
  // deleters; past kMaxReadBlocks payloads are copied out as from rbuf_, which bounds the memory
  // a peer can pin with small unread payloads in otherwise consumed blocks.
  std::shared_ptr<std::atomic<int>> blocksAlive_;
  // Set while the payload of a DATA frame large enough to hold is read.
  bool wantBlock_ = false;
  // Set when the last frame's payload was read into the block.
  bool lastHeld_ = false;
  size_t rstart_ = 0;
  size_t rend_ = 0;
  // An error the Reader returned together with bytes; reported once those bytes are used up.
  Error rpending_err_;
  // First non-stream error; returned by every later ReadFrame.
  Error read_err_;
  // Payload storage for frames that are not whole in rbuf_ (grown to the largest such frame).
  std::vector<uint8_t> payload_;
  uint32_t max_read_frame_size_;
  uint32_t max_header_list_size_;
  HpackDecoder decoder_;
  // Decoded fields; entries [0, nfields_) belong to the current block, the rest are kept for
  // their string capacity.
  std::vector<HeaderField> field_store_;
  size_t nfields_ = 0;
  // Set when the current block kept so many bytes that field_store_ is released before the next.
  bool release_fields_ = false;
  // Recent one-frame blocks that left the decoder's table as it was, with the fields they gave:
  // a peer repeats its blocks (a client's requests, a server's answers), and such a block gives
  // the same fields again for as long as the table stays unchanged.
  struct DecodedBlock {
    std::vector<uint8_t> bytes;
    std::vector<HeaderField> fields;
    uint32_t limit = 0;  // the header-list limit it was decoded under
    uint64_t id = 0;     // given out as kept_id; new whenever the entry is filled
  };
  static constexpr size_t kDecodedBlocks = 4;
  static constexpr size_t kMaxDecodedBytes = 512;
  static constexpr size_t kMaxDecodedFields = 16;
  static constexpr uint64_t kMaxDecodedListSize = 4096;
  recentSlots<DecodedBlock, kDecodedBlocks> decoded_;
  uint64_t lastDecodedId_ = 0;
  std::vector<Setting> settings_store_;
  // The records ReadFrame hands out, one per kind (the header of the current frame is set in
  // the record it returns).
  FrameHeader cur_;
  DataFrame data_;
  MetaHeadersFrame headers_;
  PushPromiseFrame push_promise_;
  PriorityFrame priority_;
  RSTStreamFrame rst_stream_;
  SettingsFrame settings_;
  PingFrame ping_;
  GoAwayFrame go_away_;
  WindowUpdateFrame window_update_;
  UnknownFrame unknown_;

  // ---- Writing side: touched only by the writing thread ----
  Writer& w_;
  uint32_t max_write_frame_size_;
};

// The transport's frame reader plus its batching connection writer.
struct framer {
  std::unique_ptr<bufWriter> writer;
  std::unique_ptr<Framer> fr;
};

// Builds a framer over a connection (`conn_r` and `conn_w` are usually the same Conn and must
// outlive the framer): frames are written through a bufWriter batching `write_buffer_size` bytes
// (a negative size counts as 0: unbuffered) and read through a buffer of `read_buffer_size`
// bytes (0 or less: unbuffered), with header lists bounded by `max_header_list_size`.
std::unique_ptr<framer> newFramer(Reader& conn_r, Writer& conn_w, int write_buffer_size,
                                  int read_buffer_size, uint32_t max_header_list_size);

}  // namespace zarn::internal::transport::http2

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP2_FRAMER_H_
