// SPDX-License-Identifier: Apache-2.0
#include "zarn/rpc_util.h"

#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "zarn/codes/codes.h"
#include "zarn/internal/transport/connection_error.h"

namespace zarn {
namespace {

// The first reservation for a message body: the servers' default receive limit, so a message up
// to it is received without a growth copy. Reserved room costs address space, not memory, until
// bytes arrive.
constexpr size_t kFirstBodyReserve = 4 * 1024 * 1024;

// Large message buffers of this thread, kept for the next large message: a stream of big
// messages would otherwise take fresh pages (faulted in and zeroed by the kernel) for each one
// once the allocator has handed the last buffer's pages back. A task stays on its thread, so the
// cache needs no lock; it holds at most kCachedBuffers of at most kMaxCachedBuffer bytes.
constexpr size_t kMinCachedBuffer = 256 * 1024;
constexpr size_t kMaxCachedBuffer = kFirstBodyReserve;
constexpr size_t kCachedBuffers = 2;

struct bufferCache {
  std::string bufs[kCachedBuffers];
  size_t n = 0;
};
thread_local bufferCache tlsBuffers;

// A cleared buffer with room for `length` bytes from this thread's cache, or an empty string.
std::string takeCachedBuffer(size_t length) {
  bufferCache& c = tlsBuffers;
  if (length < kMinCachedBuffer) return std::string();
  for (size_t i = 0; i < c.n; ++i) {
    if (c.bufs[i].capacity() >= length) {
      std::string b = std::move(c.bufs[i]);
      c.bufs[i] = std::move(c.bufs[--c.n]);
      c.bufs[c.n] = std::string();
      b.clear();
      return b;
    }
  }
  return std::string();
}

void giveCachedBuffer(std::string b) {
  bufferCache& c = tlsBuffers;
  if (b.capacity() < kMinCachedBuffer || b.capacity() > kMaxCachedBuffer) return;
  if (c.n < kCachedBuffers) {
    c.bufs[c.n++] = std::move(b);
  } else {
    // Keep the bigger ones: they serve more lengths.
    size_t smallest = 0;
    for (size_t i = 1; i < c.n; ++i) {
      if (c.bufs[i].capacity() < c.bufs[smallest].capacity()) smallest = i;
    }
    if (c.bufs[smallest].capacity() < b.capacity()) c.bufs[smallest] = std::move(b);
  }
}

// Appends what is written to a string.
class bytesWriter final : public Writer {
 public:
  explicit bytesWriter(std::string* out) : out_(out) {}
  IOResult Write(const void* buf, size_t n) override {
    out_->append(static_cast<const char*>(buf), n);
    return {n, Error()};
  }

 private:
  std::string* out_;
};

// Reads a byte range once.
class bytesReader final : public Reader {
 public:
  explicit bytesReader(std::string_view data) : data_(data) {}
  IOResult Read(void* buf, size_t n) override {
    if (n == 0) return {0, Error()};
    if (data_.empty()) return {0, ErrEOF()};
    const size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return {k, Error()};
  }

 private:
  std::string_view data_;
};

Error messageTooLarge(uint64_t n) {
  return status::Errorf(codes::Code::ResourceExhausted, "zarn: message too large (%d bytes)", n);
}

Error largerThanMax(uint64_t n, int64_t limit) {
  return status::Errorf(codes::Code::ResourceExhausted,
                        "zarn: received message larger than max (%d vs. %d)", n, limit);
}

// Reads r to its end, but no more than max bytes (then stops; the caller sees the size).
std::pair<std::string, Error> readAtMost(Reader& r, uint64_t max) {
  std::string out;
  size_t chunk = 4096;
  while (out.size() < max) {
    const size_t off = out.size();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, max - off));
    out.resize(off + want);
    auto [n, err] = r.Read(out.data() + off, want);
    out.resize(off + n);
    if (err) {
      if (err == ErrEOF()) return {std::move(out), Error()};
      return {std::string(), err};
    }
    if (n == want && chunk < (size_t{1} << 24)) chunk *= 2;
  }
  return {std::move(out), Error()};
}

const void* rpcInfoContextKey() {
  static const char key = 0;
  return &key;
}

}  // namespace

// --- Call settings ---------------------------------------------------------------------------

