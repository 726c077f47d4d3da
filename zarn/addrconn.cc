// SPDX-License-Identifier: Apache-2.0
// Subchannels: creation and removal, the connect loop with back-off, transport creation.

#include "zarn/base/format.h"
#include "zarn/base/loop.h"
#include "zarn/base/timer.h"
#include "zarn/clientconn.h"
#include "zarn/internal/transport/http2_client.h"
#include "zarn/status/status.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {

using connectivity::State;
namespace channelz = internal::channelz;
namespace transport = internal::transport;

namespace {
// Two addresses a and b give "[a b]", and an empty list gives "[]".
std::string AddrsText(const std::vector<resolver::Address>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) out += (i ? " " : "") + addrs[i].String();
  return out + "]";
}
}  // namespace

// ---- on the channel ----

std::pair<std::shared_ptr<addrConn>, Error> ClientConn::newAddrConn(
    const std::vector<resolver::Address>& addrs, const balancer::NewSubConnOptions& opts) {
  auto ac = std::make_shared<addrConn>(shared_from_this(), addrs, opts);
  std::unique_lock<std::shared_mutex> l(mu_);
  // A null conns_ marks a closed channel. The new object is then discarded before it was
  // registered anywhere.
  if (!conns_) return {nullptr, ErrClientConnClosing()};
  if (channelz::IsOn()) {
    // The id has to be set before the trace events, which are filed under it, and before the
    // insertion below makes the object reachable through the channel.
    ac->channelzID = channelz::RegisterSubChannel(ac, channelzID, "");
    channelz::TraceEventDesc ted{"Subchannel Created", channelz::CtINFO, nullptr};
    ted.Parent = std::make_shared<channelz::TraceEventDesc>(channelz::TraceEventDesc{
        Sprintf("Subchannel(id:%d) created", ac->channelzID), channelz::CtINFO, nullptr});
    channelz::AddTraceEvent(ac->channelzID, ted);
  }
  conns_->insert(ac);
  return {ac, Error()};
}

void ClientConn::removeAddrConn(const std::shared_ptr<addrConn>& ac, const Error& err) {
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (!conns_) return;
    conns_->erase(ac);
  }
  // Runs after the channel's mu_ is released, because tearDown takes the subchannel's lock and
  // calls back into the channel with the state change.
  ac->tearDown(err);
}

// ---- addrConn ----

addrConn::addrConn(std::shared_ptr<ClientConn> cc, std::vector<resolver::Address> addrs,
                   balancer::NewSubConnOptions scopts)
    : cc_(cc), scopts_(std::move(scopts)), dopts_(cc->dopts()), addrs_(std::move(addrs)) {
  // As a child of the channel's context, ctx_ ends when the channel's does, and tearDown can end
  // it alone. Dials and back-off waits both watch it.
  auto [ctx, cancel] = WithCancel(cc->ctx());
  ctx_ = ctx;
  cancel_ = cancel;
}

void addrConn::setAcbw(std::shared_ptr<acBalancerWrapper> acbw) {
  std::lock_guard<std::mutex> l(mu_);
  acbw_ = acbw;
  hasAcbw_ = static_cast<bool>(acbw);
}

// The caller must hold mu_. Setting the current state again does nothing, so the balancer hears of
// real changes only. It is told while mu_ is still held, and mu_ is not recursive, so the handler
// must not call back into a method here that locks it. If the wrapper or the channel is gone, the
// state still changes but nobody is told.
void addrConn::updateConnectivityState(State s) {
  if (state_ == s) return;
  state_ = s;
  if (channelz::IsOn()) {
    channelz::AddTraceEvent(channelzID, {Sprintf("Subchannel Connectivity change to %v", s),
                                         channelz::CtINFO, nullptr});
  }
  if (!hasAcbw_) return;
  auto acbw = acbw_.lock();
  auto cc = cc_.lock();
  if (acbw && cc) cc->handleSubConnStateChange(acbw, s);
}

// Leaving Idle under mu_ ensures that of several concurrent callers just one starts the loop; the
// others see Connecting and return. An empty error means only that the loop was started or not
// needed, not that a connection exists.
Error addrConn::connect() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (state_ == State::Shutdown) return errConnClosing();
    if (state_ != State::Idle) return Error();
    updateConnectivityState(State::Connecting);
  }
  auto self = shared_from_this();
  // If Go returns false, the loop runs on the caller's thread and connect returns only when the
  // loop ends. The captured self keeps the object alive while the loop runs.
  if (!Go([self] { self->resetTransport(); })) self->resetTransport();
  return Error();
}

