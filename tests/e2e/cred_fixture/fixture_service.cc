// SPDX-License-Identifier: Apache-2.0
#include "tests/e2e/cred_fixture/fixture_service.h"

#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>

#include "zarn/codes/codes.h"
#include "zarn/internal/oauth2/oauth2_testing.h"
#include "zarn/interop/test_server.h"
#include "zarn/metadata/metadata.h"
#include "zarn/status/status.h"

namespace zarn::e2e {

namespace zt = interop::zarn_testing;
using codes::Code;

// Backs the credential tests with a service that works out who a call's token belongs to before
// handing the call to the stock interop test server. Tokens come from the issuer, which keeps
// grants for lookup and a separate log of secrets, both under one mutex. The authentication step
// tries the issuer first and falls back to the JWT verifier, if there is one, for tokens the
// issuer does not know. Only the unary call uses the resulting grant in its reply; the other calls
// need just the pass or fail.
std::string Issuer::Issue(const std::string& account, const std::string& scope) {
  std::string token = "fx." + RandomSecret();
  std::lock_guard<std::mutex> l(mu_);
  issued_[token] = Grant{account, scope};
  // Logged under the same lock as the grant, so a token that Lookup can find is already in
  // Secrets().
  secrets_.push_back(token);
  return token;
}

std::optional<Grant> Issuer::Lookup(const std::string& token) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = issued_.find(token);
  if (it == issued_.end()) return std::nullopt;
  return it->second;
}

// Adds to the log only: a value seen here does not become a token that Lookup accepts. Repeats are
// kept, so one secret may appear several times.
void Issuer::Saw(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  secrets_.push_back(secret);
}

// Returns a copy made under the lock, so the caller can walk it while server threads append.
std::vector<std::string> Issuer::Secrets() const {
  std::lock_guard<std::mutex> l(mu_);
  return secrets_;
}

std::string RandomSecret() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();
  std::string out;
  // Two digits and the terminating NUL. The zero padding keeps each byte at two characters (10
  // becomes "0a"), so the result always has 64.
  char hex[3];
  for (unsigned char c : b) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    out += hex;
  }
  return out;
}

std::pair<std::unique_ptr<JWTVerifier>, Error> JWTVerifier::FromPEMFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {nullptr, Error::New("cannot open the key file " + path)};
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) return {nullptr, Error::New("no PEM private key in " + path)};
  // The constructor is private, which rules out make_unique. From here the verifier owns the key
  // and its destructor frees it.
  return {std::unique_ptr<JWTVerifier>(new JWTVerifier(key)), Error()};
}

JWTVerifier::~JWTVerifier() { EVP_PKEY_free(key_); }

std::pair<nlohmann::json, Error> JWTVerifier::Verify(std::string_view jwt) const {
  size_t a = jwt.find('.');
  // With no dot at all, a + 1 would wrap from npos to 0, so npos is passed on instead. For
  // "h.c.s", a is 1 and b is 3; one dot or three fail the check below.
  size_t b = a == std::string_view::npos ? a : jwt.find('.', a + 1);
  if (b == std::string_view::npos || jwt.find('.', b + 1) != std::string_view::npos) {
    return {{}, Error::New("not a compact JWT")};
  }
  auto header = internal::oauth2::testing::Base64URLDecode(std::string(jwt.substr(0, a)));
  auto claims =
      internal::oauth2::testing::Base64URLDecode(std::string(jwt.substr(a + 1, b - a - 1)));
  auto sig = internal::oauth2::testing::Base64URLDecode(std::string(jwt.substr(b + 1)));
  if (!header || !claims || !sig) return {{}, Error::New("bad base64url in the JWT")};
  // The false argument turns off exceptions: bad JSON gives a discarded value, which the is_object
  // test then rejects.
  nlohmann::json h = nlohmann::json::parse(*header, nullptr, false);
  nlohmann::json c = nlohmann::json::parse(*claims, nullptr, false);
  if (!h.is_object() || !c.is_object()) return {{}, Error::New("JWT parts are not JSON objects")};
  if (h.value("alg", "") != "RS256" || h.value("typ", "") != "JWT") {
    return {{}, Error::New("JWT header is not RS256/JWT")};
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature covers the encoded text "header.claims", without the second dot, not the decoded
  // JSON.
  std::string_view signed_part = jwt.substr(0, b);
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()),
                             signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return {{}, Error::New("JWT signature does not verify")};
  return {std::move(c), Error()};
}

std::string TestServiceAudience(std::string authority) {
  if (authority.size() >= 4 && authority.compare(authority.size() - 4, 4, ":443") == 0) {
    authority.resize(authority.size() - 4);
  }
  return "https://" + authority + "/zarn.testing.TestService";
}