Error setCallInfoCodec(callInfo* c) {
  if (c->codec != nullptr) return Error();
  if (c->contentSubtype.empty()) {
    c->codec = encoding::GetCodec("proto");
    return Error();
  }
  c->codec = encoding::GetCodec(c->contentSubtype);
  if (c->codec == nullptr) {
    return status::Errorf(codes::Code::Internal, "no codec registered for content-subtype %s",
                          c->contentSubtype);
  }
  return Error();
}

// --- Sending ---------------------------------------------------------------------------------

const google::protobuf::Message* OutgoingMsg::message() const {
  auto* m = std::get_if<const google::protobuf::Message*>(&m_);
  return m ? *m : nullptr;
}

const PreparedMsg* OutgoingMsg::prepared() const {
  auto* p = std::get_if<const PreparedMsg*>(&m_);
  return p ? *p : nullptr;
}

std::pair<std::string, Error> encode(const baseCodec* c, const google::protobuf::Message* msg) {
  if (msg == nullptr) return {std::string(), Error()};
  auto [b, err] = c->Marshal(*msg);
  if (err) {
    return {std::string(),
            status::Errorf(codes::Code::Internal, "zarn: error while marshaling: %v", err)};
  }
  if (b.size() > maxFrameMessageLength) return {std::string(), messageTooLarge(b.size())};
  return {std::move(b), Error()};
}

std::pair<std::optional<std::string>, Error> compress(std::string_view in, Compressor* cp,
                                                      const encoding::Compressor* compressor) {
  if (compressor == nullptr && cp == nullptr) return {std::nullopt, Error()};
  auto wrapErr = [](const Error& err) {
    return status::Errorf(codes::Code::Internal, "zarn: error while compressing: %v", err);
  };
  std::string cbuf;
  bytesWriter w(&cbuf);
  if (compressor != nullptr) {
    auto [z, err] = compressor->Compress(w);
    if (err) return {std::nullopt, wrapErr(err)};
    if (auto [n, werr] = z->Write(in.data(), in.size()); werr) {
      return {std::nullopt, wrapErr(werr)};
    }
    if (Error cerr = z->Close()) return {std::nullopt, wrapErr(cerr)};
  } else {
    if (Error err = cp->Do(w, in)) return {std::nullopt, wrapErr(err)};
  }
  return {std::move(cbuf), Error()};
}

std::pair<std::string, std::shared_ptr<const std::string>> msgHeader(
    std::shared_ptr<const std::string> data, std::shared_ptr<const std::string> compData) {
  std::string hdr(headerLen, '\0');
  std::shared_ptr<const std::string> payload;
  if (compData) {
    hdr[0] = static_cast<char>(compressionMade);
    payload = std::move(compData);
  } else {
    hdr[0] = static_cast<char>(compressionNone);
    payload = data ? std::move(data) : std::make_shared<const std::string>();
  }
  const auto n = static_cast<uint32_t>(payload->size());
  hdr[1] = static_cast<char>(n >> 24);
  hdr[2] = static_cast<char>(n >> 16);
  hdr[3] = static_cast<char>(n >> 8);
  hdr[4] = static_cast<char>(n);
  return {std::move(hdr), std::move(payload)};
}

namespace {

// encode, compress and prefix; the shared tail of prepareMsg and PreparedMsg.
std::tuple<std::string, std::shared_ptr<const std::string>, std::shared_ptr<const std::string>,
           Error>
encodeAndFrame(const google::protobuf::Message* msg, const baseCodec* codec, Compressor* cp,
               const encoding::Compressor* comp, std::shared_ptr<const std::string>* encodedOut) {
  auto [bytes, err] = encode(codec, msg);
  if (err) return {std::string(), nullptr, nullptr, err};
  auto data = std::make_shared<const std::string>(std::move(bytes));
  if (encodedOut) *encodedOut = data;
  auto [compBytes, cerr] = compress(*data, cp, comp);
  if (cerr) return {std::string(), nullptr, nullptr, cerr};
  std::shared_ptr<const std::string> compData;
  if (compBytes) {
    // A compressor can make a message longer; the length field must still hold it.
    if (compBytes->size() > maxFrameMessageLength) {
      return {std::string(), nullptr, nullptr, messageTooLarge(compBytes->size())};
    }
    compData = std::make_shared<const std::string>(std::move(*compBytes));
  }
  auto [hdr, payload] = msgHeader(data, std::move(compData));
  return {std::move(hdr), std::move(payload), std::move(data), Error()};
}

}  // namespace

