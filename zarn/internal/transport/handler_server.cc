// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/handler_server.h"

#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "zarn/base/event.h"
#include "zarn/base/loop.h"
#include "zarn/credentials/credentials.h"
#include "zarn/internal/transport/http2/errors.h"
#include "zarn/internal/transport/http_util.h"
#include "zarn/peer/peer.h"
#include "zarn/stats/stats.h"
#include "zarn/status/status.h"
#include "zarn/vantle/rpc/status.pb.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::transport {

namespace {

// An empty remote gives an empty network name too, so an unknown peer is a blank address rather
// than "tcp" with no host.
Addr strAddr(const std::string& remote) { return Addr{remote.empty() ? "" : "tcp", remote}; }

// Calls arrive on two sides. HandleStreams stays on the request's task, builds the stream, starts
// the body reader and then drains writes_; the write operations reach it through handOver. Both
// sides meet at mu_, which guards the queue, the taken flags and the unread count. closedCh_ is
// the one end signal: it stops the drain loop, refuses later writes and releases a paused body
// reader.
class serverHandlerTransport final : public ServerTransport,
                                     public std::enable_shared_from_this<serverHandlerTransport> {
 public:
  serverHandlerTransport(httpserver::ResponseWriter& rw, httpserver::Request& req,
                         std::string contentType, std::string contentSubtype,
                         std::shared_ptr<stats::Handler> st)
      : rw_(rw),
        req_(req),
        contentType_(std::move(contentType)),
        contentSubtype_(std::move(contentSubtype)),
        stats_(std::move(st)) {}

  ::zarn::Error Close() override {
    // WriteStatus, the watcher task and the server may each close the transport; the later calls
    // do nothing and also return success.
    std::call_once(closeOnce_, [this] {
      {
        // Firing under mu_ makes the closed check and the push in handOver one step against
        // closing, so no slot is queued after the drain loop has seen the close. It also keeps the
        // body reader from missing the signal between testing its condition and going to sleep.
        std::lock_guard<std::mutex> l(mu_);
        closedCh_.Fire();
      }
      readCv_.NotifyAll();
    });
    return ::zarn::Error();
  }

  // A graceful stop lets the one call finish: there is nothing to drain on a single request,
  // and the server waits for the call before it removes this transport.
  void Drain() override {}

  void HandleStreams(std::function<void(const StreamPtr&)> startStream,
                     std::function<ContextPtr(const ContextPtr&, const std::string&)>) override;

  void IncrMsgRecv() override {}
  void IncrMsgSent() override {}
  Addr RemoteAddr() override { return strAddr(req_.RemoteAddr); }

  ::zarn::Error WriteHeader(const StreamPtr& s, const metadata::MD& md) override {
    // The exchange picks one winner among concurrent callers. The flag is set before the
    // hand-over, so the header counts as sent even if the transport then closes and the hand-over
    // fails.
    if (s->headerSent.exchange(1, std::memory_order_acq_rel) == 1) return ErrIllegalHeaderWrite();
    metadata::MD header;
    {
      // The merged header is stored back on the stream and a copy goes to the write function,
      // which then runs without needing hdrMu.
      std::lock_guard<std::mutex> l(s->hdrMu);
      if (md.Len() > 0) s->header = s->header.Len() > 0 ? metadata::Join({&s->header, &md}) : md;
      header = s->header;
    }
    ::zarn::Error err = handOver([this, s, header = std::move(header)] {
      writeCommonHeaders(s);
      writeMetadata(header, "");
      rw_.WriteHeader(200);
      rw_.Flush();
    });
    if (!err && stats_) stats_->HandleRPC(s->ctx, stats::OutHeader{});
    return err;
  }

  ::zarn::Error Write(const StreamPtr& s, std::string hdr, std::shared_ptr<const std::string> data,
                      const Options&) override {
    // The first write carries the header the call set, as over the HTTP/2 transport.
    if (s->headerSent.load(std::memory_order_acquire) == 0) {
      ::zarn::Error err = WriteHeader(s, metadata::MD());
      // Another task can send the header between the load above and the exchange in WriteHeader.
      // Losing that race is fine, since the header is out or on its way; other errors mean that
      // the transport closed.
      if (err && !err.Is(ErrIllegalHeaderWrite())) return err;
    }
    return handOver([this, s, hdr = std::move(hdr), data = std::move(data)] {
      writeCommonHeaders(s);
      (void)rw_.Write(hdr.data(), hdr.size());
      if (data) (void)rw_.Write(data->data(), data->size());
      rw_.Flush();
    });
  }

  ::zarn::Error WriteStatus(const StreamPtr& s, const status::Status& st) override {
    // Held until after Close below, so a second caller gets in only once the transport is closed
    // and its hand-over returns ErrConnClosing instead of writing a second status.
    std::lock_guard<std::mutex> g(writeStatusMu_);
    metadata::MD header, trailer;
    // True when no header was claimed before, as for a call that fails without a reply; the header
    // metadata set on the stream is then sent here.
    bool sendHeader = s->headerSent.exchange(1, std::memory_order_acq_rel) == 0;
    {
      std::lock_guard<std::mutex> l(s->hdrMu);
      if (sendHeader) header = s->header;
      trailer = s->trailer;
    }
    ::zarn::Error err = handOver([this, s, st, sendHeader, header = std::move(header),
                                  trailer = std::move(trailer)] {
      writeCommonHeaders(s);
      if (sendHeader) writeMetadata(header, "");
      // The header always goes out before any trailer: never a trailers-only response.
      rw_.Flush();
      // The same header object now collects the trailers: what is set after the flush is no longer
      // part of the header already sent.
      httpserver::Header& h = rw_.header();
      h.Set("Zarn-Status", std::to_string(static_cast<uint32_t>(st.Code())));
      if (!st.Message().empty()) h.Set("Zarn-Message", encodeZarnMessage(st.Message()));
      // The binary form is sent only when there are details, as code and message already travel in
      // the two fields above.
      if (const vantle::rpc::Status* p = status::statusRawProto(st); p && p->details_size() > 0) {
        std::string b;
        if (p->SerializeToString(&b)) {
          h.Set("Zarn-Status-Details-Bin", encodeBinHeader(b));
        } else {
          zarnlog::Errorf("transport: failed to marshal rpc status: %v, error: %v",
                          p->ShortDebugString(), "serialization failed");
        }
      }
      // These names are not in the Trailer field, which lists just the three status fields, so the
      // prefix marks them as trailers.
      writeMetadata(trailer, "trailer:");
    });
    if (!err && stats_) stats_->HandleRPC(s->ctx, stats::OutTrailer{});
    // Closing also happens when the hand-over failed. It ends the drain loop, which lets
    // HandleStreams return and the request finish.
    Close();
    return err;
  }

  // Set by NewServerHandlerTransport.
  bool timeoutSet_ = false;
  Duration timeout_{};
  metadata::MD headerMD_;

 private:
  // Shared by the queue and the waiting caller, so it stays valid whichever of the two lets go
  // first.
  struct writeSlot {
    std::function<void()> fn;
    bool taken = false;  // guarded by the transport's mu_: the request's task will run fn
    Event ran;           // fires once fn has run
  };

  // The request may run on a fiber or on a plain thread. If either side is a fiber the fibers are
  // compared, because different fibers can share one thread; thread ids decide only when neither
  // is.
  bool onRequestTask() const {
    fiber::Fiber* f = fiber::Current();
    if (f || reqFiber_) return f == reqFiber_;
    return std::this_thread::get_id() == reqThread_;
  }

  ::zarn::Error handOver(std::function<void()> fn) {
    // Queuing from the request's task would deadlock, since that task is the one that drains the
    // queue.
    if (onRequestTask()) {
      if (closedCh_.HasFired()) return ErrConnClosing();
      fn();
      return ::zarn::Error();
    }
    auto slot = std::make_shared<writeSlot>();
    slot->fn = std::move(fn);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closedCh_.HasFired()) return ErrConnClosing();
      writes_.push_back(slot);
    }
    writesReady_.Notify();
    // Either signal may end this wait, and both may have fired, so the taken flag below decides
    // the result and not the signal that came first.
    WaitAny({&closedCh_, &slot->ran});
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!slot->taken) {
        // The drain loop takes nothing more after the close, so the slot is removed here, which
        // releases the stream and data its function holds.
        for (auto it = writes_.begin(); it != writes_.end(); ++it) {
          if (*it == slot) {
            writes_.erase(it);
            break;
          }
        }
        return ErrConnClosing();
      }
    }
    // A taken write function always runs.
    slot->ran.Wait();
    return ::zarn::Error();
  }

  // On the request's task only.
  void writeCommonHeaders(const StreamPtr& s) {
    // Each write function calls this first, so the common fields are in place whichever operation
    // comes first.
    if (didCommonHeaders_) return;
    didCommonHeaders_ = true;
    httpserver::Header& h = rw_.header();
    h.Suppress("Date");
    h.Set("Content-Type", contentType_);
    h.Add("Trailer", "Zarn-Status");
    h.Add("Trailer", "Zarn-Message");
    h.Add("Trailer", "Zarn-Status-Details-Bin");
    // Read once, with the first write; a compressor name set on the stream later does not reach
    // the response.
    if (!s->sendCompress.empty()) h.Set("Zarn-Encoding", s->sendCompress);
  }

  void writeMetadata(const metadata::MD& md, const std::string& prefix) {
    httpserver::Header& h = rw_.header();
    for (const auto& [k, vs] : md) {
      // The test is on the bare key, before the prefix is added, so reserved names are dropped
      // from trailers as well as from headers.
      if (isReservedHeader(k)) continue;
      for (const std::string& v : vs) h.Add(prefix + k, encodeMetadataHeader(k, v));
    }
  }

  void bodyReader(const StreamPtr& s);

  httpserver::ResponseWriter& rw_;
  httpserver::Request& req_;
  const std::string contentType_;
  const std::string contentSubtype_;
  const std::shared_ptr<stats::Handler> stats_;

  std::once_flag closeOnce_;
  std::mutex writeStatusMu_;  // serialises WriteStatus
  Event closedCh_;            // fired (under mu_) once, when the transport closes

  std::mutex mu_;
  std::deque<std::shared_ptr<writeSlot>> writes_;  // guarded by mu_; handed over, not taken
  Notifier writesReady_;                           // a slot was queued

  // The request's task, set when HandleStreams starts; hand-overs from it run inline.
  fiber::Fiber* reqFiber_ = nullptr;
  std::thread::id reqThread_;
  bool didCommonHeaders_ = false;  // request's task only

  // Body bytes put on the receive buffer that the call has not read yet (mu_), and the signal
  // of the body reader paused on them.
  size_t unread_ = 0;
  CondVar readCv_;
  bool requestOver_ = false;  // guarded by mu_
};

