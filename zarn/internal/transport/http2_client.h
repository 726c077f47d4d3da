// SPDX-License-Identifier: Apache-2.0
// http2Client: the HTTP/2 client transport, one per network connection.
//
// Tasks (on the event loops, zarn/base/loop.h): a reader (the only reader of the connection), a
// writer running the loopyWriter (the only writer once the preface and first settings are out),
// and, when keepalive is on, a keepalive task. Everyone else queues items on the control buffer.
// The tasks hold shared references to the transport, so it lives until the last of them and its
// owner let go.
//
// The owner hears of the transport's fate through three callbacks: onPrefaceReceipt and onGoAway
// run on the reader thread (onGoAway under the transport lock), onClose on whichever thread
// closes the transport (under the transport lock). Callbacks may take the owner's own lock but
// must not call this transport's Close/GracefulClose while holding it.
//
// Lock order: mu_ -> control buffer lock -> a stream's inFlow lock; never the reverse.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP2_CLIENT_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP2_CLIENT_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/net.h"
#include "zarn/base/recent_slots.h"
#include "zarn/internal/channelz/channelz.h"
#include "zarn/internal/transport/conn_framer.h"
#include "zarn/internal/transport/controlbuf.h"
#include "zarn/internal/transport/flowcontrol.h"
#include "zarn/internal/transport/http_util.h"
#include "zarn/internal/transport/transport.h"

namespace zarn::peer {
struct Peer;
}  // namespace zarn::peer

namespace zarn::credentials {
class AuthInfo;
}

