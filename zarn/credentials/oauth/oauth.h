// SPDX-License-Identifier: Apache-2.0
// OAuth 2.0 and JWT per-call credentials. Each kind sends one header, "authorization", whose
// value is the token's type as written (Token::Type), a blank and the access token, and each
// requires transport security:
//   TokenSource     tokens of an OAuth token source (the metadata server, application defaults)
//   jwtAccess       a self-signed JWT from a service-account key, signed anew for every call
//   oauthAccess     one fixed token, never refreshed
//   serviceAccount  JWT-bearer tokens from a service-account key, reused until shortly before
//                   they expire
//
// Errors never quote a key, a token or an answer: they name a field, a byte offset or a status.
//
// Thread safety: GetRequestMetadata may be called by many streams at once. jwtAccess and
// oauthAccess are immutable; the others serialise their fetches (one fetch at a time; callers that
// arrive meanwhile wait for it, each no longer than its own context).
#ifndef ZARN_CREDENTIALS_OAUTH_OAUTH_H_
#define ZARN_CREDENTIALS_OAUTH_OAUTH_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/credentials/credentials.h"
#include "zarn/internal/oauth2/oauth2.h"

namespace zarn::credentials::oauth {

namespace oauth2 = ::zarn::internal::oauth2;

// Per-call credentials over a token source. The source's fetch is bounded by the OAuth layer's
// request bounds; a caller waiting for another's fetch leaves when its own context ends.
class TokenSource final : public PerRPCCredentials {
 public:
  // source must not be null.
  explicit TokenSource(std::shared_ptr<oauth2::TokenSource> source);

  std::pair<std::map<std::string, std::string>, Error> GetRequestMetadata(
      const ContextPtr& ctx, std::vector<std::string> uris) override;
  bool RequireTransportSecurity() const override { return true; }
  // The wrapped source's token.
  std::pair<oauth2::Token, Error> Token();

 private:
  const std::shared_ptr<oauth2::TokenSource> source_;
};

// A self-signed JWT for every call, its audience the call's first URI. The key is parsed at each
// call, so a bad key fails every call rather than the constructor.
class jwtAccess final : public PerRPCCredentials {
 public:
  explicit jwtAccess(std::string jsonKey) : jsonKey_(std::move(jsonKey)) {}

  // Errors: the key's parse or signing error; "oauth: no audience URI for the JWT" when uris is
  // empty. ctx is not used.
  std::pair<std::map<std::string, std::string>, Error> GetRequestMetadata(
      const ContextPtr& ctx, std::vector<std::string> uris) override;
  bool RequireTransportSecurity() const override { return true; }

 private:
  const std::string jsonKey_;
};

// One fixed token: no request, never an error, even once the token has expired.
class oauthAccess final : public PerRPCCredentials {
 public:
  explicit oauthAccess(oauth2::Token token) : token_(std::move(token)) {}

  std::pair<std::map<std::string, std::string>, Error> GetRequestMetadata(
      const ContextPtr& ctx, std::vector<std::string> uris) override;
  bool RequireTransportSecurity() const override { return true; }

 private:
  const oauth2::Token token_;
};

// JWT-bearer tokens from a service-account key, cached while Valid (replaced from 10 s before
// expiry). Eight streams that start at once make one fetch. The fetch runs on the first caller's
// thread under that caller's context and the request bounds (30 s in all); a failed fetch empties
// the cache and is reported to the callers that waited for it, and the next call fetches again.
class serviceAccount final : public PerRPCCredentials {
 public:
  // t: a token to start from (tests); config must not be null.
  explicit serviceAccount(std::shared_ptr<const oauth2::JWTConfig> config,
                          std::optional<oauth2::Token> t = std::nullopt);

  std::pair<std::map<std::string, std::string>, Error> GetRequestMetadata(
      const ContextPtr& ctx, std::vector<std::string> uris) override;
  bool RequireTransportSecurity() const override { return true; }

 private:
  const std::shared_ptr<const oauth2::JWTConfig> config_;
  // The cache: holds the last good token and serialises fetches under its own lock.
  const std::shared_ptr<oauth2::TokenSource> cache_;
};

// Reads the whole key file; "credentials: failed to read the service account key file: %v" when
// it cannot be read. A file that is not a key still succeeds; every call then fails.
std::pair<std::shared_ptr<PerRPCCredentials>, Error> NewJWTAccessFromFile(
    const std::string& keyFile);
// Never fails; nothing is parsed until the first call.
std::shared_ptr<PerRPCCredentials> NewJWTAccessFromKey(std::string jsonKey);
// Never fails; holds a copy of token.
std::shared_ptr<PerRPCCredentials> NewOauthAccess(const oauth2::Token& token);
// The virtual machine's default service account through the metadata server, no scopes. Never
// fails and makes no request here.
std::shared_ptr<PerRPCCredentials> NewNimbrel();
// The key must be a service-account key (JSON, "type" "service_account", an RSA private key);
// the OAuth layer's error otherwise. scopes is copied.
std::pair<std::shared_ptr<PerRPCCredentials>, Error> NewServiceAccountFromKey(
    std::string_view jsonKey, const std::vector<std::string>& scopes);
// Reads the file ("credentials: failed to read the service account key file: %v"), then as
// NewServiceAccountFromKey.
std::pair<std::shared_ptr<PerRPCCredentials>, Error> NewServiceAccountFromFile(
    const std::string& keyFile, const std::vector<std::string>& scopes);
// The application-default credentials (oauth2::FindDefaultTokenSource): ctx bounds only the
// discovery; its error is returned unchanged.
std::pair<std::shared_ptr<PerRPCCredentials>, Error> NewApplicationDefault(
    const ContextPtr& ctx, const std::vector<std::string>& scopes);

}  // namespace zarn::credentials::oauth

#endif  // ZARN_CREDENTIALS_OAUTH_OAUTH_H_