// Runs on its own task and ends only when a body read gives an error, end of body included. That
// error is the last message the call receives.
void serverHandlerTransport::bodyReader(const StreamPtr& s) {
  size_t free = 0;  // the unused part of the current 8196-byte budget
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      // The check comes before a read, not after it, so unread_ can pass the bound by at most one
      // buffer: 1048575 unread bytes still allow a read of 8196.
      readCv_.Wait(
          l, [&] { return unread_ < kHandlerMaxUnread || requestOver_ || closedCh_.HasFired(); });
    }
    if (free == 0) free = kHandlerReadBuffer;
    std::string chunk(free, '\0');
    // Read without mu_, since it may block for as long as the peer sends nothing. A short read
    // leaves the rest of the budget: after 3000 of 8196 bytes the next read asks for at most 5196.
    auto [n, err] = req_.body->Read(chunk.data(), free);
    if (n > 0) {
      chunk.resize(n);
      free -= n;
      {
        // Counted before the chunk is handed over; otherwise the call could report the bytes as
        // read before they were added, and the count would stay too high.
        std::lock_guard<std::mutex> l(mu_);
        unread_ += n;
      }
      s->write(recvMsg{std::move(chunk), ::zarn::Error()});
    }
    // A read may give bytes and an error together; the bytes were passed on above, so none are
    // lost.
    if (err) {
      s->write(recvMsg{"", mapRecvMsgError(err)});
      return;
    }
  }
}

