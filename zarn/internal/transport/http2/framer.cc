// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http2/framer.h"

#include <sys/uio.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

#include "zarn/base/format.h"

namespace zarn::internal::transport::http2 {
namespace {

// Turns an HTTP/2 byte stream into checked frame objects and writes frames back out. On the way
// in, a frame header is read and its size checked, the payload is made contiguous in a read
// buffer, a shared block or an overflow vector, and a per-type parser fills a frame object that
// the next frame of that type overwrites. Header blocks also pass through the HPACK decoder, whose
// table spans the connection, so each block must be decoded in order or proved to leave the table
// alone. Stream errors let reading go on, while other read errors stick. Writers check their
// arguments and the peer's frame limit before any byte leaves.
constexpr uint32_t kStreamIDMask = 0x7fffffffu;
constexpr size_t kPriorityLen = 5;

// Network byte order, so 00 00 01 00 gives 256. Each byte is widened to uint32_t before its shift,
// because a promoted int would overflow its sign bit when a byte of 0x80 or more moves up by 24.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The null frame pointer marks failure. An error built here is not a stream error, so ReadFrame
// stores it and returns it on each later call.
ReadResult ConnErr(ErrCode code, std::string reason) {
  return {nullptr, NewConnectionError(code, std::move(reason))};
}

// Unlike ConnErr, the result leaves the reader usable: ReadFrame does not store stream errors, and
// the next call goes on with the following frame. Use it only once the bad frame's payload has
// been consumed and the HPACK table is in step.
ReadResult StreamErr(uint32_t stream_id, ErrCode code, std::string reason) {
  return {nullptr, NewStreamError(stream_id, code, std::move(reason))};
}

// Read blocks: large DATA payloads are read into these and handed to the consumer by reference.
// Each thread keeps a few freed blocks for the next, so a busy stream does not fault in fresh
// pages for every block.
constexpr size_t kMaxCachedReadBlocks = 32;

// A stack of blocks that nobody uses at the moment, owned through raw pointers. The most recently
// freed block is taken first, and what is left is deleted when the thread ends.
struct readBlockCache {
  std::vector<uint8_t*> free;
  bool alive = true;
  ~readBlockCache() {
    for (uint8_t* p : free) delete[] p;
    free.clear();
    alive = false;
  }
};

readBlockCache& ReadBlockCache() {
  static thread_local readBlockCache c;
  return c;
}

// Not zero-filled: only the pages a read fills become memory.
uint8_t* TakeReadBlock() {
  readBlockCache& c = ReadBlockCache();
  if (!c.alive || c.free.empty()) return new uint8_t[kReadBlockSize];
  uint8_t* p = c.free.back();
  c.free.pop_back();
  return p;
}

// Runs on whichever thread drops the last reference to a block, so a block can move from the
// reading thread's cache to a consumer's. With 32 blocks already cached the block is deleted
// instead, which bounds the idle memory of each thread.
void GiveReadBlock(uint8_t* p) {
  readBlockCache& c = ReadBlockCache();
  if (c.alive && c.free.size() < kMaxCachedReadBlocks) {
    c.free.push_back(p);
  } else {
    delete[] p;
  }
}

// Maps an end of input inside a frame to ErrUnexpectedEOF; other errors stay as they are.
Error InsideFrame(const Error& err) {
  if (err.Is(ErrEOF())) return ErrUnexpectedEOF();
  return err;
}

// RFC 7230 tchar, lower case only: HTTP/2 field names must not contain upper case.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// An empty name is invalid. The loop variable is unsigned because a plain char may be negative for
// bytes from 0x80 up and would index before the table.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

// RFC 9113 8.2.1: a value must not hold NUL, CR or LF. Every received value is scanned, so
// sixteen bytes at a time where the machine allows.
bool ValidValue(std::string_view value) {
  const char* p = value.data();
  size_t n = value.size();
#if defined(__SSE2__)
  const __m128i nul = _mm_setzero_si128();
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  // Unaligned loads are used since a value can start anywhere. Only whole groups of 16 are handled
  // here: for 35 bytes this runs twice and leaves 3 to the byte loop below, so nothing is read
  // past the end.
  for (; n >= 16; p += 16, n -= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(v, nul),
                               _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  // Takes the tail after the vector loop, or the whole value where SSE2 is absent. An empty value
  // passes both loops and is valid.
  for (; n > 0; ++p, --n) {
    if (*p == '\0' || *p == '\r' || *p == '\n') return false;
  }
  return true;
}

// Reads five bytes, so the caller must have checked the length. The top bit of the first word is
// the exclusive flag and the rest is the stream id: 80 00 00 03 0f gives dependency 3, exclusive,
// weight 15. The weight stays as the wire byte, which HTTP/2 defines as one less than the
// effective weight.
PriorityParam ParsePriorityParam(const uint8_t* p) {
  uint32_t v = GetU32(p);
  return PriorityParam{v & kStreamIDMask, (v >> 31) != 0, p[4]};
}

// The inverse of ParsePriorityParam. The dependency is masked first so that a stray top bit cannot
// turn into the exclusive flag.
void PutPriorityParam(uint8_t* p, const PriorityParam& pp) {
  PutU32(p, (pp.stream_dep & kStreamIDMask) | (pp.exclusive ? 0x80000000u : 0));
  p[4] = pp.weight;
}

bool ValidStreamID(uint32_t id) { return id != 0 && id <= kMaxStreamID; }

Error InvalidStreamID(const char* frame, uint32_t id) {
  return Errorf("http2: %s frame with invalid stream id %d", frame, id);
}

// Zero bytes for padding.
constexpr uint8_t kZeros[256] = {};

}  // namespace

// Collects the fields of one header block: checks them, counts them against the header-list
// limit and keeps them until the limit is passed.
class Framer::BlockSink final : public HpackDecoder::Sink {
 public:
  // The bomb threshold is the larger of four times the limit and 16 MiB. A limit of 8192 gives
  // 32768, so the floor of 16777216 applies, while a limit of 16 MiB gives 64 MiB. The product is
  // taken in 64 bits because the limit may use all 32.
  BlockSink(Framer& fr, uint32_t limit)
      : fr_(fr),
        limit_(limit),
        remaining_(limit),
        bombAt_(std::max<uint64_t>(uint64_t{limit} * kBombFactor, kBombFloor)) {
    if (fr_.release_fields_) {
      // The last block kept a large list; give its memory back rather than hold it forever.
      std::vector<HeaderField>().swap(fr_.field_store_);
      fr_.release_fields_ = false;
    }
    fr_.nfields_ = 0;
  }
  // The store cannot be freed here, since the frame about to be returned has a span over it. The
  // destructor only notes that more than 64 KiB was kept, and the next sink frees the memory, when
  // the previous frame's fields are no longer needed.
  ~BlockSink() { fr_.release_fields_ = limit_ - remaining_ > kRetainedFieldBytes; }

