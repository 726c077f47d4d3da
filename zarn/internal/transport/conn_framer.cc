// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/conn_framer.h"

#include <algorithm>

namespace zarn::internal::transport {

// Joins a frame reader and a batching writer over one connection, and sends DATA frames whose
// payload is held, not copied. Header, prefix and payload all pass through writer_, so they leave
// in call order.
framer::framer(const ConnPtr& conn, int writeBufferSize, int readBufferSize,
               uint32_t maxHeaderListSize)
    : conn_(conn),
      writer_(std::make_unique<http2::bufWriter>(*conn_, std::max(0, writeBufferSize))) {
  http2::FramerOptions opts;
  opts.read_buffer_size = readBufferSize;
  opts.max_header_list_size = maxHeaderListSize;
  fr_ = std::make_unique<http2::Framer>(*conn_, *writer_, opts);
}

Error framer::WriteDataHeld(uint32_t streamID, bool endStream, const char* a, size_t an,
                            const char* p, size_t n, std::shared_ptr<const void> keep) {
  if (n == 0) return fr_->WriteData(streamID, endStream, http2::AsBytes(std::string_view(a, an)));
  // The header announces both parts: a 5-byte prefix and 100 payload bytes give 105, which must
  // follow directly.
  if (Error e = fr_->WriteDataHeader(streamID, endStream, an + n)) return e;
  if (an > 0) {
    if (Error e = writer_->Write(a, an).second) return e;
  }
  return writer_->WriteHeld(p, n, std::move(keep)).second;
}

}  // namespace zarn::internal::transport
