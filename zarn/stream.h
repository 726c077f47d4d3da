// SPDX-License-Identifier: Apache-2.0
// Client streams: the `ClientStream` interface that callers use, and the channel's stream
// (`clientStream`) that runs one call, unary or streaming, as one or more attempts
// (`csAttempt`) with transparent and policy retries.
//
// A call ends exactly once, with one status, by whichever comes first: a failed set-up, a
// failing SendMsg (other than the end-of-stream value), RecvMsg returning an error, the end of
// stream or a unary call's single response, a failing Header, an operation (SendMsg, CloseSend,
// RecvMsg, Header) that finds the call's context ended (the call then ends with the context's
// status, before anything more is written or read), or the watcher (streaming calls only),
// which ends the call when its context or the channel ends. Ending the call releases its
// transport stream (resetting it on error), runs the options' `after` steps and cancels the
// call's context.
//
// Threads: one thread may send (SendMsg, CloseSend) while another receives (RecvMsg, Header);
// two threads must not send at once nor receive at once. Trailer and Context may be called from
// any thread. The watcher is a callback on the call's context and on the channel's context; it
// never blocks the thread that ended the context: it hands the ending to a task of its own,
// since the call's lock may be held across a connection wait or a back-off delay. That task
// holds the call only until the call ends otherwise, and an operation that reports the end
// returns only once the task holds the call no more. A
// back-off delay ends early when the call's context ends (the call fails with its status) or
// the channel closes (ErrClientConnClosing).
//
// Lock order: clientStream::mu_ -> csAttempt::mu (an attempt is ended during a retry) ->
// transport locks; never the reverse. The throttler's lock is taken inside mu_.
#ifndef ZARN_STREAM_H_
#define ZARN_STREAM_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/event.h"
#include "zarn/base/io.h"
#include "zarn/dialoptions.h"
#include "zarn/internal/transport/transport.h"
#include "zarn/metadata/metadata.h"
#include "zarn/rpc_util.h"
#include "zarn/service_config.h"
#include "zarn/stats/stats.h"
#include "zarn/stream_desc.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zarn::balancer {
struct DoneInfo;
}  // namespace zarn::balancer

namespace zarn::internal::binarylog {
class MethodLogger;
}  // namespace zarn::internal::binarylog

namespace zarn {

class ClientConn;
class addrConn;
class retryThrottler;
struct traceInfo;

// One call's stream on the client side.
class ClientStream {
 public:
  virtual ~ClientStream() = default;