std::tuple<std::string, std::shared_ptr<const std::string>, std::shared_ptr<const std::string>,
           Error>
prepareMsg(const OutgoingMsg& m, const baseCodec* codec, Compressor* cp,
           const encoding::Compressor* comp) {
  if (const PreparedMsg* pm = m.prepared()) {
    return {pm->hdr, pm->payload, pm->encodedData, Error()};
  }
  return encodeAndFrame(m.message(), codec, cp, comp, nullptr);
}

Error PreparedMsg::encodeWithContext(const ContextPtr& ctx, const google::protobuf::Message* msg) {
  std::shared_ptr<const rpcInfo> ri = rpcInfoFromContext(ctx);
  if (!ri) return status::NewError(codes::Code::Internal, "zarn: unable to get rpcInfo");
  if (!ri->preloaderInfo) {
    return status::NewError(codes::Code::Internal, "zarn: rpcInfo.preloaderInfo is nil");
  }
  const compressorInfo& info = *ri->preloaderInfo;
  if (info.codec == nullptr) {
    return status::NewError(codes::Code::Internal, "zarn: rpcInfo.preloaderInfo.codec is nil");
  }
  auto [h, payloadBytes, data, err] =
      encodeAndFrame(msg, info.codec, info.cp.get(), info.comp, &encodedData);
  if (err) return err;
  hdr = std::move(h);
  payload = std::move(payloadBytes);
  return Error();
}

// --- Receiving -------------------------------------------------------------------------------

std::tuple<payloadFormat, std::string, Error> parser::recvMsg(int64_t maxReceiveMessageSize) {
  auto [pf, length, err] = recvPrefix(maxReceiveMessageSize);
  if (err) return {compressionNone, std::string(), err};
  auto [msg, berr] = recvBody(length);
  if (berr) return {compressionNone, std::string(), berr};
  return {pf, std::move(msg), Error()};
}

std::tuple<payloadFormat, uint32_t, Error> parser::recvPrefix(int64_t maxReceiveMessageSize) {
  // From a reader that lends its bytes the prefix is copied out of the view: a Read would pass
  // them through every layer of readers below (and their frames onto every call's stack).
  IOResult got =
      r->HasViews() ? ReadFullViews(*r, header, headerLen) : ReadFull(*r, header, headerLen);
  if (got.second) return {compressionNone, 0, got.second};
  const payloadFormat pf = header[0];
  const uint32_t length = (uint32_t{header[1]} << 24) | (uint32_t{header[2]} << 16) |
                          (uint32_t{header[3]} << 8) | uint32_t{header[4]};
  if (length > 0 && int64_t{length} > maxReceiveMessageSize) {
    return {compressionNone, 0, largerThanMax(length, maxReceiveMessageSize)};
  }
  return {pf, length, Error()};
}

namespace {

// A read error inside a message's bytes: an end there is an unexpected one.
Error cutShort(const Error& err) { return err == ErrEOF() ? ErrUnexpectedEOF() : err; }

}  // namespace

std::pair<std::string, Error> parser::recvBody(uint32_t length) {
  if (length == 0) return {std::string(), Error()};
  // The length is only the peer's word: room is reserved, never filled, so an announcement that
  // is never followed by data costs address space (at most the first reservation) but no memory
  // until bytes come; the bytes are appended straight from the stream's buffers.
  std::string msg = takeCachedBuffer(length);
  if (msg.capacity() < length) msg.reserve(std::min<size_t>(length, kFirstBodyReserve));
  while (msg.size() < length) {
    if (msg.size() == msg.capacity()) {
      // Fourfold: each growth copies what arrived, so fewer, larger steps copy less.
      msg.reserve(std::min<size_t>(length, msg.capacity() * 4));
    }
    const size_t want = std::min<size_t>(length, msg.capacity()) - msg.size();
    auto [n, err] = ReadFullAppend(*r, &msg, want);
    if (err) return {std::string(), cutShort(err)};
  }
  return {std::move(msg), Error()};
}

