// SPDX-License-Identifier: Apache-2.0
// The client transport's reader task and its frame handlers. Handlers never write to the
// connection: what must be sent is queued for the writer.
#include <algorithm>

#include "zarn/codes/codes.h"
#include "zarn/internal/transport/bdp_estimator.h"
#include "zarn/internal/transport/flowcontrol.h"
#include "zarn/internal/transport/http2/framer.h"
#include "zarn/internal/transport/http2_client.h"
#include "zarn/internal/transport/http_util.h"
#include "zarn/stats/stats.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::transport {

using codes::Code;
using http2::ErrCode;
using http2::FrameType;

namespace {

// Turns each frame read from the connection into stream state changes, wake-ups of waiting calls
// and items for the control buffer. One task runs reader(), which insists on a SETTINGS frame
// first and then dispatches by frame type until a connection-level read error closes the
// transport. Handlers for stream frames find the stream with readerStream and drop the frame if it
// is gone, and a stream that ends here ends through closeStream. Stream quota changes are made
// under the control buffer's lock, GOAWAY state under mu_, which is released before streams or the
// transport are closed.
constexpr uint32_t kErrNo = 0;

// A code with no mapping becomes Unknown with *found false, so a caller can tell that fallback
// from a real mapping. handleRSTStream logs the difference; the reader loop ignores it.
Code codeForHttp2(ErrCode c, bool* found) {
  auto conv = http2ErrConvTab(c);
  *found = conv.has_value();
  return conv.value_or(Code::Unknown);
}

}  // namespace

void http2Client::reader() {
  // Keeps the transport alive while the loop runs, even if the owner lets go. It is declared
  // before `forget`, so lastStream_ is reset while the transport still exists.
  auto self = shared_from_this();
  struct forgetLast {
    StreamPtr& last;
    ~forgetLast() { last.reset(); }
  } forget{lastStream_};
  // Moves the flag from 0 to 1 and leaves a 1 alone, so many frames in a row count as one sign of
  // activity until the flag is cleared.
  auto markActivity = [this] {
    if (keepaliveEnabled_) {
      uint32_t zero = 0;
      activity_.compare_exchange_strong(zero, 1);
    }
  };
  auto [first, err] = framer_->fr().ReadFrame();
  if (err) {
    Close();
    readerDone_.Fire();
    return;
  }
  // Only the first frame is read under a deadline left from set-up. If it stayed in force, an idle
  // but healthy connection would later fail its read.
  conn_->SetReadDeadline(std::nullopt);
  markActivity();
  const auto* sf = first->As<http2::SettingsFrame>();
  if (sf == nullptr) {
    Close();
    readerDone_.Fire();
    return;
  }
  // Called with no transport lock held and before the settings are applied, so the initial stream
  // limit may still be in force when the owner hears of the connection.
  if (onPrefaceReceipt_) onPrefaceReceipt_();
  handleSettings(const_cast<http2::SettingsFrame*>(sf), true);

  for (;;) {
    // Comes before the read because a handled frame can add to the control buffer, as a ping adds
    // its reply.
    controlBuf_->throttle();
    auto [frame, rerr] = framer_->fr().ReadFrame();
    // Precedes the error check, so a frame that was bad only for its own stream still counts as
    // activity.
    markActivity();
    if (rerr) {
      // A stream error costs one stream, not the connection: an error on stream 5 closes 5 while
      // stream 7 carries on. The call's status comes from the error's code, but the server is sent
      // PROTOCOL_ERROR. Other read errors fall through to Close.
      if (const http2::StreamError* se = http2::AsStreamError(rerr)) {
        if (StreamPtr s = readerStream(se->stream_id)) {
          bool found;
          Code code = codeForHttp2(se->code, &found);
          status::Status st = status::New(code, se->reason);
          closeStream(s, st.Err(), true, static_cast<uint32_t>(ErrCode::kProtocol), st, nullptr,
                      false);
        }
        continue;
      }
      Close();
      readerDone_.Fire();
      return;
    }
    switch (frame->type()) {
      case FrameType::kHeaders:
        operateHeaders(const_cast<http2::MetaHeadersFrame*>(frame->As<http2::MetaHeadersFrame>()));
        break;
      case FrameType::kData:
        handleData(const_cast<http2::DataFrame*>(frame->As<http2::DataFrame>()));
        break;
      case FrameType::kRSTStream:
        handleRSTStream(const_cast<http2::RSTStreamFrame*>(frame->As<http2::RSTStreamFrame>()));
        break;
      case FrameType::kSettings:
        handleSettings(const_cast<http2::SettingsFrame*>(frame->As<http2::SettingsFrame>()), false);
        break;
      case FrameType::kPing:
        handlePing(const_cast<http2::PingFrame*>(frame->As<http2::PingFrame>()));
        break;
      case FrameType::kGoAway:
        handleGoAway(const_cast<http2::GoAwayFrame*>(frame->As<http2::GoAwayFrame>()));
        break;
      case FrameType::kWindowUpdate:
        handleWindowUpdate(
            const_cast<http2::WindowUpdateFrame*>(frame->As<http2::WindowUpdateFrame>()));
        break;
      case FrameType::kPushPromise: {
        // We never enable push; the block was decoded (HPACK stays in step), now refuse it.
        const auto* pp = frame->As<http2::PushPromiseFrame>();
        // The promised stream has no record here, so closeStream cannot be used. The cleanup item
        // is queued directly, with an empty onWrite as there is nothing local to retire.
        auto c = std::make_unique<cleanupStream>();
        c->streamID = pp->promised_stream_id;
        c->rst = true;
        c->rstCode = static_cast<uint32_t>(ErrCode::kRefusedStream);
        c->onWrite = [] {};
        controlBuf_->put(std::move(c));
        break;
      }
      default:
        errorf("transport: http2Client.reader got unhandled frame type %v.",
               http2::ToString(frame->type()));
        break;
    }
    // An ended stream is not kept past the frame that ended it: its record, and what its call's
    // context holds, go with the call rather than with the connection's next frame.
    if (lastStream_ && lastStream_->getState() == streamState::streamDone) lastStream_.reset();
  }
}