  // Half-closes the sending side (an empty final DATA frame) once; later calls do nothing.
  // Always succeeds.
  virtual Error CloseSend() = 0;
  // The context of the call's transport stream (it carries the Peer); the call's own context
  // when there is no transport stream. On a channel call this commits the call: no retry
  // happens afterwards.
  virtual ContextPtr Context() = 0;
  // Waits for the response header metadata; an error (which has ended the call) when the call
  // ended first with an error.
  virtual std::pair<metadata::MD, Error> Header() = 0;
  // Receives the next message into *m (not null). Success; ErrEOF() once the server ended the
  // call with OK (the call has then ended well); or an error carrying the call's status (the
  // call has then ended).
  virtual Error RecvMsg(google::protobuf::Message* m) = 0;
  // Sends one message. A status error for a local failure (the call has then ended); ErrEOF()
  // when a client-streaming call can no longer send, whose status RecvMsg then gives.
  virtual Error SendMsg(const OutgoingMsg& m) = 0;
  // A copy of the trailer metadata, meaningful once RecvMsg returned an error or ErrEOF(). On a
  // channel call this commits the call.
  virtual metadata::MD Trailer() = 0;
};

// The description of a unary call; the client stream recognises unary calls by identity with
// it, not by its flags (both false).
const StreamDesc& unaryStreamDesc();

// Opens a client stream on the channel for the method with the merged call options (the
// channel's defaults already first). `desc` is read during the call only; its flags are kept.
// Errors (each has ended the call): the context's status or ErrClientConnClosing while waiting
// for the first resolver result; a `before` step's error through toRPCErr; Internal for an
// unknown content subtype or compressor; the picker's error; the stream-opening error.
std::pair<std::shared_ptr<ClientStream>, Error> newClientStream(
    const ContextPtr& ctx, const StreamDesc& desc, const std::shared_ptr<ClientConn>& cc,
    const std::string& method, std::vector<CallOptionPtr> opts);

// The unary invoker: one request, one reply, on a new client stream. Also what a unary
// interceptor receives as its next step.
Error invoke(const ContextPtr& ctx, const std::string& method, const google::protobuf::Message& req,
             google::protobuf::Message* reply, ClientConn* cc,
             const std::vector<CallOptionPtr>& opts);

// A stream opened directly on transport `t` of subchannel `ac`, with framing, size limits,
// compression and the options' `before` steps, but no service config, picker, retries,
// statistics, tracing or binary logging; `after` steps never run. Unless the description is
// unaryStreamDesc, the stream ends with Canceled "zarn: the SubConn is closing" when the
// subchannel shuts down. Errors: plain "transport provided is nil"; a `before` step's error
// through toRPCErr; Internal for an unknown subtype or compressor; the transport's NewStream
// error through toRPCErr.
std::pair<std::shared_ptr<ClientStream>, Error> newNonRetryClientStream(
    const ContextPtr& ctx, const StreamDesc& desc, const std::string& method,
    std::shared_ptr<internal::transport::ClientTransport> t, std::shared_ptr<addrConn> ac,
    std::vector<CallOptionPtr> opts);

// ---- Retry arithmetic (pure; shared with the tests) ----

// The upper bound, in whole nanoseconds, of the back-off before a policy retry that is the
// n-th since the last pushback (n from 0): initialBackoff x multiplier^n, lowered to maxBackoff,
// then truncated. Never negative.
std::chrono::nanoseconds retryBackoffBound(const retryPolicy& rp, int n);

// How the server's "zarn-retry-pushback-ms" values govern the retry decision.
struct retryPushback {
  enum class Kind {
    kNone,      // no value: the policy's back-off applies
    kDelay,     // one valid value: wait exactly `delay`
    kAbort,     // one value that is not a number or negative: do not retry
    kMultiple,  // more than one value: do not retry
  };
  Kind kind = Kind::kNone;
  // Milliseconds as given, saturated at the largest duration rather than overflowing.
  std::chrono::nanoseconds delay{0};
};
retryPushback parseRetryPushback(const std::vector<std::string>& values);

// ---- The channel's client stream (package-internal) ----

class clientStream;

// Reads a transport stream's DATA as a Reader, for the parser. The stream is set once, before
// the first read, and must outlive the reader's use.
class streamReader final : public Reader {
 public:
  explicit streamReader(internal::transport::Stream* s = nullptr) : s_(s) {}
  void reset(internal::transport::Stream* s) { s_ = s; }
  IOResult Read(void* buf, size_t n) override { return s_->Read(buf, n); }
  IOResult ReadAppend(std::string* out, size_t n) override { return s_->ReadAppend(out, n); }
  bool HasViews() const override { return true; }
  IOResult ReadView(const char** p, size_t n) override { return s_->ReadView(p, n); }

 private:
  internal::transport::Stream* s_;
};

// One attempt of a call: a picked connection and, once opened, a transport stream on it.
class csAttempt {
 public:
  csAttempt(clientStream* cs, Decompressor* dc, std::shared_ptr<stats::Handler> sh,
            std::shared_ptr<traceInfo> trInfo, int previousAttempts);

  // Opens the transport stream. Error: the transport's through toRPCErr.
  Error newStream();
  // Writes one prepared message (m, when not null, and data feed statistics and tracing).
  Error sendMsg(const google::protobuf::Message* m, const std::string& hdr,
                const std::shared_ptr<const std::string>& payload,
                const std::shared_ptr<const std::string>& data);
  Error recvMsg(google::protobuf::Message* m, payloadInfo* payInfo);
  // Waits for the response header and takes the decompressor it names.
  [[gnu::noinline]] void setDecompressor();
  [[gnu::noinline]] void tracePayload(bool sent, const google::protobuf::Message* m);
  [[gnu::noinline]] void reportInPayload(const google::protobuf::Message* m,
                                         const payloadInfo& payInfo);
  // Ends the attempt once: releases the stream and reports to the picker, statistics and trace.
  void finish(Error err);
  // What an operation on an attempt without a transport stream returns: the error that ended
  // the attempt, as a status.
  Error noStreamErr();