status::Status checkRecvPayload(payloadFormat pf, std::string_view recvCompress,
                                bool haveCompressor) {
  switch (pf) {
    case compressionNone:
      return status::Status();
    case compressionMade:
      if (recvCompress.empty() || recvCompress == "identity") {
        return status::New(codes::Code::Internal,
                           "zarn: compressed flag set with identity or empty encoding");
      }
      if (!haveCompressor) {
        return status::Newf(codes::Code::Unimplemented,
                            "zarn: Decompressor is not installed for zarn-encoding %q",
                            recvCompress);
      }
      return status::Status();
    default:
      return status::Newf(codes::Code::Internal, "zarn: received unexpected payload format %d", pf);
  }
}

namespace {

// What follows the read of a frame's bytes: the format check against the stream's encoding,
// decompression, and the size check of what that gives.
std::pair<std::string, Error> checkAndDecompress(payloadFormat pf, std::string d,
                                                 const std::function<std::string()>& recvCompress,
                                                 Decompressor* dc, int64_t maxReceiveMessageSize,
                                                 const encoding::Compressor* compressor) {
  status::Status st = checkRecvPayload(pf, recvCompress(), compressor != nullptr || dc != nullptr);
  if (!st.absent()) return {std::string(), st.Err()};

  if (pf == compressionMade) {
    auto failed = [](const Error& e) {
      return status::Errorf(codes::Code::Internal,
                            "zarn: failed to decompress the received message %v", e);
    };
    bytesReader in(d);
    if (dc != nullptr) {
      auto [plain, derr] = dc->Do(in);
      if (derr) return {std::string(), failed(derr)};
      d = std::move(plain);
    } else {
      auto [dcReader, derr] = compressor->Decompress(in);
      if (derr) return {std::string(), failed(derr)};
      // One byte past the limit is enough to know the message is too large.
      const uint64_t cap =
          maxReceiveMessageSize < 0 ? 1 : static_cast<uint64_t>(maxReceiveMessageSize) + 1;
      auto [plain, rerr] = readAtMost(*dcReader, cap);
      if (rerr) return {std::string(), failed(rerr)};
      d = std::move(plain);
    }
  }
  if (static_cast<int64_t>(d.size()) > maxReceiveMessageSize) {
    return {std::string(), largerThanMax(d.size(), maxReceiveMessageSize)};
  }
  return {std::move(d), Error()};
}

Error unmarshalFailed(const Error& e) {
  return status::Errorf(codes::Code::Internal, "zarn: failed to unmarshal the received message %v",
                        e);
}

// The bytes of one message as a protobuf input stream over the pieces a Reader lends, so that
// a codec decodes them where they were received. Ends after `size` bytes; a read error ends it
// early and is kept.
class lentStream final : public google::protobuf::io::ZeroCopyInputStream {
 public:
  lentStream(Reader* r, size_t size) : r_(r), left_(size) {}

  bool Next(const void** data, int* size) override {
    if (backedUp_ > 0) {
      *data = cur_ + (curLen_ - backedUp_);
      *size = backedUp_;
      count_ += backedUp_;
      backedUp_ = 0;
      return true;
    }
    if (left_ == 0 || err_) return false;
    const char* p = nullptr;
    auto [k, err] = r_->ReadView(&p, std::min<size_t>(left_, std::numeric_limits<int>::max()));
    if (k == 0) {
      err_ = err ? cutShort(err) : ErrUnexpectedEOF();
      return false;
    }
    left_ -= k;
    if (err && left_ > 0) err_ = cutShort(err);
    cur_ = p;
    curLen_ = static_cast<int>(k);
    count_ += curLen_;
    *data = p;
    *size = curLen_;
    return true;
  }
  void BackUp(int count) override {
    backedUp_ = count;
    count_ -= count;
  }
  bool Skip(int count) override {
    const void* data = nullptr;
    int n = 0;
    while (count > 0) {
      if (!Next(&data, &n)) return false;
      if (n > count) {
        BackUp(n - count);
        return true;
      }
      count -= n;
    }
    return true;
  }
  int64_t ByteCount() const override { return count_; }