// Handles both response headers and trailers, told apart by headerChanClosed and END_STREAM. A
// first block without END_STREAM is the header, a first block with it is a trailers-only answer, a
// later block with it is the trailer, and a later block without it is a protocol error.
void http2Client::operateHeaders(http2::MetaHeadersFrame* f) {
  StreamPtr s = readerStream(f->stream_id());
  if (!s) return;
  bool endStream = f->StreamEnded();
  // Set before the block is judged, so a stream closed below for a bad block still shows that the
  // server answered.
  s->bytesReceived.store(1, std::memory_order_release);
  bool initialHeader = s->headerChanClosed.load(std::memory_order_acquire) == 0;
  if (!initialHeader && !endStream) {
    status::Status st =
        status::New(Code::Internal, "a HEADERS frame cannot appear in the middle of a stream");
    closeStream(s, st.Err(), true, static_cast<uint32_t>(ErrCode::kProtocol), st, nullptr, false);
    return;
  }
  std::optional<decodeState> state;
  std::shared_ptr<const metadata::MD> md;
  ::zarn::Error derr;
  const parsedHeaderData* parsed = decodeKept(state, false, !initialHeader, f->fields, f->truncated,
                                              f->kept_id, initialHeader, parsed_, &md, &derr);
  if (parsed == nullptr) {
    closeStream(s, derr, true, static_cast<uint32_t>(ErrCode::kProtocol), status::Convert(derr),
                nullptr, endStream);
    return;
  }
  const parsedHeaderData& hd = *parsed;
  bool isHeader = false;
  // Reports from its destructor, so both returns below are covered and the report follows the
  // state changes. It is created only after decoding worked, and isHeader stays false unless the
  // block opens the response. Its raw stream pointer is valid because `s` is declared earlier and
  // destroyed later.
  struct Report {
    http2Client* t;
    Stream* s;
    bool* isHeader;
    uint32_t len;
    ~Report() {
      if (!t->statsHandler_) return;
      if (*isHeader) {
        stats::InHeader in;
        in.Client = true;
        in.WireLength = static_cast<int>(len);
        t->statsHandler_->HandleRPC(s->Context(), in);
      } else {
        stats::InTrailer in;
        in.Client = true;
        in.WireLength = static_cast<int>(len);
        t->statsHandler_->HandleRPC(s->Context(), in);
      }
    }
  } report{this, s.get(), &isHeader, f->header.length};

  uint32_t zero = 0;
  // The exchange lets one party alone publish the header. Encoding and metadata are stored before
  // headerChan fires, so code needing them must wait for headerChan and not merely test
  // headerChanClosed, which turns 1 earlier.
  if (s->headerChanClosed.compare_exchange_strong(zero, 1, std::memory_order_acq_rel)) {
    if (!endStream) {
      isHeader = true;
      s->recvCompress = hd.encoding;
      // md is given away only when the stream stays open. With END_STREAM it is kept for
      // closeStream, which takes it as trailer metadata.
      if (md) {
        std::lock_guard<std::mutex> l(s->hdrMu);
        s->recvHeader = std::move(md);
      }
    } else {
      s->noHeaders = true;
    }
    s->headerChan->Fire();
  }
  if (!endStream) return;
  // A missing status code counts as Unknown. A ready statusGen wins over the raw fields; code 0
  // with an empty message uses the shared OK status, while code 5 with a message builds a new one.
  const Code code = static_cast<Code>(hd.rawStatusCode.value_or(static_cast<int>(Code::Unknown)));
  status::Status st = hd.statusGen ? *hd.statusGen
                      : code == Code::OK && hd.rawStatusMsg.empty()
                          ? status::LastingOK()
                          : status::New(code, hd.rawStatusMsg);
  // Still active means our sending side has not ended although the server is done, so the stream
  // is reset with NO_ERROR. The state must be read before closeStream changes it.
  bool rst = s->getState() == streamState::streamActive;
  closeStream(s, ErrEOF(), rst, kErrNo, st, md.get(), true);
}

