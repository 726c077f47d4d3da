// SPDX-License-Identifier: Apache-2.0
#include "zarn/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "zarn/base/format.h"

namespace zarn {
namespace {

// Works on ASCII letters and ignores the locale, so schemes and host names compare the same in
// whichever environment the process runs.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// IP addresses, as 16 bytes (IPv4 in its IPv4-mapped form), for NO_PROXY matching.

using IP16 = std::array<unsigned char, 16>;

std::optional<IP16> parseIP(const std::string& s) {
  IP16 ip{};
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(&ip[12], &a4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool isV4(const IP16& ip) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

bool isLoopback(const IP16& ip) {
  if (isV4(ip)) return ip[12] == 127;
  IP16 one{};
  one[15] = 1;
  return ip == one;
}

struct cidr {
  IP16 net{};
  int bits = 0;  // prefix length in the 128-bit form
  bool v4 = false;
  bool contains(const IP16& ip) const {
    // The families must agree first: "::/0" has bits 0, so the loop would compare nothing and
    // accept IPv4 hosts too.
    if (v4 != isV4(ip)) return false;
    for (int i = 0; i < bits; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((ip[byte] >> bit) & 1) != ((net[byte] >> bit) & 1)) return false;
    }
    return true;
  }
};

std::optional<cidr> parseCIDR(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = parseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string len = s.substr(slash + 1);
  // Three digits at most keep n at 999 or below, so the int can't overflow before the range check.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  cidr c;
  c.v4 = s.find(':') == std::string::npos;
  if ((c.v4 && n > 32) || n > 128) return std::nullopt;
  // IPv4 addresses sit behind a 96-bit mapped prefix, so a /24 compares 120 bits.
  c.bits = c.v4 ? 96 + n : n;
  c.net = *ip;
  return c;
}

// The last colon decides. "[::1]:80" has ']' before it and "host:80" has a single colon, so both
// have a port; "::1" has several colons and no bracket, so it has none.
bool hasPort(const std::string& s) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  // "[v6]:port" or "host:port", not a bare IPv6 address.
  return s.front() == '[' ? s[colon - 1] == ']' : s.find(':') == colon;
}

// Whether NO_PROXY (lower-cased, trimmed entries) lets `addr` ("host:port") use a proxy.
bool useProxy(const std::string& noProxy, const std::string& addr) {
  if (addr.empty()) return true;
  auto [hp, err] = SplitHostPort(addr);
  // false means connect directly, also for an address that can't be split into host and port.
  if (err) return false;
  std::string host = lower(trim(hp.first));
  const std::string& port = hp.second;
  // localhost and loopback addresses go direct whatever NO_PROXY holds, since these checks come
  // before the list is read.
  if (host == "localhost") return false;
  std::optional<IP16> ip = parseIP(host);
  if (ip && isLoopback(*ip)) return false;

  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string p = lower(trim(std::string_view(noProxy).substr(start, comma - start)));
    // start moves on before the checks, since several of them leave by continue and would
    // otherwise see the same entry again. After the last entry it is one past the size, which ends
    // the loop.
    start = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return false;
    // A CIDR entry is matched against numeric hosts only; a host name isn't resolved to test it.
    if (auto c = parseCIDR(p)) {
      if (ip && c->contains(*ip)) return false;
      continue;
    }
    std::string phost = p, pport;
    if (hasPort(p)) {
      auto [php, perr] = SplitHostPort(p);
      if (perr) continue;
      phost = php.first;
      pport = php.second;
      if (phost.empty()) continue;  // no host part: a malformed entry
    }
    if (auto pip = parseIP(phost)) {
      // Comparing the 16 bytes lets different spellings of one address match. A port in the entry
      // narrows it to that port.
      if (ip && *ip == *pip && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.com" becomes ".example.com", which matches subdomains but not example.com itself.
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = false;
    // An entry without a leading dot covers the host and its subdomains. "example.com" becomes
    // ".example.com" with matchHost set, so example.com and a.example.com go direct, while
    // myexample.com doesn't match for want of the dot.
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) && (pport.empty() || pport == port)) {
      return false;
    }
  }
  return true;
}

// "host:port" of the request, with the scheme's default port when it has none.
std::string canonicalAddr(const httpRequest& req) {
  if (auto [hp, err] = SplitHostPort(req.Host); !err) return req.Host;
  std::string host = req.Host;
  // "[::1]" loses its brackets here so that JoinHostPort gets the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return JoinHostPort(host, req.Scheme == "http" ? "80" : "443");
}

// ---------------------------------------------------------------------------------------------
// URL parsing on libcurl's parser.

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The part, decoded, or nullopt when the URL has none.
std::optional<std::string> urlPart(CURLU* u, CURLUPart what, unsigned int flags) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  // libcurl allocated the string, so it is copied and given back through curl_free.
  curl_free(out);
  return s;
}

