// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http2/buf_writer.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

namespace zarn::internal::transport::http2 {

bufWriter::bufWriter(Writer& conn, int batch_size)
    : conn_(conn),
      batch_size_(batch_size > 0 ? static_cast<size_t>(batch_size) : 0),
      // Not zero-filled: an idle connection then holds only the pages it wrote.
      buf_(batch_size_ > 0 ? std::unique_ptr<uint8_t[]>(new uint8_t[2 * batch_size_]) : nullptr) {}

IOResult bufWriter::Write(const void* buf, size_t n) {
  if (err_) return {0, err_};
  if (batch_size_ == 0) {
    ++conn_writes_;
    auto [k, err] = conn_.Write(buf, n);
    if (err) err_ = err;
    return {k, err};
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t taken = 0;
  while (taken < n) {
    size_t k = std::min(n - taken, 2 * batch_size_ - offset_);
    std::memcpy(buf_.get() + offset_, p + taken, k);
    offset_ += k;
    taken += k;
    if (offset_ >= batch_size_) {
      if (Error err = Flush()) return {taken, err};
    }
  }
  return {n, Error()};
}

IOResult bufWriter::Writev(const struct iovec* iov, int count) {
  if (batch_size_ > 0 && !err_) {
    // A frame (its header and payload) that fits below the batch size: copied in one go, as
    // the piecewise path would copy it, and no flush is due.
    size_t sum = 0;
    for (int i = 0; i < count; ++i) sum += iov[i].iov_len;
    if (sum < batch_size_ - std::min(offset_, batch_size_)) {
      uint8_t* d = buf_.get() + offset_;
      for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len == 0) continue;
        std::memcpy(d, iov[i].iov_base, iov[i].iov_len);
        d += iov[i].iov_len;
      }
      offset_ += sum;
      return {sum, Error()};
    }
  }
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    auto [k, err] = Write(iov[i].iov_base, iov[i].iov_len);
    total += k;
    if (err) return {total, err};
  }
  return {total, Error()};
}

namespace {
// A gathered write carries at most this many held bytes or pieces: a few frames' worth per
// system call, while a held message is not kept alive much past its turn.
constexpr size_t kHeldFlushBytes = 256 * 1024;
constexpr size_t kMaxPieces = 64;
}  // namespace

IOResult bufWriter::WriteHeld(const void* buf, size_t n, std::shared_ptr<const void> keep) {
  if (n < kMinHeld || batch_size_ == 0) return Write(buf, n);
  if (err_) return {0, err_};
  if (offset_ > run_start_) {
    pieces_.push_back({buf_.get() + run_start_, offset_ - run_start_});
    run_start_ = offset_;
  }
  pieces_.push_back({const_cast<void*>(buf), n});
  keeps_.push_back(std::move(keep));
  held_bytes_ += n;
  if (held_bytes_ >= kHeldFlushBytes || pieces_.size() + 1 >= kMaxPieces) {
    if (Error err = Flush()) return {0, err};
  }
  return {n, Error()};
}

Error bufWriter::Flush() {
  if (err_) return err_;
  if (offset_ == 0 && held_bytes_ == 0) return Error();
  if (on_flush_) on_flush_();
  ++conn_writes_;
  Error err;
  if (pieces_.empty()) {
    err = conn_.Write(buf_.get(), offset_).second;
  } else {
    if (offset_ > run_start_) pieces_.push_back({buf_.get() + run_start_, offset_ - run_start_});
    err = conn_.Writev(pieces_.data(), static_cast<int>(pieces_.size())).second;
    pieces_.clear();
    keeps_.clear();
    held_bytes_ = 0;
    run_start_ = 0;
  }
  if (err) err_ = err;
  offset_ = 0;
  return err;
}

}  // namespace zarn::internal::transport::http2
