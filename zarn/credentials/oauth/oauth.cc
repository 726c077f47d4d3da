// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/oauth/oauth.h"

#include "zarn/base/format.h"
#include "zarn/credentials/tls_config.h"

namespace zarn::credentials::oauth {
namespace {

using Metadata = std::map<std::string, std::string>;

// Builds the single-entry map that all four credential kinds return on success. The scheme comes
// from Type(), not from the raw token_type field: a token "tok" of type "BEARER" gives "Bearer
// tok".
Metadata Header(const oauth2::Token& t) {
  return {{"authorization", t.Type() + " " + t.access_token}};
}

// Fetches with the JWT-bearer grant under the caller's context, for serviceAccount's cache.
class bearerFetch final : public oauth2::TokenSource {
 public:
  explicit bearerFetch(std::shared_ptr<const oauth2::JWTConfig> config)
      : config_(std::move(config)) {}
  // Passes on the context it is given, so a fetch ends with the deadline of the caller that
  // started it.
  std::pair<oauth2::Token, Error> TokenContext(const ContextPtr& ctx) override {
    return config_->FetchToken(ctx);
  }

 private:
  const std::shared_ptr<const oauth2::JWTConfig> config_;
};

// Shared by both file-based constructors, so an unreadable file gives the same error text
// whichever credentials were asked for.
std::pair<std::string, Error> ReadKeyFile(const std::string& path) {
  auto [data, err] = ReadFile(path);
  if (err) return {"", Errorf("credentials: failed to read the service account key file: %v", err)};
  return {std::move(data), Error()};
}

}  // namespace

TokenSource::TokenSource(std::shared_ptr<oauth2::TokenSource> source)
    : source_(std::move(source)) {}

std::pair<Metadata, Error> TokenSource::GetRequestMetadata(const ContextPtr& ctx,
                                                           std::vector<std::string>) {
  // The context lets this stream give up waiting; the fetch itself is bounded by the layer.
  auto [token, err] = source_->TokenContext(ctx);
  if (err) return {{}, err};
  return {Header(token), Error()};
}

// Takes no context, so unlike GetRequestMetadata the caller cannot bound the wait here.
std::pair<oauth2::Token, Error> TokenSource::Token() { return source_->Token(); }

std::pair<Metadata, Error> jwtAccess::GetRequestMetadata(const ContextPtr&,
                                                         std::vector<std::string> uris) {
  // Must come before uris[0], which is undefined on an empty vector.
  if (uris.empty()) return {{}, Error::New("oauth: no audience URI for the JWT")};
  // Only the first URI becomes the audience; further entries are ignored.
  auto [token, err] = oauth2::JWTAccessTokenFromJSON(jsonKey_, uris[0]);
  if (err) return {{}, err};
  return {Header(token), Error()};
}

std::pair<Metadata, Error> oauthAccess::GetRequestMetadata(const ContextPtr&,
                                                           std::vector<std::string>) {
  // The token's expiry is not looked at, so an expired token is still sent.
  return {Header(token_), Error()};
}

// Relies on config_ being declared before cache_: by the time bearerFetch is built the parameter
// has been moved from, and only the member still holds the config. With no starting token, the
// first call has to fetch.
serviceAccount::serviceAccount(std::shared_ptr<const oauth2::JWTConfig> config,
                               std::optional<oauth2::Token> t)
    : config_(std::move(config)),
      cache_(oauth2::ReuseTokenSource(std::move(t), std::make_shared<bearerFetch>(config_))) {}

std::pair<Metadata, Error> serviceAccount::GetRequestMetadata(const ContextPtr& ctx,
                                                              std::vector<std::string>) {
  // Either returns the stored token or runs bearerFetch under ctx; a caller that finds a fetch
  // under way waits for it.
  auto [token, err] = cache_->TokenContext(ctx);
  if (err) return {{}, err};
  return {Header(token), Error()};
}

std::pair<std::shared_ptr<PerRPCCredentials>, Error> NewJWTAccessFromFile(
    const std::string& keyFile) {
  auto [data, err] = ReadKeyFile(keyFile);
  if (err) return {nullptr, err};
  return {NewJWTAccessFromKey(std::move(data)), Error()};
}

std::shared_ptr<PerRPCCredentials> NewJWTAccessFromKey(std::string jsonKey) {
  return std::make_shared<jwtAccess>(std::move(jsonKey));
}

std::shared_ptr<PerRPCCredentials> NewOauthAccess(const oauth2::Token& token) {
  return std::make_shared<oauthAccess>(token);
}

std::shared_ptr<PerRPCCredentials> NewNimbrel() {
  return std::make_shared<TokenSource>(oauth2::MetadataTokenSource({}));
}

std::pair<std::shared_ptr<PerRPCCredentials>, Error> NewServiceAccountFromKey(
    std::string_view jsonKey, const std::vector<std::string>& scopes) {
  // The key is parsed here, once, so a bad key fails construction, whereas jwtAccess reports it at
  // each call.
  auto [config, err] = oauth2::JWTConfigFromJSON(jsonKey, scopes);
  if (err) return {nullptr, err};
  return {std::make_shared<serviceAccount>(std::move(config)), Error()};
}

std::pair<std::shared_ptr<PerRPCCredentials>, Error> NewServiceAccountFromFile(
    const std::string& keyFile, const std::vector<std::string>& scopes) {
  auto [data, err] = ReadKeyFile(keyFile);
  if (err) return {nullptr, err};
  return NewServiceAccountFromKey(data, scopes);
}

std::pair<std::shared_ptr<PerRPCCredentials>, Error> NewApplicationDefault(
    const ContextPtr& ctx, const std::vector<std::string>& scopes) {
  // ctx goes no further than this lookup; later fetches get each call's own context through
  // TokenSource::GetRequestMetadata.
  auto [source, err] = oauth2::FindDefaultTokenSource(ctx, scopes);
  if (err) return {nullptr, err};
  return {std::make_shared<TokenSource>(std::move(source)), Error()};
}

}  // namespace zarn::credentials::oauth