std::pair<ProxyURL, Error> parseURL(const std::string& text) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return {{}, Error::New("out of memory")};
  // The flag accepts schemes that libcurl can't transfer; parseProxyURL decides which schemes
  // count.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return {{}, Error::New(curl_url_strerror(rc))};
  ProxyURL url;
  url.Scheme = lower(urlPart(u.get(), CURLUPART_SCHEME, 0).value_or(""));
  url.Host = urlPart(u.get(), CURLUPART_HOST, 0).value_or("");
  if (auto port = urlPart(u.get(), CURLUPART_PORT, 0)) url.Host += ":" + *port;
  // Credentials are decoded because basicAuth needs the plain bytes: "p%40ss" becomes "p@ss".
  if (auto user = urlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE)) {
    url.HasUser = true;
    url.Username = *user;
  }
  if (auto pass = urlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)) {
    // A password without a user name still sets HasUser, so the handshake sends the authorization
    // header with an empty name.
    url.HasUser = true;
    url.HasPassword = true;
    url.Password = *pass;
  }
  return {url, Error()};
}

// The environment is read once, at the first call, and later changes to the variables have no
// effect here. The object is never deleted, so the reference stays valid while the process exits.
ProxyConfig& processConfig() {
  static ProxyConfig* cfg =
      new ProxyConfig(proxyConfigFromEnv([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      }));
  return *cfg;
}

std::mutex& chooserMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Callers hold chooserMu while they use the reference. An empty function means that no override is
// set.
ProxyFunc& chooser() {
  static ProxyFunc* f = new ProxyFunc();
  return *f;
}

// ---------------------------------------------------------------------------------------------
// The CONNECT exchange.

// Bounds every read and write on a connection by a context: its deadline becomes the
// connection's, and its end moves the deadline to now, which wakes a call in progress.
class ContextBound {
 public:
  ContextBound(const ContextPtr& ctx, const ConnPtr& conn) : ctx_(ctx), conn_(conn) {
    // The deadline is set before OnDone is registered. The other way round, a context cancelled in
    // between would move the deadline to now and this line would then push it back to later.
    if (auto d = ctx->Deadline()) conn->SetDeadline(*d);
    // The weak pointer keeps the registered callback from prolonging the connection's life.
    std::weak_ptr<Conn> weak = conn;
    handle_ = ctx->OnDone([weak] {
      if (auto c = weak.lock()) c->SetDeadline(Clock::now());
    });
  }
  ~ContextBound() { handle_.Stop(); }
  ContextBound(const ContextBound&) = delete;
  ContextBound& operator=(const ContextBound&) = delete;

  // The error to report for a failed call: the context's once it has ended.
  Error Explain(Error err) const {
    if (ctx_->Err()) return ctx_->Err();
    // Only the context sets the connection's deadline, which may wake a call just before the
    // context's own timer fires.
    if (err.Is(ErrDeadline())) return ctx_->Deadline() ? ErrDeadlineExceeded() : ErrCanceled();
    return err;
  }
  // Ends the binding; false when the context ended (the connection may have a past deadline).
  bool Release() {
    // Stopping comes before clearing the deadline, since a callback still armed could set a past
    // deadline just after it was cleared.
    if (!handle_.Stop()) return false;
    return !conn_->SetDeadline(std::nullopt) && !ctx_->Err();
  }

 private:
  const ContextPtr ctx_;
  const ConnPtr conn_;
  Context::OnDoneHandle handle_;
};

// A buffered reader of 4096-byte chunks over the connection.
class bufReader {
 public:
  explicit bufReader(Conn& c) : c_(c) {}

