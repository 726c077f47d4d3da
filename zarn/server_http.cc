// SPDX-License-Identifier: Apache-2.0
// Server::ServeHTTP: one request of the generic HTTP/2 server served as one call.
#include <string>

#include "zarn/internal/transport/handler_server.h"
#include "zarn/server.h"

namespace zarn {

void Server::ServeHTTP(internal::transport::httpserver::ResponseWriter& w,
                       internal::transport::httpserver::Request& r) {
  auto [st, err] = internal::transport::NewServerHandlerTransport(w, r, opts.statsHandler);
  if (err) {
    std::string text = err.Text();
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    (void)w.Write(text.data(), text.size());
    return;
  }
  if (!addConn(st)) return;
  serveStreams(st);
  removeConn(st);
}

}  // namespace zarn
