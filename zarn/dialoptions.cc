// SPDX-License-Identifier: Apache-2.0
#include "zarn/dialoptions.h"

#include "zarn/balancer/balancer.h"
#include "zarn/base/fatal.h"
#include "zarn/base/format.h"
#include "zarn/internal/envconfig/envconfig.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {

dialOptions defaultDialOptions() {
  dialOptions d;
  // The sense is inverted: the environment setting says whether retry is on, the field whether it
  // is off.
  d.disableRetry = !internal::envconfig::Retry();
  // Taken when the defaults are built; withHealthCheckFunc replaces it for a single set of
  // options.
  d.healthCheckFunc = internal::HealthCheckFunc().Get();
  d.copts.WriteBufferSize = defaultWriteBufSize;
  d.copts.ReadBufferSize = defaultReadBufSize;
  return d;
}

// The name is looked up when the option is made, not when it is applied, so the balancer has to be
// registered before this call. An unknown name ends the process. The option keeps the builder it
// found.
DialOption WithBalancerName(const std::string& balancerName) {
  std::shared_ptr<balancer::Builder> builder = balancer::Get(balancerName);
  if (!builder) {
    FatalExit(
        Sprintf("zarn.WithBalancerName: no balancer is registered for name %v", balancerName));
  }
  return DialOption([builder](dialOptions* o) { o->balancerBuilder = builder; });
}

DialOption WithBlock() {
  return DialOption([](dialOptions* o) { o->block = true; });
}

DialOption WithInsecure() {
  return DialOption([](dialOptions* o) { o->insecure = true; });
}

DialOption WithTransportCredentials(std::shared_ptr<credentials::TransportCredentials> creds) {
  // Overwrites, so with several of these options the last one applied wins.
  return DialOption([creds](dialOptions* o) { o->copts.TransportCredentials = creds; });
}

DialOption WithPerRPCCredentials(std::shared_ptr<credentials::PerRPCCredentials> creds) {
  // Appends where the other credential options overwrite: using it twice keeps both, in the order
  // the options are applied.
  return DialOption([creds](dialOptions* o) { o->copts.PerRPCCredentials.push_back(creds); });
}

DialOption WithCredentialsBundle(std::shared_ptr<credentials::Bundle> b) {
  return DialOption([b](dialOptions* o) { o->copts.CredsBundle = b; });
}

DialOption WithContextDialer(internal::transport::Dialer f) {
  return DialOption([f](dialOptions* o) { o->copts.Dialer = f; });
}

DialOption WithEventLoops(int n) {
  return DialOption([n](dialOptions* o) { o->copts.EventLoops = n; });
}

DialOption WithKeepaliveParams(keepalive::ClientParameters kp) {
  // Raised once, when the option is made, so applying it to several dialOptions logs no further
  // warnings. With a minimum of 10 s, for example, a Time of 3 s becomes 10 s and the other fields
  // stay as given.
  if (kp.Time < internal::KeepaliveMinPingTime) {
    zarnlog::Warningf("Adjusting keepalive ping interval to minimum period of %v",
                      internal::KeepaliveMinPingTime);
    kp.Time = internal::KeepaliveMinPingTime;
  }
  return DialOption([kp](dialOptions* o) { o->copts.KeepaliveParams = kp; });
}

DialOption WithChannelzParentID(int64_t id) {
  return DialOption([id](dialOptions* o) { o->channelzParentID = id; });
}

DialOption withResolverBuilder(std::shared_ptr<resolver::Builder> b) {
  return DialOption([b](dialOptions* o) { o->resolverBuilder = b; });
}

DialOption withHealthCheckFunc(internal::HealthChecker f) {
  return DialOption([f](dialOptions* o) { o->healthCheckFunc = f; });
}

