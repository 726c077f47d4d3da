// SPDX-License-Identifier: Apache-2.0
// The client channel: `ClientConn`, its subchannels (`addrConn`), the resolver adapter, the
// balancer and subchannel adapters, the blocking picker and the connectivity state manager.
//
// A channel is dialed once for a target. Its resolver's results reach the balancing policy
// through the balancer adapter, whose single watcher thread delivers them (and subchannel state
// changes) one at a time, in order; the policy creates subchannels, each of which owns one
// connect thread that dials, handshakes and reconnects with back-off. Calls take a ready
// transport from the blocking picker.
//
// Lock order (never the reverse): balancer adapter mu -> subchannel adapter mu -> transport mu
// (its callbacks) -> addrConn mu -> ClientConn mu -> state manager mu / adapter queue mu /
// picker mu.
//
// Ownership: the channel owns its adapters, subchannels and picker (shared_ptr, since the
// adapters' threads, the subchannels' connect threads and transport callbacks hold them too);
// every thread holds what it touches. Close() cancels the channel's context, under which every
// subchannel and transport runs.
#ifndef ZARN_CLIENTCONN_H_
#define ZARN_CLIENTCONN_H_

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zarn/balancer/balancer.h"
#include "zarn/base/context.h"
#include "zarn/base/wait.h"
#include "zarn/connectivity/connectivity.h"
#include "zarn/dialoptions.h"
#include "zarn/internal/channelz/channelz.h"
#include "zarn/internal/transport/transport.h"
#include "zarn/internal/zarnsync/event.h"
#include "zarn/resolver/resolver.h"
#include "zarn/service_config.h"

namespace zarn {

// Errors of the package, compared by identity.
const Error&
ErrClientConnClosing();         // status error Canceled "zarn: the client connection is closing"
const Error& errConnDrain();    // "zarn: the connection is drained"
const Error& errConnClosing();  // "zarn: the connection is closing"
const Error& errNoTransportSecurity();
const Error& errTransportCredsAndBundle();
const Error& errTransportCredentialsMissing();
const Error& errCredentialsConflict();
const Error& ErrClientConnTimeout();

// The user-agent every connection of the system sends.
inline constexpr const char* zarnUA = "zarnix/1.24.0-dev";

// Runs the package start-up once: registers "pick_first" and "passthrough" and the "proto" codec,
// publishes the hooks. Every program calls it (or zarn::Init) first in main; Dial calls it too.
void InitChannel();

class ClientConn;
class addrConn;
class ccBalancerWrapper;
class acBalancerWrapper;
class ccResolverWrapper;

class connectivityStateManager {
 public:
  void updateState(connectivity::State state);
  connectivity::State getState();
  // The change signal (made on demand); fires at the next state change.
  std::shared_ptr<Event> getNotifyChan();
  int64_t channelzID = 0;

 private:
  std::mutex mu_;
  connectivity::State state_ = connectivity::State::Idle;  // guarded by mu_
  std::shared_ptr<Event> notifyChan_;                      // guarded by mu_
};

// Token bucket deciding whether a failed call may be retried.
class retryThrottler {
 public:
  retryThrottler(double max, double thresh, double ratio)
      : max_(max), thresh_(thresh), ratio_(ratio), tokens_(max) {}
  // True: do not retry.
  bool throttle();
  void successfulRPC();
  double tokens();

 private:
  const double max_, thresh_, ratio_;
  std::mutex mu_;
  double tokens_;  // guarded by mu_
};

// The blocking picker.
class pickerWrapper {
 public:
  pickerWrapper();
  void updatePicker(std::shared_ptr<balancer::Picker> p);
  void updateConnectionError(const Error& err);
  Error connectionError();
  struct PickResult {
    std::shared_ptr<internal::transport::ClientTransport> transport;
    std::function<void(const balancer::DoneInfo&)> done;
    Error err;
  };
  PickResult pick(const ContextPtr& ctx, bool failfast, const balancer::PickOptions& opts);
  void close();

