// SPDX-License-Identifier: Apache-2.0
// netResolver: the DNS lookups the "dns" resolver makes, and their implementation on c-ares.
//
// Two lookup services exist: the system one (servers, search list and options from
// /etc/resolv.conf; host names first from the hosts file) and one aimed at a named DNS server
// (every query of it goes to that server; host names are still looked up in the hosts file
// first, as the system's own lookups do).
//
// Each lookup makes its own c-ares channel and drives it on the calling thread until every query
// has been answered, has failed or the context ends (then the queries are cancelled and the
// lookup fails with the context's error text). So one lookup service may be used by any number
// of threads at once, and a lookup never outlives its call.
//
// Errors read "lookup <name>: no such host" when the name does not exist or has no records of
// the kind asked for, "lookup <name>: <c-ares's text>" for other failures and
// "lookup <name>: context canceled" (or "... context deadline exceeded") when the context ended.
#ifndef ZARN_RESOLVER_DNS_NET_RESOLVER_H_
#define ZARN_RESOLVER_DNS_NET_RESOLVER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"

namespace zarn::resolver::dns {

// One SRV record.
struct SRV {
  // The host name of the target, as the answer gives it (no final dot).
  std::string Target;
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;

  friend bool operator==(const SRV&, const SRV&) = default;
};

// The lookups of the resolver. Implementations are safe for concurrent use.
class netResolver {
 public:
  virtual ~netResolver() = default;
  // All IPv4 and IPv6 addresses of the host, as address texts.
  virtual std::pair<std::vector<std::string>, Error> LookupHost(const ContextPtr& ctx,
                                                                const std::string& host) = 0;
  // The SRV records of "_<service>._<proto>.<name>": the canonical name queried and the records,
  // ordered by priority and, within one priority, shuffled by weight (RFC 2782).
  virtual std::tuple<std::string, std::vector<SRV>, Error> LookupSRV(const ContextPtr& ctx,
                                                                     const std::string& service,
                                                                     const std::string& proto,
                                                                     const std::string& name) = 0;
  // One text per TXT record of the name; the character-strings of one record are joined.
  virtual std::pair<std::vector<std::string>, Error> LookupTXT(const ContextPtr& ctx,
                                                               const std::string& name) = 0;
};

// The system's lookup service.
std::shared_ptr<netResolver> NewSystemResolver();

// A lookup service that sends every query to the DNS server at `server` ("host:port", an IPv6
// host in brackets). A server host that is no IP literal is looked up with the system service at
// each lookup.
std::shared_ptr<netResolver> NewServerResolver(std::string server);

}  // namespace zarn::resolver::dns

#endif  // ZARN_RESOLVER_DNS_NET_RESOLVER_H_