void serverHandlerTransport::HandleStreams(
    std::function<void(const StreamPtr&)> startStream,
    std::function<ContextPtr(const ContextPtr&, const std::string&)>) {
  // Must be set before startStream, which may write from this task and needs onRequestTask to
  // recognise it.
  reqFiber_ = fiber::Current();
  reqThread_ = std::this_thread::get_id();
  auto self = shared_from_this();

  ContextPtr base = req_.Context ? req_.Context : Background();
  ContextPtr ctx;
  CancelFunc cancel;
  std::optional<TimePoint> deadline;
  if (timeoutSet_) {
    TimePoint now = Clock::now();
    // A timeout too large for a time point is no deadline at all.
    if (timeout_ <= TimePoint::max() - now) deadline = now + timeout_;
  }
  if (deadline) {
    std::tie(ctx, cancel) = WithDeadline(base, *deadline);
  } else {
    std::tie(ctx, cancel) = WithCancel(base);
  }

  // On the heap because the watcher task may still be looking at it after this function has
  // returned.
  auto requestOver = std::make_shared<Event>();
  ContextPtr reqCtx = base;
  bool closer = Go([self, requestOver, reqCtx, cancel] {
    // Ends on whichever comes first: the request is done, the transport closed, or the request's
    // own context ended. In each case the call's context is cancelled and the transport closed.
    WaitAny({requestOver.get(), &self->closedCh_, &reqCtx->Done()});
    cancel();
    self->Close();
  });
  // Without a watcher nothing would react to the request going away, so the transport closes at
  // once. The stream is still started below, but the drain loop ends at its first check.
  if (!closer) {
    cancel();
    Close();
  }

  auto s = std::make_shared<Stream>();
  s->method = req_.Path;
  s->recvCompress = req_.Headers.Get("zarn-encoding");
  s->contentSubtype = contentSubtype_;
  s->st = this;
  s->cancel = cancel;
  // Nothing to request here: the pace of the body is set by unread_ and the callback given to
  // trReader.
  s->requestRead = [](size_t) {};

  peer::Peer pr;
  pr.Addr = RemoteAddr();
  pr.AuthInfo = req_.AuthInfo;
  ctx = metadata::NewIncomingContext(ctx, headerMD_);
  ctx = peer::NewContext(ctx, std::move(pr));
  if (stats_) {
    stats::RPCTagInfo tag;
    tag.FullMethodName = s->method;
    // Tagging comes before the first event, so this event and the later ones, which use s->ctx,
    // carry what the stats handler attached.
    ctx = stats_->TagRPC(ctx, tag);
    stats::InHeader in;
    in.FullMethod = s->method;
    in.RemoteAddr = strAddr(req_.RemoteAddr);
    in.Compression = s->recvCompress;
    stats_->HandleRPC(ctx, in);
  }
  s->ctx = ctx;
  // The stream's reader must not keep the transport alive; once it is gone, the reports are
  // dropped.
  std::weak_ptr<serverHandlerTransport> weak = self;
  s->trReader.emplace(
      nullptr, s->ctx, &s->buf, [](std::string) {},
      [weak](size_t n) {
        // The call caught up: a paused body reader may read on.
        if (auto t = weak.lock()) {
          {
            std::lock_guard<std::mutex> l(t->mu_);
            // Clamped at the current count, because unread_ is unsigned and would wrap to a huge
            // value, pausing the reader for good.
            t->unread_ -= std::min(n, t->unread_);
          }
          t->readCv_.NotifyAll();
        }
      });

  Event readerDone;
  if (!Go([self, s, &readerDone] {
        self->bodyReader(s);
        readerDone.Fire();
      })) {
    // With no reader task the call would wait for its message forever, so it gets the error here,
    // and firing readerDone lets the wait at the end pass.
    s->write(recvMsg{"", ErrConnClosing()});
    readerDone.Fire();
  }

  // Runs on this task, so writes queued by other tasks wait until it returns.
  startStream(s);

  for (;;) {
    std::shared_ptr<writeSlot> slot;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The closed signal wins over a queued write.
      if (closedCh_.HasFired()) break;
      if (!writes_.empty()) {
        slot = writes_.front();
        writes_.pop_front();
        // Set in the same locked step as the pop, so a caller woken by the close finds its slot
        // either still queued or taken, never in between.
        slot->taken = true;
      }
    }
    if (slot) {
      // Run without mu_, as writing to the response may block and Close and the body reader need
      // the lock meanwhile.
      slot->fn();
      slot->ran.Fire();
      continue;
    }
    WaitAny({&closedCh_, &writesReady_});
  }

  requestOver->Fire();
  {
    std::lock_guard<std::mutex> l(mu_);
    requestOver_ = true;
  }
  readCv_.NotifyAll();
  // A paused reader was woken above and goes on to read; one already blocked in a read is released
  // by closing the body. Both then get an error and finish.
  req_.body->Close();
  // The request need not live longer than this function, so the reader must be done with its body
  // first.
  readerDone.Wait();
}

}  // namespace

