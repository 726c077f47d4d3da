// SPDX-License-Identifier: Apache-2.0
// Server: a generic HTTP/2 server over nghttp2's server session, with a minimal HTTP/1.x front.
//
// Every accepted connection runs on one task of the event loops, which owns its nghttp2 session:
// it feeds the bytes a small reader task hands over, runs the response operations that handler
// tasks queue to it and writes what the session wants to send. Each request runs the handler
// on a task of its own (TryGo; a request no task can be had for is refused with RST_STREAM
// REFUSED_STREAM). Flow control is manual: window updates are sent only as the handler reads
// the body (or closes it), so unread request bytes never exceed the stream window.
//
// A connection that does not start with the HTTP/2 client preface (checked after the TLS
// handshake, whatever ALPN gave) is read as one HTTP/1.x request, handed to the handler, answered
// with its buffered response and closed.
//
// Thread safety: Serve may run on several listeners at once; Close may be called from any task
// or thread, any number of times.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTPSERVER_SERVER_H_
#define ZARN_INTERNAL_TRANSPORT_HTTPSERVER_SERVER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "zarn/base/error.h"
#include "zarn/base/net.h"
#include "zarn/base/wait.h"
#include "zarn/credentials/credentials.h"
#include "zarn/internal/transport/httpserver/request.h"

namespace zarn::internal::transport::httpserver {

using Handler = std::function<void(ResponseWriter&, Request&)>;

class Conn;

class Server {
 public:
  explicit Server(Handler handler);
  // Closes the server and waits for its connections to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on listener until it fails or Close; the listener stays the caller's
  // (Close closes it). Returns the accept error, or success after Close.
  Error Serve(Listener& listener);
  // Likewise, securing each connection with creds->ServerHandshake first (bounded by 10 s).
  Error Serve(Listener& listener, std::shared_ptr<credentials::TransportCredentials> creds);
  // Closes every listener being served and every connection (handlers see their request
  // contexts end and their writes fail), then waits until the connection tasks have ended.
  void Close();

 private:
  friend class Conn;
  void serveConn(ConnPtr raw, std::shared_ptr<credentials::TransportCredentials> creds);

  const Handler handler_;

  std::mutex mu_;
  bool closed_ = false;                    // guarded by mu_; set once by Close
  std::set<Listener*> listeners_;          // guarded by mu_; those inside Serve
  std::set<std::shared_ptr<Conn>> conns_;  // guarded by mu_; live connections
  size_t tasks_ = 0;                       // guarded by mu_; live connection tasks
  CondVar cv_;                             // signalled when tasks_ drops
};

}  // namespace zarn::internal::transport::httpserver

#endif  // ZARN_INTERNAL_TRANSPORT_HTTPSERVER_SERVER_H_
