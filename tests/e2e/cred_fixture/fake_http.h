// SPDX-License-Identifier: Apache-2.0
// A small HTTP/1.1 server for the fixture's fake token endpoint and metadata server: one thread
// polls every listener and connection (non-blocking sockets), one request per connection, then
// the connection closes. Bounded: at most kMaxConns connections (more are closed at accept), a
// request of at most kMaxRequestBytes (a larger one gets 413), a connection idle longer than
// kIdleLimit is dropped, a "hang" answer keeps the connection open without a byte until the
// client gives up or the idle limit passes.
//
// Thread safety: Listen before Start; the handlers run on the server's thread, one at a time.
// Stop (or the destructor) joins the thread.
#ifndef TESTS_E2E_CRED_FIXTURE_FAKE_HTTP_H_
#define TESTS_E2E_CRED_FIXTURE_FAKE_HTTP_H_

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zarn::e2e {

struct HTTPRequest {
  std::string method;
  std::string path;                            // the target before '?'
  std::string query;                           // after '?', undecoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct HTTPResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool hang = false;  // send nothing, keep the connection open
};

using HTTPHandler = std::function<HTTPResponse(const HTTPRequest&)>;

class FakeHTTPServer {
 public:
  static constexpr int kMaxConns = 64;
  static constexpr size_t kMaxRequestBytes = 64 * 1024;
  static constexpr std::chrono::seconds kIdleLimit{120};

  FakeHTTPServer() = default;
  ~FakeHTTPServer() { Stop(); }
  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  // Listens on host:port (0: any free port); returns the port, or 0 on failure.
  int Listen(const std::string& host, int port, HTTPHandler handler);
  void Start();
  void Stop();

 private:
  struct listener {
    int fd;
    HTTPHandler handler;
  };
  struct conn {
    int fd;
    size_t listener;
    std::string in, out;
    bool answered = false, hanging = false, closed = false;
    std::chrono::steady_clock::time_point last;
  };
  void run();
  void onReadable(conn& c);
  void parse(conn& c);

  std::vector<listener> listeners_;
  int wake_[2] = {-1, -1};  // a pipe: Stop writes, the loop wakes and ends
  std::thread thread_;
};

// Percent-decoding of a form or query component ('+' is a blank).
std::string FormDecode(const std::string& s);
// name=value pairs of an application/x-www-form-urlencoded text (a later name wins).
std::map<std::string, std::string> ParseForm(const std::string& s);

}  // namespace zarn::e2e

#endif  // TESTS_E2E_CRED_FIXTURE_FAKE_HTTP_H_
