// SPDX-License-Identifier: Apache-2.0
// The server transport's frame loop, stream creation and the frame handlers. Handlers never
// write to the connection: what must be sent is queued for the writer.
#include <algorithm>
#include <tuple>

#include "zarn/codes/codes.h"
#include "zarn/internal/transport/bdp_estimator.h"
#include "zarn/internal/transport/http2/framer.h"
#include "zarn/internal/transport/http2_server.h"
#include "zarn/internal/transport/http_util.h"
#include "zarn/metadata/metadata.h"
#include "zarn/peer/peer.h"
#include "zarn/stats/stats.h"

namespace zarn::internal::transport {

using codes::Code;
using http2::ErrCode;
using http2::FrameType;

namespace {

constexpr uint32_t kErrRefusedStream = 7;
constexpr uint32_t kErrFlowControl = 3;
constexpr uint16_t kSettingsInitialWindowSize = 4;
// How long a GOAWAY for a peer's fault may take to leave before the connection is closed
// anyway: long enough for a writer that is only busy, not for one a peer stalls.
constexpr Duration kPeerFaultGoAwayWait = std::chrono::seconds(1);

}  // namespace

void http2Server::HandleStreams(
    std::function<void(const StreamPtr&)> handle,
    std::function<ContextPtr(const ContextPtr&, const std::string&)> traceCtx) {
  auto self = shared_from_this();
  for (;;) {
    controlBuf_->throttle();
    auto [frame, err] = framer_->fr().ReadFrame();
    activity_.store(1, std::memory_order_relaxed);
    if (err) {
      if (const http2::StreamError* se = http2::AsStreamError(err)) {
        warningf("transport: http2Server.HandleStreams encountered http2.StreamError: %v", err);
        resetStream(se->stream_id, static_cast<uint32_t>(se->code));
        continue;
      }
      if (err == ErrEOF() || err == ErrUnexpectedEOF()) {
        Close();
        break;
      }
      warningf("transport: http2Server.HandleStreams failed to read frame: %v", err);
      Close();
      break;
    }
    switch (frame->type()) {
      case FrameType::kHeaders:
        if (operateHeaders(frame->As<http2::MetaHeadersFrame>(), handle, traceCtx)) Close();
        break;
      case FrameType::kData:
        if (handleData(frame->As<http2::DataFrame>())) {
          endForPeerFault(ErrCode::kFlowControl, "connection window exceeded");
          readerDone_.Fire();
          return;
        }
        break;
      case FrameType::kRSTStream:
        if (handleRSTStream(frame->As<http2::RSTStreamFrame>())) {
          endForPeerFault(ErrCode::kEnhanceYourCalm, "too_many_resets");
          readerDone_.Fire();
          return;
        }
        break;
      case FrameType::kSettings:
        handleSettings(frame->As<http2::SettingsFrame>());
        break;
      case FrameType::kPing:
        handlePing(frame->As<http2::PingFrame>());
        break;
      case FrameType::kWindowUpdate:
        handleWindowUpdate(frame->As<http2::WindowUpdateFrame>());
        break;
      case FrameType::kGoAway:
        // The client stops making streams; ours finish as they would anyway.
        break;
      default:
        errorf("transport: http2Server.HandleStreams found unhandled frame type %v.",
               frame->String());
        break;
    }
  }
  readerDone_.Fire();
}

StreamPtr http2Server::getStream(uint32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  if (!activeStreams_) return nullptr;
  auto it = activeStreams_->find(id);
  return it == activeStreams_->end() ? nullptr : it->second;
}

void http2Server::resetStream(uint32_t id, uint32_t code) {
  if (StreamPtr s = getStream(id)) {
    closeStream(s, true, code, false);
    return;
  }
  auto c = std::make_unique<cleanupStream>();
  c->streamID = id;
  c->rst = true;
  c->rstCode = code;
  c->onWrite = [] {};
  controlBuf_->put(std::move(c));
}

bool http2Server::operateHeaders(
    const http2::MetaHeadersFrame* f, const std::function<void(const StreamPtr&)>& handle,
    const std::function<ContextPtr(const ContextPtr&, const std::string&)>& traceCtx) {
  const uint32_t streamID = f->stream_id();
  std::optional<decodeState> state;
  std::shared_ptr<const metadata::MD> md;
  ::zarn::Error derr;
  const parsedHeaderData* parsed = decodeKept(state, true, false, f->fields, f->truncated,
                                              f->kept_id, true, parsed_, &md, &derr);
  if (parsed == nullptr) {
    // The status text stays here; the client learns only the reset code.
    auto code = statusCodeConvTab(status::Code(derr));
    resetStream(streamID, static_cast<uint32_t>(code.value_or(ErrCode::kNoError)));
    return false;
  }
  const parsedHeaderData& hd = *parsed;

  auto s = std::make_shared<Stream>();
  s->id = streamID;
  s->st = this;
  s->fc.emplace(initialWindowSize_);
  s->recvCompress = hd.encoding;
  s->method = hd.method;
  s->contentSubtype = hd.contentSubtype;
  if (f->StreamEnded()) {
    s->state.store(streamState::streamReadDone, std::memory_order_release);
    s->write(recvMsg{std::string(), ErrEOF()});
  }

  ContextPtr ctx;
  CancelFunc cancel;
  // A timeout too large to be a point in time is no deadline at all.
  if (hd.timeoutSet && hd.timeout <= TimePoint::max() - Clock::now()) {
    std::tie(ctx, cancel) = WithTimeout(ctx_, hd.timeout);
  } else {
    std::tie(ctx, cancel) = WithCancel(ctx_);
  }
  // Every way out before the stream is handed over releases the context (and its timer).
  s->cancel = cancel;
  ctx = peer::NewContext(ctx, peer_);
  if (md) ctx = metadata::NewIncomingContext(ctx, std::move(md));
  if (hd.statsTags) ctx = stats::SetIncomingTags(ctx, *hd.statsTags);
  if (hd.statsTrace) ctx = stats::SetIncomingTrace(ctx, *hd.statsTrace);
  if (inTapHandle_) {
    TapInfo info;
    info.FullMethodName = s->method;
    auto [tctx, terr] = inTapHandle_(ctx, info);
    if (terr) {
      warningf("transport: http2Server.operateHeaders got an error from InTapHandle: %v", terr);
      cancel();
      resetStream(streamID, kErrRefusedStream);
      return false;
    }
    if (tctx) ctx = tctx;
  }

  {
    std::unique_lock<std::mutex> l(mu_);
    if (state_ != transportState::reachable) {
      l.unlock();
      cancel();
      return false;
    }
    if (static_cast<uint32_t>(activeStreams_->size()) >= maxStreams_) {
      l.unlock();
      cancel();
      resetStream(streamID, kErrRefusedStream);
      return false;
    }
    if (streamID % 2 != 1 || streamID <= maxStreamID_) {
      l.unlock();
      cancel();
      errorf("transport: http2Server.HandleStreams received an illegal stream id: %v", streamID);
      return true;
    }
    maxStreamID_ = streamID;
    spareNodes_.add(*activeStreams_, streamID) = s;
    if (activeStreams_->size() == 1) idle_.reset();
  }
  if (channelz::IsOn()) {
    czData_.streamsStarted.fetch_add(1, std::memory_order_relaxed);
    czData_.lastStreamCreatedTime.store(nowUnixNanos(), std::memory_order_relaxed);
  }

  // The stream keeps the transport alive through its read hooks, so Stream::st stays valid.
  auto self = shared_from_this();
  Stream* raw = s.get();
  s->requestRead = [self, raw](size_t n) { self->adjustWindow(raw, n); };
  if (traceCtx) ctx = traceCtx(ctx, s->method);
  if (stats_) {
    stats::RPCTagInfo tag;
    tag.FullMethodName = s->method;
    ctx = stats_->TagRPC(ctx, tag);
    stats::InHeader in;
    in.Client = false;
    in.FullMethod = s->method;
    in.RemoteAddr = remoteAddr_;
    in.LocalAddr = localAddr_;
    in.Compression = s->recvCompress;
    in.WireLength = static_cast<int>(f->header.length);
    stats_->HandleRPC(ctx, in);
  }
  s->ctx = ctx;
  s->wq.emplace(defaultWriteQuota, &s->ctx->Done());
  s->trReader.emplace(
      nullptr, s->ctx, &s->buf, [this](std::string b) { bufferPool_.put(std::move(b)); },
      [this, raw](size_t n) { updateWindow(raw, n); });

  auto reg = std::make_unique<registerStream>();
  reg->streamID = streamID;
  reg->wq = s->quotaForWriter();
  controlBuf_->put(std::move(reg));
  handle(s);
  return false;
}

void http2Server::queueWindowUpdate(uint32_t streamID, uint32_t increment) {
  auto u = std::make_unique<outgoingWindowUpdate>();
  u->streamID = streamID;
  u->increment = increment;
  controlBuf_->put(std::move(u));
}

void http2Server::endForPeerFault(ErrCode code, std::string debugData) {
  auto g = std::make_unique<goAway>();
  g->code = static_cast<uint32_t>(code);
  g->debugData = std::move(debugData);
  g->closeConn = true;
  if (!controlBuf_->put(std::move(g))) {
    WaitAny({&writerDone_}, Clock::now() + kPeerFaultGoAwayWait);
  }
  Close();
}

bool http2Server::handleData(const http2::DataFrame* f) {
  const uint32_t size = f->header.length;
  // Data past the window the peer was given is a connection error (RFC 7540 6.9.1), whatever
  // stream it names: a reset or unknown stream must not make a way around it.
  connReceived_ += size;
  if (connReceived_ > connWindowGranted_.load(std::memory_order_relaxed)) {
    errorf(
        "transport: http2Server.HandleStreams received %v bytes of DATA beyond the "
        "connection window",
        connReceived_ - connWindowGranted_.load(std::memory_order_relaxed));
    return true;
  }
  bool sendBDPPing = false;
  if (bdpEst_) sendBDPPing = bdpEst_->add(size);
  // The connection window is given back as data arrives, whether or not anyone reads it.
  if (uint32_t w = fc_->onData(size); w > 0) queueWindowUpdate(0, w);
  if (sendBDPPing) {
    // Everything received so far is returned first, so the sample measures the round trip
    // rather than our own window.
    if (uint32_t w = fc_->reset(); w > 0) queueWindowUpdate(0, w);
    controlBuf_->put(std::make_unique<ping>(bdpPing()));
  }
  StreamPtr s = getStream(f->stream_id());
  if (!s) return false;
  if (size > 0) {
    if (s->fc->onData(size)) {
      closeStream(s, true, kErrFlowControl, false);
      return false;
    }
    if (f->header.Has(http2::Flags::kPadded)) {
      uint32_t padding = size - static_cast<uint32_t>(f->data.size());
      if (uint32_t w = s->fc->onRead(padding); w > 0) queueWindowUpdate(s->id, w);
    }
    if (!f->data.empty()) {
      s->write(bufferPool_.entry(
          std::string_view(reinterpret_cast<const char*>(f->data.data()), f->data.size()),
          f->held));
    }
  }
  if (f->StreamEnded()) {
    s->compareAndSwapState(streamState::streamActive, streamState::streamReadDone);
    s->write(recvMsg{std::string(), ErrEOF()});
  }
  return false;
}

void http2Server::adjustWindow(Stream* s, size_t n) {
  uint32_t w = s->fc->maybeAdjust(static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)));
  if (w > 0) queueWindowUpdate(s->id, w);
}

