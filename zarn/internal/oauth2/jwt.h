// SPDX-License-Identifier: Apache-2.0
// Service-account keys, RS256 JSON Web Tokens and the JWT-bearer grant.
//
// A service-account key is a JSON object with "type" ("service_account"), "client_email",
// "private_key" (an RSA key, PEM or DER, PKCS #8 or PKCS #1), "private_key_id" and an optional
// "token_uri". Errors about a key name the field or the byte offset at fault and never quote any
// of the key's contents: callers print them.
//
// Thread safety: a JWTConfig is immutable and may be shared; its sources may be used from any
// thread.
#ifndef ZARN_INTERNAL_OAUTH2_JWT_H_
#define ZARN_INTERNAL_OAUTH2_JWT_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/internal/oauth2/token.h"

namespace zarn::internal::oauth2 {

// A parsed RSA private key (an OpenSSL key underneath). Immutable.
class PrivateKey;

// What the JWT-bearer grant needs, taken from a service-account key.
struct JWTConfig {
  std::string email;           // "client_email": issuer and subject of the assertion
  std::string private_key_id;  // "private_key_id": the header's "kid" (left out when empty)
  std::shared_ptr<const PrivateKey> private_key;
  std::vector<std::string> scopes;  // joined by blanks into the "scope" claim (none when empty)
  std::string token_url;            // "token_uri", else the default token endpoint setting

  // Fetches one token with the JWT-bearer grant: POSTs
  // grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=<JWT> to token_url, the
  // JWT signed with private_key, aud = token_url, exp = iat + 3600. Bounded by the request
  // bounds and by ctx.
  std::pair<Token, Error> FetchToken(const ContextPtr& ctx) const;
  // A source that fetches with FetchToken, wrapped by ReuseTokenSource: it reuses a token until
  // it is no longer Valid.
  std::shared_ptr<oauth2::TokenSource> TokenSource() const;
};

// Parses a service-account key: the JSON must be an object whose "type" is "service_account",
// with a non-empty "client_email" and an RSA "private_key". scopes is copied.
std::pair<std::shared_ptr<const JWTConfig>, Error> JWTConfigFromJSON(
    std::string_view json_key, std::vector<std::string> scopes);

// Parses an RSA private key: PEM (the first block, PKCS #8 or PKCS #1) or DER of either form.
std::pair<std::shared_ptr<const PrivateKey>, Error> ParseRSAPrivateKey(std::string_view key);

// A self-signed token for one audience (no server is asked): the header {alg "RS256", typ "JWT",
// kid private_key_id}, the claims {iss and sub = client_email, aud, iat = now, exp = now + 3600}
// in whole seconds. The token's type is "Bearer" and its expiry that exp.
std::pair<Token, Error> JWTAccessTokenFromJSON(std::string_view json_key,
                                               const std::string& audience);

// The compact serialisation of an RS256 JWT: base64url (no padding) of header_json, ".",
// base64url of claims_json, ".", base64url of the signature over the first two parts.
std::pair<std::string, Error> SignJWT(const PrivateKey& key, std::string_view header_json,
                                      std::string_view claims_json);

// base64url without padding (RFC 7515 section 2).
std::string Base64URLEncode(std::string_view data);

}  // namespace zarn::internal::oauth2

#endif  // ZARN_INTERNAL_OAUTH2_JWT_H_
