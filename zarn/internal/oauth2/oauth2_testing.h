// SPDX-License-Identifier: Apache-2.0
// Test helpers of the OAuth layer and the packages on top of it: a fake HTTP/1.1 endpoint on
// 127.0.0.1, service-account key files made from the build's test keys, and a JWT checker.
//
// Thread safety: FakeEndpoint's accessors may be called from any thread while it serves.
#ifndef ZARN_INTERNAL_OAUTH2_OAUTH2_TESTING_H_
#define ZARN_INTERNAL_OAUTH2_OAUTH2_TESTING_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/error.h"

namespace zarn::internal::oauth2::testing {

struct FakeRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The body read as an application/x-www-form-urlencoded form.
  std::map<std::string, std::string> Form() const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // extra "Name: value" lines
};

// A one-thread HTTP/1.1 server on 127.0.0.1 that answers each request with the handler's
// response, or never answers when the handler returns nullopt (the connection stays open until
// the endpoint stops). One request per connection; the connection is closed after the answer.
class FakeEndpoint {
 public:
  using Handler = std::function<std::optional<FakeResponse>(const FakeRequest&)>;

  explicit FakeEndpoint(Handler handler);
  // Serves https with the PEM certificate chain and key of the two files instead. Connections
  // are then served one at a time, each bounded by a 5 s socket timeout; the handler must answer.
  FakeEndpoint(Handler handler, const std::string& cert_file, const std::string& key_file);
  ~FakeEndpoint();
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;

  // "127.0.0.1:port".
  std::string HostPort() const { return host_port_; }
  // "http://127.0.0.1:port" + path ("https://..." when serving https).
  std::string URL(const std::string& path) const {
    return (tls_ != nullptr ? "https://" : "http://") + host_port_ + path;
  }
  // Requests received so far (complete ones, answered or not).
  int Count();
  std::vector<FakeRequest> Requests();
  // Waits (at most timeout_ms) until at least n requests arrived.
  bool WaitForCount(int n, int timeout_ms);

 private:
  void Serve();
  void ServeTLS(int fd);
  void Record(const FakeRequest& req);

  const Handler handler_;
  void* tls_ = nullptr;  // an SSL_CTX when serving https; owned
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::string host_port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FakeRequest> requests_;  // guarded by mu_
  std::thread thread_;
};

// The answer of a token endpoint: {"access_token": token, "token_type": type, "expires_in": secs}.
FakeResponse TokenAnswer(const std::string& token, const std::string& type = "Bearer",
                         int expires_in = 3600);

// A file of the build's test keys (ZARN_TESTDATA_DIR/oauth): "rsa_pkcs8.pem", ...
std::string ReadTestKey(const std::string& name);

// A service-account key's JSON. Empty arguments leave the field out.
std::string ServiceAccountJSON(const std::string& private_key_pem, const std::string& email,
                               const std::string& token_uri, const std::string& key_id = "kid-1",
                               const std::string& type = "service_account");

// Sets (or, for null, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory under TMPDIR (or /tmp), removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory, making the directories on its way.
  std::string Write(const std::string& rel, const std::string& contents) const;

 private:
  std::string path_;
};

// base64url without padding, decoded; nullopt when it is not.
std::optional<std::string> Base64URLDecode(const std::string& s);

struct DecodedJWT {
  std::string header;  // JSON text
  std::string claims;  // JSON text
  bool signature_ok = false;
  std::string error;  // why it could not be decoded; empty when it could
};
// Splits a compact JWT and checks its RS256 signature with the PEM public key.
DecodedJWT DecodeJWT(const std::string& jwt, const std::string& public_key_pem);

}  // namespace zarn::internal::oauth2::testing

#endif  // ZARN_INTERNAL_OAUTH2_OAUTH2_TESTING_H_