// Returns true if the new list was adopted without needing a new connection. While connected to B,
// a list of B and C is accepted, but a list of C alone is refused and addrs_ stays as it was.
bool addrConn::tryUpdateAddrs(const std::vector<resolver::Address>& addrs) {
  std::lock_guard<std::mutex> l(mu_);
  zarnlog::Infof("addrConn: tryUpdateAddrs curAddr: %v, addrs: %v", curAddr_.String(),
                 AddrsText(addrs));
  // No connection or attempt depends on the list in these states, so it can simply be replaced;
  // resetTransport copies addrs_ afresh on every pass.
  if (state_ == State::Shutdown || state_ == State::TransientFailure || state_ == State::Idle) {
    addrs_ = addrs;
    return true;
  }
  // The running attempt works from its own copy of the old list, so a swap would not reach it.
  if (state_ == State::Connecting) return false;
  bool found = false;
  for (const auto& a : addrs) {
    if (a == curAddr_) {
      found = true;
      break;
    }
  }
  zarnlog::Infof("addrConn: tryUpdateAddrs curAddrFound: %v", found);
  if (found) addrs_ = addrs;
  return found;
}

State addrConn::getState() {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

std::pair<std::shared_ptr<transport::ClientTransport>, bool> addrConn::getReadyTransport() {
  bool idle;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (state_ == State::Ready && transport_) return {transport_, true};
    idle = state_ == State::Idle;
  }
  // Called after mu_ is released, since connect locks it too and checks the state again. The
  // caller gets no transport this time even if connecting succeeds quickly.
  if (idle) connect();
  return {nullptr, false};
}

// The first call wins; later ones find Shutdown and return. Only errConnDrain closes the transport
// gracefully here, while for other errors this merely gives up the reference.
void addrConn::tearDown(const Error& err) {
  std::unique_lock<std::mutex> l(mu_);
  if (state_ == State::Shutdown) return;
  std::shared_ptr<transport::ClientTransport> t = std::move(transport_);
  transport_ = nullptr;
  // Set before mu_ is released below, so that the transport's callbacks, which act only on Ready,
  // leave the state alone.
  updateConnectivityState(State::Shutdown);
  cancel_();
  curAddr_ = resolver::Address{};
  if (err == errConnDrain() && t) {
    // The transport's onClose takes mu_.
    l.unlock();
    t->GracefulClose();
    l.lock();
  }
  if (channelz::IsOn()) {
    channelz::TraceEventDesc ted{"Subchannel Deleted", channelz::CtINFO, nullptr};
    ted.Parent = std::make_shared<channelz::TraceEventDesc>(channelz::TraceEventDesc{
        Sprintf("Subchanel(id:%d) deleted", channelzID), channelz::CtINFO, nullptr});
    channelz::AddTraceEvent(channelzID, ted);
    channelz::RemoveEntry(channelzID);
  }
}

void addrConn::resetConnectBackoff() {
  std::shared_ptr<Event> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    // An Event fires once, so every reset retires the current one and installs a new one for later
    // waits. The index is cleared before the old event fires, so the woken loop starts again from
    // Backoff(0).
    old = std::exchange(resetBackoff_, std::make_shared<Event>());
    backoffIdx_ = 0;
  }
  old->Fire();
}

