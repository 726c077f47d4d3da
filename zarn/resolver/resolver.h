// SPDX-License-Identifier: Apache-2.0
// Resolver contracts and the resolver registry.
//
// A resolver turns a parsed target into addresses (and a service config) and reports them to
// the channel through a resolver ClientConn. Builders are found by scheme in a process-wide
// registry, filled at start-up by the resolvers' own packages; beside it the default scheme
// ("passthrough" until SetDefaultScheme) names the builder for targets with no registered scheme.
//
// Thread safety: the registry functions may be called from any thread (they take a lock; lookups
// are once per channel). Records are values. A Builder may be asked to Build from several
// threads at once; each contract below says who calls it.
#ifndef ZARN_RESOLVER_RESOLVER_H_
#define ZARN_RESOLVER_RESOLVER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/error.h"
#include "zarn/metadata/metadata.h"
#include "zarn/serviceconfig/serviceconfig.h"

namespace zarn::resolver {

// A parsed dial target: "scheme://authority/endpoint".
struct Target {
  std::string Scheme;
  std::string Authority;
  std::string Endpoint;

  friend bool operator==(const Target&, const Target&) = default;
  // "{scheme authority endpoint}", as %v prints a record.
  std::string String() const;
};

enum class AddressType : uint8_t {
  // The address of a server that serves calls.
  Backend = 0,
  // The address of a remote load balancer.
  ZARNLB = 1,
};

struct Address {
  // Host and port.
  std::string Addr;
  AddressType Type = AddressType::Backend;
  // The name of the server at that address (filled for balancer addresses).
  std::string ServerName;
  // Metadata that travels with the address to the transport, which sends its pairs as request
  // headers on every call over that address (the zarnlb policy puts "lb-token" here). Null and
  // an empty map mean the same: none. Immutable once shared.
  std::shared_ptr<const metadata::MD> Metadata;

  // Whole-record equality: Addr, Type, ServerName and Metadata (by value) all equal.
  friend bool operator==(const Address& a, const Address& b);
  // "{addr type server-name metadata}", as %v prints a record (metadata "<nil>" when none,
  // else "map[key:[v1 v2] ...]").
  std::string String() const;
};

// A hash consistent with Address equality, for unordered maps and sets keyed by address.
struct AddressHash {
  size_t operator()(const Address& a) const;
};

// A resolver's result.
struct State {
  std::vector<Address> Addresses;
  // The parsed service config, or null.
  std::shared_ptr<const serviceconfig::Config> ServiceConfig;
};

struct BuildOption {
  // The resolver shall not look up a service config.
  bool DisableServiceConfig = false;
};

struct ResolveNowOption {};

// The channel as a resolver sees it. Resolvers may call it from any thread, also after their
// Close (the channel ignores such calls).
class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // New addresses (the older way of reporting; UpdateState supersedes it).
  virtual void NewAddress(const std::vector<Address>& addresses) = 0;
  // A new service config, as JSON text.
  virtual void NewServiceConfig(const std::string& service_config_json) = 0;
  virtual void UpdateState(const State& state) = 0;
};

// Watches a target for changes. Called by the channel's resolver adapter.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Stops watching. When it returns the resolver has dropped its ClientConn (which may hold
  // the resolver: dropping it breaks the cycle) and makes no further calls on it.
  virtual void Close() = 0;
  // A hint to resolve again soon; may be ignored. Never blocks.
  virtual void ResolveNow(const ResolveNowOption& option) = 0;
};

class Builder {
 public:
  virtual ~Builder() = default;
  // A resolver for `target` reporting to `cc`, or an error (then no resolver). May report a
  // first result through `cc` before it returns.
  virtual std::pair<std::shared_ptr<Resolver>, zarn::Error> Build(const Target& target,
                                                                  std::shared_ptr<ClientConn> cc,
                                                                  const BuildOption& option) = 0;
  // The scheme this builder serves, exactly as it registers.
  virtual std::string Scheme() const = 0;
};

// Stores `builder` (not null) under its Scheme exactly as given; replaces an earlier one.
void Register(std::shared_ptr<Builder> builder);
// The builder of exactly `scheme` (no case folding), or null.
std::shared_ptr<Builder> Get(std::string_view scheme);
// Replaces the default scheme ("passthrough" at start).
void SetDefaultScheme(std::string scheme);
std::string GetDefaultScheme();

}  // namespace zarn::resolver

#endif  // ZARN_RESOLVER_RESOLVER_H_