// Folds unaryInt and chainUnaryInts into a single unaryInt, which is null when there are none.
// unaryInt comes first and is thus the outermost. chainUnaryInts is not cleared, so this must run
// once per dialOptions: with A and chained B, a second run would call A, B and then B again.
void chainUnaryClientInterceptors(dialOptions* d) {
  std::vector<UnaryClientInterceptor> ints;
  if (d->unaryInt) ints.push_back(d->unaryInt);
  ints.insert(ints.end(), d->chainUnaryInts.begin(), d->chainUnaryInts.end());
  if (ints.empty()) {
    d->unaryInt = nullptr;
    return;
  }
  if (ints.size() == 1) {
    d->unaryInt = ints[0];
    return;
  }
  // Shared by all the closures below, so making an invoker copies a pointer and not the list, and
  // the list lives as long as any of them.
  auto chain = std::make_shared<std::vector<UnaryClientInterceptor>>(std::move(ints));
  // Each invoker is made only when the interceptor before it runs.
  struct Step {
    // A named static function, since a lambda cannot call itself by name. For A, B, C the first
    // call runs A with make(1); calling that runs B with make(2), then C with make(3), and 3
    // equals the size, so C gets final itself. Everything is captured by value, so an interceptor
    // may call its invoker more than once or not at all.
    static UnaryInvoker make(std::shared_ptr<std::vector<UnaryClientInterceptor>> chain,
                             size_t next, UnaryInvoker final) {
      if (next == chain->size()) return final;
      return [chain, next, final](const ContextPtr& ctx, const std::string& method,
                                  const google::protobuf::Message& req,
                                  google::protobuf::Message* reply, ClientConn* cc,
                                  const std::vector<CallOptionPtr>& opts) {
        return (*chain)[next](ctx, method, req, reply, cc, make(chain, next + 1, final), opts);
      };
    }
  };
  // Safe to overwrite here because the earlier unaryInt was already copied into the list as entry
  // 0; the new function never refers to d.
  d->unaryInt = [chain](const ContextPtr& ctx, const std::string& method,
                        const google::protobuf::Message& req, google::protobuf::Message* reply,
                        ClientConn* cc, const UnaryInvoker& invoker,
                        const std::vector<CallOptionPtr>& opts) {
    return (*chain)[0](ctx, method, req, reply, cc, Step::make(chain, 1, invoker), opts);
  };
}

// The streaming counterpart, with the same order and the same once-only rule. An interceptor that
// returns without calling its streamer ends the chain there, and its own result goes back to the
// caller.
void chainStreamClientInterceptors(dialOptions* d) {
  std::vector<StreamClientInterceptor> ints;
  if (d->streamInt) ints.push_back(d->streamInt);
  ints.insert(ints.end(), d->chainStreamInts.begin(), d->chainStreamInts.end());
  if (ints.empty()) {
    d->streamInt = nullptr;
    return;
  }
  if (ints.size() == 1) {
    d->streamInt = ints[0];
    return;
  }
  auto chain = std::make_shared<std::vector<StreamClientInterceptor>>(std::move(ints));
  struct Step {
    static Streamer make(std::shared_ptr<std::vector<StreamClientInterceptor>> chain, size_t next,
                         Streamer final) {
      // Past the last interceptor, the caller's own streamer is handed over unwrapped.
      if (next == chain->size()) return final;
      return
          [chain, next, final](const ContextPtr& ctx, const StreamDesc& desc, ClientConn* cc,
                               const std::string& method, const std::vector<CallOptionPtr>& opts) {
            return (*chain)[next](ctx, desc, cc, method, make(chain, next + 1, final), opts);
          };
    }
  };
  d->streamInt = [chain](const ContextPtr& ctx, const StreamDesc& desc, ClientConn* cc,
                         const std::string& method, const Streamer& streamer,
                         const std::vector<CallOptionPtr>& opts) {
    // The streamer is known only per call, so the chain of steps is built anew here each time;
    // just the list is shared between calls.
    return (*chain)[0](ctx, desc, cc, method, Step::make(chain, 1, streamer), opts);
  };
}

}  // namespace zarn
