// SPDX-License-Identifier: Apache-2.0
// lbBalancer: the zarnlb policy record, its builder and its parsed configuration. Private to
// the package (zarnlb.h is its public surface); tests reach the internals through here.
//
// Threads: UpdateClientConnState, UpdateSubConnState and Close come one at a time from the
// parent's balancer adapter. The fallback task and the balancer-stream tasks run beside them and
// take mu_; pickers never take it. Lock order: mu_, then the cache's mutex, then the channel's
// locks (through the cache or the parent ClientConn) and a picker's mutex.
#ifndef ZARN_BALANCER_ZARNLB_LB_BALANCER_H_
#define ZARN_BALANCER_ZARNLB_LB_BALANCER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn/balancer/balancer.h"
#include "zarn/balancer/zarnlb/lb_resolver.h"
#include "zarn/balancer/zarnlb/picker.h"
#include "zarn/balancer/zarnlb/subconn_cache.h"
#include "zarn/balancer/zarnlb/zarn_lb_v1/load_balancer_client.h"
#include "zarn/balancer/zarnlb/zarnlb.h"
#include "zarn/base/event.h"
#include "zarn/base/timer.h"
#include "zarn/clientconn.h"
#include "zarn/credentials/credentials.h"
#include "zarn/dialoptions.h"
#include "zarn/internal/backoff/backoff.h"
#include "zarn/serviceconfig/serviceconfig.h"

namespace zarn::balancer::zarnlb {

// The parsed policy configuration.
class zarnlbServiceConfig final : public serviceconfig::LoadBalancingConfig {
 public:
  // One map per entry, policy name (case kept) -> that policy's raw JSON text; absent when the
  // JSON has no such member or has null.
  std::optional<std::vector<std::map<std::string, std::string>>> ChildPolicy;

