// SPDX-License-Identifier: Apache-2.0
// A stream opened directly on one transport of one subchannel: no service config, picker,
// attempts, retries, statistics, tracing or binary logging.
#include <google/protobuf/message.h>

#include <atomic>

#include "zarn/base/loop.h"
#include "zarn/clientconn.h"
#include "zarn/codes/codes.h"
#include "zarn/encoding/encoding.h"
#include "zarn/internal/channelz/channelz.h"
#include "zarn/status/status.h"
#include "zarn/stream.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {

namespace transport = internal::transport;
namespace channelz = internal::channelz;
using codes::Code;

namespace {

// Runs one call on a transport the caller already holds and brings it to a single recorded end.
// newNonRetryClientStream builds the object, and open() settles options, codec and compressor
// before it creates the transport stream that SendMsg and RecvMsg then use. Failed operations, a
// completed receive and the two watched contexts all end the call through finish(), where
// finished_ under mu_ lets only the first one close the stream and count the result. The sending
// and receiving fields have no lock, so each side must stay on one thread.
const Error& errSubConnClosing() {
  // Never deleted, so a watcher that fires during static destruction can still copy it.
  static const Error* e =
      new Error(status::NewError(Code::Canceled, "zarn: the SubConn is closing").Lasting());
  return *e;
}

// Must be owned by a shared_ptr: startWatcher and finishAsync call shared_from_this, which cannot
// work inside the constructor. Opening is therefore a separate step.
class addrConnStream final : public ClientStream,
                             public std::enable_shared_from_this<addrConnStream> {
 public:
  addrConnStream(std::shared_ptr<addrConn> ac, std::shared_ptr<transport::ClientTransport> t,
                 const StreamDesc& desc, std::vector<CallOptionPtr> opts)
      : ac_(std::move(ac)),
        opts_(std::move(opts)),
        t_(std::move(t)),
        isUnary_(&desc == &unaryStreamDesc()),
        clientStreams_(desc.ClientStreams),
        serverStreams_(desc.ServerStreams) {
    // A stream on a subchannel starts from empty settings, not a channel call's defaults.
    c_.failFast = false;
    // Call options run later, in openStream, and can still change these settings.
    c_.maxRetryRPCBufferSize = 0;
  }

  Error open(const ContextPtr& ctx, const std::string& method);

  // Does nothing after an earlier CloseSend, or after the single message of a call without client
  // streaming, because that SendMsg already wrote with Last set.
  Error CloseSend() override {
    if (sentLast_) return Error();
    sentLast_ = true;
    transport::Options o;
    o.Last = true;
    t_->Write(s_, std::string(), nullptr, o);
    return Error();
  }

  ContextPtr Context() override { return s_->Context(); }

  std::pair<metadata::MD, Error> Header() override {
    auto [md, err] = s_->Header();
    if (err) finish(toRPCErr(err));
    return {std::move(md), err};
  }

  metadata::MD Trailer() override { return s_->Trailer(); }

  Error SendMsg(const OutgoingMsg& m) override;
  Error RecvMsg(google::protobuf::Message* m) override;

 private:
  Error openStream(const std::string& method);
  void finish(Error err);
  void finishAsync(Error err);
  void startWatcher();

  // Constant once open returned.
  transport::StreamPtr s_;
  const std::shared_ptr<addrConn> ac_;
  transport::CallHdr callHdr_;
  CancelFunc cancel_;
  const std::vector<CallOptionPtr> opts_;
  callInfo c_;
  const std::shared_ptr<transport::ClientTransport> t_;
  ContextPtr ctx_;
  // True only for the unaryStreamDesc() object itself, compared by address. A copy with the same
  // flags counts as streaming and gets the context watchers.
  const bool isUnary_;
  const bool clientStreams_;
  const bool serverStreams_;
  const baseCodec* codec_ = nullptr;
  std::shared_ptr<Compressor> cp_;
  const encoding::Compressor* comp_ = nullptr;
  int64_t maxSendMessageSize_ = 0;
  int64_t maxReceiveMessageSize_ = 0;
  std::unique_ptr<streamReader> reader_;
  std::unique_ptr<parser> p_;

  // The sending thread only.
  bool sentLast_ = false;
  // The receiving thread only; the channel's legacy decompressor is not used here.
  bool decompSet_ = false;
  Decompressor* dc_ = nullptr;
  const encoding::Compressor* decomp_ = nullptr;

  // Read without the lock by the watcher callbacks.
  std::atomic<bool> done_{false};
  std::mutex mu_;
  // Decides which ending wins; done_ is set with it and merely lets watcher callbacks return
  // early.
  bool finished_ = false;                     // guarded by mu_
  Context::OnDoneHandle acWatch_, ctxWatch_;  // guarded by mu_
};

// The derived context exists before openStream can fail, so a failure cancels it here. finish() is
// not needed: no call has been counted as started yet.
Error addrConnStream::open(const ContextPtr& ctx, const std::string& method) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  Error err = openStream(method);
  if (err) cancel_();
  return err;
}

