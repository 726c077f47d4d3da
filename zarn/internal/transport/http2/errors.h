// SPDX-License-Identifier: Apache-2.0
// The two kinds of protocol violation the frame reader reports (RFC 7540 5.4).
//
// A ConnectionError means the connection can no longer be trusted (its framing or its HPACK
// state is broken): the transport sends GOAWAY with `code` and closes. A StreamError is confined
// to one stream (a malformed header list, say): the transport resets that stream with
// RST_STREAM `code` and keeps reading. Both travel inside a zarn::Error; find them with
// err.As<ConnectionError>() / err.As<StreamError>() or the helpers below.
//
// Thread safety: immutable values.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP2_ERRORS_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP2_ERRORS_H_

#include <cstdint>
#include <string>

#include "zarn/base/error.h"
#include "zarn/internal/transport/http2/http2_format.h"

namespace zarn::internal::transport::http2 {

class ConnectionError final : public ErrorRep {
 public:
  ConnectionError(ErrCode c, std::string r) : code(c), reason(std::move(r)) {}
  // "connection error: PROTOCOL_ERROR: <reason>".
  std::string Text() const override;

  const ErrCode code;
  // What was wrong, for logs and GOAWAY debug data.
  const std::string reason;
};

class StreamError final : public ErrorRep {
 public:
  StreamError(uint32_t s, ErrCode c, std::string r) : stream_id(s), code(c), reason(std::move(r)) {}
  // "stream error: stream ID 3; PROTOCOL_ERROR; <reason>".
  std::string Text() const override;

  const uint32_t stream_id;
  const ErrCode code;
  // The detail text; the client transport uses it as the ended stream's status message.
  const std::string reason;
};

Error NewConnectionError(ErrCode code, std::string reason);
Error NewStreamError(uint32_t stream_id, ErrCode code, std::string reason);

// The rep of `err` when it is that kind, else null.
inline const ConnectionError* AsConnectionError(const Error& err) {
  return err.As<ConnectionError>();
}
inline const StreamError* AsStreamError(const Error& err) { return err.As<StreamError>(); }

}  // namespace zarn::internal::transport::http2

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP2_ERRORS_H_