// The connect loop, run by connect(). Each pass tries all addresses; on failure it waits out the
// back-off, and on success it publishes the transport and sleeps until that one is lost or going
// away. It ends at Shutdown, when ctx_ is done during a back-off, or when the channel no longer
// exists.
void addrConn::resetTransport() {
  for (int pass = 0;; ++pass) {
    auto cc = cc_.lock();
    if (!cc) return;
    // A later pass follows a failure or a lost connection, which may mean that the addresses are
    // stale, so the resolver is asked again.
    if (pass > 0) cc->resolveNow(resolver::ResolveNowOption{});
    std::vector<resolver::Address> addrs;
    Duration backoffFor;
    TimePoint connectDeadline;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ == State::Shutdown) return;
      addrs = addrs_;
      backoffFor = dopts_.bs->Backoff(backoffIdx_);
      Duration dialDuration = minConnectTimeout;
      if (dopts_.minConnectTimeout) dialDuration = dopts_.minConnectTimeout();
      // The attempt gets the longer of the two times: with a minimum of 20 s, a back-off of 5 s
      // gives 20 s and one of 30 s gives 30 s.
      if (dialDuration < backoffFor) dialDuration = backoffFor;
      connectDeadline = Clock::now() + dialDuration;
      updateConnectivityState(State::Connecting);
      transport_ = nullptr;
    }
    // Without this, the strong reference would keep the channel alive through the back-off and for
    // the whole life of a connection.
    cc.reset();
    auto [conn, err] = tryAllAddrs(addrs, connectDeadline);
    if (err) {
      std::shared_ptr<Event> reset;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (state_ == State::Shutdown) return;
        updateConnectivityState(State::TransientFailure);
        reset = resetBackoff_;
      }
      auto fired = std::make_shared<Notifier>();
      auto timer = AfterFunc(backoffFor, [fired] { fired->Notify(); });
      // The result is the index in the list: 0 for the timer, 1 for a reset, 2 for the context.
      // Only a back-off waited out in full raises the index, so from 2 the timer leads to
      // Backoff(3), while a reset leads to Backoff(0).
      int which = WaitAny({fired.get(), reset.get(), &ctx_->Done()});
      if (which != 0) timer->Stop();
      if (which == 0) {
        std::lock_guard<std::mutex> l(mu_);
        backoffIdx_++;
      } else if (which == 2) {
        return;
      }
      continue;
    }
    auto hctx = WithCancel(ctx_);
    {
      std::unique_lock<std::mutex> l(mu_);
      // tearDown may have run during the dial, when transport_ was null and it had nothing to
      // close. The new transport must then be closed here, with mu_ released because onClose takes
      // it.
      if (state_ == State::Shutdown) {
        l.unlock();
        hctx.second();
        conn.transport->Close();
        return;
      }
      curAddr_ = conn.addr;
      transport_ = conn.transport;
      backoffIdx_ = 0;
      // Moves the state to Ready in the same critical section that stores transport_, so
      // getReadyTransport cannot see Ready with the previous transport.
      startHealthCheck(hctx.first);
    }
    conn.reconnect->Wait();
    hctx.second();
  }
}

// Tries the addresses in order and returns the first that connects. They share one deadline, so a
// slow address leaves less time for those after it. Single failures go to the blocking picker, and
// the caller gets only a general error, as it does for an empty list.
std::pair<addrConn::Connected, Error> addrConn::tryAllAddrs(
    const std::vector<resolver::Address>& addrs, TimePoint connectDeadline) {
  for (const auto& addr : addrs) {
    auto cc = cc_.lock();
    if (!cc) return {{}, errConnClosing()};
    transport::ConnectOptions copts;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ == State::Shutdown) return {{}, errConnClosing()};
      // Read again for each address, so that a keepalive time raised since the last attempt is
      // used.
      dopts_.copts.KeepaliveParams = cc->mkp();
      copts = dopts_.copts;
      if (scopts_.CredsBundle) copts.CredsBundle = scopts_.CredsBundle;
    }
    if (channelz::IsOn()) {
      channelz::AddTraceEvent(channelzID,
                              {Sprintf("Subchannel picks a new address %q to connect", addr.Addr),
                               channelz::CtINFO, nullptr});
    }
    auto [connected, err] = createTransport(addr, copts, connectDeadline);
    if (!err) return {connected, Error()};
    cc->blockingpicker().updateConnectionError(err);
  }
  return {{}, Error::New("couldn't connect to any address")};
}

// Runs with mu_ held, from onGoAway. A keepalive time of 30 s is raised to 60 s for the channel,
// so that the server is pinged less often.
void addrConn::adjustParams(transport::GoAwayReason r) {
  if (r != transport::GoAwayReason::GoAwayTooManyPings) return;
  auto cc = cc_.lock();
  if (!cc) return;
  Duration t = dopts_.copts.KeepaliveParams.Time;
  // Doubling the maximal duration would overflow; it is already as large as can be.
  if (t > Duration::max() / 2) return;
  cc->raiseKeepaliveTime(2 * t);
}