  // Reads what the decoder left of the message, so the stream stays at a frame boundary.
  void drain() {
    backedUp_ = 0;
    const void* data = nullptr;
    int n = 0;
    while (Next(&data, &n)) {
    }
  }
  const Error& err() const { return err_; }

 private:
  Reader* const r_;
  size_t left_;
  const char* cur_ = nullptr;
  int curLen_ = 0;
  int backedUp_ = 0;
  int64_t count_ = 0;
  Error err_;
};

// Decodes the `length` bytes after a prefix straight from the pieces the reader lends.
Error unmarshalLent(Reader* r, const baseCodec* c, uint32_t length, google::protobuf::Message* m) {
  lentStream in(r, length);
  Error uerr = c->UnmarshalFrom(&in, length, m);
  in.drain();
  // A message cut short is the stream's error, whatever the decoder made of the part it saw.
  if (in.err()) return in.err();
  if (uerr) return unmarshalFailed(uerr);
  return Error();
}

// The message gathered into one buffer first (compressed, for statistics, or from a reader that
// lends nothing). Apart so that its locals stay off the stack of the common path.
[[gnu::noinline]] Error recvWhole(parser* p, payloadFormat pf, uint32_t length, const baseCodec* c,
                                  const std::function<std::string()>& recvCompress,
                                  Decompressor* dc, google::protobuf::Message* m,
                                  int64_t maxReceiveMessageSize, payloadInfo* inPayload,
                                  const encoding::Compressor* compressor) {
  auto [body, berr] = p->recvBody(length);
  if (berr) return berr;
  if (inPayload) inPayload->wireLength = static_cast<int64_t>(body.size());
  auto [d, derr] =
      checkAndDecompress(pf, std::move(body), recvCompress, dc, maxReceiveMessageSize, compressor);
  if (derr) return derr;
  if (Error uerr = c->Unmarshal(d, m)) return unmarshalFailed(uerr);
  if (inPayload) {
    inPayload->uncompressedBytes = std::move(d);
  } else {
    giveCachedBuffer(std::move(d));
  }
  return Error();
}

}  // namespace

std::pair<std::string, Error> recvAndDecompressWith(
    parser* p, const std::function<std::string()>& recvCompress, Decompressor* dc,
    int64_t maxReceiveMessageSize, payloadInfo* inPayload, const encoding::Compressor* compressor) {
  auto [pf, d, err] = p->recvMsg(maxReceiveMessageSize);
  if (err) return {std::string(), err};
  if (inPayload) inPayload->wireLength = static_cast<int64_t>(d.size());
  return checkAndDecompress(pf, std::move(d), recvCompress, dc, maxReceiveMessageSize, compressor);
}

void pickDecompressor(const std::string& ct, Decompressor** dc,
                      const encoding::Compressor** decomp) {
  if (ct.empty() || ct == "identity") {
    *dc = nullptr;
  } else if (*dc == nullptr || (*dc)->Type() != ct) {
    *dc = nullptr;
    *decomp = encoding::GetCompressor(ct);
  }
}

Error recvWith(parser* p, const baseCodec* c, const std::function<std::string()>& recvCompress,
               Decompressor* dc, google::protobuf::Message* m, int64_t maxReceiveMessageSize,
               payloadInfo* inPayload, const encoding::Compressor* compressor) {
  auto [pf, length, err] = p->recvPrefix(maxReceiveMessageSize);
  if (err) return err;
  // Without stats to hand the bytes to, a plain message is decoded where it was received.
  if (pf == compressionNone && inPayload == nullptr && p->r->HasViews()) {
    return unmarshalLent(p->r, c, length, m);
  }
  return recvWhole(p, pf, length, c, recvCompress, dc, m, maxReceiveMessageSize, inPayload,
                   compressor);
}

// --- Errors ----------------------------------------------------------------------------------

Error toRPCErr(const Error& err) {
  if (!err || err == ErrEOF()) return err;
  if (err == ErrUnexpectedEOF()) return status::NewError(codes::Code::Internal, err.Text());
  if (err.As<status::StatusCarrier>() != nullptr) return err;
  if (const auto* ce = err.As<internal::transport::ConnectionError>()) {
    return status::NewError(codes::Code::Unavailable, ce->Desc);
  }
  if (err == ErrDeadlineExceeded()) {
    return status::NewError(codes::Code::DeadlineExceeded, err.Text());
  }
  if (err == ErrCanceled()) return status::NewError(codes::Code::Canceled, err.Text());
  return status::NewError(codes::Code::Unknown, err.Text());
}

