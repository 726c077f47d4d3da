// SPDX-License-Identifier: Apache-2.0
// The channel: dial, state, resolver results and balancer switch, close.
#include "zarn/clientconn.h"

#include <mutex>

#include "zarn/base/format.h"
#include "zarn/base/loop.h"
#include "zarn/codes/codes.h"
#include "zarn/credentials/credentials.h"
#include "zarn/encoding/proto/proto.h"
#include "zarn/internal/internal.h"
#include "zarn/pickfirst.h"
#include "zarn/proxy.h"
#include "zarn/status/status.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {

using connectivity::State;
namespace channelz = internal::channelz;

namespace {
// The result is handed to function-local static pointers and never deleted, so each accessor below
// returns the same object on every call. Callers can compare errors by identity, and the
// references stay valid even while static objects are being destroyed at exit.
const Error* NewErr(const char* text) { return new Error(Error::New(text).Lasting()); }
}  // namespace

const Error& ErrClientConnClosing() {
  static const Error* e = new Error(
      status::NewError(codes::Code::Canceled, "zarn: the client connection is closing").Lasting());
  return *e;
}
const Error& errConnDrain() {
  static const Error* e = NewErr("zarn: the connection is drained");
  return *e;
}
const Error& errConnClosing() {
  static const Error* e = NewErr("zarn: the connection is closing");
  return *e;
}
const Error& errNoTransportSecurity() {
  static const Error* e = NewErr(
      "zarn: no transport security set (use zarn.WithInsecure() explicitly or set "
      "credentials)");
  return *e;
}
const Error& errTransportCredsAndBundle() {
  static const Error* e =
      NewErr("zarn: credentials.Bundle may not be used with individual TransportCredentials");
  return *e;
}
const Error& errTransportCredentialsMissing() {
  static const Error* e = NewErr(
      "zarn: the credentials require transport level security (use "
      "zarn.WithTransportCredentials() to set)");
  return *e;
}
const Error& errCredentialsConflict() {
  static const Error* e = NewErr(
      "zarn: transport credentials are set for an insecure connection "
      "(zarn.WithTransportCredentials() and zarn.WithInsecure() are both called)");
  return *e;
}
const Error& ErrClientConnTimeout() {
  static const Error* e = NewErr("zarn: timed out when dialing");
  return *e;
}

// ---------------------------------------------------------------------------------------------
// connectivityStateManager, retryThrottler

void connectivityStateManager::updateState(State state) {
  // Holds the waiters' event so that it can fire after mu_ is released; a woken thread usually
  // calls getState() at once and would otherwise block on the lock still held here.
  std::shared_ptr<Event> notify;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Shutdown is final: a late report from a subchannel cannot bring a closed channel back.
    // Repeating the current state is dropped too, so waiters wake only for a real change.
    if (state_ == State::Shutdown || state == state_) return;
    state_ = state;
    if (channelz::IsOn()) {
      channelz::AddTraceEvent(channelzID, {Sprintf("Channel Connectivity change to %v", state),
                                           channelz::Severity::CtINFO, nullptr});
    }
    // The event is detached as well as fired, because it serves one change only. The next
    // getNotifyChan() makes a fresh one for the change after this.
    notify = std::move(notifyChan_);
    notifyChan_ = nullptr;
  }
  if (notify) notify->Fire();
}