  void OnHeaderField(std::string_view name, std::string_view value) override {
    uint64_t size = uint64_t{name.size()} + value.size() + kHeaderFieldOverhead;
    // Counted before the truncation test, so that bomb() sees the size of the whole block and not
    // just the part that was kept.
    decoded_ += size;
    // Past the limit the rest of the block is only decoded to keep the table in step: a block
    // of one-byte references to a large entry must not cost a scan of every copy.
    if (truncated_) return;
    // Only the first fault is recorded. The field that overflows the limit is still checked, but
    // fields after it are not.
    if (invalid_.empty()) Check(name, value);
    // Compared before the subtraction, because remaining_ is unsigned and would wrap. With 100
    // left, a field of size 120 sets truncated_, and a later field of size 40 is dropped too, so
    // the kept fields are an unbroken prefix of the list.
    if (size > remaining_) {
      // Stop keeping fields, but the decoder still sees every byte of the block.
      truncated_ = true;
      return;
    }
    remaining_ -= size;
    std::vector<HeaderField>& store = fr_.field_store_;
    // The store grows but is not shrunk between blocks. nfields_ says how many entries are
    // current, and older entries are overwritten in place so that their strings can reuse their
    // capacity. Entries past nfields_ are leftovers from earlier blocks.
    if (fr_.nfields_ == store.size()) store.emplace_back();
    HeaderField& f = store[fr_.nfields_++];
    f.name.assign(name);
    f.value.assign(value);
    f.sensitive = false;
  }

  bool truncated() const { return truncated_; }
  // List size of the fields kept.
  uint64_t kept() const { return limit_ - remaining_; }
  // Whether the block decodes to so much more than the limit that only an attack sends it.
  bool bomb() const { return decoded_ > bombAt_; }
  // Why the list is malformed (RFC 7540 8.1.2), empty when it is not.
  const std::string& invalid() const { return invalid_; }

 private:
  // Leaves invalid_ empty when the field is good. Pseudo headers must all come before regular
  // ones, so the first name without a colon sets saw_regular_, and a colon name after it is
  // refused.
  void Check(std::string_view name, std::string_view value) {
    if (!name.empty() && name[0] == ':') {
      if (saw_regular_) {
        invalid_ = Sprintf("pseudo header field %q after regular header fields", name);
        return;
      }
      // The colon is cut off because it is not a token character. A name of just ":" leaves an
      // empty rest, which ValidName rejects.
      if (!ValidName(name.substr(1))) {
        invalid_ = Sprintf("invalid pseudo header field name %q", name);
        return;
      }
    } else {
      saw_regular_ = true;
      if (!ValidName(name)) {
        invalid_ = Sprintf("invalid header field name %q", name);
        return;
      }
    }
    if (!ValidValue(value)) invalid_ = Sprintf("invalid header field value for %q", name);
  }

  // Field bytes kept between blocks for reuse; a larger list is freed once it is used up.
  static constexpr uint64_t kRetainedFieldBytes = 64 * 1024;
  // A block that decodes to more than kBombFactor times the list limit (and more than
  // kBombFloor, so that a small configured limit still leaves room for a stream-level refusal)
  // ends the connection.
  static constexpr uint64_t kBombFactor = 4;
  static constexpr uint64_t kBombFloor = 16 * 1024 * 1024;

