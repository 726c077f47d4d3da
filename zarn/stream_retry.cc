// SPDX-License-Identifier: Apache-2.0
// Transparent and policy retries of a client stream: deciding after a failed operation whether
// the call goes on with a new attempt, waiting the back-off, and replaying on the new attempt what
// the call had already done. Everything here runs with the call's mu_ held.
#include <cmath>
#include <limits>

#include "zarn/clientconn.h"
#include "zarn/codes/codes.h"
#include "zarn/internal/zarnrand/zarnrand.h"
#include "zarn/status/status.h"
#include "zarn/stream.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {

namespace transport = internal::transport;
using codes::Code;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// Arithmetic

std::chrono::nanoseconds retryBackoffBound(const retryPolicy& rp, int n) {
  const double b = static_cast<double>(rp.initialBackoff.count()) *
                   std::pow(rp.backoffMultiplier, static_cast<double>(n));
  // Capped before the conversion, so a bound grown past what 64 bits hold (or to infinity) is
  // maxBackoff rather than undefined.
  if (!(b < static_cast<double>(rp.maxBackoff.count()))) return rp.maxBackoff;
  if (!(b > 0)) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(static_cast<int64_t>(b));
}

retryPushback parseRetryPushback(const std::vector<std::string>& values) {
  retryPushback r;
  if (values.empty()) return r;
  if (values.size() > 1) {
    r.kind = retryPushback::Kind::kMultiple;
    return r;
  }
  // A signed decimal integer that fits 64 bits, nothing else.
  std::string_view v = values[0];
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  r.kind = retryPushback::Kind::kAbort;
  if (v.empty()) return r;
  uint64_t ms = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  for (char ch : v) {
    if (ch < '0' || ch > '9') return r;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (ms > (limit - d) / 10) return r;
    ms = ms * 10 + d;
  }
  if (negative && ms != 0) return r;
  r.kind = retryPushback::Kind::kDelay;
  constexpr uint64_t kNanosPerMilli = 1000000;
  const uint64_t maxMs =
      static_cast<uint64_t>(std::chrono::nanoseconds::max().count()) / kNanosPerMilli;
  r.delay = ms > maxMs ? std::chrono::nanoseconds::max()
                       : std::chrono::nanoseconds(static_cast<int64_t>(ms * kNanosPerMilli));
  return r;
}

// ---------------------------------------------------------------------------------------------
// Commit and the replay list

void clientStream::commitAttemptLocked() {
  committed_ = true;
  // Let go of the messages now: a long stream must not hold on to what it sent.
  for (size_t i = 0; i < nFirstOps_; ++i) firstOps_[i] = replayOp{};
  nFirstOps_ = 0;
  std::vector<replayOp>().swap(moreOps_);
  bufferSize_ = 0;
}

void clientStream::commitAttempt() {
  std::lock_guard<std::mutex> l(mu_);
  commitAttemptLocked();
}

void clientStream::recordForReplayLocked(replayOp op, int64_t size) {
  if (committed_) return;
  bufferSize_ += size;
  if (bufferSize_ > c_.maxRetryRPCBufferSize) {
    commitAttemptLocked();
    return;
  }
  if (nFirstOps_ < kFirstOps) {
    firstOps_[nFirstOps_++] = std::move(op);
  } else {
    moreOps_.push_back(std::move(op));
  }
}

