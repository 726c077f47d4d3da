// SPDX-License-Identifier: Apache-2.0
// bufWriter: the batching writer between the frame writer and the connection.
//
// Frames are copied into one buffer and leave in a single write to the connection when the
// batch size is reached or on Flush, so that a burst of small frames (settings acknowledgements,
// window updates, a header block and its first DATA) costs one system call. The first write
// error of the connection sticks: every later Write and Flush returns it without touching the
// connection again.
//
// Thread safety: not thread-safe; used by the connection's one writing thread.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP2_BUF_WRITER_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP2_BUF_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "zarn/base/io.h"

namespace zarn::internal::transport::http2 {

class bufWriter final : public Writer {
 public:
  // `conn` must outlive this writer. `batch_size` is the flush threshold; 0 or less disables
  // buffering (every Write goes straight to `conn`). The buffer holds twice the batch size, so
  // a flush carries between one and two batches.
  bufWriter(Writer& conn, int batch_size);
  bufWriter(const bufWriter&) = delete;
  bufWriter& operator=(const bufWriter&) = delete;

  // Buffers the bytes, flushing each time a batch is full. Returns {n, null} when every byte was
  // taken; after a failed flush, the count taken so far and the (sticky) error.
  IOResult Write(const void* buf, size_t n) override;
  // Buffers each piece in order, as Write does.
  IOResult Writev(const struct iovec* iov, int count) override;

  // Writes the buffered bytes in one write to the connection; nothing happens when none are
  // buffered. Returns the sticky error once one has happened.
  Error Flush();

  // An action run before each flush that has bytes to write (set before use; may be empty).
  void set_on_flush(std::function<void()> f) { on_flush_ = std::move(f); }

  // Bytes waiting in the buffer.
  size_t buffered() const { return offset_; }
  // The sticky write error, null while the connection has not failed.
  const Error& err() const { return err_; }
  // Number of writes made to the connection (for batching measurements).
  uint64_t conn_writes() const { return conn_writes_; }

 private:
  // Constant after construction.
  Writer& conn_;
  const size_t batch_size_;
  const std::unique_ptr<uint8_t[]> buf_;  // 2 * batch_size_ bytes, null when unbuffered

  size_t offset_ = 0;  // bytes buffered, < 2 * batch_size_ between calls
  Error err_;          // first write error of conn_; once set never cleared
  std::function<void()> on_flush_;
  uint64_t conn_writes_ = 0;
};

}  // namespace zarn::internal::transport::http2

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP2_BUF_WRITER_H_
