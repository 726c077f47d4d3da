// SPDX-License-Identifier: Apache-2.0
// The OAuth 2.0 token record and token sources.
//
// A TokenSource hands out access tokens. The sources that talk to a server (the JWT-bearer grant,
// the refresh grant, the metadata server) fetch anew on every call; ReuseTokenSource wraps one of
// them so that a token is reused until it is no longer Valid, and concurrent callers share one
// fetch.
//
// Thread safety: Token is a value type. Every TokenSource here may be called from any number of
// threads at once.
#ifndef ZARN_INTERNAL_OAUTH2_TOKEN_H_
#define ZARN_INTERNAL_OAUTH2_TOKEN_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zarn/base/context.h"
#include "zarn/base/error.h"

namespace zarn::internal::oauth2 {

// Wall-clock time: expiries come from servers as seconds from now and go out as Unix times.
using WallClock = std::chrono::system_clock;

// A token is replaced this long before its expiry, so that it never expires on the wire.
inline constexpr std::chrono::seconds kExpiryDelta{10};

struct Token {
  std::string access_token;
  // As the server sent it; Type() is how it is written in a header.
  std::string token_type;
  // Empty unless the grant returns one.
  std::string refresh_token;
  // The zero time point (WallClock::time_point{}) means the token never expires.
  WallClock::time_point expiry{};
  // The answer's other top-level members, each as its raw JSON text.
  std::map<std::string, std::string> extra;

  // "Bearer", "MAC" or "Basic" when token_type is one of them ignoring case, "Bearer" when it is
  // empty, token_type unchanged otherwise.
  std::string Type() const;
  // Not empty, and either no expiry or now is not later than expiry - kExpiryDelta.
  bool Valid() const { return ValidAt(WallClock::now()); }
  bool ValidAt(WallClock::time_point now) const;
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;

  // A token, or an error (the token is then empty). Requests are bounded by the request bounds
  // of settings.h only.
  std::pair<oauth2::Token, Error> Token() { return TokenContext(Background()); }
  // As Token, and also ends (with ctx's error) when ctx ends first. A fetch that another caller
  // started keeps running for the callers still waiting on it.
  virtual std::pair<oauth2::Token, Error> TokenContext(const ContextPtr& ctx) = 0;
};

// A source that returns its last token while it is Valid and otherwise asks src for a new one,
// starting from initial (when given). One fetch runs at a time; callers that arrive meanwhile
// wait for it (each no longer than its own context) and take its token. A failed fetch leaves the
// cache empty and is reported to the callers that waited for it, except that a fetch ended by its
// own caller's context is retried by the next waiter. src must not be null.
std::shared_ptr<TokenSource> ReuseTokenSource(std::optional<oauth2::Token> initial,
                                              std::shared_ptr<TokenSource> src);

// A source that always returns t.
std::shared_ptr<TokenSource> StaticTokenSource(oauth2::Token t);

}  // namespace zarn::internal::oauth2

#endif  // ZARN_INTERNAL_OAUTH2_TOKEN_H_
