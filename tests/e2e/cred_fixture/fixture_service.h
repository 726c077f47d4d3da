// SPDX-License-Identifier: Apache-2.0
// The credential fixture's test service and what its fakes issued.
//
// `Issuer` remembers every access token the fake token endpoint and the fake metadata server
// handed out, with the account and scope it was issued for, and every secret the fixture saw
// (assertions, tokens, authorization values, refresh tokens, client secrets), so that a test can
// check that none of them reached a log line. `JWTVerifier` checks RS256 signatures with the test
// service account's key. `FixtureService` is the interop test service that also fills username,
// oauth_scope and server_id from what the call's "authorization" header proves.
//
// Thread safety: Issuer may be used from any thread; JWTVerifier is immutable after construction;
// FixtureService is called by the server's workers, any number at once.
#ifndef TESTS_E2E_CRED_FIXTURE_FIXTURE_SERVICE_H_
#define TESTS_E2E_CRED_FIXTURE_FIXTURE_SERVICE_H_

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/error.h"
#include "zarn/interop/zarn_testing/test_service.h"

namespace zarn::e2e {

// Who a token was issued to.
struct Grant {
  std::string account;
  std::string scope;
};

class Issuer {
 public:
  // A new random access token bound to account and scope.
  std::string Issue(const std::string& account, const std::string& scope);
  // The grant of a token this issuer handed out, if any.
  std::optional<Grant> Lookup(const std::string& token) const;
  // Remembers a secret the fixture received or made (empty ones are ignored).
  void Saw(const std::string& secret);
  std::vector<std::string> Secrets() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Grant> issued_;  // guarded by mu_
  std::vector<std::string> secrets_;     // guarded by mu_; in the order seen
};

// 32 random bytes in hex.
std::string RandomSecret();

class JWTVerifier {
 public:
  // Loads the key from a PEM file (a private key serves: its public half verifies).
  static std::pair<std::unique_ptr<JWTVerifier>, Error> FromPEMFile(const std::string& path);
  ~JWTVerifier();
  JWTVerifier(const JWTVerifier&) = delete;
  JWTVerifier& operator=(const JWTVerifier&) = delete;

  // The claims of a compact RS256 JWT whose signature verifies, or an error naming what failed
  // (never the token's text).
  std::pair<nlohmann::json, Error> Verify(std::string_view jwt) const;

 private:
  explicit JWTVerifier(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_;  // owned
};

// The audience a self-signed token for the test service names on `authority`.
std::string TestServiceAudience(std::string authority);

class FixtureService final : public interop::zarn_testing::TestServiceServer {
 public:
  // verifier may be null: then only issued tokens are known. A non-empty username_override is
  // reported instead of the account a token proves.
  FixtureService(std::string server_id, std::shared_ptr<Issuer> issuer,
                 std::shared_ptr<const JWTVerifier> verifier, std::string username_override = "");

  std::pair<std::unique_ptr<interop::zarn_testing::Empty>, Error> EmptyCall(
      const ContextPtr& ctx, const interop::zarn_testing::Empty& in) override;
  std::pair<std::unique_ptr<interop::zarn_testing::SimpleResponse>, Error> UnaryCall(
      const ContextPtr& ctx, const interop::zarn_testing::SimpleRequest& in) override;
  Error StreamingOutputCall(
      const interop::zarn_testing::StreamingOutputCallRequest& in,
      interop::zarn_testing::TestService_StreamingOutputCallServer& stream) override;
  Error StreamingInputCall(interop::zarn_testing::TestService_StreamingInputCallServer& s) override;
  Error FullDuplexCall(interop::zarn_testing::TestService_FullDuplexCallServer& s) override;
  Error HalfDuplexCall(interop::zarn_testing::TestService_HalfDuplexCallServer& s) override;

  // Who the call's "authorization" header names: an empty grant when it has none, the grant of
  // an issued token, the sub of a self-signed token for this service; Unauthenticated otherwise.
  std::pair<Grant, Error> Authenticate(const ContextPtr& ctx) const;

 private:
  const std::string server_id_;
  const std::shared_ptr<Issuer> issuer_;
  const std::shared_ptr<const JWTVerifier> verifier_;
  const std::string username_override_;
  const std::shared_ptr<interop::zarn_testing::TestServiceServer> inner_;
};

}  // namespace zarn::e2e

#endif  // TESTS_E2E_CRED_FIXTURE_FIXTURE_SERVICE_H_