State connectivityStateManager::getState() {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

// Callers that wait must take the event first and read the state second, as WaitForStateChange
// does. In the other order a change falling between the two steps would fire an event the caller
// never held, and it would sleep through the change.
std::shared_ptr<Event> connectivityStateManager::getNotifyChan() {
  std::lock_guard<std::mutex> l(mu_);
  if (!notifyChan_) notifyChan_ = std::make_shared<Event>();
  return notifyChan_;
}

// Charges one token for a failure and reports whether the bucket is now at or below the threshold.
// With max 10 and threshold 5, four failures leave 6 and still permit a retry; the fifth leaves 5
// and returns true. The floor at zero limits how many successes are needed to recover.
bool retryThrottler::throttle() {
  std::lock_guard<std::mutex> l(mu_);
  tokens_ -= 1;
  if (tokens_ < 0) tokens_ = 0;
  return tokens_ <= thresh_;
}

// A success gives back only ratio_ tokens, so with a ratio of 0.1 ten successes make up for one
// failure. The cap at max_ keeps a long good spell from storing up credit beyond a full bucket.
void retryThrottler::successfulRPC() {
  std::lock_guard<std::mutex> l(mu_);
  tokens_ += ratio_;
  if (tokens_ > max_) tokens_ = max_;
}

double retryThrottler::tokens() {
  std::lock_guard<std::mutex> l(mu_);
  return tokens_;
}

// ---------------------------------------------------------------------------------------------
// Dial

ClientConn::ClientConn(Private) {}

ClientConn::~ClientConn() = default;

// The background context never ends, so a blocking dial made this way has no time limit unless the
// options carry a timeout.
std::pair<std::shared_ptr<ClientConn>, Error> Dial(const std::string& target,
                                                   std::vector<DialOption> opts) {
  return DialContext(Background(), target, std::move(opts));
}

// Builds the channel in numbered steps whose order matters: options come before anything that
// reads them, and the resolver comes last because it can call back into the channel at once.
// Without the block option it returns as soon as the resolver is built, whatever the connectivity
// state; with it, it returns once the state is Ready or the dial fails.
std::pair<std::shared_ptr<ClientConn>, Error> DialContext(const ContextPtr& dialCtx,
                                                          const std::string& target,
                                                          std::vector<DialOption> opts) {
  InitChannel();
  // 1. The channel.
  auto cc = std::make_shared<ClientConn>(ClientConn::Private{});
  cc->target_ = target;
  cc->dopts_ = defaultDialOptions();
  // The channel's context descends from the background, not from dialCtx, so a dial context that
  // times out or is cancelled after the dial leaves the finished channel running. cancel_ has to
  // be set before the first failure path, since Close() calls it on exit.
  auto [cctx, ccancel] = WithCancel(Background());
  cc->ctx_ = cctx;
  cc->cancel_ = ccancel;
  // 2-3. Options and interceptors.
  for (const auto& o : opts) o.apply(&cc->dopts_);
  chainUnaryClientInterceptors(&cc->dopts_);
  chainStreamClientInterceptors(&cc->dopts_);

  // 4. From here on any failure closes the half-built channel.
  auto fail = [&cc](Error err) -> std::pair<std::shared_ptr<ClientConn>, Error> {
    cc->Close();
    return {nullptr, err};
  };

  // 5. Introspection.
  if (channelz::IsOn()) {
    // The registry needs a metric source; the channel's own adapter.
    struct channelzChannel final : channelz::Channel {
      // The registry's adapter holds the channel weakly, so being registered does not keep a
      // channel alive. Once the channel is gone the adapter answers with an empty metric.
      std::weak_ptr<ClientConn> cc;
      channelz::ChannelInternalMetric ChannelzMetric() override {
        auto c = cc.lock();
        return c ? c->channelzMetric() : channelz::ChannelInternalMetric{};
      }
    };
    auto czc = std::make_shared<channelzChannel>();
    czc->cc = cc;
    cc->channelzID = channelz::RegisterChannel(czc, cc->dopts_.channelzParentID, target);
    channelz::TraceEventDesc ted{"Channel Created", channelz::Severity::CtINFO, nullptr};
    if (cc->dopts_.channelzParentID != 0) {
      ted.Parent = std::make_shared<channelz::TraceEventDesc>(
          channelz::TraceEventDesc{Sprintf("Nested Channel(id:%d) created", cc->channelzID),
                                   channelz::Severity::CtINFO, nullptr});
    }
    channelz::AddTraceEvent(cc->channelzID, ted);
    // The state manager writes its own trace events and needs the id for them; state changes
    // before this point would be traced under id 0.
    cc->csMgr_.channelzID = cc->channelzID;
  }

  // 6. Credentials.
  auto& copts = cc->dopts_.copts;
  // An insecure channel must have no transport credentials or bundle, and no per-call credentials
  // that demand transport security. A secure one needs exactly one of the two: neither and both
  // are separate errors.
  if (cc->dopts_.insecure) {
    if (copts.TransportCredentials || copts.CredsBundle) return fail(errCredentialsConflict());
    for (const auto& c : copts.PerRPCCredentials) {
      if (c && c->RequireTransportSecurity()) return fail(errTransportCredentialsMissing());
    }
  } else {
    if (!copts.TransportCredentials && !copts.CredsBundle) return fail(errNoTransportSecurity());
    if (copts.TransportCredentials && copts.CredsBundle) return fail(errTransportCredsAndBundle());
  }

  // 7. Default service config.
  if (cc->dopts_.defaultServiceConfigRawJSON) {
    // Parsing here turns a malformed default into a dial error. The parsed form is kept and takes
    // effect in updateResolverState, when a resolver result brings no config of its own.
    auto [sc, err] = parseServiceConfig(*cc->dopts_.defaultServiceConfigRawJSON);
    if (err) {
      return fail(Errorf("%s: %v", "zarn: the provided default service config is invalid", err));
    }
    cc->dopts_.defaultServiceConfig = sc;
  }

  // 8. Keepalive.
  cc->mkp_ = copts.KeepaliveParams;

  // 9. Dialer: proxy dialing around the default dialer.
  if (!copts.Dialer) {
    copts.Dialer = newProxyDialer([](const ContextPtr& ctx, const std::string& addr) {
      auto [network, address] = parseDialTarget(addr);
      (void)network;
      return DialTCP(ctx, address);
    });
  }

  // 10. User agent.
  copts.UserAgent = copts.UserAgent.empty() ? zarnUA : copts.UserAgent + " " + zarnUA;

  // 11. Dial timeout.
  ContextPtr ctx = dialCtx;
  CancelFunc cancelTimeout = [] {};
  if (cc->dopts_.timeout > Duration::zero()) {
    auto [t, c] = WithTimeout(dialCtx, cc->dopts_.timeout);
    ctx = t;
    cancelTimeout = c;
  }
  // Releases the timeout's context on every return path below. Without a timeout the function it
  // calls does nothing.
  struct Guard {
    CancelFunc f;
    ~Guard() { f(); }
  } timeoutGuard{cancelTimeout};

  // 12. An ended dial context always wins from here on.
  auto finish = [&](std::pair<std::shared_ptr<ClientConn>, Error> r)
      -> std::pair<std::shared_ptr<ClientConn>, Error> {
    // Checked even after success: if the context ended just as the channel became ready, the
    // caller gets the context's error and the channel is closed, never both a channel and an
    // error.
    if (Error cerr = ctx->Err()) {
      if (r.first) r.first->Close();
      return {nullptr, cerr};
    }
    return r;
  };
  auto failAfter = [&](Error err) { return finish(fail(err)); };

  // 14. Back-off.
  if (!cc->dopts_.bs) {
    cc->dopts_.bs = std::make_shared<internal::backoff::Exponential>(DefaultBackoffMaxDelay);
  }

  // 15. Target and resolver.
  std::shared_ptr<resolver::Builder> rb;
  if (cc->dopts_.resolverBuilder) {
    // A resolver builder given by option receives the whole target unparsed as the endpoint, with
    // an empty scheme, and the registry of schemes is not consulted.
    cc->parsedTarget_ = resolver::Target{"", "", target};
    rb = cc->dopts_.resolverBuilder;
  } else {
    cc->parsedTarget_ = parseTarget(target);
    zarnlog::Infof("parsed scheme: %q", cc->parsedTarget_.Scheme);
    rb = resolver::Get(cc->parsedTarget_.Scheme);
    if (!rb) {
      zarnlog::Infof("scheme %q not registered, fallback to default scheme",
                     cc->parsedTarget_.Scheme);
      cc->parsedTarget_ = resolver::Target{resolver::GetDefaultScheme(), "", target};
      rb = resolver::Get(cc->parsedTarget_.Scheme);
    }
  }

  // 16. Authority.
  std::string serverName =
      copts.TransportCredentials ? copts.TransportCredentials->Info().ServerName : "";
  // The server name in the transport credentials comes first, so the authority agrees with the
  // name they carry. The authority option counts only on an insecure channel; otherwise the
  // target's endpoint is used.
  if (!serverName.empty()) {
    cc->authority_ = serverName;
  } else if (cc->dopts_.insecure && !cc->dopts_.authority.empty()) {
    cc->authority_ = cc->dopts_.authority;
  } else {
    cc->authority_ = cc->parsedTarget_.Endpoint;
  }

  // 18. Balancer build options.
  cc->balancerBuildOpts_.DialCreds =
      copts.TransportCredentials ? copts.TransportCredentials->Clone() : nullptr;
  cc->balancerBuildOpts_.CredsBundle = copts.CredsBundle;
  cc->balancerBuildOpts_.Dialer = copts.Dialer;
  cc->balancerBuildOpts_.ChannelzParentID = cc->channelzID;
  cc->balancerBuildOpts_.Target = cc->parsedTarget_;

  // 19. Resolver adapter; the resolver may deliver its first result before this returns.
  auto [rw, rerr] = ccResolverWrapper::newCCResolverWrapper(cc, rb);
  if (rerr) return failAfter(Errorf("failed to build resolver: %v", rerr));
  {
    // mu_ is taken only for this assignment and not around the build above: a resolver that
    // delivers during its build enters updateResolverState, which locks mu_ itself and would
    // deadlock.
    std::unique_lock<std::shared_mutex> l(cc->mu_);
    cc->resolverWrapper_ = rw;
  }

  // 20. Blocking wait.
  if (cc->dopts_.block) {
    for (;;) {
      State s = cc->GetState();
      if (s == State::Ready) break;
      // By default a failed connection attempt keeps the dial waiting for a later one. With this
      // option the dial gives up, but only on an error that states it is not temporary; an error
      // that says nothing either way keeps it waiting.
      if (cc->dopts_.copts.FailOnNonTempDialError && s == State::TransientFailure) {
        if (Error err = cc->blockingpicker_->connectionError()) {
          std::optional<bool> t = err.Temporary();
          if (t.has_value() && !*t) return failAfter(err);
        }
      }
      // Waits from the state read at the top of this pass, so a change made since then ends the
      // wait at once. False means the context ended.
      if (!cc->WaitForStateChange(ctx, s)) return failAfter(ctx->Err());
    }
  }
  return finish({cc, Error()});
}

// ---------------------------------------------------------------------------------------------
// State, resolver results, balancer switch

bool ClientConn::WaitForStateChange(const ContextPtr& ctx, State sourceState) {
  // The event is fetched before the state is compared, which closes the gap in which a change
  // could go unnoticed. In the wait, index 0 is the caller's context and index 1 the state change.
  std::shared_ptr<Event> ch = csMgr_.getNotifyChan();
  if (csMgr_.getState() != sourceState) return true;
  return WaitAny({&ctx->Done(), ch.get()}) == 1;
}

Error ClientConn::waitForResolvedAddrs(const ContextPtr& ctx) {
  if (firstResolveEvent_.HasFired()) return Error();
  switch (WaitAny({&firstResolveEvent_, &ctx->Done(), &ctx_->Done()})) {
    case 0:
      return Error();
    case 1:
      return status::FromContextError(ctx->Err()).Err();
    default:
      return ErrClientConnClosing();
  }
}

// Takes one resolver result, settles the service config, makes sure the right policy exists and
// hands it the result. It holds mu_ for writing throughout, so Close() cannot slip in between
// choosing a policy and using it. A closed channel, marked by an absent conns_, ignores the
// result.
Error ClientConn::updateResolverState(const resolver::State& s) {
  std::unique_lock<std::shared_mutex> l(mu_);
  if (!conns_) return Error();
  auto result = std::dynamic_pointer_cast<const ServiceConfig>(s.ServiceConfig);
  // The default config is applied only while none is in force, so a later result without a config
  // keeps the one already in use. A config of some other type matches neither branch and also
  // leaves the current one standing.
  if (dopts_.disableServiceConfig || !s.ServiceConfig) {
    if (dopts_.defaultServiceConfig && !sc_) applyServiceConfig(dopts_.defaultServiceConfig);
  } else if (result) {
    applyServiceConfig(result);
  }

  std::shared_ptr<const serviceconfig::LoadBalancingConfig> balCfg;
  // A policy fixed by dial option is built at the first result and kept for the life of the
  // channel; neither addresses nor service config can replace it.
  if (dopts_.balancerBuilder) {
    if (!balancerWrapper_) {
      curBalancerName_ = dopts_.balancerBuilder->Name();
      balancerWrapper_ = ccBalancerWrapper::newCCBalancerWrapper(
          shared_from_this(), dopts_.balancerBuilder, balancerBuildOpts_);
    }
  } else {
    std::string name;
    bool isZARNLB = false;
    for (const auto& a : s.Addresses) {
      if (a.Type == resolver::AddressType::ZARNLB) {
        isZARNLB = true;
        break;
      }
    }
    // Order of choice: the config's lbConfig, which alone brings settings for the policy; then
    // "zarnlb" if at least one address has that type; then the config's plain LB name; then
    // "pick_first". So a ZARNLB address overrides the LB name but not lbConfig.
    if (sc_ && sc_->lbConfig) {
      name = sc_->lbConfig->name;
      balCfg = sc_->lbConfig->cfg;
    } else if (isZARNLB) {
      name = "zarnlb";
    } else if (sc_ && sc_->LB) {
      name = *sc_->LB;
    } else {
      name = "pick_first";
    }
    switchBalancer(name);
  }
  balancer::ClientConnState ccs;
  ccs.ResolverState = s;
  ccs.BalancerConfig = balCfg;
  if (balancerWrapper_) balancerWrapper_->updateClientConnState(std::move(ccs));
  return Error();
}

namespace {
bool EqualFoldASCII(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
}  // namespace

// Replaces the policy unless the name matches the current one, ignoring case. This test runs on
// each resolver result, and it is what lets a policy keep its subchannels when only the addresses
// change.
void ClientConn::switchBalancer(const std::string& name) {
  if (EqualFoldASCII(name, curBalancerName_)) return;
  zarnlog::Infof("ClientConn switching balancer to %q", name);
  if (dopts_.balancerBuilder) {
    zarnlog::Info("ignoring balancer switching: Balancer DialOption used instead");
    return;
  }
  // The old policy's adapter is closed before its successor is built, so the two are not both
  // active on the channel.
  if (balancerWrapper_) balancerWrapper_->close();
  std::shared_ptr<balancer::Builder> builder = balancer::Get(name);
  if (channelz::IsOn()) {
    if (builder) {
      channelz::AddTraceEvent(channelzID, {Sprintf("Channel switches to new LB policy %q", name),
                                           channelz::Severity::CtINFO, nullptr});
    } else {
      channelz::AddTraceEvent(
          channelzID,
          {Sprintf("Channel switches to new LB policy %q due to fallback from invalid balancer "
                   "name",
                   std::string("pick_first")),
           channelz::Severity::CtWarning, nullptr});
    }
  }
  if (!builder) {
    zarnlog::Infof("failed to get balancer builder for: %v, using pick_first instead", name);
    builder = newPickfirstBuilder();
  }
  // Records the builder's own name, which after a fallback is that of pick_first and not the one
  // requested.
  curBalancerName_ = builder->Name();
  balancerWrapper_ =
      ccBalancerWrapper::newCCBalancerWrapper(shared_from_this(), builder, balancerBuildOpts_);
}

void ClientConn::handleSubConnStateChange(const std::shared_ptr<balancer::SubConn>& sc, State s) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // Reports can still arrive while the channel shuts down; once conns_ is gone they are dropped.
  if (!conns_) return;
  if (balancerWrapper_) balancerWrapper_->handleSubConnStateChange(sc, s);
}

Error ClientConn::applyServiceConfig(const std::shared_ptr<const ServiceConfig>& sc) {
  if (!sc) return Error::New("got nil pointer for service config");
  sc_ = sc;
  if (sc->retryThrottling) {
    double max = sc->retryThrottling->MaxTokens;
    // Each applied config starts a new, full bucket, even if its numbers equal the old ones. The
    // threshold is half the maximum: MaxTokens 10 stops retries at 5. Calls that already hold the
    // former throttler keep it alive and go on counting there.
    auto t = std::make_shared<retryThrottler>(max, 0.5 * max, sc->retryThrottling->TokenRatio);
    retryThrottler_ = std::move(t);
  } else {
    retryThrottler_.reset();
  }
  return Error();
}

std::shared_ptr<retryThrottler> ClientConn::getRetryThrottler() const {
  // Under the channel's own lock (the service config sets it under the same), not the
  // process-wide lock pool of the atomic shared_ptr functions, which every channel's calls
  // would share.
  std::shared_lock<std::shared_mutex> l(mu_);
  return retryThrottler_;
}

// Looks for the exact method first, then for its service's default, stored under the path up to
// and including the last slash: "/pkg.Svc/Get" falls back to "/pkg.Svc/". With no match or no
// config the result is a default-constructed MethodConfig.
MethodConfig ClientConn::GetMethodConfig(const std::string& method) {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!sc_) return MethodConfig{};
  auto it = sc_->Methods.find(method);
  if (it != sc_->Methods.end()) return it->second;
  size_t i = method.rfind('/');
  std::string svc = i == std::string::npos ? std::string() : method.substr(0, i + 1);
  it = sc_->Methods.find(svc);
  if (it != sc_->Methods.end()) return it->second;
  return MethodConfig{};
}