void http2Server::updateWindow(Stream* s, size_t n) {
  uint32_t w = s->fc->onRead(static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)));
  if (w > 0) queueWindowUpdate(s->id, w);
}

void http2Server::updateFlowControl(uint32_t n) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (activeStreams_) {
      for (auto& [id, s] : *activeStreams_) s->fc->newLimit(n);
    }
    initialWindowSize_ = n;
  }
  // The estimate only grows, so the increment is positive; a zero WINDOW_UPDATE would be a
  // protocol error of ours.
  if (uint32_t delta = fc_->newLimit(n); delta > 0) queueWindowUpdate(0, delta);
  auto ss = std::make_unique<outgoingSettings>();
  ss->ss.push_back({kSettingsInitialWindowSize, n});
  controlBuf_->put(std::move(ss));
}

bool http2Server::handleRSTStream(const http2::RSTStreamFrame* f) {
  if (StreamPtr s = getStream(f->stream_id())) {
    closeStream(s, false, 0, false);
    if (maxResetStreams_ == 0) return false;
    TimePoint now = Clock::now();
    if (resets_ == 0 || now - resetsSince_ > resetStreamsWindow_) {
      resets_ = 0;
      resetsSince_ = now;
    }
    if (++resets_ > maxResetStreams_) {
      errorf(
          "transport: http2Server.HandleStreams: the client reset more than %v streams "
          "within %v, closing the connection.",
          maxResetStreams_, resetStreamsWindow_);
      return true;
    }
    return false;
  }
  // The writer may still know the stream (trailers queued); let it forget.
  auto c = std::make_unique<cleanupStream>();
  c->streamID = f->stream_id();
  c->rst = false;
  c->byPeer = true;
  c->rstCode = 0;
  c->onWrite = [] {};
  controlBuf_->put(std::move(c));
  return false;
}

