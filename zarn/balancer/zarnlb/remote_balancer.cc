// SPDX-License-Identifier: Apache-2.0
// The policy's side of the load-balancer conversation: the watcher task, one stream at a time
// on the balancer channel, the server lists it brings and the load reports sent on it.
#include <chrono>
#include <limits>

#include "zarn/balancer/zarnlb/lb_balancer.h"
#include "zarn/base/format.h"
#include "zarn/base/io.h"
#include "zarn/base/loop.h"
#include "zarn/call_options.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::balancer::zarnlb {

using connectivity::State;

// One instance serves the whole process, so watchRemoteBalancer can compare against it and log an
// orderly end as information, not as a warning. It is never deleted, so threads still running at
// process exit can use it.
const Error& errServerTerminatedConnection() {
  static const Error* const err = new Error(
      Error::New("zarnlb: failed to recv server list: server terminated connection").Lasting());
  return *err;
}

// Zero means no reports: callRemoteBalancer then starts no report task. A positive sum is brought
// between kMinReportInterval and kMaxReportInterval: with a 1 s minimum, 1 s and -1 ns add up to
// 999999999 ns and are raised to 1 s.
Duration reportInterval(const lb::v1::InitialLoadBalanceResponse& r) {
  if (!r.has_client_stats_report_interval()) return Duration::zero();
  const auto& d = r.client_stats_report_interval();
  // In 128 bits, the balancer's numbers cannot overflow the sum.
  const __int128 ns = static_cast<__int128>(d.seconds()) * 1000000000 + d.nanos();
  if (ns <= 0) return Duration::zero();
  const __int128 max =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxReportInterval).count();
  // The cap is applied before the narrowing to int64_t, which a larger sum would not survive.
  Duration out = std::chrono::nanoseconds(static_cast<int64_t>(ns > max ? max : ns));
  return out < kMinReportInterval ? kMinReportInterval : out;
}

// True means `done` has fired and the caller must stop; false means the time ran out.
bool waitOrDone(Event& done, Duration d) {
  if (done.HasFired()) return true;
  // Shared with the callback, which may still be running after Stop if the timer has just fired;
  // an Event on this stack could be gone by then.
  auto tick = std::make_shared<Event>();
  std::shared_ptr<Timer> timer = AfterFunc(d, [tick] { tick->Fire(); });
  const int which = WaitAny({&done, tick.get()});
  timer->Stop();
  return which == 0;
}

void lbBalancer::watchRemoteBalancer() {
  int retryCount = 0;
  TimePoint lastStart = TimePoint::min();
  for (;;) {
    // Even after a good stream, never two starts within kMinStreamInterval.
    const TimePoint now = Now();
    // The interval counts from the previous start, not from its end: if it is 1 s, a stream that
    // lived 0.3 s is followed by a 0.7 s wait, and one that lived 2 s by none.
    if (lastStart != TimePoint::min() && now < lastStart + kMinStreamInterval) {
      if (waitOrDone(doneCh_, lastStart + kMinStreamInterval - now)) return;
    }
    lastStart = Now();
    auto [doBackoff, err] = callRemoteBalancer();
    if (doneCh_.HasFired()) return;
    if (err) {
      if (err == errServerTerminatedConnection()) {
        zarnlog::Info(err.Text());
      } else {
        zarnlog::Warning(err.Text());
      }
    }
    parent_->ResolveNow(resolver::ResolveNowOption{});
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A Close that came meanwhile leaves the subchannels to the channel: make no new ones.
      if (doneCh_.HasFired()) return;
      remoteBalancerConnected_ = false;
      fullServerList_ = std::make_shared<const std::vector<lb::v1::Server>>();
      // While the policy is Ready its backends keep serving without the balancer; otherwise the
      // resolver's own backends take over.
      if (!inFallback_ && state_ != State::Ready) {
        refreshSubConnsLocked(resolvedBackendAddrs_, true, usePickFirst_);
      }
    }
    // The handshake had succeeded, so the failure count starts over; the minimum interval at the
    // top still paces the next start.
    if (!doBackoff) {
      retryCount = 0;
      continue;
    }
    if (waitOrDone(doneCh_, backoff_.Backoff(retryCount))) return;
    ++retryCount;
  }
}

