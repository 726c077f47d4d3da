// SPDX-License-Identifier: Apache-2.0
// framer: a transport's HTTP/2 frame reader and buffered frame writer over its connection.
//
// The reading side belongs to the transport's reader task; the writing side to whoever writes
// (set-up first, then the writer loop only). Writes go into a bufWriter that batches frames and
// leaves in one system write when its batch size is reached or on Flush.
#ifndef ZARN_INTERNAL_TRANSPORT_CONN_FRAMER_H_
#define ZARN_INTERNAL_TRANSPORT_CONN_FRAMER_H_

#include <memory>

#include "zarn/base/net.h"
#include "zarn/internal/transport/http2/buf_writer.h"
#include "zarn/internal/transport/http2/framer.h"

namespace zarn::internal::transport {

class framer {
 public:
  // A negative write buffer size counts as 0 (no batching); a read buffer size of 0 or less reads
  // frames straight from the connection. Header lists above `maxHeaderListSize` come back
  // truncated. The connection must outlive the framer.
  framer(const ConnPtr& conn, int writeBufferSize, int readBufferSize, uint32_t maxHeaderListSize);

  http2::Framer& fr() { return *fr_; }
  http2::bufWriter& writer() { return *writer_; }
  Error Flush() { return writer_->Flush(); }
  // One DATA frame of the `an` bytes at a (copied: a message's prefix) followed by the `n` at p,
  // which are not copied: `keep` owns them until they are written. Either part may be empty.
  Error WriteDataHeld(uint32_t streamID, bool endStream, const char* a, size_t an, const char* p,
                      size_t n, std::shared_ptr<const void> keep);
  size_t Buffered() const { return writer_->buffered(); }
  // Whether err is the connection's own write failure (as opposed to, say, an invalid frame).
  bool IsConnWriteError(const Error& err) const { return err && err == writer_->err(); }

 private:
  ConnPtr conn_;
  std::unique_ptr<http2::bufWriter> writer_;
  std::unique_ptr<http2::Framer> fr_;
};

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_CONN_FRAMER_H_