// Connection flow control is settled before the stream is looked up. Data for a stream already
// gone has used connection window too, and returning early would lose that credit for good.
void http2Client::handleData(http2::DataFrame* f) {
  uint32_t size = f->header.length;
  bool sendBDPPing = false;
  if (bdpEst_) sendBDPPing = bdpEst_->add(size);
  if (uint32_t w = fc_->onData(size); w > 0) {
    auto u = std::make_unique<outgoingWindowUpdate>();
    u->streamID = 0;
    u->increment = w;
    controlBuf_->put(std::move(u));
  }
  // Connection credit not yet announced is queued ahead of the estimator's ping, so the server
  // gets the window update first.
  if (sendBDPPing) {
    if (uint32_t w = fc_->reset(); w > 0) {
      auto u = std::make_unique<outgoingWindowUpdate>();
      u->streamID = 0;
      u->increment = w;
      controlBuf_->put(std::move(u));
    }
    controlBuf_->put(std::make_unique<ping>(bdpPing()));
  }
  StreamPtr s = readerStream(f->stream_id());
  if (!s) return;
  if (size > 0) {
    // The server sent more than the stream's window allowed. That stream alone is reset, and the
    // frame's data is not delivered.
    if (::zarn::Error err = s->fc->onData(size)) {
      status::Status st = status::New(Code::Internal, err.Text());
      closeStream(s, ErrEOF(), true, static_cast<uint32_t>(ErrCode::kFlowControl), st, nullptr,
                  false);
      return;
    }
    // Padding counts against the window but no call will ever read it, so its share is returned
    // now. A frame of length 100 with 60 data bytes gives back 40, which includes the pad length
    // byte.
    if (f->header.Has(http2::Flags::kPadded)) {
      if (uint32_t w = s->fc->onRead(size - static_cast<uint32_t>(f->data.size())); w > 0) {
        auto u = std::make_unique<outgoingWindowUpdate>();
        u->streamID = s->id;
        u->increment = w;
        controlBuf_->put(std::move(u));
      }
    }
    if (!f->data.empty()) {
      s->write(bufferPool_.entry(
          std::string_view(reinterpret_cast<const char*>(f->data.data()), f->data.size()),
          f->held));
    }
  }
  // Checked after the payload is delivered, so the call gets its last bytes first. The status
  // belongs in trailers, so an end on a DATA frame becomes Internal, without a reset since the
  // server has already finished.
  if (f->StreamEnded()) {
    status::Status st =
        status::New(Code::Internal, "server closed the stream without sending trailers");
    closeStream(s, ErrEOF(), false, kErrNo, st, nullptr, true);
  }
}

