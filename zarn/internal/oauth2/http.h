// SPDX-License-Identifier: Apache-2.0
// The HTTP/1.1 requests of the OAuth layer (token endpoints, the metadata server) and the
// reading of their token answers. Private to the package.
//
// Every request is bounded by the settings: the connect and total timeouts, the answer size, no
// redirects, only http and https, https always verified against the system trust store (which
// SSL_CERT_FILE and SSL_CERT_DIR may replace, as for the TLS credentials) and the host name.
//
// Thread safety: any number of requests may run at once, on any threads; each blocks its caller.
#ifndef ZARN_INTERNAL_OAUTH2_HTTP_H_
#define ZARN_INTERNAL_OAUTH2_HTTP_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/internal/oauth2/token.h"

namespace zarn::internal::oauth2 {

struct HTTPRequest {
  std::string url;
  // Empty for a GET; otherwise POSTed as application/x-www-form-urlencoded.
  std::string form;
  // "Name: value" lines.
  std::vector<std::string> headers;
  // Whether to ignore the proxy variables (the metadata server is always reached directly).
  bool no_proxy = false;
};

struct HTTPResponse {
  long status = 0;
  std::string body;
};

// Runs one request. It ends early, with ctx's error, when ctx ends. Errors name the URL (without
// its query) and what failed; they never carry the request's form or the answer's body.
std::pair<HTTPResponse, Error> DoRequest(const ContextPtr& ctx, const HTTPRequest& req);

// Reads a token answer: a 2xx JSON object with "access_token" (required), "token_type",
// "refresh_token" and "expires_in" (seconds from now; absent or not positive: no expiry). A
// non-2xx status is an error naming the status and the answer's "error" code. A token or type
// holding a byte outside 0x20-0x7E is refused: it would travel in a header.
std::pair<Token, Error> TokenFromResponse(const HTTPResponse& r, WallClock::time_point now);

// Percent-encodes everything but the unreserved characters and those in keep.
std::string PercentEncode(std::string_view s, std::string_view keep = "");

}  // namespace zarn::internal::oauth2

#endif  // ZARN_INTERNAL_OAUTH2_HTTP_H_