Error addrConnStream::openStream(const std::string& method) {
  for (const CallOptionPtr& o : opts_) {
    if (!o) continue;
    if (Error err = o->before(&c_)) return toRPCErr(err);
  }
  maxReceiveMessageSize_ = c_.maxReceiveMessageSize.value_or(defaultClientMaxReceiveMessageSize);
  maxSendMessageSize_ = c_.maxSendMessageSize.value_or(defaultClientMaxSendMessageSize);
  if (Error err = setCallInfoCodec(&c_)) return err;
  codec_ = c_.codec;

  std::shared_ptr<ClientConn> cc = ac_->channel();
  if (cc) callHdr_.Host = cc->authority();
  callHdr_.Method = method;
  callHdr_.ContentSubtype = c_.contentSubtype;
  // A compressor named for the call wins over the channel's. Naming "identity" puts that name in
  // the header but leaves comp_ and cp_ null, so it also turns off the channel's compressor for
  // this call.
  if (!c_.compressorType.empty()) {
    callHdr_.SendCompress = c_.compressorType;
    if (c_.compressorType != "identity") {
      comp_ = encoding::GetCompressor(c_.compressorType);
      if (comp_ == nullptr) {
        return status::Errorf(Code::Internal,
                              "zarn: Compressor is not installed for requested zarn-encoding %q",
                              c_.compressorType);
      }
    }
  } else if (cc && cc->dopts().cp) {
    callHdr_.SendCompress = cc->dopts().cp->Type();
    cp_ = cc->dopts().cp;
  }
  if (c_.creds) callHdr_.Creds = c_.creds;
  c_.stream = this;

  auto [s, err] = t_->NewStream(ctx_, callHdr_);
  if (err) return toRPCErr(err);
  s_ = std::move(s);
  // reader_ holds a raw pointer to the stream and p_ one to reader_. The members are declared in
  // that order, so destruction runs from the user back to what it uses.
  reader_ = std::make_unique<streamReader>(s_.get());
  p_ = std::make_unique<parser>(reader_.get());
  // Counted once the transport stream exists; finish() later adds the matching success or failure.
  ac_->incrCallsStarted();
  if (!isUnary_) startWatcher();
  return Error();
}

// An error other than ErrEOF ends the whole call, even for an oversized message or a send after
// CloseSend. ErrEOF leaves the call open so that RecvMsg can still fetch its status.
Error addrConnStream::SendMsg(const OutgoingMsg& m) {
  Error err = [&]() -> Error {
    if (sentLast_) return status::NewError(Code::Internal, "SendMsg called after CloseSend");
    if (!clientStreams_) sentLast_ = true;
    auto [hdr, payld, data, perr] = prepareMsg(m, codec_, cp_.get(), comp_);
    if (perr) return perr;
    // A payload of exactly the limit passes: with a limit of 4, 4 bytes are written and 5 are
    // refused.
    if (static_cast<int64_t>(payld->size()) > maxSendMessageSize_) {
      return status::Errorf(Code::ResourceExhausted,
                            "trying to send message larger than max (%d vs. %d)", payld->size(),
                            maxSendMessageSize_);
    }
    transport::Options o;
    o.Last = !clientStreams_;
    if (t_->Write(s_, std::move(hdr), payld, o)) {
      // The status comes from the receive side.
      return clientStreams_ ? ErrEOF() : Error();
    }
    if (channelz::IsOn()) t_->IncrMsgSent();
    return Error();
  }();
  if (err && err != ErrEOF()) finish(err);
  return err;
}