FixtureService::FixtureService(std::string server_id, std::shared_ptr<Issuer> issuer,
                               std::shared_ptr<const JWTVerifier> verifier,
                               std::string username_override)
    : server_id_(std::move(server_id)),
      issuer_(std::move(issuer)),
      verifier_(std::move(verifier)),
      username_override_(std::move(username_override)),
      inner_(interop::NewTestServer()) {}

std::pair<Grant, Error> FixtureService::Authenticate(const ContextPtr& ctx) const {
  auto [md, ok] = metadata::FromIncomingContext(ctx);
  // A call without credentials is not an error; it goes on with an empty grant.
  if (!ok || !md) return {Grant{}, Error()};
  std::vector<std::string> auth = md->Get("authorization");
  if (auth.empty()) return {Grant{}, Error()};
  // Never echo the value: the client logs the status it gets.
  const Error unknown = status::NewError(Code::Unauthenticated, "fixture: unknown token");
  if (auth.size() != 1) return {Grant{}, unknown};
  // Recorded before parsing, so a value that is rejected further down is in the log too.
  issuer_->Saw(auth[0]);
  size_t blank = auth[0].find(' ');
  if (blank == std::string::npos || auth[0].substr(0, blank) != "Bearer") return {Grant{}, unknown};
  std::string token = auth[0].substr(blank + 1);
  if (auto g = issuer_->Lookup(token)) return {*g, Error()};
  if (!verifier_) return {Grant{}, unknown};
  auto [claims, err] = verifier_->Verify(token);
  // The verifier's specific reason is dropped, so the client gets the same status whichever check
  // failed.
  if (err) return {Grant{}, unknown};
  std::vector<std::string> authority = md->Get(":authority");
  // The order matters: contains comes before operator[], which would insert a missing key, and
  // is_string before get, which throws on another type.
  if (authority.empty() || !claims.contains("aud") || !claims["aud"].is_string() ||
      claims["aud"].get<std::string>() != TestServiceAudience(authority[0]) ||
      !claims.contains("sub") || !claims["sub"].is_string()) {
    return {Grant{}, unknown};
  }
  // A self-signed token carries no issued scope, so the scope stays empty.
  return {Grant{claims["sub"].get<std::string>(), ""}, Error()};
}

std::pair<std::unique_ptr<zt::Empty>, Error> FixtureService::EmptyCall(const ContextPtr& ctx,
                                                                       const zt::Empty& in) {
  if (auto [g, err] = Authenticate(ctx); err) return {nullptr, err};
  return inner_->EmptyCall(ctx, in);
}

std::pair<std::unique_ptr<zt::SimpleResponse>, Error> FixtureService::UnaryCall(
    const ContextPtr& ctx, const zt::SimpleRequest& in) {
  auto [grant, aerr] = Authenticate(ctx);
  if (aerr) return {nullptr, aerr};
  auto [reply, err] = inner_->UnaryCall(ctx, in);
  // Checked before the reply is touched, since the fields below are set through the pointer.
  if (err || !reply) return {std::move(reply), err};
  if (in.fill_username()) {
    // Without an override, a call that had no authorization header reports an empty username.
    reply->set_username(username_override_.empty() ? grant.account : username_override_);
  }
  if (in.fill_oauth_scope()) reply->set_oauth_scope(grant.scope);
  if (in.fill_server_id()) reply->set_server_id(server_id_);
  return {std::move(reply), Error()};
}

Error FixtureService::StreamingOutputCall(const zt::StreamingOutputCallRequest& in,
                                          zt::TestService_StreamingOutputCallServer& stream) {
  // The grant is unused here. Authenticating first means a rejected call never reaches the inner
  // server, and the stream is left untouched.
  if (auto [g, err] = Authenticate(stream.Context()); err) return err;
  return inner_->StreamingOutputCall(in, stream);
}

Error FixtureService::StreamingInputCall(zt::TestService_StreamingInputCallServer& s) {
  if (auto [g, err] = Authenticate(s.Context()); err) return err;
  return inner_->StreamingInputCall(s);
}

Error FixtureService::FullDuplexCall(zt::TestService_FullDuplexCallServer& s) {
  if (auto [g, err] = Authenticate(s.Context()); err) return err;
  return inner_->FullDuplexCall(s);
}

Error FixtureService::HalfDuplexCall(zt::TestService_HalfDuplexCallServer& s) {
  if (auto [g, err] = Authenticate(s.Context()); err) return err;
  return inner_->HalfDuplexCall(s);
}

}  // namespace zarn::e2e
