// SPDX-License-Identifier: Apache-2.0
// The channel's client stream: opening a call, its attempts, sending, receiving and the single
// end. The retry decisions and the replay list are in stream_retry.cc.
#include "zarn/stream.h"

#include <google/protobuf/message.h>

#include <algorithm>

#include "zarn/balancer/balancer.h"
#include "zarn/base/loop.h"
#include "zarn/call_options.h"
#include "zarn/clientconn.h"
#include "zarn/codes/codes.h"
#include "zarn/encoding/encoding.h"
#include "zarn/internal/balancerload/load.h"
#include "zarn/internal/binarylog/binarylog.h"
#include "zarn/internal/channelz/channelz.h"
#include "zarn/peer/peer.h"
#include "zarn/status/status.h"
#include "zarn/trace.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {

namespace transport = internal::transport;
namespace blog = internal::binarylog;
namespace channelz = internal::channelz;
using codes::Code;

const StreamDesc& unaryStreamDesc() {
  static const StreamDesc* d = new StreamDesc();
  return *d;
}

namespace {

int64_t getMaxSize(const std::optional<int64_t>& mcMax, const std::optional<int64_t>& callMax,
                   int64_t defaultVal) {
  if (mcMax && callMax) return std::min(*mcMax, *callMax);
  if (mcMax) return *mcMax;
  if (callMax) return *callMax;
  return defaultVal;
}

// Time left until ctx's deadline (0 when it has passed); nullopt without a deadline.
std::optional<Duration> timeLeft(const ContextPtr& ctx) {
  std::optional<TimePoint> dl = ctx->Deadline();
  if (!dl) return std::nullopt;
  Duration left = *dl - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

Addr peerAddrOf(const ContextPtr& ctx) {
  auto [p, ok] = peer::FromContext(ctx);
  return ok && p ? p->Addr : Addr();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Running an operation on the current attempt

template <typename Op, typename OnSuccess>
Error clientStream::withRetry(Op&& op, OnSuccess&& onSuccess) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (committed_) {
      std::shared_ptr<csAttempt> a = attempt_;
      l.unlock();
      return op(a.get());
    }
    std::shared_ptr<csAttempt> a = attempt_;
    l.unlock();
    Error err = op(a.get());
    l.lock();
    // Another thread retried meanwhile: run again on its attempt.
    if (a != attempt_) continue;
    if (err == ErrEOF() && a->s) a->s->Done().Wait();
    if (!err || (err == ErrEOF() && a->s && a->s->Status().Code() == Code::OK)) {
      onSuccess();
      return err;
    }
    if (Error rerr = retryLocked(err)) return rerr;
  }
}

// ---------------------------------------------------------------------------------------------
// Opening a call

clientStream::clientStream(Private, std::shared_ptr<ClientConn> cc, const StreamDesc& desc,
                           std::vector<CallOptionPtr> opts)
    : cc_(std::move(cc)),
      opts_(std::move(opts)),
      isUnary_(&desc == &unaryStreamDesc()),
      clientStreams_(desc.ClientStreams),
      serverStreams_(desc.ServerStreams) {}

namespace {

// A caller on a task goes on on the loop of the connection it calls on: the call's writes, the
// reader's hand-over of the answer and the wake-up then all stay on one thread, where a caller
// on another loop pulls every record of the call between two CPUs and wakes across them. Unless
// that loop already runs clearly more tasks than this one: the callers of a few busy connections
// then stay spread over the loops instead of all queueing on the connections' threads.
void followConnection(EventLoop* to) {
  EventLoop* from = EventLoop::Current();
  if (to == nullptr || from == nullptr || to == from || !InTask()) return;
  const size_t here = from->Tasks();
  if (to->Tasks() > here + here / 8 + 8) return;
  fiber::MoveTo(to);
}

// The first trace line of a call, and the context that carries the trace.
[[gnu::noinline]] std::shared_ptr<traceInfo> startTrace(const std::string& method,
                                                        ContextPtr* cctx) {
  auto trInfo = std::make_shared<traceInfo>();
  trInfo->tr = trace::New("zarn.Sent." + methodFamily(method), method);
  trInfo->firstLine =
      std::make_shared<firstLine>(true, Addr(), timeLeft(*cctx).value_or(Duration::zero()));
  trInfo->tr->LazyLog(trInfo->firstLine, false);
  *cctx = trace::NewContext(*cctx, trInfo->tr);
  return trInfo;
}

}  // namespace

// Apart from newClientStream, as are the other observers' blocks: their locals would deepen
// every call's stack, whose lines are cold again by the time the call ends.
void clientStream::beginStats(stats::Handler& sh, const std::string& method, ContextPtr* cctx) {
  *cctx = sh.TagRPC(*cctx, stats::RPCTagInfo{method, c_.failFast});
  beginTime_ = stats::WallTime::clock::now();
  stats::Begin b;
  b.Client = true;
  b.BeginTime = beginTime_;
  b.FailFast = c_.failFast;
  sh.HandleRPC(*cctx, b);
}

void clientStream::logClientHeader(const std::string& method) {
  blog::ClientHeader e;
  e.OnClientSide = true;
  e.Header = metadata::FromOutgoingContext(ctx_).first;
  e.MethodName = method;
  e.Authority = cc_->authority();
  if (std::optional<Duration> left = timeLeft(ctx_)) e.Timeout = *left;
  binlog_->Log(e);
}

std::pair<std::shared_ptr<ClientStream>, Error> newClientStream(
    const ContextPtr& ctx, const StreamDesc& desc, const std::shared_ptr<ClientConn>& cc,
    const std::string& method, std::vector<CallOptionPtr> opts) {
  const bool czOn = channelz::IsOn();
  if (czOn) cc->incrCallsStarted();
  auto cs = std::make_shared<clientStream>(clientStream::Private{}, cc, desc, std::move(opts));
  callInfo& c = cs->c_;
  CancelFunc cancel;
  // Until the first attempt exists the call is not counted by finish.
  auto fail = [&](Error err) -> std::pair<std::shared_ptr<ClientStream>, Error> {
    if (czOn) cc->incrCallsFailed();
    if (cancel) cancel();
    return {nullptr, std::move(err)};
  };

  // The method's timeout does not bound the wait for the first resolver result.
  if (Error err = cc->waitForResolvedAddrs(ctx)) return fail(err);

  cs->methodConfig_ = cc->GetMethodConfig(method);
  const MethodConfig& mc = cs->methodConfig_;
  if (mc.WaitForReady) c.failFast = !*mc.WaitForReady;

  // The method's timeout runs from here; the context itself is made once the call's codec and
  // compressor are known, with the record of them it carries.
  std::optional<TimePoint> deadline;
  if (mc.Timeout && *mc.Timeout >= std::chrono::nanoseconds::zero()) {
    deadline = Clock::now() + *mc.Timeout;
  }

  for (const CallOptionPtr& o : cs->opts_) {
    if (!o) continue;
    if (Error err = o->before(&c)) return fail(toRPCErr(err));
  }

  cs->maxSendMessageSize_ =
      getMaxSize(mc.MaxReqSize, c.maxSendMessageSize, defaultClientMaxSendMessageSize);
  cs->maxReceiveMessageSize_ =
      getMaxSize(mc.MaxRespSize, c.maxReceiveMessageSize, defaultClientMaxReceiveMessageSize);
  c.maxSendMessageSize = cs->maxSendMessageSize_;
  c.maxReceiveMessageSize = cs->maxReceiveMessageSize_;

  if (Error err = setCallInfoCodec(&c)) return fail(err);
  cs->codec_ = c.codec;

  transport::CallHdr& hdr = cs->callHdr_;
  hdr.Host = cc->authority();
  hdr.Method = method;
  hdr.ContentSubtype = c.contentSubtype;
  if (!c.compressorType.empty()) {
    hdr.SendCompress = c.compressorType;
    if (c.compressorType != "identity") {
      cs->comp_ = encoding::GetCompressor(c.compressorType);
      if (cs->comp_ == nullptr) {
        return fail(status::Errorf(
            Code::Internal, "zarn: Compressor is not installed for requested zarn-encoding %q",
            c.compressorType));
      }
    }
  } else if (cc->dopts().cp) {
    hdr.SendCompress = cc->dopts().cp->Type();
    cs->cp_ = cc->dopts().cp;
  }
  if (c.creds) hdr.Creds = c.creds;

  ContextPtr cctx;
  std::shared_ptr<stats::Handler> sh = cc->dopts().copts.StatsHandler;
  const bool tracing = EnableTracing.load(std::memory_order_relaxed);
  if (cs->isUnary_ && !deadline && !ctx->CanBeDone() && !sh && !tracing) {
    // Nothing but this call's own end could end its context: no deadline, a parent that is
    // never done, and no stats handler or trace that could watch it; only invoke holds the
    // call. Then a plain value context does (its signal is the background one, on which waits
    // register nothing).
    cctx = newContextWithRPCInfo(ctx, c.failFast, c.codec, cs->cp_, cs->comp_);
  } else {
    std::tie(cctx, cancel) = newCallContext(ctx, deadline, c.failFast, c.codec, cs->cp_, cs->comp_);
  }

  std::shared_ptr<traceInfo> trInfo;
  if (tracing) trInfo = startTrace(method, &cctx);
  if (sh) cs->beginStats(*sh, method, &cctx);

  cs->ctx_ = cctx;
  cs->cancel_ = std::move(cancel);
  cs->dc_ = cc->dopts().dc.get();
  if (!cc->dopts().disableRetry) cs->retryThrottler_ = cc->getRetryThrottler();
  cs->binlog_ = blog::GetMethodLogger(method);
  c.stream = cs.get();

  // From here on finish counts the call and releases everything.
  Error err;
  {
    std::lock_guard<std::mutex> l(cs->mu_);
    err = cs->newAttemptLocked(sh, trInfo);
  }
  if (err) {
    cs->finish(err);
    return {nullptr, err};
  }
  clientStream* raw = cs.get();
  err = cs->withRetry(
      [](csAttempt* a) {
        if (a->t) followConnection(a->t->Loop());
        return a->newStream();
      },
      [raw] {
        raw->recordForReplayLocked({clientStream::replayOp::Kind::kNewStream, {}, nullptr}, 0);
      });
  if (err) {
    cs->finish(err);
    return {nullptr, err};
  }

  if (cs->binlog_) cs->logClientHeader(method);

  if (!cs->isUnary_) cs->startWatcher();
  return {cs, Error()};
}

std::pair<std::shared_ptr<ClientStream>, Error> ClientConn::NewStream(
    const ContextPtr& ctx, const StreamDesc& desc, const std::string& method,
    std::vector<CallOptionPtr> opts) {
  opts = combine(dopts_.callOptions, std::move(opts));
  if (dopts_.streamInt) {
    Streamer streamer = [](const ContextPtr& sctx, const StreamDesc& sdesc, ClientConn* scc,
                           const std::string& smethod, const std::vector<CallOptionPtr>& sopts) {
      return newClientStream(sctx, sdesc, scc->shared_from_this(), smethod, sopts);
    };
    return dopts_.streamInt(ctx, desc, this, method, streamer, opts);
  }
  return newClientStream(ctx, desc, shared_from_this(), method, std::move(opts));
}

// ---------------------------------------------------------------------------------------------
// Attempts

csAttempt::csAttempt(clientStream* owner, Decompressor* legacyDc,
                     std::shared_ptr<stats::Handler> sh, std::shared_ptr<traceInfo> tri, int prev)
    : cs(owner),
      statsHandler(std::move(sh)),
      previousAttempts(prev),
      dc(legacyDc),
      trInfo(std::move(tri)) {}

Error clientStream::newAttemptLocked(std::shared_ptr<stats::Handler> sh,
                                     std::shared_ptr<traceInfo> trInfo) {
  auto a = std::make_shared<csAttempt>(this, dc_, std::move(sh), trInfo, numRetries_);
  Error err;
  if (Error cerr = ctx_->Err()) {
    err = toRPCErr(cerr);
  } else {
    ClientConn::TransportPick pick = cc_->getTransport(ctx_, c_.failFast, callHdr_.Method);
    if (!pick.err) {
      if (trInfo) trInfo->firstLine->SetRemoteAddr(pick.transport->RemoteAddr());
      a->t = std::move(pick.transport);
      a->done = std::move(pick.done);
      attempt_ = std::move(a);
      return Error();
    }
    err = pick.err;
  }
  // The attempt never became current: close its statistics and trace now.
  a->finish(err);
  return err;
}

Error csAttempt::newStream() {
  // Only a replay (under the call's lock) changes the count; the first attempt's is already 0.
  if (cs->callHdr_.PreviousAttempts != previousAttempts) {
    cs->callHdr_.PreviousAttempts = previousAttempts;
  }
  auto [st, err] = t->NewStream(cs->ctx_, cs->callHdr_);
  if (err) return toRPCErr(err);
  s = std::move(st);
  reader.reset(s.get());
  return Error();
}

Error csAttempt::noStreamErr() {
  std::lock_guard<std::mutex> l(mu);
  if (finishErr) return toRPCErr(finishErr);
  return status::NewError(Code::Internal, "zarn: the call has no transport stream");
}

Error csAttempt::sendMsg(const google::protobuf::Message* m, const std::string& hdr,
                         const std::shared_ptr<const std::string>& payld,
                         const std::shared_ptr<const std::string>& data) {
  if (!s) return noStreamErr();
  if (trInfo) tracePayload(true, m);
  transport::Options o;
  o.Last = !cs->clientStreams_;
  if (Error err = t->Write(s, hdr, payld, o)) {
    // The status comes from the receive side; a client-streaming caller learns it there after
    // the end-of-stream value.
    if (!cs->clientStreams_) return Error();
    return ErrEOF();
  }
  if (statsHandler) {
    stats::OutPayload op;
    op.Client = true;
    op.Payload = m;
    if (data) op.Data = *data;
    op.Length = static_cast<int>(op.Data.size());
    op.WireLength = static_cast<int>((payld ? payld->size() : 0) + headerLen);
    op.SentTime = stats::WallTime::clock::now();
    statsHandler->HandleRPC(cs->ctx_, op);
  }
  if (channelz::IsOn()) t->IncrMsgSent();
  return Error();
}

// The helpers below hold the locals of paths most calls never take; in the callers' frames they
// would deepen every call's stack, which is cold again by the time the call ends.
void csAttempt::setDecompressor() {
  pickDecompressor(s->RecvCompress(), &dc, &decomp);
  decompSet = true;
}

void csAttempt::tracePayload(bool sent, const google::protobuf::Message* m) {
  std::lock_guard<std::mutex> l(mu);
  if (trInfo && trInfo->tr) trInfo->tr->LazyLog(std::make_shared<payload>(sent, m), true);
}

void csAttempt::reportInPayload(const google::protobuf::Message* m, const payloadInfo& payInfo) {
  stats::InPayload ip;
  ip.Client = true;
  ip.RecvTime = stats::WallTime::clock::now();
  ip.Payload = m;
  ip.Data = payInfo.uncompressedBytes;
  ip.WireLength = static_cast<int>(payInfo.wireLength);
  ip.Length = static_cast<int>(ip.Data.size());
  statsHandler->HandleRPC(cs->ctx_, ip);
}

Error csAttempt::recvMsg(google::protobuf::Message* m, payloadInfo* payInfo) {
  if (!s) return noStreamErr();
  if (statsHandler && payInfo == nullptr) {
    payloadInfo local;
    return recvMsg(m, &local);
  }
  // Waits for the response header.
  if (!decompSet) setDecompressor();
  const int64_t limit = cs->maxReceiveMessageSize_;
  Error err = recv(&p, cs->codec_, *s, dc, m, limit, payInfo, decomp);
  if (err) {
    if (err == ErrEOF()) {
      if (Error serr = s->Status().Err()) return serr;
      return ErrEOF();
    }
    return toRPCErr(err);
  }
  if (trInfo) tracePayload(false, m);
  if (statsHandler) reportInPayload(m, *payInfo);
  if (channelz::IsOn()) t->IncrMsgRecv();
  if (cs->serverStreams_) return Error();

  // One response only: what follows must be the end of the stream.
  err = recv(&p, cs->codec_, *s, dc, m, limit, nullptr, decomp);
  if (!err) {
    return toRPCErr(Error::New("zarn: client streaming protocol violation: get <nil>, want <EOF>"));
  }
  if (err == ErrEOF()) return s->Status().Err();
  return toRPCErr(err);
}

void csAttempt::finish(Error err) {
  std::lock_guard<std::mutex> l(mu);
  if (finished) return;
  finished = true;
  if (err == ErrEOF()) err = Error();
  finishErr = err;
  metadata::MD tr;
  if (s) {
    t->CloseStream(s, err);
    // The trailer is copied only for those who read it here.
    if (done || statsHandler) tr = s->Trailer();
  }
  if (done) {
    balancer::DoneInfo di;
    di.Err = err;
    di.BytesSent = s != nullptr;
    di.BytesReceived = s && s->BytesReceived();
    di.ServerLoad = internal::balancerload::Parse(tr);
    di.Trailer = tr;
    done(di);
  }
  if (statsHandler) {
    stats::End e;
    e.Client = true;
    e.BeginTime = cs->beginTime_;
    e.EndTime = stats::WallTime::clock::now();
    e.Trailer = std::move(tr);
    e.Error = err;
    statsHandler->HandleRPC(cs->ctx_, e);
  }
  if (trInfo && trInfo->tr) {
    if (err) {
      trInfo->tr->LazyPrintf("RPC: [%v]", err);
      trInfo->tr->SetError();
    } else {
      trInfo->tr->LazyPrintf("RPC: [OK]");
    }
    trInfo->tr->Finish();
    trInfo->tr = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Operations

namespace {

[[gnu::noinline]] Error tooLargeToSend(size_t size, int64_t max) {
  return status::Errorf(Code::ResourceExhausted,
                        "trying to send message larger than max (%d vs. %d)", size, max);
}

}  // namespace

void clientStream::recordSendForReplayLocked(const std::string& hdr,
                                             const std::shared_ptr<const std::string>& payld) {
  const int64_t size = static_cast<int64_t>(hdr.size() + payld->size());
  recordForReplayLocked({replayOp::Kind::kSendMsg, hdr, payld}, size);
}

void clientStream::logClientMessage(const std::string* data) {
  blog::ClientMessage e;
  e.OnClientSide = true;
  e.Message = data ? std::string_view(*data) : std::string_view();
  binlog_->Log(e);
}

Error clientStream::SendMsg(const OutgoingMsg& m) {
  Error err = [&]() -> Error {
    if (sentLast_) return status::NewError(Code::Internal, "SendMsg called after CloseSend");
    if (!clientStreams_) sentLast_ = true;
    // As when the write fails: the status is RecvMsg's.
    if (endIfContextEnded()) return clientStreams_ ? ErrEOF() : Error();
    auto [hdr, payld, data, perr] = prepareMsg(m, codec_, cp_.get(), comp_);
    if (perr) return perr;
    if (static_cast<int64_t>(payld->size()) > maxSendMessageSize_) {
      return tooLargeToSend(payld->size(), maxSendMessageSize_);
    }
    const google::protobuf::Message* msg = m.message();
    // Named again for the lambdas, which may not capture structured bindings.
    const std::string& h = hdr;
    const std::shared_ptr<const std::string>& pl = payld;
    const std::shared_ptr<const std::string>& dt = data;
    Error serr = withRetry([&](csAttempt* a) { return a->sendMsg(msg, h, pl, dt); },
                           [&] { recordSendForReplayLocked(h, pl); });
    if (!serr && binlog_) logClientMessage(dt.get());
    return serr;
  }();
  if (err && err != ErrEOF()) finish(err);
  return err;
}

Error clientStream::CloseSend() {
  if (sentLast_) return Error();
  sentLast_ = true;
  if (endIfContextEnded()) return Error();
  withRetry(
      [](csAttempt* a) {
        if (a->s) {
          transport::Options o;
          o.Last = true;
          a->t->Write(a->s, std::string(), nullptr, o);
        }
        // Whatever went wrong shows on the receive side.
        return Error();
      },
      [this] {
        recordForReplayLocked({replayOp::Kind::kCloseSend, {}, nullptr}, 0);
      });
  if (binlog_) {
    blog::ClientHalfClose e;
    e.OnClientSide = true;
    binlog_->Log(e);
  }
  return Error();
}

Error clientStream::RecvMsg(google::protobuf::Message* m) {
  payloadInfo recvInfo;
  Error err = endIfContextEnded();
  if (!err) {
    if (binlog_ && !serverHeaderBinlogged_.load(std::memory_order_acquire)) Header();
    payloadInfo* pi = binlog_ ? &recvInfo : nullptr;
    err = withRetry([&](csAttempt* a) { return a->recvMsg(m, pi); },
                    [this] { commitAttemptLocked(); });
  }
  if (!err && binlog_) logServerMessage(recvInfo);
  if (err || !serverStreams_) {
    finish(err);
    if (binlog_) logServerTrailer(err);
  }
  return err;
}

void clientStream::logServerMessage(const payloadInfo& recvInfo) {
  blog::ServerMessage e;
  e.OnClientSide = true;
  e.Message = std::string_view(recvInfo.uncompressedBytes);
  binlog_->Log(e);
}

void clientStream::logServerTrailer(const Error& err) {
  blog::ServerTrailer e;
  e.OnClientSide = true;
  e.Trailer = Trailer();
  e.Err = err == ErrEOF() ? Error() : err;
  e.PeerAddr = peerAddrOf(Context());
  binlog_->Log(e);
}

std::pair<metadata::MD, Error> clientStream::Header() {
  if (Error cerr = endIfContextEnded()) return {metadata::MD(), cerr};
  metadata::MD md;
  Error err = withRetry(
      [&md](csAttempt* a) -> Error {
        if (!a->s) return a->noStreamErr();
        auto [h, herr] = a->s->Header();
        md = std::move(h);
        return toRPCErr(herr);
      },
      [this] { commitAttemptLocked(); });
  if (err) {
    finish(err);
    return {metadata::MD(), err};
  }
  if (binlog_ && !serverHeaderBinlogged_.exchange(true, std::memory_order_acq_rel)) {
    blog::ServerHeader e;
    e.OnClientSide = true;
    e.Header = md;
    e.PeerAddr = peerAddrOf(Context());
    binlog_->Log(e);
  }
  return {std::move(md), Error()};
}

metadata::MD clientStream::Trailer() {
  std::shared_ptr<csAttempt> a;
  {
    std::lock_guard<std::mutex> l(mu_);
    commitAttemptLocked();
    a = attempt_;
  }
  if (!a || !a->s) return metadata::MD();
  return a->s->Trailer();
}

ContextPtr clientStream::Context() {
  std::shared_ptr<csAttempt> a;
  {
    std::lock_guard<std::mutex> l(mu_);
    commitAttemptLocked();
    a = attempt_;
  }
  if (a && a->s) return a->s->Context();
  return ctx_;
}

// ---------------------------------------------------------------------------------------------
// The end, and the watcher

void clientStream::startWatcher() {
  std::shared_ptr<clientStream> self = shared_from_this();
  // Registered without mu_: a context that has already ended runs the callback right here.
  Context::OnDoneHandle ctxWatch = ctx_->OnDone([self] {
    if (self->done_.load(std::memory_order_acquire)) return;
    self->finishAsync(toRPCErr(self->ctx_->Err()));
  });
  Context::OnDoneHandle ccWatch = cc_->ctx()->OnDone([self] {
    if (self->done_.load(std::memory_order_acquire)) return;
    self->finishAsync(ErrClientConnClosing());
  });
  bool ended;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended = finished_;
    if (!ended) {
      ctxWatch_ = ctxWatch;
      ccWatch_ = ccWatch;
    }
  }
  if (ended) {
    ccWatch.Stop();
    ctxWatch.Stop();
  }
}

void clientStream::finishAsync(Error err) {
  std::shared_ptr<watcherEnd> end;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Ended meanwhile, or the other watcher has queued its task already: nothing to hand over.
    if (finished_ || watcherEnd_) return;
    end = watcherEnd_ = std::make_shared<watcherEnd>();
    end->cs = shared_from_this();
  }
  auto run = [end, err] {
    std::shared_ptr<clientStream> cs;
    {
      std::lock_guard<std::mutex> l(end->mu);
      cs = std::move(end->cs);
    }
    if (cs) {
      cs->finish(err, true);
      cs.reset();
    }
    end->released.Fire();
  };
  if (!Go(run)) {
    // No task to spare: end the call here, at the cost of waiting for a retry in progress.
    zarnlog::Warningf("zarn: no task to end a call on (%s); ending it inline", "out of memory");
    run();
  }
}

Error clientStream::endIfContextEnded() {
  Error cerr = ctx_->Err();
  if (!cerr) {
    // A deadline that has passed ends the call even while its timer (or the parent's, whose
    // firing the caller may have seen first) is still on its way to ctx_.
    std::optional<TimePoint> dl = ctx_->Deadline();
    if (!dl || Clock::now() < *dl) return Error();
    cerr = ErrDeadlineExceeded();
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // The call's own end cancels ctx_ too. An end with an error (the watcher's, say) is what
    // the operation reports, not an answer the transport stream may still hold.
    if (finished_) return endErr_;
  }
  return finish(toRPCErr(cerr));
}

namespace {
// Tells apart the tasks and threads that may finish a call.
const void* finisherIdentity() {
  thread_local char marker;
  if (fiber::Fiber* f = fiber::Current()) return f;
  return &marker;
}
}  // namespace

Error clientStream::finish(Error err, bool fromWatcher) {
  if (err == ErrEOF()) err = Error();
  std::shared_ptr<csAttempt> a;
  std::shared_ptr<watcherEnd> wend;
  Context::OnDoneHandle ctxWatch, ccWatch;
  const void* me = finisherIdentity();
  {
    std::unique_lock<std::mutex> l(mu_);
    if (finished_) {
      wend = watcherEnd_;
      l.unlock();
      if (finisher_.load(std::memory_order_acquire) != me) {
        finishDone_.Wait();
        if (wend && !fromWatcher) wend->released.Wait();
      }
      l.lock();
      return endErr_;
    }
    finished_ = true;
    endErr_ = err;
    finisher_.store(me, std::memory_order_release);
    done_.store(true, std::memory_order_release);
    commitAttemptLocked();
    a = attempt_;
    wend = watcherEnd_;
    ctxWatch = std::move(ctxWatch_);
    ccWatch = std::move(ccWatch_);
  }
  // A queued watcher task finds nothing to end and holds nothing. What it held is let go here,
  // never as the last reference: our caller holds the call.
  if (wend && !fromWatcher) {
    std::shared_ptr<clientStream> taken;
    {
      std::lock_guard<std::mutex> l(wend->mu);
      taken = std::move(wend->cs);
    }
    if (taken) wend->released.Fire();
  }
  // The channel's context outlives the call; its callback holds the call.
  ccWatch.Stop();
  ctxWatch.Stop();
  if (binlog_ && status::Code(err) == Code::Canceled) {
    blog::Cancel e;
    e.OnClientSide = true;
    binlog_->Log(e);
  }
  if (!err && retryThrottler_) retryThrottler_->successfulRPC();
  if (channelz::IsOn()) {
    if (err) {
      cc_->incrCallsFailed();
    } else {
      cc_->incrCallsSucceeded();
    }
  }
  if (a) {
    a->finish(err);
    if (a->s) {
      for (const CallOptionPtr& o : opts_) {
        if (o) o->after(&c_);
      }
    }
  }
  if (cancel_) cancel_();
  finishDone_.Fire();
  // The task took the call out before this end: it is about to find the call ended (its finish
  // waits for the one above) and let go; return only after that.
  if (wend && !fromWatcher) wend->released.Wait();
  return err;
}

}  // namespace zarn