 private:
  std::mutex mu_;
  bool done_ = false;                         // guarded by mu_
  std::shared_ptr<Event> blockingCh_;         // guarded by mu_
  std::shared_ptr<balancer::Picker> picker_;  // guarded by mu_
  std::mutex connErrMu_;
  Error connErr_;  // guarded by connErrMu_
};

// One connection slot of a channel (a subchannel).
class addrConn final : public std::enable_shared_from_this<addrConn>,
                       public internal::channelz::Channel {
 public:
  addrConn(std::shared_ptr<ClientConn> cc, std::vector<resolver::Address> addrs,
           balancer::NewSubConnOptions scopts);

  Error connect();
  bool tryUpdateAddrs(const std::vector<resolver::Address>& addrs);
  std::pair<std::shared_ptr<internal::transport::ClientTransport>, bool> getReadyTransport();
  connectivity::State getState();
  void tearDown(const Error& err);
  void resetConnectBackoff();
  internal::channelz::ChannelInternalMetric ChannelzMetric() override;
  void incrCallsStarted();
  void incrCallsSucceeded();
  void incrCallsFailed();

  // Set by the subchannel adapter under mu_.
  void setAcbw(std::shared_ptr<acBalancerWrapper> acbw);

  // The subchannel's context, which ends when it shuts down; its channel (null once gone). For
  // streams opened directly on the subchannel's transport.
  const ContextPtr& context() const { return ctx_; }
  std::shared_ptr<ClientConn> channel() const { return cc_.lock(); }

  int64_t channelzID = 0;

 private:
  friend class ClientConn;
  friend class acBalancerWrapper;
  void resetTransport();
  // With mu_ held.
  void updateConnectivityState(connectivity::State s);
  struct Connected {
    std::shared_ptr<internal::transport::ClientTransport> transport;
    resolver::Address addr;
    std::shared_ptr<Event> reconnect;
  };
  std::pair<Connected, Error> tryAllAddrs(const std::vector<resolver::Address>& addrs,
                                          TimePoint connectDeadline);
  std::pair<Connected, Error> createTransport(const resolver::Address& addr,
                                              internal::transport::ConnectOptions copts,
                                              TimePoint connectDeadline);
  void adjustParams(internal::transport::GoAwayReason r);
  void startHealthCheck(const ContextPtr& hctx);

  // Constant after construction.
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::weak_ptr<ClientConn> cc_;
  balancer::NewSubConnOptions scopts_;
  channelzData czData_;

  std::mutex mu_;
  // State below is guarded by mu_.
  dialOptions dopts_;
  std::weak_ptr<acBalancerWrapper> acbw_;
  bool hasAcbw_ = false;
  std::shared_ptr<internal::transport::ClientTransport> transport_;
  resolver::Address curAddr_;
  std::vector<resolver::Address> addrs_;
  connectivity::State state_ = connectivity::State::Idle;
  int backoffIdx_ = 0;
  std::shared_ptr<Event> resetBackoff_ = std::make_shared<Event>();
};

class ClientConn final : public std::enable_shared_from_this<ClientConn> {
 public:
  ~ClientConn();

  connectivity::State GetState() { return csMgr_.getState(); }
  // True once the state differs from `sourceState`; false when ctx ends first.
  bool WaitForStateChange(const ContextPtr& ctx, connectivity::State sourceState);
  const std::string& Target() const { return target_; }
  MethodConfig GetMethodConfig(const std::string& method);
  void ResetConnectBackoff();
  // Shuts the channel down; a second call gives ErrClientConnClosing.
  Error Close();

  // Unary call: see call.cc.
  Error Invoke(const ContextPtr& ctx, const std::string& method,
               const google::protobuf::Message& args, google::protobuf::Message* reply,
               std::vector<CallOptionPtr> opts = {});
  // A client stream for the method: see stream.cc.
  std::pair<std::shared_ptr<ClientStream>, Error> NewStream(const ContextPtr& ctx,
                                                            const StreamDesc& desc,
                                                            const std::string& method,
                                                            std::vector<CallOptionPtr> opts = {});

