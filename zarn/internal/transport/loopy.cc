// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/loopy.h"

#include <algorithm>

#include "zarn/base/loop.h"
#include "zarn/internal/transport/bdp_estimator.h"
#include "zarn/internal/transport/connection_error.h"
#include "zarn/internal/transport/flowcontrol.h"
#include "zarn/internal/transport/transport.h"

namespace zarn::internal::transport {

namespace {
// Turns queued control items into HTTP/2 frames on one task. run takes items and handle routes
// them by kind; data, and trailers behind it, wait in their stream's item queue. processData sends
// one frame for the stream at the front of activeStreams_, then afterData requeues the stream,
// parks it for window, or ends it with trailers. Two budgets limit data: sendQuota_ for the
// connection, and oiws_ minus bytesOutStanding for each stream. Window updates and settings change
// them and wake parked streams. Data for a stream id not in estdStreams_ is dropped, so
// registration must come first.
constexpr uint64_t kMaxWindow = 2147483647;
constexpr uint16_t kSettingsHeaderTableSize = 1;
constexpr uint16_t kSettingsInitialWindowSize = 4;
}  // namespace

outStreamList::outStreamList() {
  // The sentinels point at each other when the list is empty, so enqueue and remove need no
  // special case at either end.
  head_.next = &tail_;
  tail_.prev = &head_;
}

void outStreamList::enqueue(outStream* s) {
  outStream* e = tail_.prev;
  e->next = s;
  s->prev = e;
  s->next = &tail_;
  tail_.prev = s;
}

outStream* outStreamList::dequeue() {
  outStream* b = head_.next;
  if (b == &tail_) return nullptr;
  remove(b);
  return b;
}

void outStreamList::remove(outStream* s) {
  // A linked node has at least the tail sentinel after it, so a null next means "not in a list".
  // This lets callers remove idle or parked streams without checking their state.
  if (s->next == nullptr) return;
  s->prev->next = s->next;
  s->next->prev = s->prev;
  s->next = nullptr;
  s->prev = nullptr;
}

loopyWriter::loopyWriter(side s, transport::framer* fr, controlBuffer* cbuf, bdpEstimator* bdpEst)
    : side_(s), cbuf_(cbuf), framer_(fr), bdpEst_(bdpEst) {}

Error loopyWriter::run() {
  auto finish = [this](Error err) -> Error {
    cbuf_->dropTaken();
    // What is buffered leaves before the connection closes (a drained transport's last
    // RST_STREAM, say); a write failure here changes nothing.
    (void)framer_->Flush();
    if (IsErrConnClosing(err)) {
      infof("transport: loopyWriter.run returning. %v", err);
      return Error();
    }
    return err;
  };
  for (;;) {
    // Blocks only at the top of the outer loop, after the flush below, so written frames don't sit
    // in the buffer while the queue is idle.
    auto [it, err] = cbuf_->get(true);
    if (err) return finish(err);
    if (Error e = handle(std::move(it))) return finish(e);
    if (auto [empty, e] = processData(); e) return finish(e);
    bool gosched = true;
    for (;;) {
      auto [next, gerr] = cbuf_->get(false);
      if (gerr) return finish(gerr);
      if (next) {
        if (Error e = handle(std::move(next))) return finish(e);
        // One data frame follows each control item, so a long run of either kind cannot starve the
        // other.
        if (auto [empty, e] = processData(); e) return finish(e);
        continue;
      }
      auto [empty, perr] = processData();
      if (perr) return finish(perr);
      // The control queue was empty but data went out or a stream was parked. Going round again
      // polls the queue between data frames, so window updates and resets take effect promptly.
      if (!empty) continue;
      // Yields at most once per batch: with 300 bytes buffered it gives way once and flushes if
      // nothing new came, while with 1000 or more it flushes straight away.
      if (gosched && framer_->Buffered() < minBatchSize) {
        gosched = false;
        // Lets the loop's other tasks (the handlers of this connection among them) queue more
        // before the flush.
        fiber::Yield();
        continue;
      }
      // A failure sticks in the writer and comes back from the next write.
      (void)framer_->Flush();
      break;
    }
  }
}

outStream* loopyWriter::addStream(uint32_t id, std::shared_ptr<writeQuota> wq) {
  // The pointer stays valid as the map grows, because unordered_map does not move its elements on
  // rehash; activeStreams_ relies on that. A spare was already emptied by dropStream, so only id
  // and wq need setting.
  outStream* str = &spare_.add(estdStreams_, id);
  str->id = id;
  str->wq = std::move(wq);
  return str;
}

// The stream must be unlinked from activeStreams_ first: the links are cleared here without
// repairing the neighbours. Items still queued are destroyed.
void loopyWriter::dropStream(streamMap::iterator it) {
  spare_.erase(estdStreams_, it, [](outStream& str) {
    str.state = outStreamState::empty;
    str.itl.clear();  // keeps its room
    str.bytesOutStanding = 0;
    str.wq.reset();
    str.next = str.prev = nullptr;
  });
}

Error loopyWriter::handle(std::unique_ptr<cbItem> it) {
  switch (it->kind) {
    case cbItemKind::registerStream: {
      auto* r = static_cast<registerStream*>(it.get());
      addStream(r->streamID, r->wq);
      return Error();
    }
    case cbItemKind::headerFrame:
      // Header and data items are released from the generic pointer because they may be kept in a
      // stream's queue after this call; the other kinds are used up here.
      return headerHandler(std::unique_ptr<headerFrame>(static_cast<headerFrame*>(it.release())));
    case cbItemKind::cleanupStream:
      return cleanupStreamHandler(static_cast<cleanupStream*>(it.get()));
    case cbItemKind::incomingGoAway:
      if (side_ == side::clientSide) {
        draining_ = true;
        // With streams still open the loop goes on, and cleanupStreamHandler ends it when the last
        // one is gone.
        if (estdStreams_.empty()) return ErrConnClosing();
      }
      return Error();
    case cbItemKind::dataFrame:
      preprocessData(std::unique_ptr<dataFrame>(static_cast<dataFrame*>(it.release())));
      return Error();
    case cbItemKind::ping:
      return pingHandler(*static_cast<ping*>(it.get()));
    case cbItemKind::goAway:
      if (ssGoAwayHandler) {
        auto [drain, err] = ssGoAwayHandler(static_cast<goAway*>(it.get()));
        if (err) return err;
        draining_ = drain;
      }
      return Error();
    case cbItemKind::outFlowControlSizeRequest: {
      auto* r = static_cast<outFlowControlSizeRequest*>(it.get());
      {
        std::lock_guard<std::mutex> l(r->resp->mu);
        r->resp->has = true;
        r->resp->value = sendQuota_;
      }
      // Notified after the lock is released, with the value already in place, so the woken reader
      // finds it and does not have to wait for mu.
      r->resp->ready.Notify();
      return Error();
    }
    case cbItemKind::incomingWindowUpdate:
      return incomingWindowUpdateHandler(*static_cast<incomingWindowUpdate*>(it.get()));
    case cbItemKind::outgoingWindowUpdate: {
      auto* w = static_cast<outgoingWindowUpdate*>(it.get());
      if (w->streamID == 0 && connWindowGranted) {
        connWindowGranted->fetch_add(w->increment, std::memory_order_relaxed);
      }
      return framer_->fr().WriteWindowUpdate(w->streamID, w->increment);
    }
    case cbItemKind::incomingSettings: {
      // Applied before the acknowledgement is written, so frames after the ACK already follow the
      // new values. If applying fails, no ACK is sent.
      if (Error e = applySettings(static_cast<incomingSettings*>(it.get())->ss)) return e;
      return framer_->fr().WriteSettingsAck();
    }
    case cbItemKind::outgoingSettings: {
      std::vector<http2::Setting> ss;
      for (const auto& s : static_cast<outgoingSettings*>(it.get())->ss) {
        ss.push_back(http2::Setting{static_cast<http2::SettingID>(s.id), s.val});
      }
      return framer_->fr().WriteSettings(ss);
    }
  }
  return Errorf("transport: unknown control message type %s", std::string(it->TypeName()));
}

Error loopyWriter::incomingWindowUpdateHandler(const incomingWindowUpdate& w) {
  if (w.streamID == 0) {
    // A window past 2^31-1 is the peer's flow-control error, fatal for the connection.
    if (static_cast<uint64_t>(sendQuota_) + w.increment > kMaxWindow) {
      return connectionErrorf(false, Error(),
                              "transport: connection window update overflows the window");
    }
    // No stream needs waking: when the connection window is used up, processData returns before
    // dequeuing, so streams with data stay in activeStreams_.
    sendQuota_ += w.increment;
    return Error();
  }
  auto found = estdStreams_.find(w.streamID);
  // The stream may have ended while the peer's update was on its way, so an unknown id is not an
  // error.
  if (found == estdStreams_.end()) return Error();
  outStream* str = &found->second;
  if (static_cast<int64_t>(oiws_) - (str->bytesOutStanding - w.increment) >
      static_cast<int64_t>(kMaxWindow)) {
    return resetOverflowingStream(str);
  }
  // May go below zero when the peer grants more than was used: 0 outstanding and an increment of
  // 1000 gives -1000, which widens the window by 1000 bytes.
  str->bytesOutStanding -= w.increment;
  // The window can still be closed after an update: with an initial window of 100, 500 outstanding
  // and an increment of 300, it is -100 and the stream stays parked. An active stream is skipped
  // because it is already linked, and linking it twice would corrupt the list.
  if (static_cast<int64_t>(oiws_) - str->bytesOutStanding > 0 &&
      str->state == outStreamState::waitingOnStreamQuota) {
    str->state = outStreamState::active;
    activeStreams_.enqueue(str);
  }
  return Error();
}

Error loopyWriter::applySettings(const std::vector<Http2Setting>& ss) {
  for (const auto& s : ss) {
    switch (s.id) {
      case kSettingsInitialWindowSize: {
        // The change may not push any open stream's window past 2^31-1.
        for (auto& [id, str] : estdStreams_) {
          if (static_cast<int64_t>(s.val) - str.bytesOutStanding >
              static_cast<int64_t>(kMaxWindow)) {
            return connectionErrorf(false, Error(),
                                    "transport: initial window change overflows a stream window");
          }
        }
        uint32_t old = oiws_;
        oiws_ = s.val;
        // Only a larger window can free parked streams. If one still has no room, processData
        // parks it again. After a reduction nothing is done here; a stream left without window is
        // parked when its turn comes.
        if (oiws_ > old) {
          for (auto& [id, str] : estdStreams_) {
            if (str.state == outStreamState::waitingOnStreamQuota) {
              str.state = outStreamState::active;
              activeStreams_.enqueue(&str);
            }
          }
        }
        break;
      }
      case kSettingsHeaderTableSize:
        hEnc_.SetMaxDynamicTableSize(s.val);
        break;
      default:
        break;
    }
  }
  return Error();
}

Error loopyWriter::resetOverflowingStream(outStream* str) {
  // Copied first, because dropStream recycles the record that str points to.
  uint32_t id = str->id;
  outStreamList::remove(str);
  dropStream(estdStreams_.find(id));
  if (onStreamFlowControlError) onStreamFlowControlError(id);
  // Only this stream is ended; the same overflow on stream 0 fails the whole connection.
  return framer_->fr().WriteRSTStream(id, http2::ErrCode::kFlowControl);
}

Error loopyWriter::headerHandler(std::unique_ptr<headerFrame> h) {
  if (side_ == side::serverSide) {
    auto found = estdStreams_.find(h->streamID);
    if (found == estdStreams_.end()) {
      warningf("transport: loopy doesn't recognize the stream: %d", h->streamID);
      return Error();
    }
    outStream* str = &found->second;
    // Headers that don't end the stream are written at once, without waiting for queued data.
    if (!h->endStream) return writeHeader(h->streamID, false, h.get());
    if (str->state != outStreamState::empty) {
      // Trailers wait behind the data still queued for the stream.
      str->itl.push_back(std::move(h));
      return Error();
    }
    if (Error e = writeHeader(h->streamID, true, h.get())) return e;
    // A server header frame with endStream must carry a cleanup item, as cleanupStreamHandler
    // dereferences it.
    return cleanupStreamHandler(h->cleanup.get());
  }
  return originateStream(std::move(h));
}

Error loopyWriter::originateStream(std::unique_ptr<headerFrame> hdr) {
  const uint32_t id = hdr->streamID;
  // Without an initStream callback this counts as success with no ping.
  auto [sendPing, err] = hdr->initStream ? hdr->initStream(id) : std::pair<bool, Error>{};
  if (err) {
    if (IsErrConnClosing(err)) return err;
    return Error();  // a draining transport: drop the stream silently
  }
  bool sent = false;
  if (Error e = writeHeader(id, hdr->endStream, hdr.get(), &sent)) return e;
  if (!sent) return Error();  // the stream failed before it reached the wire
  // Added only after the HEADERS were written. A cleanup for a stream that failed earlier then
  // finds no record and, on the client, sends no RST_STREAM.
  addStream(id, hdr->wq);
  if (sendPing) {
    ping p;
    return pingHandler(p);
  }
  return Error();
}

Error loopyWriter::writeHeader(uint32_t streamID, bool endStream, headerFrame* h, bool* sent) {
  if (sent) *sent = false;
  // Runs before encoding, so it is called even when the block then fails to encode.
  if (h->onWrite) h->onWrite();
  hBuf_.clear();
  if (Error err = hEnc_.Encode(h->prefixFields(), h->hf, &hBuf_, h->prefix)) {
    // A block sent without one of its fields could, for instance, leave without the
    // credentials it was meant to carry; fail the stream instead.
    warningf("transport: loopyWriter.writeHeader encountered error while encoding headers: %v",
             err);
    if (h->onEncodeError) h->onEncodeError(err);
    // A client stream that never reached the wire must not be reset (it is idle to the peer).
    if (side_ == side::clientSide) return Error();
    return framer_->fr().WriteRSTStream(streamID, http2::ErrCode::kInternal);
  }
  if (sent) *sent = true;
  std::string_view block(reinterpret_cast<const char*>(hBuf_.data()), hBuf_.size());
  bool first = true;
  // The first pass runs even for an empty block, so a HEADERS frame is written in any case. The
  // fragments go out back to back because HTTP/2 allows no other frame between them. A 40000-byte
  // block becomes HEADERS with 16384 bytes, then CONTINUATION frames with 16384 and 7232, the last
  // one carrying END_HEADERS.
  while (first || !block.empty()) {
    size_t n = std::min(block.size(), http2MaxFrameLen);
    std::string_view frag = block.substr(0, n);
    block.remove_prefix(n);
    bool endHeaders = block.empty();
    http2::HeadersFrameParam p;
    p.stream_id = streamID;
    p.block_fragment = http2::AsBytes(frag);
    // Takes effect on the HEADERS frame only; CONTINUATION has no END_STREAM flag.
    p.end_stream = endStream;
    p.end_headers = endHeaders;
    Error err = first ? framer_->fr().WriteHeadersFrame(p)
                      : framer_->fr().WriteContinuation(streamID, endHeaders, http2::AsBytes(frag));
    if (err) return err;
    first = false;
  }
  return Error();
}

void loopyWriter::preprocessData(std::unique_ptr<dataFrame> df) {
  auto found = estdStreams_.find(df->streamID);
  if (found == estdStreams_.end()) return;
  outStream* str = &found->second;
  str->itl.push_back(std::move(df));
  // An active stream is already in the list, and one waiting for window must stay out until an
  // update or new settings reopen it, so only an idle stream is queued here.
  if (str->state == outStreamState::empty) {
    str->state = outStreamState::active;
    activeStreams_.enqueue(str);
  }
}

Error loopyWriter::pingHandler(const ping& p) {
  // Only pings started by this side reach the estimator; an ack just returns the peer's data.
  if (!p.ack && bdpEst_) bdpEst_->timesnap(p.data);
  return framer_->fr().WritePing(p.ack, p.data);
}

Error loopyWriter::cleanupStreamHandler(cleanupStream* c) {
  // Runs even when the stream is unknown, before any lookup.
  if (c->onWrite) c->onWrite();
  auto found = estdStreams_.find(c->streamID);
  const bool known = found != estdStreams_.end();
  if (known) {
    // Unlinking comes before dropStream, which clears the links the list needs to close the gap.
    outStreamList::remove(&found->second);
    dropStream(found);
  }
  // A client stream the writer does not know never reached the wire (its HEADERS were
  // dropped); to the peer it is idle, and resetting an idle stream is a connection error.
  if (c->rst && (known || side_ == side::serverSide)) {
    if (Error e =
            framer_->fr().WriteRSTStream(c->streamID, static_cast<http2::ErrCode>(c->rstCode))) {
      return e;
    }
  }
  if (side_ == side::clientSide && draining_ && estdStreams_.empty()) return ErrConnClosing();
  return Error();
}

// Expects a stream that processData has just dequeued, so it is in no list and can be queued again
// without a duplicate link.
Error loopyWriter::afterData(outStream* str) {
  if (str->itl.empty()) {
    str->state = outStreamState::empty;
    return Error();
  }
  if (str->itl.front()->kind == cbItemKind::headerFrame) {
    // Trailers queued behind the data: write them and clean the stream up.
    std::unique_ptr<cbItem> it = std::move(str->itl.front());
    str->itl.pop_front();
    auto* h = static_cast<headerFrame*>(it.get());
    if (Error e = writeHeader(str->id, true, h)) return e;
    return cleanupStreamHandler(h->cleanup.get());
  }
  if (static_cast<int64_t>(oiws_) - str->bytesOutStanding <= 0) {
    str->state = outStreamState::waitingOnStreamQuota;
    return Error();
  }
  // Goes to the back of the list, which gives streams with data one frame each in turn.
  activeStreams_.enqueue(str);
  return Error();
}

// The flag is true only when there was nothing to do: no connection window or no active stream.
// Parking a stream returns false, so run calls again and reaches the next one.
std::pair<bool, Error> loopyWriter::processData() {
  if (sendQuota_ == 0) return {true, Error()};
  outStream* str = activeStreams_.dequeue();
  if (str == nullptr) return {true, Error()};
  // The head of an active stream is a data frame: trailers are queued only behind data, and
  // afterData consumes them once they reach the head.
  auto* df = static_cast<dataFrame*>(str->itl.front().get());

  if (df->hLeft() == 0 && df->dLeft() == 0) {
    // An empty DATA frame (end of stream) takes no window.
    if (Error e = framer_->fr().WriteData(df->streamID, df->endStream, http2::Bytes())) {
      return {false, e};
    }
    str->itl.pop_front();
    return {false, afterData(str)};
  }

  // A frame takes what is left of the prefix and then of the message, so a message's first
  // frame carries both without either being copied into the other.
  const size_t hLeft = df->hLeft();
  const size_t left = hLeft + df->dLeft();
  size_t size = std::min(left, http2MaxFrameLen);

  int64_t strQuota = static_cast<int64_t>(oiws_) - str->bytesOutStanding;
  if (strQuota <= 0) {
    str->state = outStreamState::waitingOnStreamQuota;
    return {false, Error()};
  }
  size = std::min<size_t>(size, static_cast<size_t>(strQuota));
  // The smallest limit wins: with 20000 bytes left, 10000 of stream window and 6000 of connection
  // window, the size goes from 16384 to 10000 to 6000.
  size = std::min<size_t>(size, sendQuota_);

  if (str->wq) str->wq->replenish(static_cast<int>(size));
  // END_STREAM goes only on the frame that finishes the message; a partial one, such as 6000 of
  // 20000 bytes, leaves it off.
  bool endStream = df->endStream && size == left;
  if (df->onEachWrite) df->onEachWrite();
  // The prefix goes first: with 5 prefix bytes left and a size of 6000, the frame takes those 5
  // and 5995 from the message.
  const size_t fromH = std::min(size, hLeft);
  const size_t fromD = size - fromH;
  // The message's bytes go to the connection without a copy; the prefix is small and copied.
  // A frame of prefix bytes only holds nothing of the message.
  Error werr = framer_->WriteDataHeld(df->streamID, endStream, df->h.data() + df->hOff, fromH,
                                      fromD > 0 ? df->d->data() + df->dOff : nullptr, fromD,
                                      fromD > 0 ? df->d : nullptr);
  if (werr) return {false, werr};
  // Offsets and both windows move only after the write succeeded, by the same size, so they stay
  // in step with what was handed to the framer.
  df->hOff += fromH;
  df->dOff += fromD;
  str->bytesOutStanding += static_cast<int64_t>(size);
  sendQuota_ -= static_cast<uint32_t>(size);
  // Destroys df once it is fully sent, so df must not be used below; an unfinished frame stays at
  // the head and resumes from its offsets.
  if (df->hLeft() == 0 && df->dLeft() == 0) str->itl.pop_front();
  return {false, afterData(str)};
}

}  // namespace zarn::internal::transport
