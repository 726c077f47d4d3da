// SPDX-License-Identifier: Apache-2.0
#include "tests/e2e/cred_fixture/fake_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zarn::e2e {

namespace {

// Serves scripted HTTP answers from one polling thread. Listen binds sockets and stores each with
// its handler; Start launches the loop, which accepts connections, gathers bytes until a whole
// request parses, calls the handler of the socket it came in on, sends the rendered answer and
// closes. The loop owns the connections, so they need no lock, while the listener list is shared
// and must not change while it runs. Stop wakes the loop through a pipe and joins it before
// closing the listening sockets.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    default:
      return "Status";
  }
}

// Header names are stored through this, so lookups must use lower case, as "content-length" does
// below. The cast matters because tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// A complete request parsed from the head of `in`; false while more bytes are needed, or with
// bad set when the bytes can never form one.
bool parseRequest(const std::string& in, HTTPRequest* req, bool* bad) {
  // Nothing is consumed from the buffer, so each attempt parses again from the first byte until
  // the blank line and the body are in.
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t line_end = in.find("\r\n");
  std::string line = in.substr(0, line_end);
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
  if (s2 == std::string::npos) {
    *bad = true;
    return false;
  }
  req->method = line.substr(0, s1);
  // For "GET /a?b=c HTTP/1.1" the blanks are at 3 and 10, so the target is the 6 characters
  // "/a?b=c", giving path "/a" and query "b=c".
  std::string target = line.substr(s1 + 1, s2 - s1 - 1);
  size_t q = target.find('?');
  req->path = target.substr(0, q);
  req->query = q == std::string::npos ? "" : target.substr(q + 1);
  size_t pos = line_end + 2;
  // The last header's line break is the one found at end, so pos becomes end + 2 and the loop
  // stops; with no headers at all it starts there.
  while (pos < end) {
    size_t e = in.find("\r\n", pos);
    std::string h = in.substr(pos, e - pos);
    size_t colon = h.find(':');
    if (colon != std::string::npos)
      req->headers[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
    pos = e + 2;
  }
  size_t len = 0;
  if (auto it = req->headers.find("content-length"); it != req->headers.end()) {
    char* stop = nullptr;
    unsigned long long v = std::strtoull(it->second.c_str(), &stop, 10);
    // Trailing text such as "12x" leaves stop short of the terminator. "-1" wraps to a huge value
    // and fails the size test, while an empty value counts as 0.
    if (*stop != '\0' || v > FakeHTTPServer::kMaxRequestBytes) {
      *bad = true;
      return false;
    }
    len = static_cast<size_t>(v);
  }
  if (in.size() < end + 4 + len) return false;
  req->body = in.substr(end + 4, len);
  return true;
}

std::string render(const HTTPResponse& r) {
  return "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) +
         "\r\nContent-Type: " + r.content_type +
         "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" +
         r.body;
}

}  // namespace

// "a%20b+c" gives "a b c". A '%' without two hex digits after it, as in "%zz" or a final "%4", is
// kept as it stands.
std::string FormDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its name or value. "a=1&&b"
// gives a="1" and b="": empty pairs are skipped and a name without '=' gets an empty value.
std::map<std::string, std::string> ParseForm(const std::string& s) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t amp = s.find('&', pos);
    if (amp == std::string::npos) amp = s.size();
    std::string pair = s.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out[FormDecode(pair.substr(0, eq))] =
          eq == std::string::npos ? "" : FormDecode(pair.substr(eq + 1));
    }
    pos = amp + 1;
  }
  return out;
}

int FakeHTTPServer::Listen(const std::string& host, int port, HTTPHandler handler) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof sa;
  // getsockname overwrites sa with the bound address, which is how port 0 turns into the port the
  // kernel chose.
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, kMaxConns) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return 0;
  }
  listeners_.push_back(listener{fd, std::move(handler)});
  return ntohs(sa.sin_port);
}

void FakeHTTPServer::Start() {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  thread_ = std::thread([this] { run(); });
}

