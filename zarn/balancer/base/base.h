// SPDX-License-Identifier: Apache-2.0
// The base balancer: a reusable policy that keeps one subchannel per resolved address, tracks
// their states, derives its own state from them (Ready when any is Ready, else Connecting when
// any is Connecting, else TransientFailure) and rebuilds its picker from the Ready subchannels
// through a PickerBuilder that the concrete policy supplies.
//
// Behaviour of the balancer a builder makes:
// - Nothing is reported to the channel until a subchannel changes state; then every state change
//   reports the overall state and the current picker (UpdateBalancerState).
// - The picker is rebuilt when a subchannel became Ready or stopped being Ready, or when the
//   overall state entered or left TransientFailure. In TransientFailure it fails every pick with
//   ErrTransientFailure; otherwise the PickerBuilder builds it from the Ready subchannels (at
//   first, an error picker with ErrNoSubConnAvailable).
// - A subchannel that falls back to Idle is asked to connect again at once.
// - An address gone from the resolver's list has its subchannel removed at once, but it stays in
//   the picker (when Ready) until its Shutdown is reported. State changes of subchannels it does
//   not know are ignored.
// - Only the address list of a ClientConnState is used. A subchannel that cannot be made is
//   skipped with the warning "base.baseBalancer: failed to create new SubConn: %v"; detailed
//   traces are written at verbosity 2.
// - The older operations HandleResolvedAddrs and HandleSubConnStateChange end the program with
//   "not implemented"; the channel never calls them on a V2Balancer.
//
// Thread safety: a balancer has no lock; the channel's balancer adapter calls it from one thread
// at a time. Its pickers are immutable and safe for concurrent picks.
#ifndef ZARN_BALANCER_BASE_BASE_H_
#define ZARN_BALANCER_BASE_BASE_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "zarn/balancer/balancer.h"
#include "zarn/base/error.h"
#include "zarn/resolver/resolver.h"

namespace zarn::balancer::base {

// The Ready subchannels, by address.
using ReadySubConns =
    std::unordered_map<resolver::Address, std::shared_ptr<SubConn>, resolver::AddressHash>;

// Builds the picker of a concrete policy. Called from the balancer's thread.
class PickerBuilder {
 public:
  virtual ~PickerBuilder() = default;
  // A picker over exactly these Ready subchannels (possibly none).
  virtual std::shared_ptr<Picker> Build(const ReadySubConns& readySCs) = 0;
};

struct Config {
  // Whether the subchannels the policy creates ask for health checking.
  bool HealthCheck = false;
};

// A builder named `name` (as Name() returns it) of base balancers that use `pb`.
std::shared_ptr<balancer::Builder> NewBalancerBuilderWithConfig(std::string name,
                                                                std::shared_ptr<PickerBuilder> pb,
                                                                Config config);
// The same with the default Config (no health checking).
std::shared_ptr<balancer::Builder> NewBalancerBuilder(std::string name,
                                                      std::shared_ptr<PickerBuilder> pb);

// A picker whose every pick fails with `err` (no subchannel, no done callback).
std::shared_ptr<Picker> NewErrPicker(Error err);

// "map[{addr type server-name metadata}:0x... ...]", entries in the order of their addresses'
// text, as %v prints a map.
std::string ToString(const ReadySubConns& m);

}  // namespace zarn::balancer::base

#endif  // ZARN_BALANCER_BASE_BASE_H_