// At the end of the stream a failed status replaces ErrEOF. With server streaming the call ends on
// the first error, ErrEOF included; without it, one RecvMsg ends the call whatever the result.
Error addrConnStream::RecvMsg(google::protobuf::Message* m) {
  Error err = [&]() -> Error {
    if (!decompSet_) {
      pickDecompressor(s_->RecvCompress(), &dc_, &decomp_);
      decompSet_ = true;
    }
    Error rerr = recv(p_.get(), codec_, *s_, dc_, m, maxReceiveMessageSize_, nullptr, decomp_);
    if (rerr) {
      if (rerr == ErrEOF()) {
        if (Error serr = s_->Status().Err()) return serr;
        return ErrEOF();
      }
      return toRPCErr(rerr);
    }
    if (channelz::IsOn()) t_->IncrMsgRecv();
    if (serverStreams_) return Error();
    // One response only: what follows must be the end of the stream.
    rerr = recv(p_.get(), codec_, *s_, dc_, m, maxReceiveMessageSize_, nullptr, decomp_);
    if (!rerr) {
      return toRPCErr(
          Error::New("zarn: client streaming protocol violation: get <nil>, want <EOF>"));
    }
    if (rerr == ErrEOF()) return s_->Status().Err();
    return toRPCErr(rerr);
  }();
  if (err || !serverStreams_) finish(err);
  return err;
}

void addrConnStream::startWatcher() {
  std::shared_ptr<addrConnStream> self = shared_from_this();
  // Both contexts may end with locks held by the ending thread (the subchannel's under its own
  // lock), so the callbacks only hand the ending over.
  Context::OnDoneHandle acWatch = ac_->context()->OnDone([self] {
    if (self->done_.load(std::memory_order_acquire)) return;
    self->finishAsync(errSubConnClosing());
  });
  Context::OnDoneHandle ctxWatch = ctx_->OnDone([self] {
    if (self->done_.load(std::memory_order_acquire)) return;
    self->finishAsync(toRPCErr(self->ctx_->Err()));
  });
  bool ended;
  {
    // finish() may already have run and found no handles to stop. The lock settles who stops them:
    // finish() if they were stored in time, otherwise this method. Left registered, the callbacks
    // would keep the stream alive through `self`.
    std::lock_guard<std::mutex> l(mu_);
    ended = finished_;
    if (!ended) {
      acWatch_ = acWatch;
      ctxWatch_ = ctxWatch;
    }
  }
  if (ended) {
    acWatch.Stop();
    ctxWatch.Stop();
  }
}

// The task holds its own reference, so the stream lives until finish() has run.
void addrConnStream::finishAsync(Error err) {
  std::shared_ptr<addrConnStream> self = shared_from_this();
  if (!Go([self, err] { self->finish(err); })) {
    zarnlog::Warningf("zarn: no task to end a call on (%s); ending it inline", "out of memory");
    finish(err);
  }
}

void addrConnStream::finish(Error err) {
  Context::OnDoneHandle acWatch, ctxWatch;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (finished_) return;
    finished_ = true;
    done_.store(true, std::memory_order_release);
    // A normal end of stream is a success, so it is mapped before CloseStream and the counters see
    // it.
    if (err == ErrEOF()) err = Error();
    t_->CloseStream(s_, err);
    if (err) {
      ac_->incrCallsFailed();
    } else {
      ac_->incrCallsSucceeded();
    }
    acWatch = std::move(acWatch_);
    ctxWatch = std::move(ctxWatch_);
  }
  // The subchannel's context outlives the call; its callback holds the stream.
  acWatch.Stop();
  ctxWatch.Stop();
  // Comes after done_ is set: a context watcher that is still registered then returns at once
  // instead of queuing another finish().
  cancel_();
}

}  // namespace

// `ac` must not be null, since opening dereferences it. `desc` is read only during construction
// and need not outlive this function.
std::pair<std::shared_ptr<ClientStream>, Error> newNonRetryClientStream(
    const ContextPtr& ctx, const StreamDesc& desc, const std::string& method,
    std::shared_ptr<transport::ClientTransport> t, std::shared_ptr<addrConn> ac,
    std::vector<CallOptionPtr> opts) {
  if (!t) return {nullptr, Error::New("transport provided is nil")};
  auto as = std::make_shared<addrConnStream>(std::move(ac), std::move(t), desc, std::move(opts));
  if (Error err = as->open(ctx, method)) return {nullptr, err};
  return {as, Error()};
}

}  // namespace zarn