std::shared_ptr<const healthCheckConfig> ClientConn::healthCheckConfigPtr() {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (!sc_ || !sc_->healthCheckConfig) return nullptr;
  // Returns a copy, so the caller can use it without the lock and a later service config does not
  // alter it.
  return std::make_shared<const healthCheckConfig>(*sc_->healthCheckConfig);
}

ClientConn::TransportPick ClientConn::getTransport(const ContextPtr& ctx, bool failfast,
                                                   const std::string& method) {
  balancer::PickOptions po;
  po.FullMethodName = method;
  pickerWrapper::PickResult r = blockingpicker_->pick(ctx, failfast, po);
  if (r.err) return {nullptr, nullptr, toRPCErr(r.err)};
  return {r.transport, r.done, Error()};
}

// Copies the adapter pointer under the lock and calls it without the lock, since the resolver may
// answer with a result that needs mu_ for writing. The work goes to another thread; if Go returns
// false it runs on the caller's.
void ClientConn::resolveNow(const resolver::ResolveNowOption& o) {
  std::shared_ptr<ccResolverWrapper> r;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    r = resolverWrapper_;
  }
  if (!r) return;
  if (!Go([r, o] { r->resolveNow(o); })) r->resolveNow(o);
}

void ClientConn::ResetConnectBackoff() {
  // Works on a snapshot because the lock order puts a subchannel's mutex before the channel's;
  // calling into a subchannel with mu_ held would reverse it. A closed channel gives an empty
  // list.
  std::vector<std::shared_ptr<addrConn>> acs;
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (conns_) acs.assign(conns_->begin(), conns_->end());
  }
  for (auto& ac : acs) ac->resetConnectBackoff();
}

