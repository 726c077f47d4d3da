// SPDX-License-Identifier: Apache-2.0
// The server transport's keepalive task, the graceful drain with its two GOAWAY frames, and
// introspection.
#include <algorithm>

#include "zarn/base/timer.h"
#include "zarn/credentials/credentials.h"
#include "zarn/internal/transport/http2/framer.h"
#include "zarn/internal/transport/http2_server.h"

namespace zarn::internal::transport {

namespace {

constexpr uint32_t kErrNo = 0;

// The point `d` after `from`, or none when that is beyond any clock ("never").
std::optional<TimePoint> after(TimePoint from, Duration d) {
  if (d > TimePoint::max() - from) return std::nullopt;
  return from + d;
}

bool due(const std::optional<TimePoint>& at, TimePoint now) { return at && *at <= now; }

}  // namespace

// Three clocks, on one task that sleeps until the nearest: idleness without streams, total
// age, and silence on the wire.
void http2Server::keepalive() {
  TimePoint start = Clock::now();
  std::optional<TimePoint> idleAt = after(start, kp_.MaxConnectionIdle);
  std::optional<TimePoint> ageAt = after(start, kp_.MaxConnectionAge);
  std::optional<TimePoint> kpAt = after(start, kp_.Time);
  bool pingSent = false;
  for (;;) {
    std::optional<TimePoint> next;
    for (const auto& at : {idleAt, ageAt, kpAt}) {
      if (at && (!next || *at < *next)) next = at;
    }
    if (WaitAny({&ctxRoot_->Done()}, next) == 0) return;
    TimePoint now = Clock::now();

    if (due(idleAt, now)) {
      std::optional<TimePoint> idle;
      {
        std::lock_guard<std::mutex> l(mu_);
        idle = idle_;
      }
      if (!idle) {
        // Streams are open; look again a whole period later.
        idleAt = after(now, kp_.MaxConnectionIdle);
      } else {
        Duration left = kp_.MaxConnectionIdle - (now - *idle);
        if (left <= Duration::zero()) {
          drain(kErrNo, std::string());
          return;
        }
        idleAt = now + left;
      }
    }

    if (due(ageAt, now)) {
      drain(kErrNo, std::string());
      // Keepalive pings stop here: the connection only has the grace period left.
      std::optional<TimePoint> graceAt = after(now, kp_.MaxConnectionAgeGrace);
      if (WaitAny({&ctxRoot_->Done()}, graceAt) != 0) {
        infof("transport: closing server transport due to maximum connection age.");
        Close();
      }
      return;
    }

    if (due(kpAt, now)) {
      uint32_t one = 1;
      if (activity_.compare_exchange_strong(one, 0, std::memory_order_relaxed)) {
        pingSent = false;
        kpAt = after(now, kp_.Time);
        continue;
      }
      if (pingSent) {
        infof("transport: closing server transport due to idleness.");
        Close();
        return;
      }
      pingSent = true;
      if (channelz::IsOn()) czData_.kpCount.fetch_add(1, std::memory_order_relaxed);
      controlBuf_->put(std::make_unique<ping>());
      kpAt = after(now, kp_.Timeout);
    }
  }
}

void http2Server::Drain() { drain(kErrNo, std::string()); }

void http2Server::drain(uint32_t code, std::string debugData) {
  std::lock_guard<std::mutex> l(mu_);
  if (drainChan_) return;
  drainChan_ = std::make_shared<Event>();
  auto g = std::make_unique<goAway>();
  g->code = code;
  g->debugData = std::move(debugData);
  g->headsUp = true;
  controlBuf_->put(std::move(g));
}

std::pair<bool, ::zarn::Error> http2Server::outgoingGoAwayHandler(goAway* g) {
  std::unique_lock<std::mutex> l(mu_);
  if (state_ == transportState::closing) return {false, ErrConnClosing()};
  uint32_t sid = maxStreamID_;
  if (g->headsUp) {
    std::shared_ptr<Event> drainSignal = drainChan_;
    l.unlock();
    // The heads-up covers every stream the client may be opening right now; the ping tells us
    // when the client has seen it.
    if (::zarn::Error err =
            framer_->fr().WriteGoAway(http2::kMaxStreamID, http2::ErrCode::kNoError, {})) {
      return {false, err};
    }
    if (::zarn::Error err = framer_->fr().WritePing(false, goAwayPing)) return {false, err};

    // Final GOAWAY on the acknowledgement or after the fallback, whichever comes first; nothing
    // once the transport has ended. No thread waits for it.
    struct Once {
      std::atomic<bool> done{false};
      std::weak_ptr<http2Server> t;
      uint32_t code;
      std::string debugData;
      void fire() {
        if (done.exchange(true)) return;
        auto tr = t.lock();
        if (!tr || tr->ctxRoot_->Done().HasFired()) return;
        auto fin = std::make_unique<goAway>();
        fin->code = code;
        fin->debugData = debugData;
        fin->headsUp = false;
        fin->closeConn = false;
        tr->controlBuf_->put(std::move(fin));
      }
    };
    auto once = std::make_shared<Once>();
    once->t = weak_from_this();
    once->code = g->code;
    once->debugData = g->debugData;
    std::shared_ptr<Timer> timer = AfterFunc(drainPingTimeout, [once] { once->fire(); });
    if (drainSignal) drainSignal->OnFire([once] { once->fire(); });
    ctxRoot_->OnDone([once, timer] {
      once->done.store(true);
      timer->Stop();
    });
    return {false, ::zarn::Error()};
  }
  state_ = transportState::draining;
  if (!activeStreams_ || activeStreams_->empty()) g->closeConn = true;
  l.unlock();
  if (::zarn::Error err =
          framer_->fr().WriteGoAway(sid, static_cast<http2::ErrCode>(g->code),
                                    http2::AsBytes(std::string_view(g->debugData)))) {
    return {false, err};
  }
  if (g->closeConn) {
    // The writer ends here and closes the connection; the GOAWAY must leave first.
    (void)framer_->Flush();
    return {false, ::zarn::Error::New("transport: Connection closing")};
  }
  return {true, ::zarn::Error()};
}

// ---------------------------------------------------------------------------------------------
// Introspection

int64_t http2Server::getOutFlowWindow() { return controlBuf_->outFlowWindow(); }

channelz::SocketInternalMetric http2Server::ChannelzMetric() {
  auto at = [](const std::atomic<int64_t>& ns) {
    return channelz::Time(std::chrono::duration_cast<channelz::Time::duration>(
        std::chrono::nanoseconds(ns.load(std::memory_order_relaxed))));
  };
  channelz::SocketInternalMetric m;
  m.StreamsStarted = czData_.streamsStarted.load(std::memory_order_relaxed);
  m.StreamsSucceeded = czData_.streamsSucceeded.load(std::memory_order_relaxed);
  m.StreamsFailed = czData_.streamsFailed.load(std::memory_order_relaxed);
  m.MessagesSent = czData_.msgSent.load(std::memory_order_relaxed);
  m.MessagesReceived = czData_.msgRecv.load(std::memory_order_relaxed);
  m.KeepAlivesSent = czData_.kpCount.load(std::memory_order_relaxed);
  m.LastRemoteStreamCreatedTimestamp = at(czData_.lastStreamCreatedTime);
  m.LastMessageSentTimestamp = at(czData_.lastMsgSentTime);
  m.LastMessageReceivedTimestamp = at(czData_.lastMsgRecvTime);
  m.LocalFlowControlWindow = static_cast<int64_t>(fc_->getSize());
  m.RemoteFlowControlWindow = getOutFlowWindow();
  m.LocalAddr = localAddr_;
  m.RemoteAddr = remoteAddr_;
  if (auto* si = dynamic_cast<const credentials::ChannelzSecurityInfo*>(authInfo_.get())) {
    m.Security = si->GetSecurityValue();
  }
  return m;
}

}  // namespace zarn::internal::transport
