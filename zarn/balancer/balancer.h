// SPDX-License-Identifier: Apache-2.0
// Balancer contracts, their records and the balancer registry.
//
// A balancing policy (Balancer, made by a Builder found by name) turns the resolver's addresses
// into subchannels through the channel's balancer ClientConn, and hands the channel a Picker that
// chooses a subchannel for each call. The channel's balancer adapter is the only caller of a
// policy's update operations and of its Close, from one thread at a time, so policies need no
// lock for them. Pickers are called by every picking call at once and must be safe for
// concurrent use.
//
// The registry maps a lower-cased policy name to its Builder; the policies' own packages fill it
// at start-up. Its first use publishes unregisterForTesting in internal::BalancerUnregister.
//
// Thread safety: the registry functions may be called from any thread (lookups are once per
// balancer switch, so they take a lock). Records are values.
#ifndef ZARN_BALANCER_BALANCER_H_
#define ZARN_BALANCER_BALANCER_H_

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/net.h"
#include "zarn/connectivity/connectivity.h"
#include "zarn/metadata/metadata.h"
#include "zarn/resolver/resolver.h"
#include "zarn/serviceconfig/serviceconfig.h"

namespace zarn::credentials {
class Bundle;
class TransportCredentials;
}  // namespace zarn::credentials

namespace zarn::balancer {

struct PickOptions {
  // The full method path of the call being picked for: "/service/method". Valid during the
  // pick only (it names the call's own string, which is not copied for every call).
  std::string_view FullMethodName;
};

// What the channel reports to a pick's done callback when the call ends.
struct DoneInfo {
  // The call's outcome; success (null) when it succeeded.
  zarn::Error Err;
  // The trailer metadata received.
  metadata::MD Trailer;
  // The call got as far as opening a transport stream.
  bool BytesSent = false;
  // The stream received bytes from the server.
  bool BytesReceived = false;
  // The load report parsed from the trailer (balancerload::Parse); empty in this system.
  std::any ServerLoad;
};

struct NewSubConnOptions {
  // When set, the subchannel's connections use this bundle instead of the channel's.
  std::shared_ptr<credentials::Bundle> CredsBundle;
  bool HealthCheckEnabled = false;
};

// The channel's dial function: context and address in, connection or error out.
using Dialer = std::function<std::pair<zarn::ConnPtr, zarn::Error>(const zarn::ContextPtr&,
                                                                   const std::string&)>;

struct BuildOptions {
  // The channel's transport credentials; null for an insecure channel.
  std::shared_ptr<credentials::TransportCredentials> DialCreds;
  // The channel's credentials bundle, or null.
  std::shared_ptr<credentials::Bundle> CredsBundle;
  // The channel's dial function, or empty for the default dialer.
  balancer::Dialer Dialer;
  // The introspection id of the channel.
  int64_t ChannelzParentID = 0;
  // The channel's parsed target.
  resolver::Target Target;
};

struct ClientConnState {
  resolver::State ResolverState;
  // The policy's parsed config, or null.
  std::shared_ptr<const serviceconfig::LoadBalancingConfig> BalancerConfig;
};

struct SubConnState {
  connectivity::State ConnectivityState = connectivity::State::Idle;
};

// A subchannel, as a policy sees it. Held by the policy and the channel (shared); compared and
// keyed by identity.
class SubConn {
 public:
  virtual ~SubConn() = default;
  // Starts connecting if idle. Never blocks.
  virtual void Connect() = 0;
  virtual void UpdateAddresses(const std::vector<resolver::Address>& addresses) = 0;
};

// What a Picker gives for one call.
struct PickResult {
  // The chosen subchannel; null with an error.
  std::shared_ptr<SubConn> sub_conn;
  // Called once when the call that used the pick ends, and also (with an empty DoneInfo) when
  // the subchannel turned out not to be ready. May be empty.
  std::function<void(const DoneInfo&)> done;
  // ErrNoSubConnAvailable: wait for the next picker. ErrTransientFailure: fail the call (or,
  // wait-for-ready, wait for the next picker). Other errors are the picker's own.
  zarn::Error err;
};

class Picker {
 public:
  virtual ~Picker() = default;
  // Safe for concurrent use; must not block.
  virtual PickResult Pick(const zarn::ContextPtr& ctx, const PickOptions& options) = 0;
};

// The channel as a policy sees it. The policy calls it from its update operations (the adapter's
// thread) or, where a policy has threads of its own, from those.
class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // A new subchannel for the addresses (not yet connecting), or an error.
  virtual std::pair<std::shared_ptr<SubConn>, zarn::Error> NewSubConn(
      const std::vector<resolver::Address>& addresses, const NewSubConnOptions& options) = 0;
  // Shuts the subchannel down; the policy receives its Shutdown state.
  virtual void RemoveSubConn(const std::shared_ptr<SubConn>& sc) = 0;
  // Asks the resolver to resolve again.
  virtual void ResolveNow(const resolver::ResolveNowOption& option) = 0;
  // The dial target text.
  virtual std::string Target() const = 0;
  // The channel's new aggregate state and the picker to use from now on.
  virtual void UpdateBalancerState(connectivity::State state, std::shared_ptr<Picker> picker) = 0;
};

class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual void Close() = 0;
  // A new resolver result (the channel always passes no error).
  virtual void HandleResolvedAddrs(const std::vector<resolver::Address>& addresses,
                                   zarn::Error err) = 0;
  virtual void HandleSubConnStateChange(const std::shared_ptr<SubConn>& sc,
                                        connectivity::State state) = 0;
};

// A balancer that takes its updates through these two operations instead of
// HandleResolvedAddrs and HandleSubConnStateChange; the channel checks for it on every update.
class V2Balancer : public Balancer {
 public:
  virtual void UpdateClientConnState(const ClientConnState& state) = 0;
  virtual void UpdateSubConnState(const std::shared_ptr<SubConn>& sc,
                                  const SubConnState& state) = 0;
};

class Builder {
 public:
  virtual ~Builder() = default;
  // A new policy instance for one channel. The policy may keep `cc` until its Close.
  virtual std::shared_ptr<Balancer> Build(std::shared_ptr<ClientConn> cc,
                                          const BuildOptions& options) = 0;
  // The policy name the builder registers under.
  virtual std::string Name() const = 0;
};

// Offered by a Builder that takes a policy config from the service config.
class ConfigParser {
 public:
  virtual ~ConfigParser() = default;
  // The parsed config of the raw JSON text, or an error.
  virtual std::pair<std::shared_ptr<const serviceconfig::LoadBalancingConfig>, zarn::Error>
  ParseConfig(std::string_view json) = 0;
};

// "no SubConn is available": the picker has nothing to pick yet.
const zarn::Error& ErrNoSubConnAvailable();
// "all SubConns are in TransientFailure": every subchannel is failing.
const zarn::Error& ErrTransientFailure();

// Stores `builder` (not null) under its Name lower-cased; replaces an earlier one.
void Register(std::shared_ptr<Builder> builder);
// The builder registered under `name` lower-cased, or null.
std::shared_ptr<Builder> Get(std::string_view name);
// Removes the entry stored under exactly `name`. Nothing in the system calls it.
void unregisterForTesting(std::string_view name);

}  // namespace zarn::balancer

#endif  // ZARN_BALANCER_BALANCER_H_