keepalive::ClientParameters ClientConn::mkp() {
  std::shared_lock<std::shared_mutex> l(mu_);
  return mkp_;
}

void ClientConn::raiseKeepaliveTime(Duration t) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // The interval only grows: with 10 s in force, 20 s is taken and 5 s is ignored.
  if (t > mkp_.Time) mkp_.Time = t;
}

std::string ClientConn::curBalancerName() {
  std::shared_lock<std::shared_mutex> l(mu_);
  return curBalancerName_;
}

// Marks the channel closed under the lock, then dismantles the parts it took out without the lock.
// Of several concurrent calls, exactly one finds conns_ present and does the work; the others get
// ErrClientConnClosing.
Error ClientConn::Close() {
  // Cancels the context on every return, after the teardown below, so subchannels are torn down
  // with the closing error before the context they run under ends.
  struct CancelOnExit {
    ClientConn* cc;
    ~CancelOnExit() { cc->cancel_(); }
  } cancelGuard{this};

  std::unique_ptr<std::set<std::shared_ptr<addrConn>>> conns;
  std::shared_ptr<ccResolverWrapper> rWrapper;
  std::shared_ptr<ccBalancerWrapper> bWrapper;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (!conns_) return ErrClientConnClosing();
    // Moving the members out both sets the closed mark and passes ownership to this call. The lock
    // must be released before the teardown, as subchannel mutexes come before mu_ in the lock
    // order and the adapters can call back into the channel.
    conns = std::move(conns_);
    csMgr_.updateState(State::Shutdown);
    rWrapper = std::move(resolverWrapper_);
    bWrapper = std::move(balancerWrapper_);
  }
  blockingpicker_->close();
  if (rWrapper) rWrapper->close();
  if (bWrapper) bWrapper->close();
  for (auto& ac : *conns) ac->tearDown(ErrClientConnClosing());
  if (channelz::IsOn()) {
    channelz::TraceEventDesc ted{"Channel Deleted", channelz::Severity::CtINFO, nullptr};
    if (dopts_.channelzParentID != 0) {
      ted.Parent = std::make_shared<channelz::TraceEventDesc>(
          channelz::TraceEventDesc{Sprintf("Nested channel(id:%d) deleted", channelzID),
                                   channelz::Severity::CtINFO, nullptr});
    }
    channelz::AddTraceEvent(channelzID, ted);
    channelz::RemoveEntry(channelzID);
  }
  return Error();
}