// --- Call information in the context ---------------------------------------------------------

namespace {

// A call's rpcInfo and the compressor record it points to, in one block. The compressor record
// is reached through a non-owning pointer (owning would make a cycle), so it lasts as long as
// the rpcInfo that holds it.
struct rpcRecord {
  rpcRecord(bool failfast, const baseCodec* codec, std::shared_ptr<Compressor> cp,
            const encoding::Compressor* comp) {
    info.codec = codec;
    info.cp = std::move(cp);
    info.comp = comp;
    ri.failfast = failfast;
    ri.preloaderInfo = std::shared_ptr<const compressorInfo>(std::shared_ptr<void>(), &info);
  }
  rpcInfo ri;
  compressorInfo info;
};

}  // namespace

ContextPtr newContextWithRPCInfo(const ContextPtr& ctx, bool failfast, const baseCodec* codec,
                                 std::shared_ptr<Compressor> cp, const encoding::Compressor* comp) {
  // The context and its records in one allocation: the value it carries points into the
  // context's own block (an owner would make a cycle), so what rpcInfoFromContext gives is valid
  // while the context is held, as its users hold it.
  struct record {
    record(const ContextPtr& parent, bool failfast, const baseCodec* codec,
           std::shared_ptr<Compressor> cp, const encoding::Compressor* comp)
        : rec(failfast, codec, std::move(cp), comp),
          ctx(Context::Private{}, parent, rpcInfoContextKey(),
              std::shared_ptr<const void>(std::shared_ptr<void>(), &rec.ri), parent->Deadline(),
              false) {}
    rpcRecord rec;
    Context ctx;  // last: made once rec is, gone before it
  };
  auto r = std::make_shared<record>(ctx, failfast, codec, std::move(cp), comp);
  return ContextPtr(r, &r->ctx);
}

std::pair<ContextPtr, CancelFunc> newCallContext(const ContextPtr& parent,
                                                 std::optional<TimePoint> deadline, bool failfast,
                                                 const baseCodec* codec,
                                                 std::shared_ptr<Compressor> cp,
                                                 const encoding::Compressor* comp) {
  auto r = std::make_shared<rpcRecord>(failfast, codec, std::move(cp), comp);
  return WithCancelValue(parent, deadline, rpcInfoContextKey(),
                         std::shared_ptr<const rpcInfo>(r, &r->ri));
}

std::shared_ptr<const rpcInfo> rpcInfoFromContext(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  return ctx->ValueAs<rpcInfo>(rpcInfoContextKey());
}

// --- Dialing ---------------------------------------------------------------------------------

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; false for a malformed escape.
bool unescape(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = hexVal(in[i + 1]), lo = hexVal(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The path, or the host when the path is empty, of a "unix" URL; nullopt when the text is no
// URL of that scheme (or not a URL at all).
std::optional<std::string> unixURLAddress(std::string_view target) {
  const size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = target.substr(0, colon);
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (!isSchemeChar(scheme[i], i == 0)) return std::nullopt;
  }
  if (scheme.size() != 4) return std::nullopt;
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != "unix") return std::nullopt;

  std::string_view rest = target.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  std::string_view host;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    host = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const size_t at = host.rfind('@');
    if (at != std::string_view::npos) host.remove_prefix(at + 1);
  }
  std::string path, hostText;
  if (!unescape(rest, &path) || !unescape(host, &hostText)) return std::nullopt;
  return path.empty() ? hostText : path;
}

}  // namespace

std::pair<std::string, std::string> parseDialTarget(std::string_view target) {
  const size_t m1 = target.find(':');
  const size_t m2 = target.find(":/");
  if (m1 != std::string_view::npos && m2 == std::string_view::npos &&
      target.substr(0, m1) == "unix") {
    return {"unix", std::string(target.substr(m1 + 1))};
  }
  if (m2 != std::string_view::npos) {
    if (auto addr = unixURLAddress(target)) return {"unix", std::move(*addr)};
  }
  return {"tcp", std::string(target)};
}

}  // namespace zarn