Error mapRecvMsgError(const Error& err) {
  if (err == ErrEOF() || err == ErrUnexpectedEOF() || err.Is(ErrEOF()) ||
      err.Is(ErrUnexpectedEOF())) {
    return err;
  }
  // A stream error whose code has no entry in the table falls through to the checks below.
  if (const http2::StreamError* se = http2::AsStreamError(err)) {
    if (auto code = http2ErrConvTab(se->code)) return status::NewError(*code, err.Text());
  }
  if (err.Text().find("body closed by handler") != std::string::npos) {
    return status::NewError(codes::Code::Canceled, err.Text());
  }
  return connectionErrorf(true, err, "%s", err.Text());
}

// Checks run in a fixed order and the first failure is reported. On a refusal nothing is written
// to rw here; answering the request is left to the caller.
std::pair<std::shared_ptr<ServerTransport>, Error> NewServerHandlerTransport(
    httpserver::ResponseWriter& rw, httpserver::Request& req,
    std::shared_ptr<stats::Handler> stats) {
  if (req.ProtoMajor != 2) return {nullptr, Error::New("Zarn requires HTTP/2")};
  if (req.Method != "POST") return {nullptr, Error::New("invalid Zarn request method")};
  std::string contentType = req.Headers.Get("content-type");
  std::optional<std::string> subtype = parseContentType(contentType);
  if (!subtype) return {nullptr, Error::New("invalid Zarn request content-type")};
  if (!rw.CanFlush()) {
    return {nullptr, Error::New("Zarn requires a response writer that supports flushing")};
  }
  auto t =
      std::make_shared<serverHandlerTransport>(rw, req, contentType, *subtype, std::move(stats));
  if (std::string v = req.Headers.Get("zarn-timeout"); !v.empty()) {
    auto [to, err] = decodeTimeout(v);
    if (err) return {nullptr, status::Errorf(codes::Code::Internal, "malformed time-out: %v", err)};
    t->timeoutSet_ = true;
    t->timeout_ = to;
  }
  // Names and values alternate. The content type is added by hand because the loop below skips it
  // as reserved.
  std::vector<std::string> kv{"content-type", contentType};
  if (!req.Host.empty()) {
    kv.push_back(":authority");
    kv.push_back(req.Host);
  }
  for (const auto& [name, values] : req.Headers.Fields()) {
    std::string k = httpserver::Header::Lower(name);
    // Two reserved names are let through because the call may want to see them; others, such as te
    // and zarn-encoding, stay out of the metadata.
    if (isReservedHeader(k) && k != ":authority" && k != "user-agent") continue;
    for (const std::string& v : values) {
      // One value that cannot be decoded refuses the whole request. A repeated name is added once
      // per value, in order.
      auto [dv, err] = decodeMetadataHeader(k, v);
      if (err) {
        return {nullptr,
                status::Errorf(codes::Code::Internal, "malformed binary metadata: %v", err)};
      }
      kv.push_back(k);
      kv.push_back(std::move(dv));
    }
  }
  t->headerMD_ = metadata::Pairs(kv);
  return {t, Error()};
}

}  // namespace zarn::internal::transport