// The counters are read one by one without a common lock, so during running calls the numbers may
// be slightly out of step with each other.
channelz::ChannelInternalMetric ClientConn::channelzMetric() {
  channelz::ChannelInternalMetric m;
  m.State = GetState();
  m.Target = target_;
  m.CallsStarted = czData_.callsStarted.load();
  m.CallsSucceeded = czData_.callsSucceeded.load();
  m.CallsFailed = czData_.callsFailed.load();
  m.LastCallStartedTimestamp = channelz::Time(std::chrono::duration_cast<channelz::Time::duration>(
      std::chrono::nanoseconds(czData_.lastCallStartedTime.load())));
  return m;
}

void ClientConn::incrCallsStarted() {
  czData_.callsStarted.fetch_add(1);
  czData_.lastCallStartedTime.store(internal::transport::nowUnixNanos());
}
void ClientConn::incrCallsSucceeded() { czData_.callsSucceeded.fetch_add(1); }
void ClientConn::incrCallsFailed() { czData_.callsFailed.fetch_add(1); }

// ---------------------------------------------------------------------------------------------
// Target parsing and the resolver adapter

std::tuple<std::string, std::string, bool> split2(const std::string& s, const std::string& sep) {
  size_t i = s.find(sep);
  if (i == std::string::npos) return {"", "", false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

resolver::Target parseTarget(const std::string& target) {
  auto [scheme, rest, ok] = split2(target, "://");
  if (!ok) return resolver::Target{"", "", target};
  auto [authority, endpoint, ok2] = split2(rest, "/");
  if (!ok2) return resolver::Target{"", "", target};
  return resolver::Target{scheme, authority, endpoint};
}

std::pair<std::shared_ptr<ccResolverWrapper>, Error> ccResolverWrapper::newCCResolverWrapper(
    const std::shared_ptr<zarn::ClientConn>& cc, std::shared_ptr<resolver::Builder> rb) {
  if (!rb) {
    return {nullptr, Errorf("could not get resolver for scheme: %q", cc->parsedTarget().Scheme)};
  }
  auto w = std::make_shared<ccResolverWrapper>(cc);
  resolver::BuildOption bo;
  bo.DisableServiceConfig = cc->dopts().disableServiceConfig;
  auto [r, err] = rb->Build(cc->parsedTarget(), w, bo);
  if (err) return {nullptr, err};
  {
    // The resolver is stored only after its build returns, so resolveNow() called during the build
    // finds none and does nothing. The lock covers a concurrent resolveNow() or close().
    std::lock_guard<std::mutex> l(w->resolverMu_);
    w->resolver_ = r;
  }
  return {w, Error()};
}

void ccResolverWrapper::resolveNow(const resolver::ResolveNowOption& o) {
  std::shared_ptr<resolver::Resolver> r;
  {
    std::lock_guard<std::mutex> l(resolverMu_);
    r = resolver_;
  }
  if (r) r->ResolveNow(o);
}

void ccResolverWrapper::close() {
  std::shared_ptr<resolver::Resolver> r;
  {
    std::lock_guard<std::mutex> l(resolverMu_);
    // The resolver holds this adapter; letting go breaks the cycle.
    r = std::move(resolver_);
    resolver_ = nullptr;
  }
  // The resolver is closed outside resolverMu_, so it can still call this adapter meanwhile.
  // Results it delivers before done_ is set are ignored by the channel, whose Close() removes
  // conns_ before calling here.
  if (r) r->Close();
  done_.store(1);
}

namespace {
std::string StateText(const resolver::State& s) {
  std::string out = "{Addresses:[";
  for (size_t i = 0; i < s.Addresses.size(); ++i) {
    if (i) out += " ";
    out += s.Addresses[i].String();
  }
  out += "] ServiceConfig:";
  auto sc = std::dynamic_pointer_cast<const ServiceConfig>(s.ServiceConfig);
  out += sc ? sc->rawJSONString : std::string("<nil>");
  out += "}";
  return out;
}
}  // namespace

// Describes how s differs from curState_, so callers must run it before they overwrite curState_.
// Configs are compared by their raw JSON. Only a switch between an empty and a non-empty address
// list is noted; one non-empty list replacing another adds no remark.
void ccResolverWrapper::addChannelzTraceEvent(const resolver::State& s) {
  auto cc = cc_.lock();
  if (!cc) return;
  std::vector<std::string> updates;
  auto prev = std::dynamic_pointer_cast<const ServiceConfig>(curState_.ServiceConfig);
  auto next = std::dynamic_pointer_cast<const ServiceConfig>(s.ServiceConfig);
  if ((!prev) != (!next) || (prev && next && prev->rawJSONString != next->rawJSONString)) {
    updates.push_back("service config updated");
  }
  if (!curState_.Addresses.empty() && s.Addresses.empty()) {
    updates.push_back("resolver returned an empty address list");
  } else if (curState_.Addresses.empty() && !s.Addresses.empty()) {
    updates.push_back("resolver returned new addresses");
  }
  std::string joined;
  for (size_t i = 0; i < updates.size(); ++i) joined += (i ? "; " : "") + updates[i];
  channelz::AddTraceEvent(cc->channelzID,
                          {Sprintf("Resolver state updated: %s (%v)", StateText(s), joined),
                           channelz::Severity::CtINFO, nullptr});
}

void ccResolverWrapper::UpdateState(const resolver::State& s) {
  if (done_.load() == 1) return;
  zarnlog::Infof("ccResolverWrapper: sending update to cc: %v", StateText(s));
  if (channelz::IsOn()) addChannelzTraceEvent(s);
  if (auto cc = cc_.lock()) cc->updateResolverState(s);
  curState_ = s;
}

// Addresses arrive here without a config, so they are merged with the last known one and the
// channel still receives a complete state. NewServiceConfig does the same the other way round.
void ccResolverWrapper::NewAddress(const std::vector<resolver::Address>& addrs) {
  if (done_.load() == 1) return;
  std::vector<std::string> texts;
  for (const auto& a : addrs) texts.push_back(a.String());
  std::string list = "[";
  for (size_t i = 0; i < texts.size(); ++i) list += (i ? " " : "") + texts[i];
  list += "]";
  zarnlog::Infof("ccResolverWrapper: sending new addresses to cc: %v", list);
  if (channelz::IsOn()) {
    resolver::State s{addrs, curState_.ServiceConfig};
    addChannelzTraceEvent(s);
  }
  curState_.Addresses = addrs;
  if (auto cc = cc_.lock()) cc->updateResolverState(curState_);
}

void ccResolverWrapper::NewServiceConfig(const std::string& sc) {
  if (done_.load() == 1) return;
  zarnlog::Infof("ccResolverWrapper: got new service config: %v", sc);
  auto [parsed, err] = parseServiceConfig(sc);
  // A config that fails to parse is dropped whole: curState_ and the channel keep the previous
  // one.
  if (err) return;
  if (channelz::IsOn()) {
    resolver::State s{curState_.Addresses, parsed};
    addChannelzTraceEvent(s);
  }
  curState_.ServiceConfig = parsed;
  if (auto cc = cc_.lock()) cc->updateResolverState(curState_);
}

}  // namespace zarn