void http2Client::handleRSTStream(http2::RSTStreamFrame* f) {
  StreamPtr s = readerStream(f->stream_id());
  if (!s) return;
  // REFUSED_STREAM promises that the server did no work on the request. The mark is set before
  // closeStream, so a call woken by the close can see it.
  if (f->code == ErrCode::kRefusedStream) s->unprocessed.store(1, std::memory_order_release);
  bool found;
  Code code = codeForHttp2(f->code, &found);
  if (!found) {
    warningf(
        "transport: http2Client.handleRSTStream found no mapped Zarn status for the received "
        "http2 error %v",
        http2::ToString(f->code));
  }
  // A server that enforces the same deadline may cancel just as ours passes. If the local deadline
  // is over, the call sees DeadlineExceeded; with none, or time left, it stays Canceled.
  if (code == Code::Canceled) {
    if (auto dl = s->ctx->Deadline(); dl && !(*dl > Clock::now())) code = Code::DeadlineExceeded;
  }
  status::Status st = status::Newf(code, "stream terminated by RST_STREAM with error code: %v",
                                   http2::ToString(f->code));
  // No reset is sent, because RST_STREAM must not be answered with another.
  closeStream(s, ErrEOF(), false, kErrNo, st, nullptr, false);
}

void http2Client::handleSettings(http2::SettingsFrame* f, bool isFirst) {
  if (f->IsAck()) return;
  std::optional<uint32_t> maxStreams;
  std::optional<uint32_t> maxHeaderList;
  // The stream limit and header list limit are kept by the transport; other settings travel in the
  // item to the writer. The item is queued even if its list is empty.
  auto item = std::make_unique<incomingSettings>();
  for (const http2::Setting& s : f->settings) {
    if (s.id == http2::SettingID::kMaxConcurrentStreams) {
      maxStreams = s.val;
    } else if (s.id == http2::SettingID::kMaxHeaderListSize) {
      maxHeaderList = s.val;
    } else {
      item->ss.push_back({static_cast<uint16_t>(s.id), s.val});
    }
  }
  // In HTTP/2 a server that names no stream limit sets none, so the provisional default is lifted.
  // In later frames silence leaves the limit as it was.
  if (isFirst && !maxStreams) maxStreams = UINT32_MAX;
  std::unique_ptr<cbItem> it(item.release());
  controlBuf_->executeAndPut(
      [&](cbItem*) {
        if (maxHeaderList) maxSendHeaderListSize_ = *maxHeaderList;
        if (maxStreams) {
          // Quota moves by the difference, so streams in use stay counted, and it may go negative.
          // With 95 of 100 in use the quota is 5; a new limit of 10 gives delta -90 and quota -85.
          // The 64-bit type keeps the subtraction from wrapping.
          int64_t delta = static_cast<int64_t>(*maxStreams) - maxConcurrentStreams_;
          maxConcurrentStreams_ = *maxStreams;
          streamQuota_ += delta;
          if (delta > 0 && waitingStreams_ > 0) {
            // The event is replaced before the old one fires, so current waiters wake while later
            // ones get an event that has not fired.
            auto prev = std::exchange(streamsQuotaAvailable_, std::make_shared<Event>());
            prev->Fire();
          }
        }
        return true;
      },
      it);
}