Error clientStream::replayBufferLocked() {
  csAttempt* a = attempt_.get();
  auto replay = [a](const replayOp& op) -> Error {
    Error err;
    switch (op.kind) {
      case replayOp::Kind::kNewStream:
        err = a->newStream();
        break;
      case replayOp::Kind::kSendMsg:
        err = a->sendMsg(nullptr, op.hdr, op.payload, nullptr);
        break;
      case replayOp::Kind::kCloseSend:
        if (a->s) {
          transport::Options o;
          o.Last = true;
          a->t->Write(a->s, std::string(), nullptr, o);
        }
        break;
    }
    return err;
  };
  for (size_t i = 0; i < nFirstOps_; ++i) {
    if (Error err = replay(firstOps_[i])) return err;
  }
  for (const replayOp& op : moreOps_) {
    if (Error err = replay(op)) return err;
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Deciding

void clientStream::pauseBeforeStreamRetryLocked() {
  // A picker may hand out a transport that is closing for a moment longer; the first few
  // retries go at once. A transport that keeps refusing must not make the call spin, so later
  // ones wait a little, doubling up to a cap, or until the call's context ends.
  constexpr int kImmediate = 3;
  const int n = ++streamlessRetries_;
  if (n <= kImmediate) return;
  const Duration d = std::min<Duration>(1ms * (1 << std::min(n - kImmediate - 1, 7)), 100ms);
  WaitAny({&ctx_->Done(), &cc_->ctx()->Done()}, Clock::now() + d);
}

Error clientStream::shouldRetry(const Error& err) {
  csAttempt* a = attempt_.get();
  // A call that another thread ended (or that committed) never starts a new attempt, not even a
  // wait-for-ready one.
  if (finished_ || committed_) return err;
  if (!a->s && !c_.failFast) {
    pauseBeforeStreamRetryLocked();
    return Error();
  }
  // The attempt was ended just before this; its stream's end is already on its way.
  if (a->s) a->s->Done().Wait();
  if (firstAttempt_ && (!a->s || a->s->Unprocessed())) {
    // Never reached the server's application: one transparent retry, at once, uncounted.
    firstAttempt_ = false;
    return Error();
  }
  firstAttempt_ = false;
  if (cc_->dopts().disableRetry) return err;

  retryPushback pushback;
  if (a->s) {
    auto [trailersOnly, terr] = a->s->TrailersOnly();
    // A server that began a response is never retried by policy.
    if (terr || !trailersOnly) return err;
    std::vector<std::string> values = a->s->Trailer().Get("zarn-retry-pushback-ms");
    pushback = parseRetryPushback(values);
    switch (pushback.kind) {
      case retryPushback::Kind::kAbort:
        zarnlog::Infof("Server retry pushback specified to abort (%q).", values[0]);
        if (retryThrottler_) retryThrottler_->throttle();
        return err;
      case retryPushback::Kind::kMultiple:
        zarnlog::Warningf("Server retry pushback specified multiple values (%q); not retrying.",
                          values);
        if (retryThrottler_) retryThrottler_->throttle();
        return err;
      case retryPushback::Kind::kNone:
      case retryPushback::Kind::kDelay:
        break;
    }
  }

  const Code code = a->s ? a->s->Status().Code() : status::Code(err);
  const std::optional<retryPolicy>& rp = methodConfig_.retryPolicy;
  if (!rp || rp->retryableStatusCodes.count(code) == 0) return err;
  if (retryThrottler_ && retryThrottler_->throttle()) return err;
  if (numRetries_ + 1 >= rp->maxAttempts) return err;

  Duration dur{0};
  if (pushback.kind == retryPushback::Kind::kDelay) {
    numRetriesSincePushback_ = 0;
    dur = pushback.delay;
  } else {
    const std::chrono::nanoseconds bound = retryBackoffBound(*rp, numRetriesSincePushback_);
    // A bound that truncated to nothing leaves no range to draw from: no delay.
    if (bound > std::chrono::nanoseconds::zero()) {
      dur = std::chrono::nanoseconds(internal::zarnrand::Int63n(bound.count()));
    }
    numRetriesSincePushback_++;
  }

  const TimePoint now = Clock::now();
  std::optional<TimePoint> until;
  if (dur < TimePoint::max() - now) until = now + dur;
  // A closed channel ends the wait too: the next attempt could only fail, and a server's
  // pushback may be long.
  switch (WaitAny({&ctx_->Done(), &cc_->ctx()->Done()}, until)) {
    case 0:
      return status::FromContextError(ctx_->Err()).Err();
    case 1:
      return ErrClientConnClosing();
    default:
      break;
  }
  numRetries_++;
  return Error();
}

Error clientStream::retryLocked(Error lastErr) {
  for (;;) {
    attempt_->finish(lastErr);
    if (Error err = shouldRetry(lastErr)) {
      commitAttemptLocked();
      return err;
    }
    // Waits for a connection; a failure leaves the call uncommitted for its caller to end.
    if (Error err = newAttemptLocked(nullptr, nullptr)) return err;
    lastErr = replayBufferLocked();
    if (!lastErr) {
      if (attempt_->s) streamlessRetries_ = 0;
      return Error();
    }
  }
}

}  // namespace zarn