  // ---- Used by the calls, the adapters and the subchannels ----
  Error waitForResolvedAddrs(const ContextPtr& ctx);
  Error updateResolverState(const resolver::State& s);
  void handleSubConnStateChange(const std::shared_ptr<balancer::SubConn>& sc,
                                connectivity::State s);
  std::shared_ptr<const healthCheckConfig> healthCheckConfigPtr();
  struct TransportPick {
    std::shared_ptr<internal::transport::ClientTransport> transport;
    std::function<void(const balancer::DoneInfo&)> done;
    Error err;
  };
  TransportPick getTransport(const ContextPtr& ctx, bool failfast, const std::string& method);
  void resolveNow(const resolver::ResolveNowOption& o);
  std::shared_ptr<retryThrottler> getRetryThrottler() const;
  void incrCallsStarted();
  void incrCallsSucceeded();
  void incrCallsFailed();
  internal::channelz::ChannelInternalMetric channelzMetric();

  std::pair<std::shared_ptr<addrConn>, Error> newAddrConn(
      const std::vector<resolver::Address>& addrs, const balancer::NewSubConnOptions& opts);
  void removeAddrConn(const std::shared_ptr<addrConn>& ac, const Error& err);

  const dialOptions& dopts() const { return dopts_; }
  const std::string& authority() const { return authority_; }
  const resolver::Target& parsedTarget() const { return parsedTarget_; }
  pickerWrapper& blockingpicker() { return *blockingpicker_; }
  const ContextPtr& ctx() const { return ctx_; }
  keepalive::ClientParameters mkp();
  void raiseKeepaliveTime(Duration t);
  std::string curBalancerName();
  int64_t channelzID = 0;

  struct Private {
    explicit Private() = default;
  };
  explicit ClientConn(Private);

 private:
  friend std::pair<std::shared_ptr<ClientConn>, Error> DialContext(const ContextPtr& ctx,
                                                                   const std::string& target,
                                                                   std::vector<DialOption> opts);
  // With mu_ held for writing.
  void switchBalancer(const std::string& name);
  Error applyServiceConfig(const std::shared_ptr<const ServiceConfig>& sc);

  // Constant after dial.
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::string target_;
  resolver::Target parsedTarget_;
  std::string authority_;
  dialOptions dopts_;
  connectivityStateManager csMgr_;
  balancer::BuildOptions balancerBuildOpts_;
  std::shared_ptr<pickerWrapper> blockingpicker_ = std::make_shared<pickerWrapper>();
  Event firstResolveEvent_;
  channelzData czData_;

  mutable std::shared_mutex mu_;
  // State below is guarded by mu_.
  std::shared_ptr<ccResolverWrapper> resolverWrapper_;
  std::shared_ptr<const ServiceConfig> sc_;
  // Absent once closed: the channel's "closed" mark.
  std::unique_ptr<std::set<std::shared_ptr<addrConn>>> conns_ =
      std::make_unique<std::set<std::shared_ptr<addrConn>>>();
  keepalive::ClientParameters mkp_;
  std::string curBalancerName_;
  std::shared_ptr<ccBalancerWrapper> balancerWrapper_;

  std::shared_ptr<retryThrottler> retryThrottler_;  // guarded by mu_