  // Reads one more chunk into the buffer.
  Error fill() {
    char chunk[4096];
    auto [n, err] = c_.Read(chunk, sizeof chunk);
    buf_.append(chunk, n);
    // Bytes that arrive along with an error are used first and the error is dropped here. A read
    // with neither bytes nor error counts as an unexpected end, so callers that loop for more data
    // can't spin.
    if (n > 0) return Error();
    return err ? err : ErrUnexpectedEOF();
  }
  // The next line (without its end: LF or CRLF); the line may be at most `limit` bytes.
  std::pair<std::string, Error> line(size_t limit) {
    while (true) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string l = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return {l, Error()};
      }
      if (buf_.size() - pos_ > limit) return {"", Error::New("response head too large")};
      if (Error err = fill()) {
        // ErrEOF is kept for a peer that closed without sending a byte; an end after part of the
        // response is ErrUnexpectedEOF.
        if (err == ErrEOF() && buf_.size() == pos_ && pos_ == 0) return {"", ErrEOF()};
        return {"", err == ErrEOF() ? ErrUnexpectedEOF() : err};
      }
    }
  }
  // Up to n bytes, at least one unless at the end.
  std::pair<std::string, Error> read(size_t n) {
    // The connection is read only once the buffer is used up. ErrEOF passes through unchanged,
    // because readErrorBody judges it by the body's framing.
    if (pos_ == buf_.size()) {
      if (Error err = fill()) return {"", err};
    }
    size_t take = std::min(n, buf_.size() - pos_);
    std::string out = buf_.substr(pos_, take);
    pos_ += take;
    return {out, Error()};
  }
  // buf_ isn't trimmed as it is used, so this counts the bytes consumed since the start, and
  // readResponseHead can bound the whole head with it.
  size_t consumed() const { return pos_; }
  // The bytes read from the connection but not yet used.
  std::string rest() const { return buf_.substr(pos_); }

 private:
  Conn& c_;
  std::string buf_;
  size_t pos_ = 0;
};

struct httpResponse {
  int ProtoMajor = 1, ProtoMinor = 1;
  int StatusCode = 0;
  std::string Status;  // "407 Proxy Authentication Required"
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;

  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [k, v] : Header) {
      if (lower(k) == lower(name)) return v;
    }
    return std::nullopt;
  }
  // Status line, headers and body, as the error quotes them.
  std::string render() const {
    std::string out = Sprintf("HTTP/%d.%d %s\r\n", ProtoMajor, ProtoMinor, Status);
    for (const auto& [k, v] : Header) out += k + ": " + v + "\r\n";
    out += "\r\n";
    out += Body;
    return out;
  }
};

Error badStringError(std::string_view what, const std::string& val) {
  return Error::New(Sprintf("%s %q", what, val));
}

// "content-type" -> "Content-Type".
std::string canonicalKey(std::string k) {
  bool upper = true;
  for (char& c : k) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return k;
}

std::pair<bool, std::pair<int, int>> parseHTTPVersion(const std::string& v) {
  // The length must be exactly 8, with one digit on either side of the dot: "HTTP/1.1" gives 1 and
  // 1, while "HTTP/2" is refused.
  if (v.size() != 8 || v.compare(0, 5, "HTTP/") != 0 || v[6] != '.' || v[5] < '0' || v[5] > '9' ||
      v[7] < '0' || v[7] > '9') {
    return {false, {0, 0}};
  }
  return {true, {v[5] - '0', v[7] - '0'}};
}

// Reads the status line and the headers.
Error readResponseHead(bufReader& r, httpResponse* resp) {
  auto [line, err] = r.line(kMaxResponseHead);
  if (err) return err;
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return badStringError("malformed HTTP response", line);
  std::string proto = line.substr(0, sp);
  std::string status = line.substr(sp + 1);
  // "HTTP/1.1 200 OK" leaves proto "HTTP/1.1" and status "200 OK". Extra spaces before the code
  // are dropped; a status of spaces alone becomes empty and fails the code check below.
  status.erase(0, status.find_first_not_of(' ') == std::string::npos
                      ? status.size()
                      : status.find_first_not_of(' '));
  resp->Status = status;
  std::string code = status.substr(0, status.find(' '));
  if (code.size() != 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return badStringError("malformed HTTP status code", code);
  }
  resp->StatusCode = std::stoi(code);
  auto [ok, ver] = parseHTTPVersion(proto);
  if (!ok) return badStringError("malformed HTTP version", proto);
  resp->ProtoMajor = ver.first;
  resp->ProtoMinor = ver.second;
  while (true) {
    // line limits a single line, so the total is checked here as well, or an endless run of short
    // headers would keep the buffer growing.
    if (r.consumed() > kMaxResponseHead) return Error::New("response head too large");
    auto [h, herr] = r.line(kMaxResponseHead);
    if (herr) return herr;
    if (h.empty()) return Error();
    // A folded line continues the previous header's value, joined by one space. With no earlier
    // header it falls through to the colon check.
    if ((h[0] == ' ' || h[0] == '\t') && !resp->Header.empty()) {
      resp->Header.back().second += " " + std::string(trim(h));
      continue;
    }
    size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) {
      return badStringError("malformed MIME header line:", h);
    }
    resp->Header.emplace_back(canonicalKey(std::string(trim(h.substr(0, colon)))),
                              std::string(trim(h.substr(colon + 1))));
  }
}

