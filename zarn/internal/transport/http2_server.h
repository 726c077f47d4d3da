// SPDX-License-Identifier: Apache-2.0
// http2Server: the HTTP/2 server transport, one per accepted (and already secured) connection.
//
// Life of a transport:
//   1. The server runtime calls NewServerTransport on the connection's set-up task, with the
//      connection's deadline set. The constructor writes the server's SETTINGS, reads the client
//      preface and its first SETTINGS, and starts two tasks on the same loop: the writer
//      (loopyWriter, the only writer of the connection from then on) and the keepalive task
//      (idle, age and silence clocks).
//   2. The runtime then runs HandleStreams on that task: the frame loop, the connection's only
//      reader. Each request header block becomes a Stream, handed to `handle` on the frame
//      loop; `handle` must return promptly (dispatch to a worker) and must not call back into
//      the frame loop.
//   3. The call's thread reads the request with Stream::Read and answers with WriteHeader, Write
//      and WriteStatus. None of them writes to the socket: each queues an item for the writer.
//   4. Drain starts the graceful two-step GOAWAY; Close ends everything at once (no GOAWAY).
//
// Reading a stream: s->Read(buf, n) fills all n bytes or reports the end: ErrEOF when the
// request ended cleanly before the first byte, ErrUnexpectedEOF inside, or the stream context's
// status error (Canceled, DeadlineExceeded) once the stream was retired or timed out. Reading
// returns stream credit to the client as it goes.
//
// Ownership: transports and streams are shared. A stream keeps its transport alive (Stream::st
// stays valid as long as the stream); the writer, keepalive and frame-loop threads hold the
// transport too. The reference cycle between a transport and the streams in its table is
// broken when a stream is retired or the transport is closed; a transport is always closed when
// its connection fails, so nothing outlives the connection for long. No thread joins another.
//
// Locks: mu_ guards stream creation and retirement and the transport state. Lock order is
// Stream::hdrMu -> mu_ -> control buffer lock -> a stream's inFlow lock. No transport lock is
// held across a socket write, a blocking wait, or a call of `handle`, a tap handle or a stats
// handler (the drain queues its GOAWAY under mu_; queueing never blocks). Stream::hdrMu is held
// while a response header block is built and queued, so the OutHeader stats event and the
// cancellation of a stream reset for an oversize header run under it.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP2_SERVER_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP2_SERVER_H_

#include <array>
#include <atomic>
#include <cstdint>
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
#include "zarn/keepalive/keepalive.h"

namespace zarn::credentials {
class AuthInfo;
}

namespace zarn::stats {
class Handler;
}

namespace zarn::peer {
struct Peer;
}