void http2Server::handleSettings(const http2::SettingsFrame* f) {
  if (f->IsAck()) return;
  std::optional<uint32_t> maxHeaderList;
  auto item = std::make_unique<incomingSettings>();
  for (const http2::Setting& s : f->settings) {
    if (s.id == http2::SettingID::kMaxHeaderListSize) {
      maxHeaderList = s.val;
    } else {
      item->ss.push_back({static_cast<uint16_t>(s.id), s.val});
    }
  }
  // Recorded under the buffer's lock, so every header item queued after this frame is checked
  // against the new limit.
  std::unique_ptr<cbItem> it(item.release());
  controlBuf_->executeAndPut(
      [this, &maxHeaderList](cbItem*) {
        if (maxHeaderList) maxSendHeaderListSize_ = *maxHeaderList;
        return true;
      },
      it);
}

void http2Server::handlePing(const http2::PingFrame* f) {
  if (f->IsAck()) {
    if (f->data == goAwayPing) {
      std::shared_ptr<Event> drainSignal;
      {
        std::lock_guard<std::mutex> l(mu_);
        drainSignal = drainChan_;
      }
      if (drainSignal) {
        // A repeated acknowledgement finds it fired already and changes nothing.
        drainSignal->Fire();
        return;
      }
    }
    if (bdpEst_) bdpEst_->calculate(f->data);
    return;
  }
  auto p = std::make_unique<ping>();
  p->ack = true;
  p->data = f->data;
  controlBuf_->put(std::move(p));

  TimePoint now = Clock::now();
  std::optional<TimePoint> last = lastPingAt_;
  lastPingAt_ = now;
  uint32_t one = 1;
  if (resetPingStrikes_.compare_exchange_strong(one, 0, std::memory_order_acq_rel)) {
    // The client pinged after we sent it something: a ping that follows a response is fine.
    pingStrikes_ = 0;
    return;
  }
  size_t ns;
  {
    std::lock_guard<std::mutex> l(mu_);
    ns = activeStreams_ ? activeStreams_->size() : 0;
  }
  Duration minGap = (ns < 1 && !kep_.PermitWithoutStream) ? defaultPingTimeout : kep_.MinTime;
  // The first ping of a connection has nothing to be too close to.
  if (last && now - *last < minGap) {
    if (pingStrikes_ < UINT8_MAX) pingStrikes_++;
  }
  if (pingStrikes_ > maxPingStrikes) {
    errorf("transport: Got too many pings from the client, closing the connection.");
    auto g = std::make_unique<goAway>();
    g->code = static_cast<uint32_t>(ErrCode::kEnhanceYourCalm);
    g->debugData = "too_many_pings";
    g->closeConn = true;
    controlBuf_->put(std::move(g));
  }
}

void http2Server::handleWindowUpdate(const http2::WindowUpdateFrame* f) {
  auto u = std::make_unique<incomingWindowUpdate>();
  u->streamID = f->stream_id();
  u->increment = f->increment;
  controlBuf_->put(std::move(u));
}

}  // namespace zarn::internal::transport