// Reads at most kMaxQuotedBody bytes of an error response's body, as its framing says.
Error readErrorBody(bufReader& r, httpResponse* resp) {
  int sc = resp->StatusCode;
  // These statuses carry no body, so waiting for one could block until the peer closes or the
  // context ends.
  if ((sc >= 100 && sc < 200) || sc == 204 || sc == 304) return Error();
  // Reads n body bytes or stops early at the quoting cap. The framing promised n bytes, so an end
  // of the connection inside them is unexpected.
  auto want = [&](size_t n) -> Error {
    while (n > 0 && resp->Body.size() < kMaxQuotedBody) {
      auto [chunk, err] = r.read(std::min(n, kMaxQuotedBody - resp->Body.size()));
      if (err) return err == ErrEOF() ? ErrUnexpectedEOF() : err;
      n -= chunk.size();
      resp->Body += chunk;
    }
    return Error();
  };
  // Chunked framing is looked at before Content-Length, since HTTP/1.1 gives it precedence when
  // both are present.
  if (auto te = resp->get("Transfer-Encoding");
      te && lower(*te).find("chunked") != std::string::npos) {
    while (resp->Body.size() < kMaxQuotedBody) {
      auto [size_line, err] = r.line(kMaxResponseHead);
      if (err) return err;
      // A chunk extension after ';' is ignored: "1a;x=y" gives "1a", which is 1 * 16 + 10 = 26
      // bytes.
      std::string hex = size_line.substr(0, size_line.find(';'));
      size_t n = 0;
      hex = std::string(trim(hex));
      // 15 hex digits make at most 60 bits, which a 64-bit size_t holds.
      if (hex.empty() || hex.size() > 15) return Error::New("malformed chunked encoding");
      for (char c : hex) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return Error::New("malformed chunked encoding");
        n = n * 16 + static_cast<size_t>(d);
      }
      if (n == 0) return Error();
      size_t before = resp->Body.size();
      if (Error e = want(n)) return e;
      if (resp->Body.size() - before < n) return Error();  // capped
      // Takes the line end after the chunk's data, so that the next pass starts at a size line.
      if (auto [crlf, cerr] = r.line(2); cerr) return cerr;
    }
    return Error();
  }
  if (auto cl = resp->get("Content-Length")) {
    std::string v(trim(*cl));
    // A number of 18 digits stays below the long long limit of about 9.2e18, so stoll can't throw.
    if (v.empty() || v.size() > 18 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return badStringError("bad Content-Length", v);
    }
    return want(static_cast<size_t>(std::stoll(v)));
  }
  // Delimited by the end of the connection.
  while (resp->Body.size() < kMaxQuotedBody) {
    auto [chunk, err] = r.read(kMaxQuotedBody - resp->Body.size());
    // Without a stated length, the end of the connection is the normal end of the body, unlike in
    // want.
    if (err == ErrEOF()) return Error();
    if (err) return err;
    resp->Body += chunk;
  }
  return Error();
}

// The tunnel: reads go through the bytes the exchange read ahead, everything else straight to
// the connection to the proxy.
class bufConn final : public Conn {
 public:
  bufConn(ConnPtr conn, std::string buffered) : conn_(std::move(conn)), buf_(std::move(buffered)) {}