namespace zarn::internal::transport {

namespace http2 {
class Frame;
class DataFrame;
class MetaHeadersFrame;
class RSTStreamFrame;
class SettingsFrame;
class PingFrame;
class WindowUpdateFrame;
}  // namespace http2

class bdpEstimator;
class trInFlow;
class loopyWriter;

// What a tap handle is told about a new stream.
struct TapInfo {
  std::string FullMethodName;
};

// Runs for each new stream before it is accepted, on the frame loop (so it must be quick). The
// returned context becomes the stream's; an error refuses the stream with REFUSED_STREAM.
using ServerInHandle =
    std::function<std::pair<ContextPtr, Error>(const ContextPtr& ctx, const TapInfo& info)>;

// Per-connection settings, built by the server runtime and read once by the constructor.
struct ServerConfig {
  // Most concurrent streams; 0 means no limit (and nothing is announced).
  uint32_t MaxStreams = 0;
  // What the handshake learned about the peer; null for plaintext.
  std::shared_ptr<credentials::AuthInfo> AuthInfo;
  ServerInHandle InTapHandle;
  std::shared_ptr<stats::Handler> StatsHandler;
  // Zero fields mean the defaults below.
  keepalive::ServerParameters KeepaliveParams;
  keepalive::EnforcementPolicy KeepalivePolicy;
  // Per-stream and connection receive windows; below 65535 means not set. Setting either to
  // 65535 or more turns BDP estimation off.
  int32_t InitialWindowSize = 0;
  int32_t InitialConnWindowSize = 0;
  // Framer buffers (the server program uses 32768 each).
  int WriteBufferSize = 0;
  int ReadBufferSize = 0;
  // Introspection id of the server; 0 while introspection is off.
  int64_t ChannelzParentID = 0;
  // Largest accepted request header list; absent means 16777216.
  std::optional<uint32_t> MaxHeaderListSize;
  // More client resets of running streams than this within the window end the connection
  // (GOAWAY ENHANCE_YOUR_CALM); 0 means no limit.
  uint32_t MaxResetStreams = 0;
  Duration ResetStreamsWindow = std::chrono::seconds(1);
  // Bytes of response messages that may wait for the writer across the connection's streams;
  // 0 means no bound.
  int32_t SendBudget = 0;
};

inline constexpr uint32_t defaultServerMaxHeaderListSize = 16777216;
// Duration::max() stands for "never".
inline constexpr Duration defaultMaxConnectionIdle = Duration::max();
inline constexpr Duration defaultMaxConnectionAge = Duration::max();
inline constexpr Duration defaultMaxConnectionAgeGrace = Duration::max();
inline constexpr Duration defaultServerKeepaliveTime = std::chrono::hours(2);
inline constexpr Duration defaultServerKeepaliveTimeout = std::chrono::seconds(20);
inline constexpr Duration defaultKeepalivePolicyMinTime = std::chrono::minutes(5);
// More policy-breaking client pings than this end the connection.
inline constexpr uint8_t maxPingStrikes = 2;
// The least gap between client pings while no stream is open (unless permitted).
inline constexpr Duration defaultPingTimeout = std::chrono::hours(2);
// The payload of the drain ping; its acknowledgement releases the final GOAWAY.
inline constexpr std::array<uint8_t, 8> goAwayPing = {1, 6, 1, 8, 0, 3, 3, 9};
// How long the drain waits for that acknowledgement before sending the final GOAWAY anyway.
inline constexpr Duration drainPingTimeout = std::chrono::minutes(1);

// A random offset in [-v/10, v/10) for the maximum connection age; 0 for infinity and for ages
// too small (under 10ns, or negative) to draw from.
Duration getJitter(Duration v);

class http2Server final : public ServerTransport,
                          public channelz::Socket,
                          public std::enable_shared_from_this<http2Server> {
 public:
  ~http2Server() override;

  // ---- ServerTransport ----

  // Closes the connection and ends every stream (their contexts are cancelled). Only the first
  // call acts; later ones return "transport: Close() was already called". Any thread.
  ::zarn::Error Close() override;
  // Starts the graceful drain once; later calls do nothing. Any thread.
  void Drain() override;
  // The frame loop; runs on the calling thread until the connection fails, then closes the
  // transport. `handle` gets each new stream (on this thread); `traceCtx`, when set, may wrap
  // each new stream's context. Call once.
  void HandleStreams(
      std::function<void(const StreamPtr&)> handle,
      std::function<ContextPtr(const ContextPtr&, const std::string&)> traceCtx) override;
  void IncrMsgRecv() override;
  void IncrMsgSent() override;
  Addr RemoteAddr() override { return remoteAddr_; }
  // Queues one message: `hdr` is the 5-byte prefix, `data` the body (shared, not copied beyond
  // the first frame). Sends the response header first when it was not sent. Blocks while the
  // stream has 64 KiB queued and not yet written. Errors: ErrConnClosing once the transport
  // closes; the stream context's status (Canceled, DeadlineExceeded) once the stream was
  // retired; Internal "transport: ..." when the implicit header write fails.
  ::zarn::Error Write(const StreamPtr& s, std::string hdr, std::shared_ptr<const std::string> data,
                      const Options& opts) override;
  // Sends the response header once, with `md` joined into the stream's header metadata.
  // Errors: ErrIllegalHeaderWrite (already sent, or the stream is done),
  // ErrHeaderListSizeLimitViolation (over the client's limit; the stream is reset), or
  // ErrConnClosing.
  ::zarn::Error WriteHeader(const StreamPtr& s, const metadata::MD& md) override;
  // Sends the status trailers (trailers-only when no header was sent) and retires the stream;
  // RST_STREAM NO_ERROR follows when the client had not ended its side. Success without effect
  // on a retired stream. Errors: ErrHeaderListSizeLimitViolation (the stream is reset), or
  // ErrConnClosing.
  ::zarn::Error WriteStatus(const StreamPtr& s, const status::Status& st) override;

  // ---- Beyond the contract ----

  // Refuses a stream the runtime cannot serve (e.g. no worker thread could be made): it is
  // retired with RST_STREAM REFUSED_STREAM, so the client may retry it elsewhere. Any thread.
  void RefuseStream(const StreamPtr& s);

  // Introspection: the socket's metric; never fails.
  channelz::SocketInternalMetric ChannelzMetric() override;
  // The writer's connection send window: -1 once the transport ended, -2 when the writer did not
  // answer within a second.
  int64_t getOutFlowWindow();

 private:
  friend std::pair<std::shared_ptr<http2Server>, ::zarn::Error> newHTTP2Server(
      ConnPtr conn, const ServerConfig& config);
  struct Private {};

 public:
  explicit http2Server(Private);

 private:
  // Construction after the record exists; on failure the caller drops the transport.
  ::zarn::Error start(ConnPtr conn, const ServerConfig& config);

  // Frame loop (http2_server_loop.cc).
  bool operateHeaders(
      const http2::MetaHeadersFrame* f, const std::function<void(const StreamPtr&)>& handle,
      const std::function<ContextPtr(const ContextPtr&, const std::string&)>& traceCtx);
  // Returns whether the peer broke the connection's flow control (the connection then ends).
  bool handleData(const http2::DataFrame* f);
  // Returns whether the client went past its budget of resets (the connection then ends).
  bool handleRSTStream(const http2::RSTStreamFrame* f);
  void handleSettings(const http2::SettingsFrame* f);
  void handlePing(const http2::PingFrame* f);
  void handleWindowUpdate(const http2::WindowUpdateFrame* f);
  // Resets stream `id` with `code`: retires it when it is in the table (so the table and the
  // writer never disagree about it), else only tells the writer.
  void resetStream(uint32_t id, uint32_t code);
  StreamPtr getStream(uint32_t id);
  // Ends the connection for a fault of the peer's: GOAWAY with `code` and `debugData`, given a
  // bounded time to leave (the writer may be stuck behind a peer that reads nothing), then
  // close. Frame loop only; the loop stops reading after it.
  void endForPeerFault(http2::ErrCode code, std::string debugData);

  // Flow control callbacks.
  void adjustWindow(Stream* s, size_t n);
  void updateWindow(Stream* s, size_t n);
  void updateFlowControl(uint32_t n);
  void queueWindowUpdate(uint32_t streamID, uint32_t increment);

  // Stream retirement.
  void closeStream(const StreamPtr& s, bool rst, uint32_t rstCode, bool eosReceived);
  void finishStream(const StreamPtr& s, bool rst, uint32_t rstCode,
                    std::unique_ptr<headerFrame> hdr, bool eosReceived);
  void deleteStream(const StreamPtr& s, bool eosReceived);

  // Writing (http2_server.cc). writeHeaderLocked needs s->hdrMu held.
  ::zarn::Error writeHeaderLocked(const StreamPtr& s);
  bool checkForHeaderListSize(const cbItem* it);  // under the control buffer's lock
  void setResetPingStrikes() { resetPingStrikes_.store(1, std::memory_order_release); }

  // Keepalive, drain and GOAWAY (http2_server_keepalive.cc).
  void keepalive();
  void drain(uint32_t code, std::string debugData);
  std::pair<bool, ::zarn::Error> outgoingGoAwayHandler(goAway* g);
  void writerTask();

  // ---- Constant after construction ----
  ContextPtr ctx_;      // parent of every stream's context (the stats handler's tagged one)
  ContextPtr ctxRoot_;  // the context as first made; its Done is the transport's end signal
  CancelFunc cancel_;
  ConnPtr conn_;
  Event readerDone_;
  Event writerDone_;
  Addr remoteAddr_, localAddr_;
  std::shared_ptr<credentials::AuthInfo> authInfo_;
  // The peer record every stream's context carries (one per connection).
  std::shared_ptr<const peer::Peer> peer_;
  ServerInHandle inTapHandle_;
  std::unique_ptr<framer> framer_;
  uint32_t maxStreams_ = 0;
  uint32_t maxResetStreams_ = 0;
  std::shared_ptr<connSendBudget> sendBudget_;  // null: no bound
  Duration resetStreamsWindow_{};
  std::unique_ptr<controlBuffer> controlBuf_;
  std::shared_ptr<stats::Handler> stats_;
  keepalive::ServerParameters kp_;
  keepalive::EnforcementPolicy kep_;
  std::unique_ptr<bdpEstimator> bdpEst_;
  int64_t channelzID_ = 0;
  channelzData czData_;
  bufferPool bufferPool_;

  // ---- Frame loop only ----
  std::unique_ptr<trInFlow> fc_;
  // DATA bytes (padding included) received on the connection, against connWindowGranted_.
  uint64_t connReceived_ = 0;
  std::optional<TimePoint> lastPingAt_;  // none until the first ping
  uint8_t pingStrikes_ = 0;
  // Client resets of running streams since resetsSince_.
  uint32_t resets_ = 0;
  TimePoint resetsSince_;
  // Receive window of new streams; written under mu_ as well, so a reader under mu_ sees it.
  uint32_t initialWindowSize_ = transport::initialWindowSize;
  // What recent kept request blocks were parsed to (see decodeKept).
  std::unique_ptr<keptParses> parsed_;

  // ---- Atomics ----
  // 1 when a frame was read since the keepalive thread last looked.
  std::atomic<uint32_t> activity_{0};
  // 1 when the writer sent HEADERS or DATA since the last client ping.
  std::atomic<uint32_t> resetPingStrikes_{0};
  // Connection window the peer has been given: the initial window plus every stream-0
  // WINDOW_UPDATE the writer has put on the wire. Written by the writer, read by the frame loop.
  std::atomic<uint64_t> connWindowGranted_{0};

  // ---- Guarded by the control buffer's lock ----
  std::optional<uint32_t> maxSendHeaderListSize_;

  // ---- Guarded by mu_ ----
  std::mutex mu_;
  transportState state_ = transportState::reachable;
  // Null once Close took it away.
  std::unique_ptr<streamTable> activeStreams_ = std::make_unique<streamTable>();
  streamSpares spareNodes_;  // for activeStreams_ (mu_)
  uint32_t maxStreamID_ = 0;
  // When the table last became empty; none while streams are open.
  std::optional<TimePoint> idle_;
  // Made by the first drain; fired by the acknowledgement of the drain ping.
  std::shared_ptr<Event> drainChan_;
};

// Builds the server transport on an accepted, secured connection. The protocol name is ignored
// (the runtime passes "http2"). On failure the transport is gone and, for failures after the
// server's SETTINGS went out, the connection is closed too; the caller closes it in any case.
// Errors are ConnectionErrors (not temporary), except that a client that closes the connection
// right after the preface yields ErrEOF() or ErrUnexpectedEOF() itself.
std::pair<std::shared_ptr<ServerTransport>, ::zarn::Error> NewServerTransport(
    const std::string& protocol, ConnPtr conn, const ServerConfig& config);
std::pair<std::shared_ptr<http2Server>, ::zarn::Error> newHTTP2Server(ConnPtr conn,
                                                                      const ServerConfig& config);

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP2_SERVER_H_
