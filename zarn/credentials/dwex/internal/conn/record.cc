// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/conn/record.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "zarn/base/fatal.h"
#include "zarn/base/format.h"

namespace zarn::credentials::dwex::conn {
namespace {

// Bytes of a frame before its ciphertext: message length and type.
constexpr size_t kFrameHeaderLen = MsgLenFieldSize + msgTypeFieldSize;

// The input buffer a connection starts with when the handshake left no bytes: two full frames
// less one byte, so a full frame always fits behind a partial one.
constexpr size_t kInitialProtectedRoom = 2 * dwexRecordDefaultLength - 1;

// Filled by RegisterProtocol during start-up, read without a lock afterwards.
std::map<std::string, DWEXRecordFunc, std::less<>>& protocols() {
  static auto* table = new std::map<std::string, DWEXRecordFunc, std::less<>>();
  return *table;
}

class conn final : public Conn {
 public:
  conn(ConnPtr c, std::unique_ptr<DWEXRecordCrypto> crypto, std::span<const uint8_t> leftover)
      : c_(std::move(c)),
        crypto_(std::move(crypto)),
        overhead_(kFrameHeaderLen + crypto_->EncryptionOverhead()),
        payloadLengthLimit_(dwexRecordDefaultLength - overhead_),
        protectedRoom_(std::max(leftover.size(), kInitialProtectedRoom)),
        protected_(new uint8_t[protectedRoom_]),
        protectedLen_(leftover.size()),
        writeBufSize_(dwexWriteBufferInitialSize),
        writeBuf_(new uint8_t[writeBufSize_]) {
    if (!leftover.empty()) std::memcpy(protected_.get(), leftover.data(), leftover.size());
  }
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  IOResult Read(void* b, size_t n) override;
  IOResult Write(const void* b, size_t n) override;
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(std::optional<TimePoint> t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(std::optional<TimePoint> t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<TimePoint> t) override { return c_->SetWriteDeadline(t); }
  int SyscallFd() const override { return c_->SyscallFd(); }

 private:
  // The unparsed received bytes, protected_[nextFrame_, protectedLen_).
  std::span<const uint8_t> nextFrame() const {
    return {protected_.get() + nextFrame_, protectedLen_ - nextFrame_};
  }
  // Reads from c_ until the unparsed bytes begin with a whole frame, and takes that frame off
  // them. Errors: c_'s (not sticky) and the frame length limit (sticky).
  std::pair<std::span<uint8_t>, Error> nextWholeFrame();
  // Makes the input buffer `room` bytes, keeping the received bytes (which start at offset 0).
  void growProtected(size_t room);

  // Constant after construction.
  const ConnPtr c_;
  const std::unique_ptr<DWEXRecordCrypto> crypto_;
  // Bytes per frame beyond the plaintext: header and tag (24 for AES-GCM).
  const size_t overhead_;
  // The most plaintext a written frame carries, so that a full frame is 4096 bytes (4072).
  const size_t payloadLengthLimit_;

  // Reading side, used only by Read.
  // The input buffer: received, still encrypted bytes at [0, protectedLen_) of
  // protectedRoom_ bytes. Frames are opened in place, so opened frames hold plaintext. Never
  // shrinks; its start is reused whenever no frame is left before a partial one.
  size_t protectedRoom_;
  std::unique_ptr<uint8_t[]> protected_;
  size_t protectedLen_;
  // Offset of the first byte not yet parsed into a frame; <= protectedLen_.
  size_t nextFrame_ = 0;
  // Plaintext of the last opened frame not yet handed out; a view into protected_ before
  // nextFrame_, so the input buffer is only moved or regrown when it is empty.
  std::span<uint8_t> buf_;
  // A record-layer failure of Read, returned by every later Read.
  Error readErr_;

  // Writing side, used only by Write: the output buffer, grown to what one batch of frames
  // needs (at most dwexWriteBufferMaxSize) and reused.
  size_t writeBufSize_;
  std::unique_ptr<uint8_t[]> writeBuf_;
};

void conn::growProtected(size_t room) {
  // Not zero-filled: only the received bytes are kept, and only bytes a raw read filled are read.
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[room]);
  if (protectedLen_ > 0) std::memcpy(bigger.get(), protected_.get(), protectedLen_);
  protected_ = std::move(bigger);
  protectedRoom_ = room;
}

std::pair<std::span<uint8_t>, Error> conn::nextWholeFrame() {
  FramedMsg m = ParseFramedMsg(nextFrame(), dwexRecordLengthLimit);
  if (m.err) {
    readErr_ = m.err;
    return {{}, m.err};
  }
  if (m.frame.empty()) {
    // Only a partial frame is left: move it to the start so the room behind it is all free.
    const size_t partial = protectedLen_ - nextFrame_;
    if (nextFrame_ > 0 && partial > 0) {
      std::memmove(protected_.get(), protected_.get() + nextFrame_, partial);
    }
    protectedLen_ = partial;
    nextFrame_ = 0;
    while (m.frame.empty()) {
      // Once the length is known the whole frame gets its room at once: growing 4096 bytes at
      // a time would copy a 1 MiB frame's bytes 256 times over.
      size_t need = protectedLen_ + 1;
      if (protectedLen_ >= MsgLenFieldSize) {
        need = MsgLenFieldSize + LoadU32LE(protected_.get());  // <= limit + 4, checked above
      }
      if (need > protectedRoom_) {
        growProtected(std::max(need, protectedRoom_ + dwexRecordDefaultLength));
      }
      const size_t ask = std::min(dwexRecordDefaultLength, protectedRoom_ - protectedLen_);
      auto [k, err] = c_->Read(protected_.get() + protectedLen_, ask);
      // Bytes that came with an error are kept: a Read after a deadline goes on from them.
      protectedLen_ += k;
      if (err) return {{}, err};
      m = ParseFramedMsg(nextFrame(), dwexRecordLengthLimit);
      if (m.err) {
        readErr_ = m.err;
        return {{}, m.err};
      }
    }
  }
  std::span<uint8_t> frame(protected_.get() + nextFrame_, m.frame.size());
  nextFrame_ += m.frame.size();
  return {frame, Error()};
}

IOResult conn::Read(void* b, size_t n) {
  if (n == 0) return {0, Error()};
  if (readErr_) return {0, readErr_};
  // A frame with empty plaintext gives nothing to hand out; readers take a Read of 0 bytes
  // without an error for the end of input, so the next frame is opened instead.
  while (buf_.empty()) {
    auto [frame, err] = nextWholeFrame();
    if (err) return {0, err};
    auto [plaintext, open_err] = OpenFrame(*crypto_, frame);
    if (open_err) {
      readErr_ = open_err;
      return {0, open_err};
    }
    buf_ = plaintext;
  }
  const size_t k = std::min(n, buf_.size());
  std::memcpy(b, buf_.data(), k);
  buf_ = buf_.subspan(k);
  return {k, Error()};
}

IOResult conn::Write(const void* b, size_t n) {
  if (n == 0) return {0, Error()};
  const auto* p = static_cast<const uint8_t*>(b);
  const size_t frames = n / payloadLengthLimit_ + (n % payloadLengthLimit_ != 0 ? 1 : 0);
  size_t size = n + frames * overhead_;
  // Plaintext per raw write; more than fits the largest batch goes out in batches of 128 full
  // frames.
  size_t chunk = n;
  if (size > dwexWriteBufferMaxSize) {
    size = dwexWriteBufferMaxSize;
    chunk = dwexWriteBufferMaxSize / dwexRecordDefaultLength * payloadLengthLimit_;
  }
  if (writeBufSize_ < size) {
    writeBuf_.reset(new uint8_t[size]);
    writeBufSize_ = size;
  }
  for (size_t start = 0; start < n; start += chunk) {
    const size_t end = std::min(start + chunk, n);
    size_t offset = 0;
    for (size_t i = start; i < end; i += payloadLengthLimit_) {
      const size_t piece = std::min(payloadLengthLimit_, end - i);
      auto [k, err] =
          SealFrame(*crypto_, {writeBuf_.get() + offset, writeBufSize_ - offset}, {p + i, piece});
      if (err) return {start, err};
      offset += k;
    }
    auto [written, err] = c_->Write(writeBuf_.get(), offset);
    if (err) return {start + written / dwexRecordDefaultLength * payloadLengthLimit_, err};
  }
  return {n, Error()};
}

}  // namespace

Error RegisterProtocol(std::string_view name, DWEXRecordFunc f) {
  auto& table = protocols();
  if (table.find(name) != table.end()) return Errorf("protocol %v is already registered", name);
  table.emplace(std::string(name), std::move(f));
  return Error();
}

std::pair<ConnPtr, Error> NewConn(ConnPtr c, internal::Side side, std::string_view recordProtocol,
                                  std::span<const uint8_t> key, std::span<const uint8_t> leftover) {
  const auto& table = protocols();
  auto it = table.find(recordProtocol);
  if (it == table.end()) {
    return {nullptr, Errorf("negotiated unknown next_protocol %q", recordProtocol)};
  }
  auto [crypto, err] = it->second(side, key);
  if (err) return {nullptr, Error::Wrap(Sprintf("protocol %q: %v", recordProtocol, err), err)};
  ZARN_CHECK(crypto != nullptr);
  // A crypter whose overhead leaves no room for plaintext in a full frame cannot carry a byte.
  ZARN_CHECK(kFrameHeaderLen + crypto->EncryptionOverhead() < dwexRecordDefaultLength);
  return {std::make_shared<conn>(std::move(c), std::move(crypto), leftover), Error()};
}

std::pair<size_t, Error> SealFrame(DWEXRecordCrypto& crypto, std::span<uint8_t> dst,
                                   std::span<const uint8_t> piece) {
  ZARN_CHECK(dst.size() >= kFrameHeaderLen + piece.size() + crypto.EncryptionOverhead());
  StoreU32LE(dst.data() + MsgLenFieldSize, dwexRecordMsgType);
  auto [k, err] = crypto.Encrypt(dst.subspan(kFrameHeaderLen), piece);
  if (err) return {0, err};
  StoreU32LE(dst.data(), static_cast<uint32_t>(msgTypeFieldSize + k));
  return {kFrameHeaderLen + k, Error()};
}

std::pair<std::span<uint8_t>, Error> OpenFrame(DWEXRecordCrypto& crypto, std::span<uint8_t> frame) {
  ZARN_CHECK(frame.size() >= MsgLenFieldSize);
  const uint32_t length = LoadU32LE(frame.data());
  if (length < msgTypeFieldSize) {
    return {{},
            Errorf("received the frame length %d smaller than the message type field size %d",
                   length, msgTypeFieldSize)};
  }
  const uint32_t type = LoadU32LE(frame.data() + MsgLenFieldSize);
  if ((type & 0xff) != dwexRecordMsgType) {
    return {{},
            Errorf("received frame with incorrect message type %v, expected lower byte %v", type,
                   dwexRecordMsgType)};
  }
  std::span<uint8_t> ciphertext = frame.subspan(kFrameHeaderLen);
  auto [k, err] = crypto.Decrypt(ciphertext, ciphertext);
  if (err) return {{}, err};
  return {ciphertext.first(k), Error()};
}

}  // namespace zarn::credentials::dwex::conn
