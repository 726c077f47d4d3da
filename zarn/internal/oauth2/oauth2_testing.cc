// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/oauth2/oauth2_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace zarn::internal::oauth2::testing {
namespace {

// Runs a small HTTP/1.1 or https server on one background thread, and makes the token answers, key
// JSON, environment changes, directories and JWT checks that tests put around it. Serve polls a
// wake pipe, the listening socket and the open connections; plain-HTTP bytes collect per
// connection until Parse finds a complete request, which Record stores under mu_ before the
// handler picks the answer. Https connections go through ServeTLS on that same thread, so a slow
// one delays the rest. A byte on the wake pipe ends Serve, and the thread is joined before tls_ is
// set or the descriptors are closed.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Undoes form encoding: "a+b%3D" becomes "a b=". A '%' with fewer than two characters after it is
// kept as it stands.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A complete request in buf, or nullopt while more bytes are needed.
std::optional<FakeRequest> Parse(const std::string& buf) {
  // The blank line ends the head. The buffer is parsed from its start on each call, so callers
  // append the new bytes and try again.
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  FakeRequest r;
  std::istringstream head(buf.substr(0, end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> r.method >> r.target;
  while (std::getline(head, line)) {
    // getline splits at '\n' and leaves the '\r'. The last header line has none, because the head
    // was cut just before the final "\r\n\r\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are lowered so that lookups such as "content-length" below work however the client
    // wrote them. A repeated header keeps its last value.
    r.headers[Lower(line.substr(0, colon))] = value;
  }
  size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    length = std::stoul(it->second);
  }
  // The 4 is the length of "\r\n\r\n". With end = 50 and a Content-Length of 10, the request is
  // complete at 64 bytes; without the header the length is 0 and the head alone is enough.
  if (buf.size() < end + 4 + length) return std::nullopt;
  r.body = buf.substr(end + 4, length);
  return r;
}

// The phrase is only informative, since clients act on the number: a 500 goes out as "500 Status".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    default:
      return "Status";
  }
}

}  // namespace