  // Constant after construction.
  clientStream* const cs;  // owner; outlives the attempt's use
  const std::shared_ptr<stats::Handler> statsHandler;
  const int previousAttempts;

  // Set before the attempt becomes current (under the call's mu_), then read only.
  std::shared_ptr<internal::transport::ClientTransport> t;
  std::function<void(const balancer::DoneInfo&)> done;

  // Set by newStream (before the call is shared, or under the call's mu_ during a replay); read
  // by operations that got this attempt under mu_. Null until opened, and for an attempt whose
  // opening failed.
  internal::transport::StreamPtr s;
  // The frame reader over s (kept in place: no allocation per attempt).
  streamReader reader;
  parser p{&reader};

  // Receive side only (the receiving thread).
  Decompressor* dc;
  const encoding::Compressor* decomp = nullptr;
  bool decompSet = false;

  std::mutex mu;
  // Guarded by mu.
  bool finished = false;
  Error finishErr;
  // The first attempt's trace; dropped once closed so later lines are not logged.
  std::shared_ptr<traceInfo> trInfo;
};

class clientStream final : public ClientStream, public std::enable_shared_from_this<clientStream> {
 public:
  struct Private {
    explicit Private() = default;
  };
  clientStream(Private, std::shared_ptr<ClientConn> cc, const StreamDesc& desc,
               std::vector<CallOptionPtr> opts);

  Error CloseSend() override;
  ContextPtr Context() override;
  std::pair<metadata::MD, Error> Header() override;
  Error RecvMsg(google::protobuf::Message* m) override;
  Error SendMsg(const OutgoingMsg& m) override;
  metadata::MD Trailer() override;

 private:
  friend class csAttempt;
  friend std::pair<std::shared_ptr<ClientStream>, Error> newClientStream(
      const ContextPtr& ctx, const StreamDesc& desc, const std::shared_ptr<ClientConn>& cc,
      const std::string& method, std::vector<CallOptionPtr> opts);

  // One operation recorded for replay on a later attempt, holding the bytes first sent by
  // reference.
  struct replayOp {
    enum class Kind : uint8_t { kNewStream, kSendMsg, kCloseSend };
    Kind kind = Kind::kNewStream;
    std::string hdr;
    std::shared_ptr<const std::string> payload;
  };

  // Ends the call once; every call returns the error the call ended with (null for OK) once
  // that end is complete, and once the watcher's task holds the call no more (unless it is that
  // task calling: fromWatcher).
  Error finish(Error err, bool fromWatcher = false);
  // Hands finish to a task of its own (the watcher's path).
  void finishAsync(Error err);
  // Ends, here, a call whose context has ended and that has not ended otherwise, with the
  // context's status: what the caller does next must not reach the server first, as a
  // half-close would, whose answer could then win over the watcher's end on its task. Returns
  // that status. For a call that had ended already, the error it ended with (null for OK);
  // null when the context has not ended.
  Error endIfContextEnded();
  [[gnu::noinline]] void beginStats(stats::Handler& sh, const std::string& method,
                                    ContextPtr* cctx);
  [[gnu::noinline]] void logClientHeader(const std::string& method);
  [[gnu::noinline]] void logClientMessage(const std::string* data);
  [[gnu::noinline]] void recordSendForReplayLocked(const std::string& hdr,
                                                   const std::shared_ptr<const std::string>& payld);
  [[gnu::noinline]] void logServerMessage(const payloadInfo& recvInfo);
  [[gnu::noinline]] void logServerTrailer(const Error& err);
  void startWatcher();
  Error newAttemptLocked(std::shared_ptr<stats::Handler> sh, std::shared_ptr<traceInfo> trInfo);

