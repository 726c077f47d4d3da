// SPDX-License-Identifier: Apache-2.0
// bufWriter: the batching writer between the frame writer and the connection.
//
// Frames are copied into one buffer and leave in a single write to the connection when the
// batch size is reached or on Flush, so that a burst of small frames (settings acknowledgements,
// window updates, a header block and its first DATA) costs one system call. The first write
// error of the connection sticks: every later Write and Flush returns it without touching the
// connection again.
//
// Large payloads (a message's DATA) need not be copied: WriteHeld queues a reference to the
// bytes together with an owner that keeps them alive, and the flush hands the buffered runs and
// the held pieces to the connection in one gathered write.
//
// Thread safety: not thread-safe; used by the connection's one writing thread.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP2_BUF_WRITER_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP2_BUF_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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
  // Queues the n bytes at buf without copying them (pieces under kMinHeld are copied as Write
  // does); `keep` owns their memory and is let go of once they are written or the writer
  // failed. Flushes when enough is queued.
  IOResult WriteHeld(const void* buf, size_t n, std::shared_ptr<const void> keep);
  static constexpr size_t kMinHeld = 4096;

  // Writes the buffered bytes in one write to the connection; nothing happens when none are
  // buffered. Returns the sticky error once one has happened.
  Error Flush();

  // An action run before each flush that has bytes to write (set before use; may be empty).
  void set_on_flush(std::function<void()> f) { on_flush_ = std::move(f); }

  // Bytes waiting to be written, buffered or held.
  size_t buffered() const { return offset_ + held_bytes_; }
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
  // Pieces queued before the open run of the buffer: closed runs of buf_ and held pieces, in
  // wire order. Empty whenever nothing is held.
  std::vector<struct iovec> pieces_;
  size_t run_start_ = 0;  // where the open run of buf_ begins
  size_t held_bytes_ = 0;
  std::vector<std::shared_ptr<const void>> keeps_;
  Error err_;  // first write error of conn_; once set never cleared
  std::function<void()> on_flush_;
  uint64_t conn_writes_ = 0;
};

}  // namespace zarn::internal::transport::http2

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP2_BUF_WRITER_H_