 private:
  void isLoadBalancingConfig() const override {}
};

// Whether `cfg` selects pick-first: the first child-policy entry naming "round_robin" or
// "pick_first" (exact spelling) decides, round robin when an entry names both; no config, no
// list or no decision means round robin.
bool childIsPickFirst(const zarnlbServiceConfig* cfg);

// Parses the policy's JSON object: the member named "ChildPolicy" in any letter case is a list
// of objects. A value of the wrong shape is the JSON reader's error.
std::pair<std::shared_ptr<const zarnlbServiceConfig>, Error> parseConfig(std::string_view json);

// The backend address of a server-list entry: "%s:%d" with IPv6 in brackets (a 16-byte mapped
// IPv4 address is written dotted), type Backend, metadata "lb-token" = the token (also when
// empty). nullopt for an address that is not 4 or 16 bytes or a port outside 1..65535: such an
// entry names no backend a connection could reach.
std::optional<resolver::Address> backendAddress(const lb::v1::Server& s);

// "zarnlb: failed to recv server list: server terminated connection": the balancer ended the
// stream cleanly.
const Error& errServerTerminatedConnection();

// The longest report interval: a peer's seconds and nanoseconds are added with saturation and
// capped here, so that the next report's time cannot overflow.
inline constexpr Duration kMaxReportInterval = std::chrono::hours(24 * 365 * 100);
// The shortest report interval: a balancer cannot make the client report in a tight loop.
inline constexpr Duration kMinReportInterval = std::chrono::seconds(1);
// The least time between the starts of two balancer streams, also after a good one: a balancer
// that ends each stream right after the handshake must not make the policy reconnect (and the
// parent re-resolve) in a tight loop.
inline constexpr Duration kMinStreamInterval = std::chrono::seconds(1);

// The report interval of an initial response: zero (no reports) when absent or not positive,
// else seconds * 10^9 + nanos, saturated, capped at kMaxReportInterval and raised to
// kMinReportInterval.
Duration reportInterval(const lb::v1::InitialLoadBalanceResponse& r);

// Waits until `done` fires or `d` passed (timed by the timer service, so that a test can move
// the clock); true when `done` fired.
bool waitOrDone(Event& done, Duration d);

// The security of the balancer channel: exactly one of the three.
struct BalancerChannelSecurity {
  std::shared_ptr<credentials::TransportCredentials> creds;  // WithTransportCredentials
  std::shared_ptr<credentials::Bundle> bundle;               // else WithCredentialsBundle
  // else WithInsecure
};

// The dial of the balancer channel (DialContext with a background context in production).
using RemoteDialFunc = std::function<std::pair<std::shared_ptr<zarn::ClientConn>, Error>(
    const std::string& target, std::vector<DialOption> opts)>;

class lbBalancer final : public balancer::V2Balancer,
                         public std::enable_shared_from_this<lbBalancer> {
 public:
  // Use lbBuilder::Build. Nothing is dialled and no task is started here: Build runs under the
  // channel's lock.
  lbBalancer(std::shared_ptr<balancer::ClientConn> cc, const BuildOptions& opt,
             Duration fallbackTimeout, Duration subConnCacheTimeout, RemoteDialFunc dial);

  void UpdateClientConnState(const ClientConnState& state) override;
  void UpdateSubConnState(const std::shared_ptr<SubConn>& sc, const SubConnState& state) override;
  // Closes the balancer channel and the cache; the subchannels are left to the channel. A
  // second Close does nothing. Takes mu_ once after firing doneCh_, so that no task of the
  // policy makes a subchannel after Close has returned.
  void Close() override;
  // The older entry points: never called by the adapter on a V2Balancer.
  [[noreturn]] void HandleResolvedAddrs(const std::vector<resolver::Address>& addrs,
                                        Error err) override;
  [[noreturn]] void HandleSubConnStateChange(const std::shared_ptr<SubConn>& sc,
                                             connectivity::State state) override;

  // Applies one server list from the balancer.
  void processServerList(const lb::v1::ServerList& list);

  // The security the balancer channel dials with, for the name `remoteLBName`.
  BalancerChannelSecurity balancerChannelSecurity(const std::string& remoteLBName) const;

  // For tests.
  const std::string& scheme() const { return scheme_; }
  const std::string& target() const { return target_; }

 private:
  friend class lbBalancerTestPeer;

  void handleServiceConfig(const zarnlbServiceConfig* cfg);
  // The policy's lock is held by the callers of the *Locked operations.
  void updateStateAndPickerLocked(bool forceRegeneratePicker, bool resetDrop);
  connectivity::State aggregateSubConnStatesLocked() const;
  void regeneratePickerLocked(bool resetDrop);
  void refreshSubConnsLocked(std::vector<resolver::Address> backendAddrs, bool fallback,
                             bool pickFirst);
  // Starts the one fallback timer; the check runs on its own task when it fires.
  void startFallbackTimer();
  void fallbackToBackendsAfter();
  // Dials the balancer channel (not blocking) and starts the watcher task; a failure ends the
  // process.
  void dialRemoteLB(const std::string& remoteLBName);
  // The watcher task: one stream after another until Close.
  void watchRemoteBalancer();
  // One stream from open to end: (whether to back off before the next, the error that ended it).
  std::pair<bool, Error> callRemoteBalancer();
  Error readServerList(zarn_lb_v1::balanceLoadClientStream& stream);
  // The load-report task of one stream; ends with the stream's context or a failed send.
  void sendLoadReport(std::shared_ptr<zarn_lb_v1::balanceLoadClientStream> stream, ContextPtr ctx,
                      Duration interval);

  // Constant after construction.
  const std::shared_ptr<balancer::ClientConn> parent_;  // the parent's ClientConn, past the cache
  const std::shared_ptr<lbCacheClientConn> cc_;
  const std::string target_;
  const BuildOptions opt_;  // DialCreds is the policy's own clone
  const std::string scheme_;
  const std::shared_ptr<lbManualResolver> manualResolver_;
  const std::shared_ptr<credentials::Bundle> zarnlbClientConnCreds_;
  const std::shared_ptr<credentials::Bundle> zarnlbBackendCreds_;
  const Duration fallbackTimeout_;
  const std::shared_ptr<rpcStats> clientStats_ = std::make_shared<rpcStats>();
  const RemoteDialFunc dial_;
  // Paces the streams after failed handshakes: 1 s, then 1.6 times more up to 120 s.
  const internal::backoff::Exponential backoff_{std::chrono::seconds(120)};

  // Fired once by Close; the fallback task and the stream tasks end on it.
  Event doneCh_;

  // Touched only by the adapter's thread (UpdateClientConnState and Close).
  bool dialled_ = false;          // the balancer channel has been dialled (set once)
  bool fallbackStarted_ = false;  // the one fallback timer has been started
  // Set by the first dial (before the watcher starts); closed by Close.
  std::shared_ptr<zarn::ClientConn> ccRemoteLB_;

  mutable std::mutex mu_;
  // State below is guarded by mu_.
  std::shared_ptr<Timer> fallbackTimer_;
  bool usePickFirst_ = false;
  // The last server list from the balancer, drop entries included; empty before the first and
  // after a stream ends. Never null.
  ServerList fullServerList_ = std::make_shared<const std::vector<lb::v1::Server>>();
  std::vector<resolver::Address> backendAddrs_;
  // backendAddrs_ without metadata, same order; round-robin mode only.
  std::vector<resolver::Address> backendAddrsWithoutMetadata_;
  connectivity::State state_ = connectivity::State::Idle;
  // Round robin: by address without metadata. Pick-first: one entry under the first backend.
  std::unordered_map<resolver::Address, std::shared_ptr<SubConn>, resolver::AddressHash> subConns_;
  // Outlives its subConns_ entry until the subchannel reports Shutdown.
  std::unordered_map<std::shared_ptr<SubConn>, connectivity::State> scStates_;
  std::shared_ptr<Picker> picker_;
  bool remoteBalancerConnected_ = false;  // a balancer stream is open
  bool serverListReceived_ = false;       // set by the first list ever; never cleared
  bool inFallback_ = false;
  std::vector<resolver::Address> resolvedBackendAddrs_;  // of the latest resolver update
};

class lbBuilder final : public balancer::Builder, public balancer::ConfigParser {
 public:
  lbBuilder(Duration fallbackTimeout, RemoteDialFunc dial)
      : fallbackTimeout_(fallbackTimeout), dial_(std::move(dial)) {}
  std::shared_ptr<Balancer> Build(std::shared_ptr<balancer::ClientConn> cc,
                                  const BuildOptions& opt) override;
  std::string Name() const override { return std::string(zarnlb::Name); }
  std::pair<std::shared_ptr<const serviceconfig::LoadBalancingConfig>, Error> ParseConfig(
      std::string_view json) override;

 private:
  const Duration fallbackTimeout_;
  const RemoteDialFunc dial_;
};

}  // namespace zarn::balancer::zarnlb

#endif  // ZARN_BALANCER_ZARNLB_LB_BALANCER_H_