  // Runs op on the current attempt, retrying as the call allows; onSuccess runs under mu_ when
  // op succeeded (or ended the stream with OK).
  template <typename Op, typename OnSuccess>
  Error withRetry(Op&& op, OnSuccess&& onSuccess);
  Error retryLocked(Error lastErr);
  Error shouldRetry(const Error& err);
  Error replayBufferLocked();
  void recordForReplayLocked(replayOp op, int64_t size);
  void commitAttemptLocked();
  void commitAttempt();
  // Pauses a wait-for-ready call whose attempts keep failing to open a stream.
  void pauseBeforeStreamRetryLocked();

  // Constant once the stream is returned from newClientStream.
  const std::shared_ptr<ClientConn> cc_;
  internal::transport::CallHdr callHdr_;  // PreviousAttempts rewritten under mu_ on replay
  const std::vector<CallOptionPtr> opts_;
  callInfo c_;
  const bool isUnary_;
  const bool clientStreams_;
  const bool serverStreams_;
  const baseCodec* codec_ = nullptr;
  std::shared_ptr<Compressor> cp_;
  const encoding::Compressor* comp_ = nullptr;
  Decompressor* dc_ = nullptr;  // the channel's legacy decompressor (the channel outlives us)
  int64_t maxSendMessageSize_ = 0;
  int64_t maxReceiveMessageSize_ = 0;
  CancelFunc cancel_;
  stats::WallTime beginTime_;
  MethodConfig methodConfig_;
  ContextPtr ctx_;
  std::shared_ptr<retryThrottler> retryThrottler_;
  std::shared_ptr<internal::binarylog::MethodLogger> binlog_;

  // The sending thread only.
  bool sentLast_ = false;
  // Receiving thread and `after` steps; exchanged so the entry is logged once.
  std::atomic<bool> serverHeaderBinlogged_{false};
  // Set together with finished_; read without the lock by the watcher callbacks so that the
  // normal end (which cancels the context) starts no thread.
  std::atomic<bool> done_{false};
  // Fired once the one finish has run its last step (the call options' `after`, which fill the
  // caller's header and trailer records): a caller whose own finish came second waits for it,
  // so that it never returns while those records are still being written.
  Event finishDone_;
  // Who runs the finish (a task or a thread), so that a finish reached again from inside it does
  // not wait for itself.
  std::atomic<const void*> finisher_{nullptr};

  // The watcher's hand-off to its task. The task holds the call only through `cs`: a finish that
  // comes first takes it out, so the queued task then holds nothing of the call or the channel
  // (it may run as late as while the process exits). A task that took the call out ends it and
  // lets it go before it fires `released`, and a caller's finish waits for that, so the task is
  // never the last holder of a call whose end a caller has seen.
  struct watcherEnd {
    std::mutex mu;
    std::shared_ptr<clientStream> cs;  // guarded by mu; null once taken out
    // Fired once the task holds the call no more (or never will).
    Event released;
  };

  std::mutex mu_;
  // State below is guarded by mu_.
  bool firstAttempt_ = true;
  int numRetries_ = 0;
  int numRetriesSincePushback_ = 0;
  // Consecutive wait-for-ready retries whose attempt got no transport stream.
  int streamlessRetries_ = 0;
  bool finished_ = false;
  // The error the call ended with; set with finished_ by the one finish that runs.
  Error endErr_;
  // Set once the watcher has queued its task; never reset.
  std::shared_ptr<watcherEnd> watcherEnd_;
  std::shared_ptr<csAttempt> attempt_;
  // Once true never false: operations run on attempt_ directly, nothing is buffered.
  bool committed_ = false;
  // The operations recorded for replay, in order: a unary call's three (its stream, its
  // message, its half-close) are kept in the call's record, and what a longer stream records
  // beyond them goes to moreOps_.
  static constexpr size_t kFirstOps = 3;
  std::array<replayOp, kFirstOps> firstOps_;
  size_t nFirstOps_ = 0;
  std::vector<replayOp> moreOps_;
  int64_t bufferSize_ = 0;
  // The watcher's registrations; taken out and stopped by finish.
  Context::OnDoneHandle ctxWatch_, ccWatch_;
};

}  // namespace zarn

#endif  // ZARN_STREAM_H_