  friend class ccBalancerWrapper;
  friend class ClientConnTestPeer;
};

std::pair<std::shared_ptr<ClientConn>, Error> Dial(const std::string& target,
                                                   std::vector<DialOption> opts);
std::pair<std::shared_ptr<ClientConn>, Error> DialContext(const ContextPtr& ctx,
                                                          const std::string& target,
                                                          std::vector<DialOption> opts);

// ---- Resolver adapter ----

// Splits at the first occurrence of sep; ("", "", false) when absent.
std::tuple<std::string, std::string, bool> split2(const std::string& s, const std::string& sep);
resolver::Target parseTarget(const std::string& target);

class ccResolverWrapper final : public resolver::ClientConn,
                                public std::enable_shared_from_this<ccResolverWrapper> {
 public:
  // Builds the resolver; "could not get resolver for scheme: %q" without a builder.
  static std::pair<std::shared_ptr<ccResolverWrapper>, Error> newCCResolverWrapper(
      const std::shared_ptr<zarn::ClientConn>& cc, std::shared_ptr<resolver::Builder> rb);
  void resolveNow(const resolver::ResolveNowOption& o);
  void close();

  void NewAddress(const std::vector<resolver::Address>& addrs) override;
  void NewServiceConfig(const std::string& sc) override;
  void UpdateState(const resolver::State& s) override;

  explicit ccResolverWrapper(std::weak_ptr<zarn::ClientConn> cc) : cc_(std::move(cc)) {}

 private:
  void addChannelzTraceEvent(const resolver::State& s);
  std::weak_ptr<zarn::ClientConn> cc_;
  std::mutex resolverMu_;
  std::shared_ptr<resolver::Resolver> resolver_;  // guarded by resolverMu_
  std::atomic<uint32_t> done_{0};
  // Touched by the resolver's calls only, which never overlap (see the resolver contract).
  resolver::State curState_;
};

// ---- Balancer adapters ----

class acBalancerWrapper final : public balancer::SubConn,
                                public std::enable_shared_from_this<acBalancerWrapper> {
 public:
  explicit acBalancerWrapper(std::shared_ptr<addrConn> ac) : ac_(std::move(ac)) {}
  void Connect() override;
  void UpdateAddresses(const std::vector<resolver::Address>& addrs) override;
  std::shared_ptr<addrConn> getAddrConn();

 private:
  std::mutex mu_;
  std::shared_ptr<addrConn> ac_;  // guarded by mu_
};

class ccBalancerWrapper final : public balancer::ClientConn,
                                public std::enable_shared_from_this<ccBalancerWrapper> {
 public:
  // Starts the watcher and builds the policy (called with the channel's lock held).
  static std::shared_ptr<ccBalancerWrapper> newCCBalancerWrapper(
      const std::shared_ptr<zarn::ClientConn>& cc, std::shared_ptr<balancer::Builder> b,
      const balancer::BuildOptions& bopts);
  ~ccBalancerWrapper() override;

  void handleSubConnStateChange(const std::shared_ptr<balancer::SubConn>& sc,
                                connectivity::State s);
  void updateClientConnState(balancer::ClientConnState ccs);
  void close();

  std::pair<std::shared_ptr<balancer::SubConn>, Error> NewSubConn(
      const std::vector<resolver::Address>& addrs,
      const balancer::NewSubConnOptions& opts) override;
  void RemoveSubConn(const std::shared_ptr<balancer::SubConn>& sc) override;
  void ResolveNow(const resolver::ResolveNowOption& o) override;
  std::string Target() const override;
  void UpdateBalancerState(connectivity::State s, std::shared_ptr<balancer::Picker> p) override;

  explicit ccBalancerWrapper(std::weak_ptr<zarn::ClientConn> cc) : cc_(std::move(cc)) {}

 private:
  void watcher();

  std::weak_ptr<zarn::ClientConn> cc_;
  std::string target_;
  std::shared_ptr<balancer::Balancer> balancer_;  // set once, before the first delivery
  Event built_;                                   // fires once balancer_ is set

  // The queues the watcher takes from: subchannel state changes in order (unbounded), and the
  // latest resolver result (a newer one replaces one not yet taken).
  struct scStateUpdate {
    std::shared_ptr<balancer::SubConn> sc;
    connectivity::State state;
  };
  std::mutex qmu_;
  std::deque<scStateUpdate> stateChangeQueue_;         // guarded by qmu_
  std::optional<balancer::ClientConnState> ccUpdate_;  // guarded by qmu_
  Notifier wake_;
  Event done_;

  std::mutex mu_;
  // Every handle made and not removed; absent once the watcher shut the adapter down.
  std::unique_ptr<std::set<std::shared_ptr<acBalancerWrapper>>> subConns_ =
      std::make_unique<std::set<std::shared_ptr<acBalancerWrapper>>>();
};

}  // namespace zarn

#endif  // ZARN_CLIENTCONN_H_
