// SPDX-License-Identifier: Apache-2.0
// serverHandlerTransport: a ServerTransport serving exactly one call that arrived as one request
// of the generic HTTP/2 server (httpserver), so an embedding program can mount a Server as an
// HTTP handler.
//
// The request's headers become the call's metadata and deadline, its body the call's receive
// stream; response headers, body writes and trailers carry the reply and the status. Only the
// request's task (the one running HandleStreams) touches the response writer: WriteHeader,
// Write and WriteStatus hand a write function to it and wait until it is taken (then run) or
// the transport closes (ErrConnClosing). A hand-over made on the request's task itself (the
// server refusing a stream from inside the start-stream function) runs inline.
//
// Ownership: the writer and the request must outlive HandleStreams; the transport is shared by
// the server's bookkeeping, the stream and its own helper tasks.
//
// Thread safety: every ServerTransport operation may be called from any task.
#ifndef ZARN_INTERNAL_TRANSPORT_HANDLER_SERVER_H_
#define ZARN_INTERNAL_TRANSPORT_HANDLER_SERVER_H_

#include <memory>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/internal/transport/httpserver/request.h"
#include "zarn/internal/transport/transport.h"

namespace zarn::internal::transport {

// The request is refused (no transport) with a plain error: "Zarn requires HTTP/2", "invalid
// Zarn request method", "invalid Zarn request content-type", "Zarn requires a response writer
// that supports flushing"; or with a status error Internal "malformed time-out: %v" or
// "malformed binary metadata: %v".
std::pair<std::shared_ptr<ServerTransport>, Error> NewServerHandlerTransport(
    httpserver::ResponseWriter& rw, httpserver::Request& req,
    std::shared_ptr<stats::Handler> stats);

// How a body read error reaches the call: EOF and unexpected EOF unchanged; an http2 stream
// error whose code maps to a status code as that status with the error's text; a text holding
// "body closed by handler" as Canceled; anything else a temporary ConnectionError with the
// error's text as description and the error as cause.
Error mapRecvMsgError(const Error& err);

// Unread body bytes past which the body reader stops reading until the call catches up, so a
// call that stops reading cannot make the request's body fill memory.
inline constexpr size_t kHandlerMaxUnread = 1 << 20;
// The size of each receive buffer the body is read into.
inline constexpr size_t kHandlerReadBuffer = 8196;

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_HANDLER_SERVER_H_