  IOResult Read(void* buf, size_t n) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (pos_ < buf_.size()) {
        // Buffered bytes are returned at once, even if fewer than n; reading on to fill buf could
        // block on a peer that has nothing more to send.
        size_t take = std::min(n, buf_.size() - pos_);
        std::memcpy(buf, buf_.data() + pos_, take);
        pos_ += take;
        if (pos_ == buf_.size()) {
          buf_.clear();
          buf_.shrink_to_fit();
          pos_ = 0;
        }
        return {take, Error()};
      }
    }
    return conn_->Read(buf, n);
  }
  IOResult Write(const void* buf, size_t n) override { return conn_->Write(buf, n); }
  IOResult Writev(const struct iovec* iov, int count) override { return conn_->Writev(iov, count); }
  Error Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(std::optional<TimePoint> t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(std::optional<TimePoint> t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<TimePoint> t) override { return conn_->SetWriteDeadline(t); }
  int SyscallFd() const override { return conn_->SyscallFd(); }

 private:
  const ConnPtr conn_;
  std::mutex mu_;    // guards buf_ and pos_ (one reader at a time, but cheap to be safe)
  std::string buf_;  // bytes the proxy sent after its response head, not yet read
  size_t pos_ = 0;
};

}  // namespace

const Error& errDisabled() {
  static const Error* e = new Error(Error::New("proxy is disabled for the address").Lasting());
  return *e;
}

std::pair<ProxyURL, Error> parseProxyURL(const std::string& value) {
  auto [url, err] = parseURL(value);
  if (err || (url.Scheme != "http" && url.Scheme != "https" && url.Scheme != "socks5")) {
    if (auto [again, aerr] = parseURL("http://" + value); !aerr) return {again, Error()};
  }
  if (err) return {{}, Errorf("invalid proxy address %q: %v", value, err)};
  return {url, Error()};
}

ProxyConfig proxyConfigFromEnv(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto any = [&](const char* a, const char* b) {
    for (const char* n : {a, b}) {
      // The first name wins, and an empty value counts as unset, so the second is tried next.
      if (auto v = getenv(n); v && !v->empty()) return *v;
    }
    return std::string();
  };
  ProxyConfig cfg;
  cfg.HTTPProxy = any("HTTP_PROXY", "http_proxy");
  cfg.HTTPSProxy = any("HTTPS_PROXY", "https_proxy");
  cfg.NoProxy = any("NO_PROXY", "no_proxy");
  auto rm = getenv("REQUEST_METHOD");
  cfg.CGI = rm && !rm->empty();
  return cfg;
}

std::pair<std::optional<ProxyURL>, Error> proxyForRequest(const ProxyConfig& cfg,
                                                          const httpRequest& req) {
  std::string proxy;
  if (req.Scheme == "https") proxy = cfg.HTTPSProxy;
  // Under CGI, request headers appear as HTTP_* variables, so a client's Proxy header would look
  // like HTTP_PROXY. The HTTP proxy is therefore left out in that mode, while HTTPS_PROXY still
  // applies to https requests.
  if (proxy.empty() && !cfg.CGI) proxy = cfg.HTTPProxy;
  if (proxy.empty()) return {std::nullopt, Error()};
  if (!useProxy(cfg.NoProxy, canonicalAddr(req))) return {std::nullopt, Error()};
  auto [url, err] = parseProxyURL(proxy);
  if (err) return {std::nullopt, err};
  return {url, Error()};
}

ProxyFunc httpProxyFromEnvironment() {
  {
    std::lock_guard<std::mutex> lock(chooserMu());
    // A copy is returned, so the function runs after the lock is released.
    if (chooser()) return chooser();
  }
  return [](const httpRequest& req) { return proxyForRequest(processConfig(), req); };
}

ProxyFunc SetHTTPProxyFromEnvironment(ProxyFunc f) {
  // Fetched before taking the lock, since httpProxyFromEnvironment locks the same non-recursive
  // mutex. The result is callable even when no override was set, so passing it back restores the
  // earlier behaviour.
  ProxyFunc before = httpProxyFromEnvironment();
  std::lock_guard<std::mutex> lock(chooserMu());
  chooser() = std::move(f);
  return before;
}

std::pair<std::optional<ProxyURL>, Error> mapAddress(const ContextPtr&,
                                                     const std::string& address) {
  // The "https" scheme puts HTTPS_PROXY first, with HTTP_PROXY as the fallback, and gives an
  // address without a port 443 for the NO_PROXY check.
  auto [url, err] = httpProxyFromEnvironment()(httpRequest{"https", address});
  if (err) return {std::nullopt, err};
  if (!url) return {std::nullopt, errDisabled()};
  return {url, Error()};
}