  Framer& fr_;
  const uint64_t limit_;
  uint64_t remaining_;  // list-size budget left for kept fields
  const uint64_t bombAt_;
  uint64_t decoded_ = 0;  // list size of the whole block as decoded so far
  bool truncated_ = false;
  bool saw_regular_ = false;
  // The first reason found. OnHeaderField skips further checks once it is set, and ReadHeaderBlock
  // turns it into a stream error after the block is fully decoded.
  std::string invalid_;
};

// A read buffer size of zero or less means no private buffer, and payloads are then read straight
// into place. The frame limits go through the setters so that options outside the protocol's range
// are clamped: an option of 0 becomes kInitialMaxFrameSize.
Framer::Framer(Reader& r, Writer& w, const FramerOptions& options)
    : r_(r),
      rbuf_(options.read_buffer_size > 0
                ? std::unique_ptr<uint8_t[]>(new uint8_t[options.read_buffer_size])
                : nullptr),
      rbufSize_(options.read_buffer_size > 0 ? static_cast<size_t>(options.read_buffer_size) : 0),
      max_read_frame_size_(kInitialMaxFrameSize),
      max_header_list_size_(options.max_header_list_size),
      decoder_(options.header_table_size),
      w_(w),
      max_write_frame_size_(kInitialMaxFrameSize) {
  SetMaxReadFrameSize(options.max_read_frame_size);
  SetMaxWriteFrameSize(options.max_write_frame_size);
}

Framer::~Framer() = default;

// HTTP/2 does not allow a limit outside this range, so a value beyond either end is moved to that
// end without an error.
void Framer::SetMaxReadFrameSize(uint32_t size) {
  max_read_frame_size_ = std::clamp(size, kInitialMaxFrameSize, kMaxAllowedFrameSize);
}

void Framer::SetMaxWriteFrameSize(uint32_t size) {
  max_write_frame_size_ = std::clamp(size, kInitialMaxFrameSize, kMaxAllowedFrameSize);
}

// ---- Reading ----

Error Framer::FillBuffer(size_t n) {
  size_t avail = rend_ - rstart_;
  if (avail >= n) return Error();
  if (avail == 0 && block_ && !wantBlock_ && !lastHeld_) {
    // Between frames with nothing buffered, and no sign that more large payloads follow: back
    // to the private buffer, so that a connection waiting for its next frame keeps no block.
    block_.reset();
    rstart_ = rend_ = 0;
  } else if (avail == 0 && !block_) {
    // The private buffer is empty, so both marks go back to the start and the next read gets its
    // full length without a copy.
    rstart_ = rend_ = 0;
  } else if (avail == 0 && block_.use_count() == 1) {
    // Nobody holds the block's payloads any more, but its bytes are not written again here:
    // the count was read without ordering, and only letting the block go (whose last release
    // orders after every holder's) makes the holders' reads of it happen before any new
    // write. It goes back to this thread's cache; a fresh one (most likely that one) follows.
    block_.reset();
    rstart_ = rend_ = 0;
    if (wantBlock_) EnterBlock();
  } else if (bufSize() - rstart_ < n) {
    Relocate();
  }
  while (rend_ - rstart_ < n) {
    // An error that came along with enough data was put off by an earlier call. It is reported
    // only now, when bytes are needed that the reader did not deliver.
    if (rpending_err_) return rpending_err_;
    auto [k, err] = r_.Read(buf() + rend_, bufSize() - rend_);
    rend_ += k;
    if (err) {
      // A reader may return its last bytes together with an error. If they complete the request,
      // the request succeeds and the error waits in rpending_err_, so a whole final frame is not
      // lost to the end of input behind it.
      if (rend_ - rstart_ >= n) {
        rpending_err_ = err;
        break;
      }
      return err;
    }
    if (k == 0) return ErrUnexpectedEOF();  // a Reader that makes no progress
  }
  return Error();
}

// Moves the unread bytes to the start of a buffer with room for the request. There are fewer of
// them than the requested n, and n is at most rbufSize_, so they fit in the private buffer as well
// as in a new block.
void Framer::Relocate() {
  const size_t avail = rend_ - rstart_;
  if (!block_) {
    // The private buffer: its consumed bytes can be reused. (A block is never written again
    // once its payloads were lent, even when nobody holds them now: see FillBuffer.)
    std::memmove(buf(), buf() + rstart_, avail);
  } else if (wantBlock_ && EnterBlock()) {
    return;
  } else {
    // Reached when the current block is full and no further block is wanted or allowed. The bytes
    // are copied out before the block is let go, since reset() may free it.
    std::memcpy(rbuf_.get(), buf() + rstart_, avail);
    block_.reset();
  }
  rstart_ = 0;
  rend_ = avail;
}

// Switches reading to a new block and carries the unread bytes over. It returns false and changes
// no position when there is no private buffer, when that buffer is larger than a block, or when
// kMaxReadBlocks are still in use. Callers then carry on with the private buffer.
bool Framer::EnterBlock() {
  if (rbufSize_ == 0 || rbufSize_ > kReadBlockSize) return false;
  if (!blocksAlive_) blocksAlive_ = std::make_shared<std::atomic<int>>(0);
  if (blocksAlive_->load(std::memory_order_relaxed) >= kMaxReadBlocks) return false;
  blocksAlive_->fetch_add(1, std::memory_order_relaxed);
  // The deleter owns a share of the counter, so a consumer may drop a payload after this Framer is
  // gone. The count falls only when the last holder lets go, so slow consumers use up the limit
  // and later payloads go through the private buffer.
  std::shared_ptr<uint8_t> b(TakeReadBlock(), [alive = blocksAlive_](uint8_t* p) {
    GiveReadBlock(p);
    alive->fetch_sub(1, std::memory_order_relaxed);
  });
  const size_t avail = rend_ - rstart_;
  // The copy must come before block_ is assigned, because buf() still has to refer to the old
  // buffer, and the assignment may free an old block.
  std::memcpy(b.get(), buf() + rstart_, avail);
  block_ = std::move(b);
  rstart_ = 0;
  rend_ = avail;
  return true;
}

// Copies n bytes out, buffered ones first. For n of 9 with 4 buffered, 4 are copied and 5 remain
// to be read. On failure the count tells how many bytes were available, which ReadFrameHeader uses
// to tell a clean end from a cut-off header.
IOResult Framer::ReadExact(uint8_t* dst, size_t n) {
  size_t got = std::min(n, rend_ - rstart_);
  if (got > 0) std::memcpy(dst, buf() + rstart_, got);
  rstart_ += got;
  if (got == n) return {n, Error()};
  // The buffer is now empty, and the reader has already failed, so it must not be asked again.
  if (rpending_err_) return {got, rpending_err_};
  size_t rest = n - got;
  if (rest >= rbufSize_) {
    // Too big for the buffer: read straight into place.
    auto [k, err] = ReadFull(r_, dst + got, rest);
    return {got + k, err};
  }
  if (Error err = FillBuffer(rest)) return {got + (rend_ - rstart_), err};
  std::memcpy(dst + got, buf() + rstart_, rest);
  rstart_ += rest;
  return {n, Error()};
}

// Decodes the header into h and checks nothing but the end of input. ErrEOF comes back only when
// not one byte of a new frame arrived. Before a CONTINUATION at_frame_start is false, since the
// end of input there cuts a header block in two.
Error Framer::ReadFrameHeader(FrameHeader* h, bool at_frame_start) {
  uint8_t b[kFrameHeaderLen];
  auto [got, err] = ReadExact(b, sizeof b);
  if (err) {
    if (at_frame_start && got == 0 && err.Is(ErrEOF())) return ErrEOF();
    if (err.Is(ErrEOF()) || err.Is(ErrUnexpectedEOF())) return ErrUnexpectedEOF();
    return err;
  }
  // A 24-bit big-endian length: 00 40 00 is 16384. The top bit of the stream id is reserved and is
  // dropped rather than refused.
  h->length = (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | uint32_t{b[2]};
  h->type = static_cast<FrameType>(b[3]);
  h->flags = static_cast<Flags>(b[4]);
  h->stream_id = GetU32(b + 5) & kStreamIDMask;
  return Error();
}

// Gives a view of n payload bytes without saying where they live. Callers must use or copy the
// view before reading more, unless they also hold the block it lies in.
Error Framer::ReadPayload(size_t n, Bytes* out) {
  if (n == 0) {
    *out = Bytes();
    return Error();
  }
  if (n <= rbufSize_) {
    // Served from the read buffer without a copy; valid until the next read refills it.
    if (Error err = FillBuffer(n)) return InsideFrame(err);
    *out = Bytes(buf() + rstart_, n);
    rstart_ += n;
    return Error();
  }
  // Larger than the read buffer, so the payload gets a vector that only grows and is reused. The
  // caller has checked n against the frame limit, which also bounds this memory.
  if (payload_.size() < n) payload_.resize(n);
  auto [got, err] = ReadExact(payload_.data(), n);
  (void)got;
  if (err) {
    if (err.Is(ErrUnexpectedEOF())) return err;
    return InsideFrame(err);
  }
  *out = Bytes(payload_.data(), n);
  return Error();
}

// The returned frame points at a member of this object, and its views point into the read buffers,
// so both are good only until the next call. Stream errors are not stored, because the frame was
// consumed and the next header follows directly.
ReadResult Framer::ReadFrame() {
  if (read_err_) return {nullptr, read_err_};
  ReadResult res = ReadFrameInternal();
  if (res.err && !AsStreamError(res.err)) read_err_ = res.err;
  return res;
}

ReadResult Framer::ReadFrameInternal() {
  // The previous frame's hold is released first, so it does not count as a consumer's.
  data_.held.reset();
  if (Error err = ReadFrameHeader(&cur_, /*at_frame_start=*/true)) return {nullptr, err};
  // Checked before the payload is read, so that an oversized length can neither grow payload_ nor
  // start a long read.
  if (cur_.length > max_read_frame_size_) {
    return ConnErr(ErrCode::kFrameSize,
                   Sprintf("%s frame of %d bytes exceeds the maximum frame size %d",
                           ToString(cur_.type), cur_.length, max_read_frame_size_));
  }
  if (cur_.type == FrameType::kContinuation) {
    return ConnErr(ErrCode::kProtocol, Sprintf("CONTINUATION frame on stream %d without a header "
                                               "block to continue",
                                               cur_.stream_id));
  }
  // A large DATA payload is read into a block and handed out by reference; one that fits the
  // private buffer's limit is what the block path takes (a longer one is copied whole anyway).
  wantBlock_ =
      cur_.type == FrameType::kData && cur_.length >= kMinHeldPayload && cur_.length <= rbufSize_;
  // Done before ReadPayload so that the payload lands in the block. Bytes already buffered are
  // copied across. If no block can be had, the payload is served from the private buffer and the
  // frame carries no hold.
  if (wantBlock_ && !block_) EnterBlock();
  Bytes p;
  Error perr = ReadPayload(cur_.length, &p);
  // A payload this size is served from the buffer the reads went to last.
  const bool inBlock = wantBlock_ && block_;
  wantBlock_ = false;
  // Large payloads come in runs (the frames of one message): the reader stays on its block
  // while they do, rather than going back and forth with a copy each time.
  lastHeld_ = inBlock;
  if (perr) return {nullptr, perr};
  switch (cur_.type) {
    case FrameType::kData: {
      ReadResult res = ParseData(p);
      // Sharing ownership of the block keeps the view valid for a consumer that copies held, even
      // after the reader has moved on to another buffer.
      if (!res.err && inBlock) data_.held = block_;
      return res;
    }
    case FrameType::kHeaders:
      return ParseHeaders(p);
    case FrameType::kPriority:
      return ParsePriority(p);
    case FrameType::kRSTStream:
      return ParseRSTStream(p);
    case FrameType::kSettings:
      return ParseSettings(p);
    case FrameType::kPushPromise:
      return ParsePushPromise(p);
    case FrameType::kPing:
      return ParsePing(p);
    case FrameType::kGoAway:
      return ParseGoAway(p);
    case FrameType::kWindowUpdate:
      return ParseWindowUpdate(p);
    case FrameType::kContinuation:
      break;  // handled above
  }
  // Frame types outside the enum end up here. HTTP/2 requires unknown types to be ignored, so they
  // are handed up as they are and are not an error.
  unknown_.header = cur_;
  unknown_.payload = p;
  return {&unknown_, Error()};
}

ReadResult Framer::ParseData(Bytes p) {
  if (cur_.stream_id == 0) return ConnErr(ErrCode::kProtocol, "DATA frame on stream 0");
  Bytes d = p;
  if (cur_.Has(Flags::kPadded)) {
    if (d.empty()) return ConnErr(ErrCode::kFrameSize, "padded DATA frame without pad length");
    uint8_t pad = d[0];
    d = d.subspan(1);
    if (pad > d.size()) {
      return ConnErr(ErrCode::kProtocol,
                     Sprintf("DATA frame padding of %d bytes exceeds its payload", pad));
    }
    // For a 10-byte payload with a pad length of 3, one byte goes for the length, 9 remain and 6
    // are data. Padding may use up all the rest, leaving empty data. header.length still counts
    // the padding, as HTTP/2 flow control does.
    d = d.first(d.size() - pad);
  }
  data_.header = cur_;
  data_.data = d;
  return {&data_, Error()};
}

ReadResult Framer::ParseHeaders(Bytes p) {
  if (cur_.stream_id == 0) return ConnErr(ErrCode::kProtocol, "HEADERS frame on stream 0");
  Bytes frag = p;
  uint8_t pad = 0;
  if (cur_.Has(Flags::kPadded)) {
    if (frag.empty()) {
      return ConnErr(ErrCode::kFrameSize, "padded HEADERS frame without pad length");
    }
    pad = frag[0];
    frag = frag.subspan(1);
  }
  // headers_ is reused for every HEADERS frame, so the priority of an earlier one has to be
  // cleared.
  headers_.priority.reset();
  if (cur_.Has(Flags::kPriority)) {
    if (frag.size() < kPriorityLen) {
      return ConnErr(ErrCode::kFrameSize, "HEADERS frame too short for its priority fields");
    }
    headers_.priority = ParsePriorityParam(frag.data());
    frag = frag.subspan(kPriorityLen);
  }
  // Compared only after the priority fields are cut off, so padding cannot reach into them. A
  // 12-byte payload with padding 2 and priority leaves 12 - 1 - 5 - 2 = 4 bytes of header block.
  if (pad > frag.size()) {
    return ConnErr(ErrCode::kProtocol,
                   Sprintf("HEADERS frame padding of %d bytes exceeds its payload", pad));
  }
  frag = frag.first(frag.size() - pad);
  Error stream_err;
  if (headers_.priority && headers_.priority->stream_dep == cur_.stream_id) {
    // RFC 7540 5.3.1; the block is still decoded so that HPACK stays in step.
    stream_err = NewStreamError(cur_.stream_id, ErrCode::kProtocol, "stream depends on itself");
  }
  return ReadHeaderBlock(&headers_, frag, stream_err);
}

// The promised stream id comes between the pad length and the header block, and padding is checked
// against what is left after it. Faults here end the connection, and only the header list itself
// can give a stream error.
ReadResult Framer::ParsePushPromise(Bytes p) {
  if (cur_.stream_id == 0) return ConnErr(ErrCode::kProtocol, "PUSH_PROMISE frame on stream 0");
  Bytes frag = p;
  uint8_t pad = 0;
  if (cur_.Has(Flags::kPadded)) {
    if (frag.empty()) {
      return ConnErr(ErrCode::kFrameSize, "padded PUSH_PROMISE frame without pad length");
    }
    pad = frag[0];
    frag = frag.subspan(1);
  }
  if (frag.size() < 4) {
    return ConnErr(ErrCode::kFrameSize, "PUSH_PROMISE frame too short for its promised stream id");
  }
  push_promise_.promised_stream_id = GetU32(frag.data()) & kStreamIDMask;
  frag = frag.subspan(4);
  if (pad > frag.size()) {
    return ConnErr(ErrCode::kProtocol,
                   Sprintf("PUSH_PROMISE frame padding of %d bytes exceeds its payload", pad));
  }
  frag = frag.first(frag.size() - pad);
  if (push_promise_.promised_stream_id == 0) {
    return ConnErr(ErrCode::kProtocol, "PUSH_PROMISE frame promises stream 0");
  }
  return ReadHeaderBlock(&push_promise_, frag, Error());
}

// Shared by HEADERS and PUSH_PROMISE. It decodes the block, reads any CONTINUATION frames itself
// and fills f. A stream_err passed in is returned only at the end, once the decoder has seen the
// whole block. A truncated list is a success with the flag set, and the caller decides what to do.
ReadResult Framer::ReadHeaderBlock(HeaderBlockFrame* f, Bytes first_fragment, Error stream_err) {
  f->header = cur_;
  const uint32_t stream_id = cur_.stream_id;
  f->kept_id = 0;
  if (cur_.Has(Flags::kEndHeaders)) {
    // A repeat of a kept block skips the decoder. That is right because only blocks that leave the
    // table unchanged are kept, and all of them are dropped when the table changes. The limit must
    // match as well, since the same bytes could be truncated under another one.
    const DecodedBlock* d = decoded_.find([&](const DecodedBlock& b) {
      return b.limit == max_header_list_size_ && b.bytes.size() == first_fragment.size() &&
             std::memcmp(b.bytes.data(), first_fragment.data(), first_fragment.size()) == 0;
    });
    if (d != nullptr) {
      // The span covers the kept entry's own fields and not field_store_. kept_id is the id given
      // when the entry was stored, so equal blocks get equal ids, while 0 means the block was not
      // kept.
      f->fields = d->fields;
      f->truncated = false;
      f->block_length = first_fragment.size();
      f->kept_id = d->id;
      if (stream_err) return {nullptr, stream_err};
      return {f, Error()};
    }
  }
  // Bounds the encoded bytes, while the sink bounds the decoded size. The sum is taken in 64 bits
  // so that a limit near the 32-bit maximum does not wrap.
  const uint64_t byte_limit = uint64_t{max_header_list_size_} + kMaxHeaderBlockSlack;
  BlockSink sink(*this, max_header_list_size_);
  uint64_t block_bytes = first_fragment.size();
  bool end = cur_.Has(Flags::kEndHeaders);
  if (block_bytes > byte_limit) {
    return ConnErr(ErrCode::kEnhanceYourCalm, "header block too large");
  }
  // Decoded at once, before any CONTINUATION is read, because the fragment is a view into a buffer
  // that the next read may overwrite.
  if (Error err = decoder_.Decode(first_fragment, end, sink)) {
    return ConnErr(ErrCode::kCompression, err.Text());
  }
  if (sink.bomb()) return ConnErr(ErrCode::kEnhanceYourCalm, "header list far too large");
  int continuations = 0;
  while (!end) {
    FrameHeader h;
    if (Error err = ReadFrameHeader(&h, /*at_frame_start=*/false)) return {nullptr, err};
    // Once a header block is open, HTTP/2 allows nothing but its own CONTINUATION frames on the
    // connection. Any other frame, or one for another stream, ends the connection.
    if (h.type != FrameType::kContinuation || h.stream_id != stream_id) {
      return ConnErr(ErrCode::kProtocol,
                     Sprintf("expected CONTINUATION frame on stream %d, got %s on stream %d",
                             stream_id, ToString(h.type), h.stream_id));
    }
    if (h.length > max_read_frame_size_) {
      return ConnErr(ErrCode::kFrameSize,
                     Sprintf("CONTINUATION frame of %d bytes exceeds the maximum frame size %d",
                             h.length, max_read_frame_size_));
    }
    // The byte limit alone does not stop empty CONTINUATION frames, as they add nothing to
    // block_bytes. Counting frames bounds the loop for them too.
    if (++continuations > kMaxContinuationFrames) {
      return ConnErr(
          ErrCode::kEnhanceYourCalm,
          Sprintf("header block of more than %d CONTINUATION frames", kMaxContinuationFrames));
    }
    block_bytes += h.length;
    if (block_bytes > byte_limit) {
      return ConnErr(ErrCode::kEnhanceYourCalm, "header block too large");
    }
    Bytes frag;
    if (Error err = ReadPayload(h.length, &frag)) return {nullptr, err};
    end = h.Has(Flags::kEndHeaders);
    if (Error err = decoder_.Decode(frag, end, sink)) {
      return ConnErr(ErrCode::kCompression, err.Text());
    }
    if (sink.bomb()) return ConnErr(ErrCode::kEnhanceYourCalm, "header list far too large");
  }
  // first_fragment is looked at only when no CONTINUATION was read. After one, the buffer behind
  // it may have been reused, so the view must not be touched.
  const BlockEffect effect =
      continuations > 0 ? BlockEffect::kChangesTable : BlockEffectOn(first_fragment);
  if (effect == BlockEffect::kChangesTable) {
    // The table moved on (a block of several frames is not looked into): a block kept before
    // may give other fields now.
    decoded_.clear();
  } else if (effect == BlockEffect::kLeavesTable && !sink.truncated() && sink.invalid().empty() &&
             first_fragment.size() <= kMaxDecodedBytes && nfields_ <= kMaxDecodedFields &&
             sink.kept() <= kMaxDecodedListSize) {
    // Only complete, valid and small lists are stored, so a hit never has to report truncation or
    // a malformed list. The bytes and fields are copied because their sources are overwritten by
    // later reads and blocks.
    DecodedBlock& d = decoded_.next();
    d.bytes.assign(first_fragment.begin(), first_fragment.end());
    d.fields.assign(field_store_.begin(), field_store_.begin() + nfields_);
    d.limit = max_header_list_size_;
    d.id = ++lastDecodedId_;
    f->kept_id = d.id;
  }
  f->fields = std::span<const HeaderField>(field_store_.data(), nfields_);
  f->truncated = sink.truncated();
  f->block_length = block_bytes;
  // A malformed list fails the stream alone, because the block was decoded to its end and the
  // table is in step with the peer. It takes precedence over a stream_err passed in.
  if (!sink.invalid().empty()) return StreamErr(stream_id, ErrCode::kProtocol, sink.invalid());
  if (stream_err) return {nullptr, stream_err};
  return {f, Error()};
}

// Both a wrong length and a self-dependency are stream errors: the payload has been consumed and
// PRIORITY carries no state that the connection relies on.
ReadResult Framer::ParsePriority(Bytes p) {
  if (cur_.stream_id == 0) return ConnErr(ErrCode::kProtocol, "PRIORITY frame on stream 0");
  if (p.size() != kPriorityLen) {
    return StreamErr(cur_.stream_id, ErrCode::kFrameSize,
                     Sprintf("PRIORITY frame of %d bytes", p.size()));
  }
  priority_.header = cur_;
  priority_.priority = ParsePriorityParam(p.data());
  if (priority_.priority.stream_dep == cur_.stream_id) {
    return StreamErr(cur_.stream_id, ErrCode::kProtocol, "stream depends on itself");
  }
  return {&priority_, Error()};
}

// A wrong length ends the connection here, unlike in ParsePriority. The code is cast without a
// check, so values outside the enum reach the caller.
ReadResult Framer::ParseRSTStream(Bytes p) {
  if (cur_.stream_id == 0) return ConnErr(ErrCode::kProtocol, "RST_STREAM frame on stream 0");
  if (p.size() != 4) {
    return ConnErr(ErrCode::kFrameSize, Sprintf("RST_STREAM frame of %d bytes", p.size()));
  }
  rst_stream_.header = cur_;
  rst_stream_.code = static_cast<ErrCode>(GetU32(p.data()));
  return {&rst_stream_, Error()};
}

// Stops at the first bad value, and the caller then gets no settings at all. Entries keep their
// wire order, and unknown or repeated ids are passed on. A frame that is not an acknowledgement
// may be empty.
ReadResult Framer::ParseSettings(Bytes p) {
  if (cur_.stream_id != 0) {
    return ConnErr(ErrCode::kProtocol, Sprintf("SETTINGS frame on stream %d", cur_.stream_id));
  }
  if (cur_.Has(Flags::kAck) && !p.empty()) {
    return ConnErr(ErrCode::kFrameSize, "SETTINGS acknowledgement with a payload");
  }
  if (p.size() % kSettingLen != 0) {
    return ConnErr(ErrCode::kFrameSize, Sprintf("SETTINGS frame of %d bytes", p.size()));
  }
  settings_store_.clear();
  for (size_t i = 0; i < p.size(); i += kSettingLen) {
    // Two bytes of id and four of value: 00 04 00 01 00 00 is id 4 with value 65536.
    Setting s{static_cast<SettingID>((uint16_t{p[i]} << 8) | p[i + 1]), GetU32(p.data() + i + 2)};
    switch (s.id) {
      case SettingID::kEnablePush:
        if (s.val > 1) return ConnErr(ErrCode::kProtocol, "invalid " + ToString(s));
        break;
      case SettingID::kInitialWindowSize:
        if (s.val > kMaxWindowSize) return ConnErr(ErrCode::kFlowControl, "invalid " + ToString(s));
        break;
      case SettingID::kMaxFrameSize:
        if (s.val < kInitialMaxFrameSize || s.val > kMaxAllowedFrameSize) {
          return ConnErr(ErrCode::kProtocol, "invalid " + ToString(s));
        }
        break;
      default:
        break;
    }
    settings_store_.push_back(s);
  }
  settings_.header = cur_;
  // The frame only views settings_store_, which the next SETTINGS frame clears.
  settings_.settings = settings_store_;
  return {&settings_, Error()};
}

ReadResult Framer::ParsePing(Bytes p) {
  if (cur_.stream_id != 0) {
    return ConnErr(ErrCode::kProtocol, Sprintf("PING frame on stream %d", cur_.stream_id));
  }
  if (p.size() != 8)
    return ConnErr(ErrCode::kFrameSize, Sprintf("PING frame of %d bytes", p.size()));
  ping_.header = cur_;
  // Copied into the frame, so the data does not depend on the read buffer.
  std::memcpy(ping_.data.data(), p.data(), 8);
  return {&ping_, Error()};
}

ReadResult Framer::ParseGoAway(Bytes p) {
  if (cur_.stream_id != 0) {
    return ConnErr(ErrCode::kProtocol, Sprintf("GOAWAY frame on stream %d", cur_.stream_id));
  }
  if (p.size() < 8)
    return ConnErr(ErrCode::kFrameSize, Sprintf("GOAWAY frame of %d bytes", p.size()));
  go_away_.header = cur_;
  go_away_.last_stream_id = GetU32(p.data()) & kStreamIDMask;
  go_away_.code = static_cast<ErrCode>(GetU32(p.data() + 4));
  // A view of whatever follows the first eight bytes, possibly empty. It ends with the next read,
  // so a caller that wants the text later must copy it.
  go_away_.debug_data = p.subspan(8);
  return {&go_away_, Error()};
}

ReadResult Framer::ParseWindowUpdate(Bytes p) {
  if (p.size() != 4) {
    return ConnErr(ErrCode::kFrameSize, Sprintf("WINDOW_UPDATE frame of %d bytes", p.size()));
  }
  // Masked before the zero test, so 80 00 00 00 counts as an increment of 0 and is refused. That
  // is a stream error on a stream but a connection error on stream 0.
  uint32_t incr = GetU32(p.data()) & kStreamIDMask;  // the top bit is reserved
  if (incr == 0) {
    if (cur_.stream_id == 0) {
      return ConnErr(ErrCode::kProtocol, "WINDOW_UPDATE with increment 0 on the connection");
    }
    return StreamErr(cur_.stream_id, ErrCode::kProtocol, "WINDOW_UPDATE with increment 0");
  }
  window_update_.header = cur_;
  window_update_.increment = incr;
  return {&window_update_, Error()};
}

// ---- Writing ----

Error Framer::CheckPayload(size_t n) const {
  if (n > max_write_frame_size_) {
    return Errorf("http2: frame payload of %d bytes exceeds the peer's maximum frame size %d", n,
                  max_write_frame_size_);
  }
  return Error();
}

// Gathers the header and the parts into one Writev, so the payload is not copied here. The iovec
// array has 8 entries and one is the header, which leaves room for seven non-empty parts; the
// callers here pass at most four.
Error Framer::WriteFrame(FrameType type, Flags flags, uint32_t stream_id,
                         std::initializer_list<Bytes> parts) {
  size_t len = 0;
  for (Bytes b : parts) len += b.size();
  if (len > kMaxAllowedFrameSize) {
    return Errorf("http2: frame payload of %d bytes does not fit a frame", len);
  }
  uint8_t hdr[kFrameHeaderLen];
  hdr[0] = static_cast<uint8_t>(len >> 16);
  hdr[1] = static_cast<uint8_t>(len >> 8);
  hdr[2] = static_cast<uint8_t>(len);
  hdr[3] = static_cast<uint8_t>(type);
  hdr[4] = static_cast<uint8_t>(flags);
  PutU32(hdr + 5, stream_id);
  struct iovec iov[8];
  int n = 0;
  iov[n++] = {hdr, sizeof hdr};
  for (Bytes b : parts) {
    // Optional fields are passed as empty views, which lets callers use one fixed list of parts.
    if (b.empty()) continue;
    iov[n++] = {const_cast<uint8_t*>(b.data()), b.size()};
  }
  auto [k, err] = w_.Writev(iov, n);
  (void)k;
  return err;
}

Error Framer::WriteData(uint32_t stream_id, bool end_stream, Bytes data) {
  if (!ValidStreamID(stream_id)) return InvalidStreamID("DATA", stream_id);
  if (Error err = CheckPayload(data.size())) return err;
  return WriteFrame(FrameType::kData, end_stream ? Flags::kEndStream : Flags::kNone, stream_id,
                    {data});
}

// Writes the nine header bytes alone. The caller must follow with exactly len payload bytes before
// any other frame, or the peer will read payload as headers. A len of 16384 is written as 00 40
// 00.
Error Framer::WriteDataHeader(uint32_t stream_id, bool end_stream, size_t len) {
  if (!ValidStreamID(stream_id)) return InvalidStreamID("DATA", stream_id);
  if (Error err = CheckPayload(len)) return err;
  uint8_t hdr[kFrameHeaderLen];
  hdr[0] = static_cast<uint8_t>(len >> 16);
  hdr[1] = static_cast<uint8_t>(len >> 8);
  hdr[2] = static_cast<uint8_t>(len);
  hdr[3] = static_cast<uint8_t>(FrameType::kData);
  hdr[4] = static_cast<uint8_t>(end_stream ? Flags::kEndStream : Flags::kNone);
  PutU32(hdr + 5, stream_id);
  return w_.Write(hdr, sizeof hdr).second;
}

Error Framer::WriteDataPadded(uint32_t stream_id, bool end_stream, Bytes data, uint8_t pad_length) {
  if (!ValidStreamID(stream_id)) return InvalidStreamID("DATA", stream_id);
  // Everything behind the header counts: 5 data bytes with 3 of padding make a payload of 9. A pad
  // length of 0 still sets the flag and sends the length byte.
  if (Error err = CheckPayload(1 + data.size() + pad_length)) return err;
  Flags flags = Flags::kPadded | (end_stream ? Flags::kEndStream : Flags::kNone);
  const uint8_t pad[1] = {pad_length};
  return WriteFrame(FrameType::kData, flags, stream_id,
                    {Bytes(pad), data, Bytes(kZeros, pad_length)});
}

// Splits a block that exceeds the peer's frame limit. With a limit of 16384, a block of 40000 goes
// out as HEADERS with 16384, CONTINUATION with 16384 and CONTINUATION with 7232. Only the last
// carries END_HEADERS, and END_STREAM goes on the HEADERS frame. No other frame may be written in
// between. An error midway leaves the earlier frames already written.
Error Framer::WriteHeaders(uint32_t stream_id, bool end_stream, Bytes block) {
  if (!ValidStreamID(stream_id)) return InvalidStreamID("HEADERS", stream_id);
  size_t first = std::min<size_t>(block.size(), max_write_frame_size_);
  HeadersFrameParam p;
  p.stream_id = stream_id;
  p.block_fragment = block.first(first);
  p.end_stream = end_stream;
  p.end_headers = first == block.size();
  if (Error err = WriteHeadersFrame(p)) return err;
  Bytes rest = block.subspan(first);
  while (!rest.empty()) {
    size_t n = std::min<size_t>(rest.size(), max_write_frame_size_);
    if (Error err = WriteContinuation(stream_id, n == rest.size(), rest.first(n))) return err;
    rest = rest.subspan(n);
  }
  return Error();
}

Error Framer::WriteHeadersFrame(const HeadersFrameParam& p) {
  if (!ValidStreamID(p.stream_id)) return InvalidStreamID("HEADERS", p.stream_id);
  Flags flags = Flags::kNone;
  if (p.end_stream) flags |= Flags::kEndStream;
  if (p.end_headers) flags |= Flags::kEndHeaders;
  uint8_t pad[1] = {0};
  size_t pad_len = 0;
  // An unset pad_length and one of 0 differ: the latter sends the PADDED flag and a length byte
  // with no padding behind it.
  if (p.pad_length) {
    flags |= Flags::kPadded;
    pad[0] = *p.pad_length;
    pad_len = *p.pad_length;
  }
  uint8_t prio[kPriorityLen];
  if (p.priority) {
    if (p.priority->stream_dep > kMaxStreamID) return Errorf("http2: invalid stream dependency");
    flags |= Flags::kPriority;
    PutPriorityParam(prio, *p.priority);
  }
  Bytes pad_field = p.pad_length ? Bytes(pad) : Bytes();
  Bytes prio_field = p.priority ? Bytes(prio) : Bytes();
  if (Error err =
          CheckPayload(pad_field.size() + prio_field.size() + p.block_fragment.size() + pad_len)) {
    return err;
  }
  // The order of the parts is fixed by the protocol: pad length, priority, header block, padding.
  return WriteFrame(FrameType::kHeaders, flags, p.stream_id,
                    {pad_field, prio_field, p.block_fragment, Bytes(kZeros, pad_len)});
}

Error Framer::WriteContinuation(uint32_t stream_id, bool end_headers, Bytes fragment) {
  if (!ValidStreamID(stream_id)) return InvalidStreamID("CONTINUATION", stream_id);
  if (Error err = CheckPayload(fragment.size())) return err;
  return WriteFrame(FrameType::kContinuation, end_headers ? Flags::kEndHeaders : Flags::kNone,
                    stream_id, {fragment});
}

Error Framer::WritePriority(uint32_t stream_id, const PriorityParam& p) {
  if (!ValidStreamID(stream_id)) return InvalidStreamID("PRIORITY", stream_id);
  if (p.stream_dep > kMaxStreamID) return Errorf("http2: invalid stream dependency");
  uint8_t b[kPriorityLen];
  PutPriorityParam(b, p);
  return WriteFrame(FrameType::kPriority, Flags::kNone, stream_id, {Bytes(b)});
}

Error Framer::WriteRSTStream(uint32_t stream_id, ErrCode code) {
  if (!ValidStreamID(stream_id)) return InvalidStreamID("RST_STREAM", stream_id);
  uint8_t b[4];
  PutU32(b, static_cast<uint32_t>(code));
  return WriteFrame(FrameType::kRSTStream, Flags::kNone, stream_id, {Bytes(b)});
}

Error Framer::WriteSettings(std::span<const Setting> settings) {
  if (Error err = CheckPayload(settings.size() * kSettingLen)) return err;
  // Entries are encoded in small pieces so that no frame needs a heap buffer.
  constexpr size_t kChunk = 32;
  uint8_t chunk[kChunk * kSettingLen];
  // Each call overwrites chunk and returns a view of it, so a piece must be written out before the
  // next one is encoded.
  auto encode = [&chunk, settings](size_t from, size_t n) {
    for (size_t j = 0; j < n; ++j) {
      const Setting& s = settings[from + j];
      uint8_t* q = chunk + j * kSettingLen;
      q[0] = static_cast<uint8_t>(static_cast<uint16_t>(s.id) >> 8);
      q[1] = static_cast<uint8_t>(static_cast<uint16_t>(s.id));
      PutU32(q + 2, s.val);
    }
    return Bytes(chunk, n * kSettingLen);
  };
  // Up to 32 entries go out in one Writev. An empty list also comes this way and gives a frame
  // without payload, which is valid SETTINGS.
  if (settings.size() <= kChunk) {
    return WriteFrame(FrameType::kSettings, Flags::kNone, 0, {encode(0, settings.size())});
  }
  size_t len = settings.size() * kSettingLen;
  // The initialiser leaves the remaining bytes zero, which are the flags and stream 0. The length
  // covers all entries, since the pieces below form one frame: 70 settings give a length of 420
  // and pieces of 32, 32 and 6 entries.
  uint8_t hdr[kFrameHeaderLen] = {static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                                  static_cast<uint8_t>(len),
                                  static_cast<uint8_t>(FrameType::kSettings)};
  if (Error err = w_.Write(hdr, sizeof hdr).second) return err;
  for (size_t i = 0; i < settings.size(); i += kChunk) {
    Bytes b = encode(i, std::min(kChunk, settings.size() - i));
    if (Error err = w_.Write(b.data(), b.size()).second) return err;
  }
  return Error();
}

Error Framer::WriteSettingsAck() { return WriteFrame(FrameType::kSettings, Flags::kAck, 0, {}); }

// Writes one frame and does not split the block. With end_headers false the caller must send the
// rest through WriteContinuation right afterwards.
Error Framer::WritePushPromise(const PushPromiseParam& p) {
  if (!ValidStreamID(p.stream_id)) return InvalidStreamID("PUSH_PROMISE", p.stream_id);
  if (!ValidStreamID(p.promised_stream_id)) {
    return Errorf("http2: PUSH_PROMISE frame with invalid promised stream id %d",
                  p.promised_stream_id);
  }
  Flags flags = p.end_headers ? Flags::kEndHeaders : Flags::kNone;
  uint8_t pad[1] = {0};
  size_t pad_len = 0;
  if (p.pad_length) {
    flags |= Flags::kPadded;
    pad[0] = *p.pad_length;
    pad_len = *p.pad_length;
  }
  uint8_t promised[4];
  PutU32(promised, p.promised_stream_id);
  Bytes pad_field = p.pad_length ? Bytes(pad) : Bytes();
  if (Error err = CheckPayload(pad_field.size() + 4 + p.block_fragment.size() + pad_len)) {
    return err;
  }
  return WriteFrame(FrameType::kPushPromise, flags, p.stream_id,
                    {pad_field, Bytes(promised), p.block_fragment, Bytes(kZeros, pad_len)});
}

Error Framer::WritePing(bool ack, const std::array<uint8_t, 8>& data) {
  return WriteFrame(FrameType::kPing, ack ? Flags::kAck : Flags::kNone, 0, {Bytes(data)});
}

Error Framer::WriteGoAway(uint32_t last_stream_id, ErrCode code, Bytes debug_data) {
  // Zero is allowed here, unlike in ValidStreamID, because it tells the peer that no stream was
  // processed.
  if (last_stream_id > kMaxStreamID) {
    return Errorf("http2: GOAWAY frame with invalid last stream id %d", last_stream_id);
  }
  if (Error err = CheckPayload(8 + debug_data.size())) return err;
  uint8_t b[8];
  PutU32(b, last_stream_id);
  PutU32(b + 4, static_cast<uint32_t>(code));
  return WriteFrame(FrameType::kGoAway, Flags::kNone, 0, {Bytes(b), debug_data});
}

Error Framer::WriteWindowUpdate(uint32_t stream_id, uint32_t increment) {
  // Stream 0 is valid and means the window of the whole connection, so only the upper bound is
  // checked. An increment of 0 is refused because the peer must treat it as an error.
  if (stream_id > kMaxStreamID) return InvalidStreamID("WINDOW_UPDATE", stream_id);
  if (increment == 0 || increment > kMaxWindowSize) {
    return Errorf("http2: invalid window increment %d", increment);
  }
  uint8_t b[4];
  PutU32(b, increment);
  return WriteFrame(FrameType::kWindowUpdate, Flags::kNone, stream_id, {Bytes(b)});
}

// Skips the checks of the typed writers: the stream id, flags and payload go out as given, and the
// peer's frame limit is not applied. Only the largest size a frame can hold is enforced.
Error Framer::WriteRawFrame(FrameType type, Flags flags, uint32_t stream_id, Bytes payload) {
  return WriteFrame(type, flags, stream_id, {payload});
}

std::unique_ptr<framer> newFramer(Reader& conn_r, Writer& conn_w, int write_buffer_size,
                                  int read_buffer_size, uint32_t max_header_list_size) {
  auto f = std::make_unique<framer>();
  // Created before the Framer, which is given a reference to it. The writer must stay in place for
  // as long as fr is used, and conn_r and conn_w must outlive the result. A negative write buffer
  // size is taken as 0.
  f->writer = std::make_unique<bufWriter>(conn_w, std::max(write_buffer_size, 0));
  FramerOptions opts;
  opts.read_buffer_size = read_buffer_size;
  opts.max_header_list_size = max_header_list_size;
  f->fr = std::make_unique<Framer>(conn_r, *f->writer, opts);
  return f;
}

}  // namespace zarn::internal::transport::http2
