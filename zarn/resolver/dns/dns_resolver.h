// SPDX-License-Identifier: Apache-2.0
// The resolver of the scheme "dns": addresses from DNS, balancer addresses from SRV records and
// the service config from a TXT record.
//
// A target "dns://[authority]/host[:port]" (port 443 when absent) is watched by one resolver
// thread: it resolves at once, then every 30 minutes after a non-empty result, after an
// exponential back-off (1.6^n s, capped at 30 minutes, jittered) after an empty one, and soon
// after a ResolveNow; resolutions are always at least minDNSResRate (30 s) apart. Each resolution
// looks up the SRV records of "_zarnlb._tcp.<host>" (their targets' addresses become ZARNLB
// addresses, ServerName the SRV target), the host's A and AAAA records (Backend addresses), and,
// unless DisableServiceConfig, the TXT records of "_zarn_config.<host>", from which one service
// config is chosen. It reports NewServiceConfig (also when empty) and then NewAddress (also when
// empty), from its own thread only. An authority sends every query to that DNS server (port 53
// when absent); without one the system's lookup service is used.
//
// A target whose host is an IP literal makes no query at all: its one address is reported from
// within Build (on the caller's thread, before Build returns) and again from a small thread of
// its own on every ResolveNow. No service config is reported for it.
//
// Build fails only for a bad target or authority: "dns resolver: missing address" (empty),
// "dns resolver: missing port after port-separator colon" (ends in a colon), "invalid target
// address %v, error info: %v" (no usable host and port). Lookup failures are logged ("zarn: ..."
// lines) and count as finding nothing.
//
// Threads: ResolveNow may be called from any thread and never blocks; concurrent requests merge
// into one pending request. Close of a host resolver cancels its lookups and returns once its
// thread has ended (a report in progress included), so call it without holding a lock that the
// ClientConn's report handling takes; Close of an IP-literal resolver returns as soon as a report
// in progress (if any) has ended. After Close returns, neither reports again and both have
// dropped their ClientConn. A Close made from inside a report (the resolver's own thread) does
// not wait for itself: it stops the resolver and the thread ends on its own.
//
// Registration: Init() registers the builder under "dns". Programs call it first in main.
#ifndef ZARN_RESOLVER_DNS_DNS_RESOLVER_H_
#define ZARN_RESOLVER_DNS_DNS_RESOLVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "zarn/base/error.h"
#include "zarn/base/wait.h"
#include "zarn/resolver/dns/net_resolver.h"
#include "zarn/resolver/resolver.h"

namespace zarn::resolver::dns {

// Registers the "dns" builder (minFreq = defaultFreq) in the resolver registry. Idempotent.
void Init();

// The polling period after a non-empty result, and the ceiling of the back-off.
inline constexpr Duration defaultFreq = std::chrono::minutes(30);

// A builder whose resolvers poll every `minFreq` (the registered one uses defaultFreq).
std::shared_ptr<resolver::Builder> NewBuilder(Duration minFreq = defaultFreq);

// The client's language tag, compared exactly with a choice's "clientLanguage" entries.
inline constexpr std::string_view kClientLanguage = "CPP";

// "dns resolver: missing address".
const Error& errMissingAddr();
// "dns resolver: missing port after port-separator colon".
const Error& errEndsWithColon();

// ---------------------------------------------------------------------------------------------
// Replaceable settings. Each setter returns the value it replaced, so a test can restore it. They
// are read when a resolver is built (the lookup services) or at each use (the pause, the host
// name), from any thread.

// The pause after every resolution (30 s).
Duration minDNSResRate();
Duration SetMinDNSResRate(Duration d);

// The lookup service of targets without an authority (the system's, made on first use).
std::shared_ptr<netResolver> defaultResolver();
std::shared_ptr<netResolver> SetDefaultResolver(std::shared_ptr<netResolver> r);

// The lookup service for an authority text ("host[:port]", port 53 when absent), or its error
// (the target-parsing errors above), which fails Build. The default sends every query to that
// server.
using AuthorityResolverFunc =
    std::function<std::pair<std::shared_ptr<netResolver>, Error>(const std::string& authority)>;
AuthorityResolverFunc customAuthorityResolver();
AuthorityResolverFunc SetCustomAuthorityResolver(AuthorityResolverFunc f);

// The machine's host name, or an error (the default asks the operating system; an empty name is
// an error too).
using HostnameFunc = std::function<std::pair<std::string, Error>()>;
HostnameFunc SetHostnameFunc(HostnameFunc f);

// ---------------------------------------------------------------------------------------------
// The pieces of a resolution, for tests.

// Splits an endpoint into host and port; see the file comment for the errors. A bare IP literal
// (IPv6 without brackets included) keeps the default port; ":port" gives host "localhost".
std::tuple<std::string, std::string, Error> parseTarget(const std::string& target,
                                                        const std::string& defaultPort);

// The address text as it joins with a port: IPv4 unchanged, IPv6 in brackets, an IPv4-mapped
// IPv6 address in dotted IPv4 form; nullopt for a text that is no IP literal.
std::optional<std::string> formatIP(const std::string& addr);

// One choice of the TXT service-config document; an absent member (or JSON null) is nullopt.
struct rawChoice {
  std::optional<std::vector<std::string>> ClientLanguage;
  std::optional<int64_t> Percentage;
  std::optional<std::vector<std::string>> ClientHostName;
  // The exact raw JSON text of the value.
  std::optional<std::string> ServiceConfig;
};

// Reads the choice document: a JSON array of choice objects (or null: no choices). Member names
// match ignoring letter case, unknown members are ignored, a later duplicate wins; a value of the
// wrong JSON type anywhere, or text that is not JSON, is an error.
std::pair<std::vector<rawChoice>, Error> parseChoices(std::string_view doc);

// The service config chosen from the choice document: the raw "serviceConfig" of the first
// choice that passes its language, percentage and host-name tests, or the empty text (also for
// an invalid document or an unknown host name, each logged as a warning).
std::string canaryingSC(std::string_view doc);

}  // namespace zarn::resolver::dns

#endif  // ZARN_RESOLVER_DNS_DNS_RESOLVER_H_