ContextDialer newProxyDialer(ContextDialer base) {
  return [base = std::move(base)](const ContextPtr& ctx,
                                  const std::string& addr) -> std::pair<ConnPtr, Error> {
    auto [url, err] = mapAddress(ctx, addr);
    // errDisabled isn't a failure: url is then empty and base dials addr directly.
    if (err && err != errDisabled()) return {nullptr, err};
    // For addr "api.example:443" and proxy "proxy:3128", base connects to proxy:3128 and the
    // CONNECT request names api.example:443.
    std::string target = url ? url->Host : addr;
    auto [conn, derr] = base(ctx, target);
    if (derr) return {nullptr, derr};
    if (url) return doHTTPConnectHandshake(ctx, std::move(conn), addr, *url);
    return {std::move(conn), Error()};
  };
}

std::string httpOutgoingRequest::Bytes() const {
  // Host serves as the request target and as the Host header: "CONNECT example.com:443 HTTP/1.1",
  // then "Host: example.com:443".
  std::string out = Method + " " + Host + " HTTP/1.1\r\nHost: " + Host + "\r\n";
  for (const auto& [k, v] : Header) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

Error sendHTTPRequest(const ContextPtr&, const httpOutgoingRequest& req, Conn& conn) {
  std::string bytes = req.Bytes();
  auto [n, err] = conn.Write(bytes.data(), bytes.size());
  (void)n;
  return err;
}

std::string basicAuth(const std::string& username, const std::string& password) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = username + ":" + password;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // "a:b" is 61 3a 62 in hex, split into 24, 19, 41 and 34, which gives "YTpi". The casts keep a
    // byte above 7f from being sign-extended over its neighbours.
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte is left: its 8 bits fill two characters with zero bits behind them, so "a:bc" ends as
  // "YTpiYw==".
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes are left: their 16 bits fill three characters, so "a:" gives "YTo=".
    uint32_t v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Takes over conn: on success it comes back wrapped in a bufConn, and on failure it is closed and
// null is returned with the error.
std::pair<ConnPtr, Error> doHTTPConnectHandshake(const ContextPtr& ctx, ConnPtr conn,
                                                 const std::string& backendAddr,
                                                 const ProxyURL& proxyURL) {
  auto fail = [&](Error err) -> std::pair<ConnPtr, Error> {
    // bound holds a second reference to the connection, so letting go of conn would not be enough
    // to end it at this point.
    conn->Close();
    return {nullptr, err};
  };
  ContextBound bound(ctx, conn);

  httpOutgoingRequest req;
  req.Method = "CONNECT";
  req.Host = backendAddr;
  req.Header.emplace_back("User-Agent", std::string(proxyUserAgent));
  if (proxyURL.HasUser) {
    req.Header.emplace_back("Proxy-Authorization",
                            "Basic " + basicAuth(proxyURL.Username, proxyURL.Password));
  }
  if (Error err = sendHTTPRequest(ctx, req, *conn)) {
    return fail(Errorf("failed to write the HTTP request: %v", bound.Explain(err)));
  }

  bufReader r(*conn);
  httpResponse resp;
  if (Error err = readResponseHead(r, &resp)) {
    return fail(Errorf("reading server HTTP response: %v", bound.Explain(err)));
  }
  // 200 alone opens the tunnel; another 2xx status is reported as a failure.
  if (resp.StatusCode != 200) {
    // When the body can't be read, the message quotes the status alone and drops err.
    if (Error err = readErrorBody(r, &resp)) {
      return fail(Errorf("failed to do connect handshake, status code: %s", resp.Status));
    }
    return fail(Errorf("failed to do connect handshake, response: %q", resp.render()));
  }
  // The binding ends before the tunnel is handed over, or the dial context's deadline would still
  // cut the connection off later. A context that has ended by now fails the dial even though the
  // proxy accepted it.
  if (!bound.Release()) {
    return fail(
        Errorf("reading server HTTP response: %v", ctx->Err() ? ctx->Err() : ErrCanceled()));
  }
  // A backend that speaks first may have had its bytes read along with the response head; passing
  // on the rest keeps them from being lost.
  return {std::make_shared<bufConn>(std::move(conn), r.rest()), Error()};
}

}  // namespace zarn