// A second call, or one without Start, is fine: the thread is not joinable, the list is empty and
// the pipe ends are -1.
void FakeHTTPServer::Stop() {
  if (thread_.joinable()) {
    char b = 1;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
  }
  for (auto& l : listeners_) close(l.fd);
  listeners_.clear();
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void FakeHTTPServer::onReadable(conn& c) {
  char buf[8192];
  bool eof = false;
  for (;;) {
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      c.last = std::chrono::steady_clock::now();
      if (c.in.size() > kMaxRequestBytes + 8192) break;
      continue;
    }
    if (n == 0) {
      eof = true;
      break;
    }
    if (errno == EINTR) continue;
    break;
  }
  if (!c.answered) parse(c);
  // The client closed its side: a request that never completed, or a hanging answer, ends.
  if (eof && (!c.answered || c.hanging)) c.closed = true;
}

void FakeHTTPServer::parse(conn& c) {
  HTTPRequest req;
  bool bad = false;
  if (parseRequest(c.in, &req, &bad)) {
    // Runs on the polling thread, so a slow handler holds up every connection. Setting answered
    // keeps later bytes from calling it again.
    HTTPResponse r = listeners_[c.listener].handler(req);
    c.answered = true;
    if (r.hang) {
      c.hanging = true;
    } else {
      c.out = render(r);
    }
  } else if (bad || c.in.size() > kMaxRequestBytes) {
    c.answered = true;
    c.out = render(HTTPResponse{413, "text/plain", "request too large or malformed\n", false});
  }
}

void FakeHTTPServer::run() {
  std::vector<conn> conns;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{wake_[0], POLLIN, 0});
    for (auto& l : listeners_) fds.push_back(pollfd{l.fd, POLLIN, 0});
    for (auto& c : conns) {
      short ev = POLLIN;
      if (!c.out.empty()) ev |= POLLOUT;
      fds.push_back(pollfd{c.fd, ev, 0});
    }
    // The one-second timeout lets the idle check below run even when no socket has an event.
    int n = poll(fds.data(), fds.size(), 1000);
    // After EINTR revents are still the zeros set above, so the round goes on as if nothing
    // happened.
    if (n < 0 && errno != EINTR) std::abort();
    if (fds[0].revents) break;
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < listeners_.size(); ++i) {
      if (!(fds[1 + i].revents & POLLIN)) continue;
      // Accepts until the non-blocking socket has no more to give; a blocking one would stall the
      // loop here.
      for (;;) {
        int fd = accept4(listeners_[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (conns.size() >= static_cast<size_t>(kMaxConns)) {
          close(fd);
          continue;
        }
        conns.push_back(conn{fd, i, "", "", false, false, false, now});
      }
    }
    // Entries are ordered pipe, listeners, connections: with two listeners base is 3 and
    // connection 0 sits at fds[3].
    size_t base = 1 + listeners_.size();
    // fds was built before accepting, so only the first `polled` conns have an entry.
    size_t polled = fds.size() - base;
    for (size_t i = 0; i < polled; ++i) {
      conn& c = conns[i];
      short re = fds[base + i].revents;
      if (re & (POLLIN | POLLHUP | POLLERR)) onReadable(c);
      // An answer made by onReadable just above goes out in the next round, since POLLOUT is
      // requested only for output that existed when fds was built.
      if (!c.out.empty() && (re & POLLOUT)) {
        // send may take only part, so the rest stays in out. MSG_NOSIGNAL turns a vanished peer
        // into an error instead of a SIGPIPE that would end the process.
        ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w > 0) c.out.erase(0, static_cast<size_t>(w));
        // Dropping the output after a hard error makes the connection count as flushed, so it is
        // closed below.
        if (w < 0 && errno != EAGAIN && errno != EINTR) c.out.clear();
        c.last = now;
      }
    }
    // Done: answered and flushed (not hanging), peer gone, or idle too long.
    std::vector<conn> keep;
    for (auto& c : conns) {
      bool done =
          c.closed || (c.answered && !c.hanging && c.out.empty()) || c.last + kIdleLimit < now;
      if (done) {
        close(c.fd);
      } else {
        keep.push_back(std::move(c));
      }
    }
    conns = std::move(keep);
  }
  for (auto& c : conns) close(c.fd);
}

}  // namespace zarn::e2e
