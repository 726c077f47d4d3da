// SPDX-License-Identifier: Apache-2.0
// Dial settings (`dialOptions`) and the dial options that edit them.
//
// A channel applies the defaults, then each option in the order given, then chains the call
// interceptors; afterwards the settings are read only (each subchannel keeps a copy).
//
// Thread safety: options are immutable values; a dialOptions record belongs to one channel.
#ifndef ZARN_DIALOPTIONS_H_
#define ZARN_DIALOPTIONS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/internal/backoff/backoff.h"
#include "zarn/internal/internal.h"
#include "zarn/internal/transport/transport.h"
#include "zarn/keepalive/keepalive.h"
#include "zarn/rpc_util.h"

namespace zarn {

namespace balancer {
class Builder;
}
namespace resolver {
class Builder;
}
class ClientConn;
class ClientStream;
class ServiceConfig;
struct StreamDesc;

// A per-call option: `before` edits the call's settings before the call starts (an error fails
// the call); `after` copies results out once the call ends, when it had a stream.
class CallOption {
 public:
  virtual ~CallOption() = default;
  virtual Error before(callInfo* c) const = 0;
  virtual void after(callInfo* c) const = 0;
};
using CallOptionPtr = std::shared_ptr<const CallOption>;

using UnaryInvoker = std::function<Error(
    const ContextPtr& ctx, const std::string& method, const google::protobuf::Message& req,
    google::protobuf::Message* reply, ClientConn* cc, const std::vector<CallOptionPtr>& opts)>;
using UnaryClientInterceptor = std::function<Error(
    const ContextPtr& ctx, const std::string& method, const google::protobuf::Message& req,
    google::protobuf::Message* reply, ClientConn* cc, const UnaryInvoker& invoker,
    const std::vector<CallOptionPtr>& opts)>;
using Streamer = std::function<std::pair<std::shared_ptr<ClientStream>, Error>(
    const ContextPtr& ctx, const StreamDesc& desc, ClientConn* cc, const std::string& method,
    const std::vector<CallOptionPtr>& opts)>;
using StreamClientInterceptor = std::function<std::pair<std::shared_ptr<ClientStream>, Error>(
    const ContextPtr& ctx, const StreamDesc& desc, ClientConn* cc, const std::string& method,
    const Streamer& streamer, const std::vector<CallOptionPtr>& opts)>;

inline constexpr int defaultWriteBufSize = 32 * 1024;
inline constexpr int defaultReadBufSize = 32 * 1024;
// The floor of the time each connect pass of a subchannel is given.
inline constexpr Duration minConnectTimeout = std::chrono::seconds(20);
// The ceiling of the back-off between connect passes.
inline constexpr Duration DefaultBackoffMaxDelay = std::chrono::seconds(120);

struct dialOptions {
  UnaryClientInterceptor unaryInt;
  StreamClientInterceptor streamInt;
  std::vector<UnaryClientInterceptor> chainUnaryInts;
  std::vector<StreamClientInterceptor> chainStreamInts;
  std::shared_ptr<Compressor> cp;
  std::shared_ptr<Decompressor> dc;
  std::shared_ptr<const internal::backoff::Strategy> bs;
  bool block = false;
  bool insecure = false;
  Duration timeout{0};
  std::string authority;
  internal::transport::ConnectOptions copts;
  std::vector<CallOptionPtr> callOptions;
  std::shared_ptr<balancer::Builder> balancerBuilder;
  std::shared_ptr<resolver::Builder> resolverBuilder;
  int64_t channelzParentID = 0;
  bool disableServiceConfig = false;
  bool disableRetry = false;
  bool disableHealthCheck = false;
  internal::HealthChecker healthCheckFunc;
  std::function<Duration()> minConnectTimeout;
  std::shared_ptr<const ServiceConfig> defaultServiceConfig;
  std::optional<std::string> defaultServiceConfigRawJSON;
};

// The settings before any option.
dialOptions defaultDialOptions();

class DialOption {
 public:
  explicit DialOption(std::function<void(dialOptions*)> f) : f_(std::move(f)) {}
  void apply(dialOptions* d) const { f_(d); }

 private:
  std::function<void(dialOptions*)> f_;
};

// Fixes the balancing policy. The name is looked up when the option is made; an unregistered name
// stops the program with "zarn.WithBalancerName: no balancer is registered for name %v".
DialOption WithBalancerName(const std::string& balancerName);
DialOption WithBlock();
DialOption WithInsecure();
DialOption WithTransportCredentials(std::shared_ptr<credentials::TransportCredentials> creds);
DialOption WithPerRPCCredentials(std::shared_ptr<credentials::PerRPCCredentials> creds);
DialOption WithCredentialsBundle(std::shared_ptr<credentials::Bundle> b);
DialOption WithContextDialer(internal::transport::Dialer f);
// A Time below 10 s is raised to 10 s, with a warning, when the option is made.
DialOption WithKeepaliveParams(keepalive::ClientParameters kp);
// The channel's connections run their tasks on n event loops; n <= 0 means one per CPU the
// process may run on.
DialOption WithEventLoops(int n);
DialOption WithChannelzParentID(int64_t id);
// Reached only through the hooks of zarn/internal/internal.h.
DialOption withResolverBuilder(std::shared_ptr<resolver::Builder> b);
DialOption withHealthCheckFunc(internal::HealthChecker f);

// Chains the unary and stream interceptors of the settings (run by the dial).
void chainUnaryClientInterceptors(dialOptions* d);
void chainStreamClientInterceptors(dialOptions* d);

}  // namespace zarn

#endif  // ZARN_DIALOPTIONS_H_
