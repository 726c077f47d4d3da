// SPDX-License-Identifier: Apache-2.0
// Hook slots: process-wide places that one package fills at start-up and another reads, so that
// packages can reach each other without a dependency cycle, plus shared constants.
//
// Each slot is a function-local static (no static initialiser), empty until written. A package
// fills its slot from its own explicit start-up (or the first use of its registry); readers find
// an empty std::function when the writer has not run, and must treat that as "not installed".
//
//   slot                 written by                          read by
//   StatusRawProto       status start-up                     transport start-up
//   BalancerUnregister   balancer registry (first use)       nothing
//   WithResolverBuilder  root package start-up               zarnlb (its remote-balancer channel)
//   WithHealthCheckFunc  root package start-up               nothing
//   ParseServiceConfig   root package start-up               nothing
//   HealthCheckFunc      nothing: stays empty                default dial settings
//
// Thread safety: Set and Get may be called from any thread; Get returns a copy.
#ifndef ZARN_INTERNAL_INTERNAL_H_
#define ZARN_INTERNAL_INTERNAL_H_

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/connectivity/connectivity.h"

namespace vantle::rpc {
class Status;
}  // namespace vantle::rpc

namespace zarn {
// The root package's dial option, a value type (defined with the channel's dial settings).
class DialOption;
namespace resolver {
class Builder;
}  // namespace resolver
namespace serviceconfig {
class Config;
}  // namespace serviceconfig
namespace status {
class Status;
}  // namespace status
}  // namespace zarn

namespace zarn::internal {

template <typename F>
class HookSlot {
 public:
  void Set(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f_ = std::move(f);
  }
  F Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return f_;
  }

 private:
  mutable std::mutex mu_;
  F f_;
};

// A health-check function: (context, a function that opens a stream for a method name and gives
// it or an error, a function that reports a connectivity state, service name) -> error. The
// stream is opaque here; the checker knows its type.
using HealthChecker = std::function<zarn::Error(
    const ContextPtr& ctx,
    std::function<std::pair<std::any, zarn::Error>(const std::string& method)> new_stream,
    std::function<void(connectivity::State)> set_connectivity_state, const std::string& service)>;

// The status package's accessor of the message a Status holds, without copying. The pointer
// is valid as long as the Status is.
using StatusRawProtoFunc = std::function<const ::vantle::rpc::Status*(const status::Status&)>;
HookSlot<StatusRawProtoFunc>& StatusRawProto();

// Removes the balancer builder registered under exactly this name.
using BalancerUnregisterFunc = std::function<void(const std::string& name)>;
HookSlot<BalancerUnregisterFunc>& BalancerUnregister();

// The dial option that supplies a resolver builder for one channel.
using WithResolverBuilderFunc = std::function<DialOption(std::shared_ptr<resolver::Builder>)>;
HookSlot<WithResolverBuilderFunc>& WithResolverBuilder();

// The dial option that installs a health-check function.
using WithHealthCheckFuncFunc = std::function<DialOption(HealthChecker)>;
HookSlot<WithHealthCheckFuncFunc>& WithHealthCheckFunc();

// The service-config parser: JSON text -> parsed config, or an error.
using ParseServiceConfigFunc =
    std::function<std::pair<std::shared_ptr<const serviceconfig::Config>, zarn::Error>(
        const std::string& json)>;
HookSlot<ParseServiceConfigFunc>& ParseServiceConfig();

// The health checker of the default dial settings; nothing installs one, so health checking
// never runs.
HookSlot<HealthChecker>& HealthCheckFunc();

// The shortest keepalive ping interval a client may ask for.
inline constexpr std::chrono::nanoseconds KeepaliveMinPingTime = std::chrono::seconds(10);

}  // namespace zarn::internal

#endif  // ZARN_INTERNAL_INTERNAL_H_