std::map<std::string, std::string> FakeRequest::Form() const {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // Walks the pairs between '&' signs. "a=1&b" gives a -> "1" and b -> "", a repeated name keeps
  // its last value, and an empty body gives an empty map.
  while (pos <= body.size() && !body.empty()) {
    size_t amp = body.find('&', pos);
    std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    out[PercentDecode(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

FakeEndpoint::FakeEndpoint(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so endpoints of parallel tests do not collide;
  // getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 || pipe2(wake_fds_, O_CLOEXEC) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  host_port_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Started last, because Serve uses the descriptors and handler_ at once.
  thread_ = std::thread([this] { Serve(); });
}

FakeEndpoint::FakeEndpoint(Handler handler, const std::string& cert_file,
                           const std::string& key_file)
    : FakeEndpoint(std::move(handler)) {
  // The thread is already serving plain HTTP: stop it, then serve https.
  char b = 0;
  (void)!write(wake_fds_[1], &b, 1);
  thread_.join();
  // Takes the wake byte out of the pipe again. Left there, it would make the second Serve stop on
  // its first poll.
  char drain;
  (void)!read(wake_fds_[0], &drain, 1);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::abort();
  }
  // Set while no serving thread runs, so it needs no lock. A non-null tls_ is what makes Serve
  // hand connections to ServeTLS and URL return https; the listening socket and its port stay the
  // same.
  tls_ = ctx;
  thread_ = std::thread([this] { Serve(); });
}

FakeEndpoint::~FakeEndpoint() {
  char b = 0;
  (void)!write(wake_fds_[1], &b, 1);
  // Serve closes the connections still open, parked ones included, before it returns. The
  // descriptors below may be closed only after that, since the thread polls them.
  thread_.join();
  close(listen_fd_);
  close(wake_fds_[0]);
  close(wake_fds_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void FakeEndpoint::Record(const FakeRequest& req) {
  {
    // The lock covers only the append, so it is free again when the handler runs and a handler may
    // call Count or Requests.
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(req);
  }
  cv_.notify_all();
}

// Serves one connection from handshake to close with blocking calls on the serving thread. A
// failed handshake, an incomplete request or a handler without an answer just closes the
// connection.
void FakeEndpoint::ServeTLS(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buf;
    std::optional<FakeRequest> req;
    char chunk[4096];
    // Bounded by the socket timeout and the request's size.
    while (!req && buf.size() < (1u << 20)) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      req = Parse(buf);
    }
    if (req) {
      Record(*req);
      std::optional<FakeResponse> resp = handler_(*req);
      if (resp) {
        std::string out = "HTTP/1.1 " + std::to_string(resp->status) + " " + Reason(resp->status) +
                          "\r\nContent-Length: " + std::to_string(resp->body.size()) +
                          "\r\nConnection: close\r\n\r\n" + resp->body;
        SSL_write(ssl, out.data(), static_cast<int>(out.size()));
        SSL_shutdown(ssl);
      }
    }
  }
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close it
  // and the close below is needed.
  SSL_free(ssl);
  close(fd);
}

void FakeEndpoint::Serve() {
  struct Client {
    int fd;
    std::string buf;
    bool parked;  // answered nothing on purpose; kept open
  };
  std::vector<Client> clients;
  for (;;) {
    // Rebuilt each round with a fixed layout: 0 is the wake pipe, 1 the listening socket, and
    // clients[i] sits at i + 2.
    std::vector<pollfd> fds = {{wake_fds_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Client& c : clients)
      fds.push_back({c.fd, static_cast<short>(c.parked ? 0 : POLLIN), 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0 && tls_ != nullptr) {
        ServeTLS(fd);
      } else if (fd >= 0) {
        clients.push_back({fd, "", false});
      }
    }
    // Bounded by fds, not clients: a connection accepted just above has no poll result yet and
    // gets its turn in the next round.
    for (size_t i = 0; i + 2 < fds.size(); ++i) {
      Client& c = clients[i];
      if (fds[i + 2].revents == 0 || c.parked) continue;
      char buf[4096];
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n <= 0) {
        close(c.fd);
        // Only marked here. Erasing inside the loop would shift the later clients away from their
        // poll entries; erase_if removes the marked ones after it.
        c.fd = -1;
        continue;
      }
      c.buf.append(buf, static_cast<size_t>(n));
      std::optional<FakeRequest> req = Parse(c.buf);
      // An incomplete request stays in c.buf, and the next readable round appends to it.
      if (!req) continue;
      Record(*req);
      std::optional<FakeResponse> resp = handler_(*req);
      if (!resp) {
        c.parked = true;
        continue;
      }
      std::string out = "HTTP/1.1 " + std::to_string(resp->status) + " " + Reason(resp->status) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(resp->body.size()) + "\r\nConnection: close\r\n";
      for (const std::string& h : resp->headers) out += h + "\r\n";
      out += "\r\n" + resp->body;
      size_t off = 0;
      // A write may take only part of the answer, so it goes on from off until everything is out
      // or the write fails.
      while (off < out.size()) {
        ssize_t w = write(c.fd, out.data() + off, out.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      close(c.fd);
      c.fd = -1;
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
  for (const Client& c : clients) close(c.fd);
}

int FakeEndpoint::Count() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(requests_.size());
}

// Returns a copy, so the caller can go through it while the serving thread appends more.
std::vector<FakeRequest> FakeEndpoint::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// The condition is tested before the first wait, so requests that came before the call count too.
// Returns false if the time runs out first.
bool FakeEndpoint::WaitForCount(int n, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                      [&] { return static_cast<int>(requests_.size()) >= n; });
}

FakeResponse TokenAnswer(const std::string& token, const std::string& type, int expires_in) {
  nlohmann::json j = {{"access_token", token}, {"token_type", type}, {"expires_in", expires_in}};
  return {200, j.dump(), {}};
}

std::string ReadTestKey(const std::string& name) {
  // The environment variable wins over the directory compiled in. A file that cannot be opened
  // reads as an empty string.
  const char* dir = std::getenv("ZARN_TESTDATA_DIR");
  std::string path = std::string(dir != nullptr ? dir : ZARN_TESTDATA_DIR) + "/oauth/" + name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ServiceAccountJSON(const std::string& private_key_pem, const std::string& email,
                               const std::string& token_uri, const std::string& key_id,
                               const std::string& type) {
  // Made an object explicitly: with every argument empty the result is then "{}" and not "null".
  nlohmann::json j = nlohmann::json::object();
  if (!type.empty()) j["type"] = type;
  if (!email.empty()) j["client_email"] = email;
  if (!private_key_pem.empty()) j["private_key"] = private_key_pem;
  if (!key_id.empty()) j["private_key_id"] = key_id;
  if (!token_uri.empty()) j["token_uri"] = token_uri;
  return j.dump(2);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied before the change below, which may invalidate getenv's pointer. An unset variable
  // leaves old_ empty, which keeps it apart from one set to "", so the destructor restores either
  // state.
  if (const char* v = std::getenv(name)) old_ = v;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zarn_oauth2_test.XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so the template must be writable and holds the real
  // name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

// An existing file is replaced. The stream is flushed and closed as the function returns, so the
// contents are written out before the caller uses the path. rel must be relative, or it would
// replace path_ in the join.
std::string TempDir::Write(const std::string& rel, const std::string& contents) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << contents;
  return p.string();
}

std::optional<std::string> Base64URLDecode(const std::string& s) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;  // includes '=' padding and the standard alphabet's '+' and '/'
    }
    // Each character adds 6 bits and a byte leaves once 8 are there. "TWE" is 19, 22, 4: after two
    // characters 12 bits give 77 ('M') with 4 left, after the third 10 bits give 97 ('a') with 2
    // left. Bits already used move up and are masked or shifted out.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // One character left over after groups of four carries only 6 bits, too few for a byte, so no
  // encoder produces that length.
  if (s.size() % 4 == 1) return std::nullopt;
  return out;
}

DecodedJWT DecodeJWT(const std::string& jwt, const std::string& public_key_pem) {
  DecodedJWT d;
  size_t a = jwt.find('.');
  size_t b = a == std::string::npos ? a : jwt.find('.', a + 1);
  // Exactly two dots are required; a third one is refused here.
  if (b == std::string::npos || jwt.find('.', b + 1) != std::string::npos) {
    d.error = "not three parts";
    return d;
  }
  auto h = Base64URLDecode(jwt.substr(0, a));
  auto c = Base64URLDecode(jwt.substr(a + 1, b - a - 1));
  auto sig = Base64URLDecode(jwt.substr(b + 1));
  if (!h || !c || !sig) {
    d.error = "a part is not base64url without padding";
    return d;
  }
  // Filled before the key is read, so a bad key still leaves the texts to look at.
  d.header = *h;
  d.claims = *c;
  BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
  EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pub == nullptr) {
    d.error = "bad public key";
    return d;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature covers the encoded text "header.claims" with its dot, not the decoded JSON.
  std::string input = jwt.substr(0, b);
  // A signature that does not match leaves error empty, so callers must check signature_ok as
  // well. The comparison with 1 matters because OpenSSL may report failures as negative values.
  d.signature_ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pub);
  return d;
}

}  // namespace zarn::internal::oauth2::testing