// An ack may answer the estimator's own ping and is passed to it. Other pings are echoed with the
// same data, as HTTP/2 requires.
void http2Client::handlePing(http2::PingFrame* f) {
  if (f->IsAck()) {
    if (bdpEst_) bdpEst_->calculate(f->data);
    return;
  }
  auto p = std::make_unique<ping>();
  p->ack = true;
  p->data = f->data;
  controlBuf_->put(std::move(p));
}

void http2Client::handleWindowUpdate(http2::WindowUpdateFrame* f) {
  auto u = std::make_unique<incomingWindowUpdate>();
  // Stream 0 stands for the whole connection. No lookup is made here, so ids of ended streams
  // reach the writer as well.
  u->streamID = f->stream_id();
  u->increment = f->increment;
  controlBuf_->put(std::move(u));
}

// Runs with mu_ held by handleGoAway. Too many pings is reported only when code and debug text
// both match; ENHANCE_YOUR_CALM with other text stays GoAwayNoReason.
void http2Client::setGoAwayReason(http2::GoAwayFrame* f) {
  goAwayReason_ = GoAwayReason::GoAwayNoReason;
  if (f->code == ErrCode::kEnhanceYourCalm && f->DebugData() == "too_many_pings") {
    goAwayReason_ = GoAwayReason::GoAwayTooManyPings;
  }
}

void http2Client::handleGoAway(http2::GoAwayFrame* f) {
  std::unique_lock<std::mutex> l(mu_);
  if (state_ == transportState::closing) return;
  if (f->code == ErrCode::kEnhanceYourCalm) {
    infof("Client received GoAway with http2.ErrCodeEnhanceYourCalm.");
  }
  uint32_t id = f->last_stream_id;
  // Client streams have odd ids, so an even one is a protocol violation. Zero is allowed and means
  // that no stream was processed. The lock is dropped first because Close takes it.
  if (id > 0 && id % 2 == 0) {
    l.unlock();
    Close();
    return;
  }
  if (goAway_.HasFired()) {
    // A later GOAWAY may lower the last id but not raise it: 7 then 3 is accepted, 7 then 9 closes
    // the transport.
    if (id > prevGoAwayID_) {
      l.unlock();
      Close();
      return;
    }
  } else {
    // The reason is stored before the event fires, so whoever wakes on GoAway() finds it.
    setGoAwayReason(f);
    goAway_.Fire();
    controlBuf_->put(std::make_unique<incomingGoAway>());
    if (onGoAway_) onGoAway_(goAwayReason_);
    state_ = transportState::draining;
  }
  // Takes only streams not covered by an earlier GOAWAY. A first id of 7 selects 9 and 11; a
  // second id of 3 then selects 5 and 7.
  uint32_t upperLimit = prevGoAwayID_ == 0 ? UINT32_MAX : prevGoAwayID_;
  std::vector<StreamPtr> victims;
  if (activeStreams_) {
    for (auto& [sid, s] : *activeStreams_) {
      if (sid > id && sid <= upperLimit) victims.push_back(s);
    }
  }
  for (auto& s : victims) s->unprocessed.store(1, std::memory_order_release);
  prevGoAwayID_ = id;
  // Counted before the victims are closed, so they are included, and the Close below happens only
  // if the table was already empty.
  size_t active = activeStreams_ ? activeStreams_->size() : 0;
  l.unlock();
  // Closed without the lock: closing a stream that another closer is finishing waits for it,
  // and the writer needs the lock to let that other close complete.
  sortByID(victims);
  for (auto& s : victims) {
    closeStream(s, errStreamDrain(), false, kErrNo, statusGoAway(), nullptr, false);
  }
  if (active == 0) Close();
}

}  // namespace zarn::internal::transport