std::pair<addrConn::Connected, Error> addrConn::createTransport(const resolver::Address& addr,
                                                                transport::ConnectOptions copts,
                                                                TimePoint connectDeadline) {
  auto prefaceReceived = std::make_shared<Event>();
  auto onCloseCalled = std::make_shared<Event>();
  auto reconnect = std::make_shared<Event>();
  // Shared by the two callbacks below, so that only the first moves Ready to Connecting. A
  // transport often closes well after its GOAWAY, when a replacement may already be Ready, and its
  // late onClose must not disturb that state.
  auto once = std::make_shared<std::once_flag>();
  auto cc = cc_.lock();
  if (!cc) return {{}, errConnClosing()};

  transport::TargetInfo target;
  target.Addr = addr.Addr;
  target.Metadata = addr.Metadata;
  target.Authority = cc->authority();

  // A strong pointer would form a cycle, since this object holds the transport and the transport's
  // callbacks would hold this object. The events are captured by shared pointer, so they fire even
  // when the subchannel is gone.
  std::weak_ptr<addrConn> weak = weak_from_this();
  auto onGoAway = [weak, once, reconnect](transport::GoAwayReason r) {
    if (auto ac = weak.lock()) {
      std::lock_guard<std::mutex> l(ac->mu_);
      ac->adjustParams(r);
      std::call_once(*once, [&] {
        if (ac->state_ == State::Ready) ac->updateConnectivityState(State::Connecting);
      });
    }
    reconnect->Fire();
  };
  auto onClose = [weak, once, reconnect, onCloseCalled] {
    if (auto ac = weak.lock()) {
      std::lock_guard<std::mutex> l(ac->mu_);
      std::call_once(*once, [&] {
        if (ac->state_ == State::Ready) ac->updateConnectivityState(State::Connecting);
      });
    }
    onCloseCalled->Fire();
    reconnect->Fire();
  };
  auto onPrefaceReceipt = [prefaceReceived] { prefaceReceived->Fire(); };

  auto [connectCtx, cancel] = WithDeadline(ctx_, connectDeadline);
  // Cancels connectCtx on every return path, which releases its deadline timer. The channel's
  // context, passed separately below, is not affected.
  struct Guard {
    CancelFunc f;
    ~Guard() { f(); }
  } guard{cancel};
  if (channelz::IsOn()) copts.ChannelzParentID = channelzID;

  auto [t, err] = transport::NewClientTransport(connectCtx, cc->ctx(), target, copts,
                                                onPrefaceReceipt, onGoAway, onClose);
  if (err) {
    zarnlog::Warningf(
        "zarn: addrConn.createTransport failed to connect to %v. Err :%v. "
        "Reconnecting...",
        addr.String(), err);
    return {{}, err};
  }
  int which = WaitAny({&connectCtx->Done(), prefaceReceived.get(), onCloseCalled.get()});
  // More than one event may have fired by now. A received preface counts as success even if the
  // transport has closed since; reconnect has then fired too, and the loop moves on to its next
  // pass.
  if (which == 1 || prefaceReceived->HasFired()) return {{t, addr, reconnect}, Error()};
  // connectCtx is a child of ctx_, so a tearDown also ends up here and gets the timeout error;
  // resetTransport checks for Shutdown afterwards.
  if (which == 0) {
    t->Close();
    zarnlog::Warningf(
        "zarn: addrConn.createTransport failed to connect to %v: didn't receive "
        "server preface in time. Reconnecting...",
        addr.String());
    return {{}, Error::New("timed out waiting for server handshake")};
  }
  return {{}, Error::New("connection closed")};
}

// The caller must hold mu_, because the guard below changes the state when the function returns.
// The flag stays false on every path, so each return makes the subchannel Ready.
void addrConn::startHealthCheck(const ContextPtr& hctx) {
  (void)hctx;
  bool healthcheckManagingState = false;
  struct ReadyOnExit {
    addrConn* ac;
    bool* managed;
    ~ReadyOnExit() {
      if (!*managed) ac->updateConnectivityState(State::Ready);
    }
  } readyOnExit{this, &healthcheckManagingState};
  auto cc = cc_.lock();
  if (!cc) return;
  if (cc->dopts().disableHealthCheck) return;
  std::shared_ptr<const healthCheckConfig> hc = cc->healthCheckConfigPtr();
  if (!hc || !scopts_.HealthCheckEnabled) return;
  if (!cc->dopts().healthCheckFunc) {
    zarnlog::Error("Health check is requested but health check function is not set.");
    return;
  }
  // TODO(health): a health-check function takes over the state here, on a thread of its own,
  // with a stream opener over this transport; nothing in the system installs one yet.
}

// Address and state are read together under mu_. The counters are atomics loaded one by one, so
// under load they may not add up exactly.
channelz::ChannelInternalMetric addrConn::ChannelzMetric() {
  channelz::ChannelInternalMetric m;
  {
    std::lock_guard<std::mutex> l(mu_);
    m.Target = curAddr_.Addr;
    m.State = state_;
  }
  m.CallsStarted = czData_.callsStarted.load();
  m.CallsSucceeded = czData_.callsSucceeded.load();
  m.CallsFailed = czData_.callsFailed.load();
  m.LastCallStartedTimestamp = channelz::Time(std::chrono::duration_cast<channelz::Time::duration>(
      std::chrono::nanoseconds(czData_.lastCallStartedTime.load())));
  return m;
}

void addrConn::incrCallsStarted() {
  czData_.callsStarted.fetch_add(1);
  czData_.lastCallStartedTime.store(transport::nowUnixNanos());
}
void addrConn::incrCallsSucceeded() { czData_.callsSucceeded.fetch_add(1); }
void addrConn::incrCallsFailed() { czData_.callsFailed.fetch_add(1); }

}  // namespace zarn