namespace zarn::internal::transport {

namespace http2 {
class Frame;
class DataFrame;
class MetaHeadersFrame;
class RSTStreamFrame;
class SettingsFrame;
class PingFrame;
class GoAwayFrame;
class WindowUpdateFrame;
class PushPromiseFrame;
}  // namespace http2

class bdpEstimator;
class trInFlow;
class loopyWriter;

inline constexpr Duration infinity = Duration::max();
inline constexpr Duration defaultClientKeepaliveTime = infinity;
inline constexpr Duration defaultClientKeepaliveTimeout = std::chrono::seconds(20);
inline constexpr uint32_t defaultMaxStreamsClient = 100;
inline constexpr uint32_t defaultClientMaxHeaderListSize = 16777216;

class http2Client final : public ClientTransport,
                          public channelz::Socket,
                          public std::enable_shared_from_this<http2Client> {
 public:
  ~http2Client() override;

  ::zarn::Error Close() override;
  void CloseStream(const StreamPtr& s, const ::zarn::Error& err) override;
  Event& Error() override { return ctx_->Done(); }
  GoAwayReason GetGoAwayReason() override;
  Event& GoAway() override { return goAway_; }
  void GracefulClose() override;
  void IncrMsgRecv() override;
  void IncrMsgSent() override;
  std::pair<StreamPtr, ::zarn::Error> NewStream(const ContextPtr& ctx,
                                                const CallHdr& callHdr) override;
  Addr RemoteAddr() override { return remoteAddr_; }
  ::zarn::Error Write(const StreamPtr& s, std::string hdr, std::shared_ptr<const std::string> data,
                      const Options& opts) override;
  EventLoop* Loop() const override { return loop_; }

  // The socket's metric for the introspection registry; never fails.
  channelz::SocketInternalMetric ChannelzMetric() override;
  // Outbound connection window as the writer sees it: -1 once the transport ended, -2 when the
  // writer did not answer within a second.
  int64_t getOutFlowWindow();
  int64_t localFlowControlWindow() const;
  const channelzData& czData() const { return czData_; }

 private:
  friend std::pair<std::shared_ptr<ClientTransport>, ::zarn::Error> NewClientTransport(
      const ContextPtr& connectCtx, const ContextPtr& ctx, const TargetInfo& target,
      const ConnectOptions& opts, std::function<void()> onPrefaceReceipt,
      std::function<void(GoAwayReason)> onGoAway, std::function<void()> onClose);
  struct Private {};

 public:
  explicit http2Client(Private);

 private:
  // Set-up helpers.
  ::zarn::Error start(const ContextPtr& connectCtx, const ContextPtr& parent,
                      const TargetInfo& target, const ConnectOptions& opts);

  // Request header block: the fields every call of the method starts with (shared, see
  // requestStart) into hdr->prefix, the call's own into hdr->hf.
  ::zarn::Error createHeaderFields(const Stream& s, const CallHdr& callHdr, headerFrame* hdr);
  std::shared_ptr<const std::vector<HeaderField>> requestStart(const CallHdr& callHdr);
  [[gnu::noinline]] std::shared_ptr<const std::vector<HeaderField>> newRequestStart(
      const CallHdr& callHdr);
  [[gnu::noinline]] ::zarn::Error addAuthFields(const Stream& s, const CallHdr& callHdr,
                                                std::vector<HeaderField>* hf);
  std::string createAudience(const CallHdr& callHdr) const;
  std::pair<std::map<std::string, std::string>, ::zarn::Error> getTrAuthData(
      const ContextPtr& ctx, const std::string& audience);
  std::pair<std::map<std::string, std::string>, ::zarn::Error> getCallAuthData(
      const ContextPtr& ctx, const std::string& audience, const CallHdr& callHdr);

  // Streams.
  [[gnu::noinline]] StreamPtr newStreamRecord(const ContextPtr& ctx, const CallHdr& callHdr);
  [[gnu::noinline]] void setUpHeaderFrame(headerFrame* hdr, const StreamPtr& s);
  [[gnu::noinline]] void reportOutHeader(const Stream& s, const CallHdr& callHdr);
  // Under the control buffer's lock.
  [[gnu::noinline]] void passQuotaWakeUp();
  [[gnu::noinline]] ::zarn::Error waitForStreamQuota(Event* quotaSignal, const ContextPtr& ctx);
  void closeStream(const StreamPtr& s, const ::zarn::Error& err, bool rst, uint32_t rstCode,
                   const status::Status& st, const metadata::MD* trailer, bool eosReceived);
  void onOrphaned(const StreamPtr& s, const ::zarn::Error& err);
  static void adjustWindow(Stream* s, size_t n);
  static void updateWindow(Stream* s, size_t n);
  // Queues a stream WINDOW_UPDATE of `w` (none for 0) on the stream's transport, if it is still
  // there.
  static void announceWindow(Stream* s, uint32_t w);
  void updateFlowControl(uint32_t n);
  StreamPtr getStream(uint32_t id);
  // The reader's lookup (see lastStream_).
  StreamPtr readerStream(uint32_t id);

  // Reader task and frame handlers.
  void reader();
  void operateHeaders(http2::MetaHeadersFrame* f);
  void handleData(http2::DataFrame* f);
  void handleRSTStream(http2::RSTStreamFrame* f);
  void handleSettings(http2::SettingsFrame* f, bool isFirst);
  void handlePing(http2::PingFrame* f);
  void handleGoAway(http2::GoAwayFrame* f);
  void handleWindowUpdate(http2::WindowUpdateFrame* f);
  void setGoAwayReason(http2::GoAwayFrame* f);

  // Keepalive task.
  void keepalive();
  void writerTask();

  // Constant after set-up.
  EventLoop* loop_ = nullptr;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::string userAgent_;
  std::shared_ptr<const metadata::MD> md_;
  ConnPtr conn_;
  Addr remoteAddr_, localAddr_;
  std::shared_ptr<credentials::AuthInfo> authInfo_;
  // The peer every call's context names: the same for all of them.
  std::shared_ptr<const peer::Peer> peer_;
  Event readerDone_, writerDone_;
  Event goAway_;
  // Keepalive dormancy hand-over (see keepalive()). Guarded by mu_.
  bool kpDormant_ = false;
  Notifier kpWake_;
  std::unique_ptr<framer> framer_;
  // Reader only: what recent kept answer blocks were parsed to, as a header or as trailers
  // (see decodeKept).
  std::unique_ptr<keptParses> parsed_;
  // Reader only: the stream it found last. A server sends a stream's header, data and trailer
  // one after another, so most frames are for the stream of the frame before; while that stream
  // has not ended it is still in the table and is taken again without the table's lock (an
  // ended one may be out of it already, and is looked up). Let go once the stream has ended
  // (checked after every frame) and when the reader ends.
  StreamPtr lastStream_;
  std::unique_ptr<controlBuffer> controlBuf_;
  std::unique_ptr<trInFlow> fc_;
  std::string scheme_;
  // The leading request fields of the last few methods called (they differ only in the
  // method, the authority and the content subtype), built once each.
  struct startFields {
    std::string method, host, subtype;
    std::shared_ptr<const std::vector<HeaderField>> fields;
  };
  // Each field written on every call or frame has a cache line of its own: the callers, on
  // every loop, read the constant fields beside them on every call.
  alignas(64) std::mutex startsMu_;
  recentSlots<startFields, 4> starts_;  // guarded by startsMu_
  // Under startsMu_: the fields of a recent call like callHdr, or null.
  const startFields* knownStartLocked(const CallHdr& callHdr);
  bool isSecure_ = false;
  std::vector<std::shared_ptr<credentials::PerRPCCredentials>> perRPCCreds_;
  keepalive::ClientParameters kp_;
  bool keepaliveEnabled_ = false;
  std::shared_ptr<stats::Handler> statsHandler_;
  std::unique_ptr<bdpEstimator> bdpEst_;
  std::function<void()> onPrefaceReceipt_;
  std::function<void(GoAwayReason)> onGoAway_;
  std::function<void()> onClose_;
  int64_t channelzID_ = 0;
  channelzData czData_;
  alignas(64) std::atomic<uint32_t> activity_{0};
  alignas(64) bufferPool bufferPool_;

  // Guarded by the control buffer's lock (touched only inside executeAndPut checks).
  alignas(64) int32_t initialWindowSize_ = static_cast<int32_t>(transport::initialWindowSize);
  std::optional<uint32_t> maxSendHeaderListSize_;
  uint32_t maxConcurrentStreams_ = defaultMaxStreamsClient;
  int64_t streamQuota_ = defaultMaxStreamsClient;
  std::shared_ptr<Event> streamsQuotaAvailable_ = std::make_shared<Event>();
  uint32_t waitingStreams_ = 0;
  uint32_t nextID_ = 1;

  // Guarded by mu_.
  alignas(64) std::mutex mu_;
  transportState state_ = transportState::reachable;
  std::unique_ptr<streamTable> activeStreams_ = std::make_unique<streamTable>();
  streamSpares spareNodes_;  // for activeStreams_ (mu_)
  uint32_t prevGoAwayID_ = 0;
  GoAwayReason goAwayReason_ = GoAwayReason::GoAwayInvalid;
};

// Dials the target, runs the credentials' handshake, writes the preface and first settings,
// starts the transport's threads and returns it. `connectCtx` bounds the dial and handshake;
// `ctx` is the parent of the transport's lifetime context.
std::pair<std::shared_ptr<ClientTransport>, ::zarn::Error> NewClientTransport(
    const ContextPtr& connectCtx, const ContextPtr& ctx, const TargetInfo& target,
    const ConnectOptions& opts, std::function<void()> onPrefaceReceipt,
    std::function<void(GoAwayReason)> onGoAway, std::function<void()> onClose);

// False only when the error says it is not temporary (or, failing that, not a time-out).
bool isTemporary(const ::zarn::Error& err);

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP2_CLIENT_H_
