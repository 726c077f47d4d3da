// SPDX-License-Identifier: Apache-2.0
// Request and ResponseWriter: what a handler of the generic HTTP server sees of one request.
//
// Header names are kept in lower case (HTTP/2 sends them so; the HTTP/1.x front folds them), so
// lookups are exact. A Request is made by the server before the handler runs and is not changed
// by the server afterwards, except through its Body and the ending of its Context.
//
// Thread safety: a Request, its Body and its ResponseWriter belong to the handler's task; Body
// Close and the Context may be used from any task.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTPSERVER_REQUEST_H_
#define ZARN_INTERNAL_TRANSPORT_HTTPSERVER_REQUEST_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/io.h"
#include "zarn/credentials/credentials.h"

namespace zarn::internal::transport::httpserver {

// Header fields by lower-case name, the values of one name in arrival order. A name present
// with no values is kept: for response headers it suppresses a header the server would add
// itself ("date").
class Header {
 public:
  // The first value of name, or "" when absent.
  std::string Get(const std::string& name) const;
  const std::vector<std::string>* Values(const std::string& name) const;
  void Add(const std::string& name, std::string value);
  void Set(const std::string& name, std::string value);
  void Del(const std::string& name);
  // Keeps name with no values (see above).
  void Suppress(const std::string& name);
  bool Has(const std::string& name) const { return fields_.count(Lower(name)) != 0; }
  const std::map<std::string, std::vector<std::string>>& Fields() const { return fields_; }

  static std::string Lower(const std::string& s);

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// The request body. Read follows the Reader contract: at the end of the body {0, ErrEOF()};
// when the client reset the stream, an http2 StreamError with its code; after Close, an error
// whose text contains "body closed by handler". Close wakes a Read blocked on another task and
// gives the unread bytes back to flow control; it is idempotent.
class Body : public Reader {
 public:
  virtual Error Close() = 0;
};

struct Request {
  std::string Method;
  int ProtoMajor = 2;  // 1 for a request of the HTTP/1.x front
  int ProtoMinor = 0;
  std::string Path;        // the ":path" (request target), query included
  std::string Host;        // ":authority", or the HTTP/1.x "host" header
  std::string RemoteAddr;  // "host:port" of the client
  Header Headers;          // without the pseudo-headers
  std::shared_ptr<Body> body;
  // Non-null when the connection is secured; its TLSInfo for TLS.
  std::shared_ptr<credentials::AuthInfo> AuthInfo;
  // Ends when the client resets the stream or the connection ends (with ErrCanceled()).
  ContextPtr Context;
};

// The response of one request, used only by the handler's task.
//
// Header() is the response header until WriteHeader (or the first Write or Flush) sends it. The
// values of "trailer" declare trailers: a declared name set in Header() after the header went
// out is sent as a trailer, as is every name "trailer:<key>" (sent as <key>). Trailers go out
// when the handler returns. Write after the header blocks while 64 KiB of body is unsent and
// fails once the stream or connection has ended.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sends the header with this status; later calls do nothing.
  virtual void WriteHeader(int status) = 0;
  // Sends the header with status 200 first if it has not gone out.
  virtual IOResult Write(const void* p, size_t n) = 0;
  // Whether Flush sends what was written so far (false for writers that buffer the response).
  virtual bool CanFlush() const = 0;
  // Sends the header (status 200 if none was set) and any written body bytes now.
  virtual void Flush() = 0;
};

}  // namespace zarn::internal::transport::httpserver

#endif  // ZARN_INTERNAL_TRANSPORT_HTTPSERVER_REQUEST_H_