// The first value asks for backoff: true for a failure up to and including the balancer's first
// reply, false once the handshake is done. The error is set either way, since readServerList
// returns only when the stream ends.
std::pair<bool, Error> lbBalancer::callRemoteBalancer() {
  // Cancelled on every way out: it ends the stream and its load-report task.
  auto [ctx, cancel] = WithCancel(Background());
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  auto client = zarn_lb_v1::newLoadBalancerClient(ccRemoteLB_);
  auto [stream, err] = client->BalanceLoad(ctx, {FailFast(false)});
  if (err) return {true, Errorf("zarnlb: failed to perform RPC to the remote balancer %v", err)};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set as soon as the stream opens, before the handshake; watchRemoteBalancer clears it
    // afterwards unless the policy has been closed.
    remoteBalancerConnected_ = true;
  }
  lb::v1::LoadBalanceRequest initReq;
  initReq.mutable_initial_request()->set_name(target_);
  if (Error serr = stream->Send(initReq)) {
    return {true, Errorf("zarnlb: failed to send init request: %v", serr)};
  }
  auto [reply, rerr] = stream->Recv();
  if (rerr) return {true, Errorf("zarnlb: failed to recv init response: %v", rerr)};
  if (!reply->has_initial_response()) {
    return {true,
            Error::New("zarnlb: reply from remote balancer did not include initial response")};
  }
  const lb::v1::InitialLoadBalanceResponse& initResp = reply->initial_response();
  if (!initResp.load_balancer_delegate().empty()) {
    return {true, Error::New("zarnlb: Delegation is not supported")};
  }
  const Duration interval = reportInterval(initResp);
  if (interval > Duration::zero()) {
    // The task holds the policy and the stream itself, as it may still be running when this call
    // has returned.
    std::shared_ptr<lbBalancer> self = shared_from_this();
    ContextPtr reportCtx = ctx;
    std::shared_ptr<zarn_lb_v1::balanceLoadClientStream> s = stream;
    // Without the task the stream still serves its server lists; only reports are lost.
    if (!Go([self, s, reportCtx, interval] { self->sendLoadReport(s, reportCtx, interval); })) {
      zarnlog::Warning("zarnlb: cannot start the load-report task");
    }
  }
  return {false, readServerList(*stream)};
}

Error lbBalancer::readServerList(zarn_lb_v1::balanceLoadClientStream& stream) {
  for (;;) {
    auto [reply, err] = stream.Recv();
    if (err) {
      if (err.Is(ErrEOF())) return errServerTerminatedConnection();
      return Errorf("zarnlb: failed to recv server list: %v", err);
    }
    if (reply->has_server_list()) processServerList(reply->server_list());
  }
}

// Runs beside readServerList on the same stream, this task sending while the watcher receives. The
// initial request goes out before the task starts, so the two sends cannot overlap.
void lbBalancer::sendLoadReport(std::shared_ptr<zarn_lb_v1::balanceLoadClientStream> stream,
                                ContextPtr ctx, Duration interval) {
  for (;;) {
    if (waitOrDone(ctx->Done(), interval)) return;
    lb::v1::ClientStats stats = clientStats_->toClientStats();
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    stats.mutable_timestamp()->set_seconds(secs.count());
    // The part below a second: 12.25 s since the epoch gives seconds 12 and nanos 250000000.
    stats.mutable_timestamp()->set_nanos(static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs).count()));
    lb::v1::LoadBalanceRequest req;
    *req.mutable_client_stats() = std::move(stats);
    // A failed send ends only the reports; readServerList still returns the error that ends the
    // stream.
    if (stream->Send(req)) return;
  }
}

}  // namespace zarn::balancer::zarnlb
