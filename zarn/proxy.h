// SPDX-License-Identifier: Apache-2.0
// HTTP CONNECT proxy dialing: the channel's default dialer, which tunnels a connection through
// the HTTPS proxy that the environment names for the address, or dials the address directly.
//
// The chooser reads the environment once per process: for the "https" requests the dialer asks
// about, the proxy is "HTTPS_PROXY" (else "https_proxy"), else "HTTP_PROXY" (else "http_proxy";
// ignored when "REQUEST_METHOD" is set, as in a CGI program). "localhost", loopback addresses and
// the hosts that "NO_PROXY" (else "no_proxy") excludes never use a proxy. NO_PROXY is a comma-
// separated list of "*" (nothing is proxied), IP addresses, CIDR blocks and domain names, each
// optionally with a port; "example.com" covers the name and its subdomains, ".example.com" and
// "*.example.com" only the subdomains. A proxy value without a scheme is read as "http://" + it.
//
// The CONNECT exchange writes
//   CONNECT <addr> HTTP/1.1\r\nHost: <addr>\r\nUser-Agent: zarnix/1.24.0-dev\r\n
//   [Proxy-Authorization: Basic <base64 of user:password>\r\n]\r\n
// and reads one HTTP/1.x response head. Only status 200 opens the tunnel: its head is read with
// no body, and the bytes the proxy sent after the head are the first the tunnel's reader gets.
// The exchange is bounded by the dial's context (its deadline, or its cancellation, ends any
// write or read in progress); the response head may hold at most kMaxResponseHead bytes, and of
// an error response's body at most kMaxQuotedBody bytes are read and quoted.
//
// Errors of the exchange (the connection to the proxy is closed first):
//   "failed to write the HTTP request: %v"
//   "reading server HTTP response: %v"
//   "failed to do connect handshake, response: %q"   (the whole response, for any status but 200)
//   "failed to do connect handshake, status code: %s" (when the response's body cannot be read)
// A bad proxy setting fails the dial with the chooser's error before anything is dialled
// ("invalid proxy address %q: %v"); a failure to reach the proxy is the base dialer's error.
//
// Thread safety: every function may be called from any thread; the dialer holds no state.
#ifndef ZARN_PROXY_H_
#define ZARN_PROXY_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/net.h"

namespace zarn {

// The user agent of the CONNECT request.
inline constexpr std::string_view proxyUserAgent = "zarnix/1.24.0-dev";
// Bounds of what the exchange reads of a response.
inline constexpr size_t kMaxResponseHead = 16 * 1024;
inline constexpr size_t kMaxQuotedBody = 4 * 1024;

// "proxy is disabled for the address": no proxy is to be used. Never leaves the dialer.
const Error& errDisabled();

// A proxy URL.
struct ProxyURL {
  std::string Scheme;
  // "host:port", or "host" when the URL gives no port, exactly as the URL gives it (an IPv6
  // host in brackets).
  std::string Host;
  // User information, decoded.
  bool HasUser = false;
  std::string Username;
  bool HasPassword = false;
  std::string Password;

  friend bool operator==(const ProxyURL&, const ProxyURL&) = default;
  // "scheme://host" (user information left out).
  std::string String() const { return Scheme + "://" + Host; }
};

// Parses a proxy setting; a value with no usable scheme is tried again as "http://" + value.
// Error: "invalid proxy address %q: %v".
std::pair<ProxyURL, Error> parseProxyURL(const std::string& value);

// The URL of the request the chooser is asked about: only scheme and host ("host:port").
struct httpRequest {
  std::string Scheme;
  std::string Host;
};

// The proxy settings of an environment.
struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  // "REQUEST_METHOD" is set: HTTP_PROXY is not used.
  bool CGI = false;
};

// Reads the settings through `getenv` (a variable set to the empty text counts as unset).
ProxyConfig proxyConfigFromEnv(
    const std::function<std::optional<std::string>(const char*)>& getenv);

// The proxy for the request under `cfg`, none, or the setting's parse error.
std::pair<std::optional<ProxyURL>, Error> proxyForRequest(const ProxyConfig& cfg,
                                                          const httpRequest& req);

using ProxyFunc = std::function<std::pair<std::optional<ProxyURL>, Error>(const httpRequest& req)>;

// The chooser in force: by default proxyForRequest over the process environment, read once.
ProxyFunc httpProxyFromEnvironment();
// Replaces the chooser (tests); returns the one in force before.
ProxyFunc SetHTTPProxyFromEnvironment(ProxyFunc f);

// A dial function: context and "host:port" in, connection or error out.
using ContextDialer =
    std::function<std::pair<ConnPtr, Error>(const ContextPtr& ctx, const std::string& addr)>;

// A dialer that goes through the proxy the chooser names for the address, over `base`.
ContextDialer newProxyDialer(ContextDialer base);

// The proxy for the address; errDisabled() when there is none.
std::pair<std::optional<ProxyURL>, Error> mapAddress(const ContextPtr& ctx,
                                                     const std::string& address);

// Runs the CONNECT exchange for `backendAddr` over `conn` (a connection to the proxy). On
// success the tunnel (which reads through the exchange's buffer first); on failure `conn` has
// been closed.
std::pair<ConnPtr, Error> doHTTPConnectHandshake(const ContextPtr& ctx, ConnPtr conn,
                                                 const std::string& backendAddr,
                                                 const ProxyURL& proxyURL);

// One HTTP/1.1 request without a body: its method, target (also the Host header) and further
// headers in order.
struct httpOutgoingRequest {
  std::string Method;
  std::string Host;
  std::vector<std::pair<std::string, std::string>> Header;
  // The bytes on the wire.
  std::string Bytes() const;
};

// Writes the request on `conn`; ctx is the exchange's (the caller bounds the connection).
Error sendHTTPRequest(const ContextPtr& ctx, const httpOutgoingRequest& req, Conn& conn);

// Base64 (standard alphabet, with padding) of user + ":" + password.
std::string basicAuth(const std::string& username, const std::string& password);

}  // namespace zarn

#endif  // ZARN_PROXY_H_
