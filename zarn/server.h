// SPDX-License-Identifier: Apache-2.0
// Server: the RPC server runtime. It owns its listeners and live transports, accepts
// connections, runs each one's security handshake and HTTP/2 server transport, dispatches every
// stream by method path to the registered handler and ends each call with one status.
//
// Road of a server: NewServer(options...) -> RegisterService(desc, impl) for each service ->
// Serve(listener) on any number of listeners -> Stop() or GracefulStop().
//
// How generated service code plugs in (the test service is an example):
//
//   class EchoServer : public virtual zarn::ServiceImpl {     // the handler interface
//    public:
//     virtual std::pair<std::unique_ptr<EchoReply>, zarn::Error> Say(const zarn::ContextPtr&,
//                                                                   const EchoRequest&) = 0;
//   };
//   // The unary adapter: decode the request, then call the method (through the interceptor
//   // when one is set).
//   std::pair<std::unique_ptr<google::protobuf::Message>, zarn::Error> Echo_Say_Handler(
//       zarn::ServiceImpl* srv, const zarn::ContextPtr& ctx, const zarn::DecodeFunc& dec,
//       const zarn::UnaryServerInterceptor& interceptor) {
//     EchoRequest in;
//     if (zarn::Error err = dec(&in)) return {nullptr, err};
//     auto* s = dynamic_cast<EchoServer*>(srv);
//     if (!interceptor) return s->Say(ctx, in);
//     zarn::UnaryServerInfo info{srv, "/pkg.Echo/Say"};
//     return interceptor(ctx, &in, info, [s](const zarn::ContextPtr& c,
//                                            const google::protobuf::Message* req) {
//       return s->Say(c, static_cast<const EchoRequest&>(*req));
//     });
//   }
//   const zarn::ServiceDesc& Echo_ServiceDesc() {   // static data, lives for the program
//     static const auto* d = new zarn::ServiceDesc{
//         "pkg.Echo", zarn::HandlerTypeOf<EchoServer>("pkg.EchoServer"),
//         {{"Say", Echo_Say_Handler}}, {}, std::string("echo.proto")};
//     return *d;
//   }
//   void RegisterEchoServer(zarn::Server* s, std::shared_ptr<EchoServer> impl) {
//     s->RegisterService(Echo_ServiceDesc(), std::move(impl));
//   }
//
// Threads: Serve runs its accept loop on the caller's thread. Each accepted connection gets one
// thread that runs the handshake (under the connection timeout) and the transport's frame loop;
// each stream runs on a worker of an elastic pool (grows on demand, idle workers are reused and
// retire after a while). A stream for which no worker can be had is refused with RST_STREAM
// REFUSED_STREAM and logged.
//
// Locks: `mu` is the outer lock: Close and Drain of transports and Close of listeners are called
// while it is held (transport locks nest inside it). No user callback runs under it.
//
// Ownership: a Server is shared (NewServer gives a shared_ptr); its threads hold it, so it lives
// until the last connection, stream and Serve loop has ended. Service descriptors are referenced,
// not copied; implementations are held until the server goes.
#ifndef ZARN_SERVER_H_
#define ZARN_SERVER_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/net.h"
#include "zarn/base/wait.h"
#include "zarn/handler_gate.h"
#include "zarn/internal/channelz/channelz.h"
#include "zarn/internal/transport/http2_server.h"
#include "zarn/internal/transport/httpserver/request.h"
#include "zarn/internal/transport/transport.h"
#include "zarn/internal/zarnsync/event.h"
#include "zarn/keepalive/keepalive.h"
#include "zarn/metadata/metadata.h"
#include "zarn/rpc_util.h"
#include "zarn/status/status.h"
#include "zarn/stream_desc.h"
#include "zarn/trace.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zarn::credentials {
class TransportCredentials;
}  // namespace zarn::credentials

namespace zarn::stats {
class Handler;
}  // namespace zarn::stats

namespace zarn::internal::binarylog {
class MethodLogger;
}  // namespace zarn::internal::binarylog

namespace zarn {

class Server;
class ServerInternal;

// ---- Handler types --------------------------------------------------------------------------

// The decode function a unary handler gets: fills the message object from the received request;
// Internal "zarn: error unmarshalling request: %v" when the bytes do not decode. It may be
// called once, later (on another thread), or never, but only while the handler runs.
using DecodeFunc = std::function<Error(google::protobuf::Message* m)>;

// A unary handler's result: the response (null sends an empty message) and the error.
using UnaryResult = std::pair<std::unique_ptr<google::protobuf::Message>, Error>;

// What an interceptor calls to run the call itself.
using UnaryHandler =
    std::function<UnaryResult(const ContextPtr& ctx, const google::protobuf::Message* req)>;

// Handed to a unary interceptor (built by the generated handler).
struct UnaryServerInfo {
  ServiceImpl* Server = nullptr;
  std::string FullMethod;
};

// Wraps every unary call (an empty function: none).
using UnaryServerInterceptor =
    std::function<UnaryResult(const ContextPtr& ctx, const google::protobuf::Message* req,
                              const UnaryServerInfo& info, const UnaryHandler& handler)>;

// Generated unary handler: decodes the request with `dec` and runs the method, through
// `interceptor` when it is set. `srv` is the registered implementation.
using methodHandler =
    std::function<UnaryResult(ServiceImpl* srv, const ContextPtr& ctx, const DecodeFunc& dec,
                              const UnaryServerInterceptor& interceptor)>;

// Handed to a stream interceptor.
struct StreamServerInfo {
  std::string FullMethod;
  bool IsClientStream = false;
  bool IsServerStream = false;
};

// Wraps every streaming call (an empty function: none).
using StreamServerInterceptor =
    std::function<Error(ServiceImpl* srv, ServerStream& ss, const StreamServerInfo& info,
                        const StreamHandler& handler)>;

// ---- Service description --------------------------------------------------------------------

// Names a service's handler interface and tests whether an implementation provides it.
struct ServiceHandlerType {
  // The interface's name, as the misuse message shows it ("zarn.testing.TestServiceServer").
  std::string Name;
  // True when impl provides the interface; null accepts any implementation.
  bool (*Satisfies)(const ServiceImpl* impl) = nullptr;
};

// The handler type of interface I.
template <typename I>
ServiceHandlerType HandlerTypeOf(std::string name) {
  return ServiceHandlerType{std::move(name), [](const ServiceImpl* impl) {
                              return dynamic_cast<const I*>(impl) != nullptr;
                            }};
}

// One unary method.
struct MethodDesc {
  std::string MethodName;
  methodHandler Handler;
};

// One service, as generated code describes it.
struct ServiceDesc {
  // The full name used in method paths ("zarn.testing.TestService").
  std::string ServiceName;
  ServiceHandlerType HandlerType;
  std::vector<MethodDesc> Methods;
  std::vector<StreamDesc> Streams;
  // Only handed back by GetServiceInfo (generated code puts the schema file name there).
  std::any Metadata;
};

struct MethodInfo {
  std::string Name;
  bool IsClientStream = false;
  bool IsServerStream = false;
};

struct ServiceInfo {
  std::vector<MethodInfo> Methods;
  std::any Metadata;
};

// ---- Streams as handlers see them -----------------------------------------------------------

// The server side of one streaming call. One sender and one receiver may use it at once (from
// different threads); it must not be used after the handler returned.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // The call's context: deadline, cancellation, incoming metadata, peer, and the transport
  // stream (ServerTransportStreamFromContext).
  virtual const ContextPtr& Context() const = 0;
  // Receives and decodes the next message. ErrEOF() once the client half-closed and every
  // message was read; otherwise a status error (which has already been written as the call's
  // final status).
  virtual Error RecvMsg(google::protobuf::Message* m) = 0;
  // Sends the response header now, with md joined in. Fails when it was already sent.
  virtual Error SendHeader(const metadata::MD& md) = 0;
  // Encodes and sends one message (a null message sends an empty one). A failure is a status
  // error, already written as the call's final status.
  virtual Error SendMsg(const OutgoingMsg& m) = 0;
  // Joins md into the header still to be sent. ErrIllegalHeaderWrite once it was sent.
  virtual Error SetHeader(const metadata::MD& md) = 0;
  // Joins md into the trailer the final status carries; ignored once the call ended.
  virtual void SetTrailer(const metadata::MD& md) = 0;
};

// What a handler finds in its call context for header and trailer work.
class ServerTransportStream {
 public:
  virtual ~ServerTransportStream() = default;
  virtual std::string Method() const = 0;
  virtual Error SendHeader(const metadata::MD& md) = 0;
  virtual Error SetHeader(const metadata::MD& md) = 0;
  virtual Error SetTrailer(const metadata::MD& md) = 0;
};

// A child of ctx carrying stream.
ContextPtr NewContextWithServerTransportStream(const ContextPtr& ctx,
                                               std::shared_ptr<ServerTransportStream> stream);
// The stream stored in ctx, or null.
std::shared_ptr<ServerTransportStream> ServerTransportStreamFromContext(const ContextPtr& ctx);

// Sends the call's response header now, with md joined in. Errors: Internal
// "zarn: failed to fetch the stream from the context %v" when ctx carries no stream; the
// transport's error converted by toRPCErr.
Error SendHeader(const ContextPtr& ctx, const metadata::MD& md);
// Joins md into the trailer the call's final status carries. Empty md succeeds at once. Errors:
// the Internal error above; ErrIllegalHeaderWrite once the call ended.
Error SetTrailer(const ContextPtr& ctx, const metadata::MD& md);

// ---- Settings and options -------------------------------------------------------------------

// Serve on a server that was stopped: "zarn: the server has been stopped" (compared by identity).
const Error& ErrServerStopped();

// The server's settings; see defaultServerOptions for the defaults.
struct serverOptions {
  std::shared_ptr<credentials::TransportCredentials> creds;
  // The codec of every call; null: chosen per call by content subtype.
  std::shared_ptr<const baseCodec> codec;
  // Legacy compressor (responses) and decompressor (requests); null: none.
  std::shared_ptr<Compressor> cp;
  std::shared_ptr<Decompressor> dc;
  UnaryServerInterceptor unaryInt;
  StreamServerInterceptor streamInt;
  internal::transport::ServerInHandle inTapHandle;
  std::shared_ptr<stats::Handler> statsHandler;
  // 0: the transport's own default (no limit).
  uint32_t maxConcurrentStreams = 0;
  // Message size limits in bytes.
  int64_t maxReceiveMessageSize = defaultServerMaxReceiveMessageSize;
  int64_t maxSendMessageSize = defaultServerMaxSendMessageSize;
  // Runs every call whose method nobody registered; null: such calls end Unimplemented.
  std::shared_ptr<const StreamDesc> unknownStreamDesc;
  // All zero: the transport's defaults.
  keepalive::ServerParameters keepaliveParams;
  keepalive::EnforcementPolicy keepalivePolicy;
  // 0: the transport's defaults.
  int32_t initialWindowSize = 0;
  int32_t initialConnWindowSize = 0;
  int writeBufferSize = 32768;
  int readBufferSize = 32768;
  // Deadline of a new connection's handshake and transport set-up.
  Duration connectionTimeout = std::chrono::seconds(120);
  std::optional<uint32_t> maxHeaderListSize;
  // Event loops the connections run on; 0: one per CPU (the process-wide group).
  int eventLoops = 0;
  // A connection whose client resets more than maxResetStreams streams with their calls still
  // running within resetStreamsWindow is ended (GOAWAY ENHANCE_YOUR_CALM); 0: no limit.
  uint32_t maxResetStreams = 200;
  Duration resetStreamsWindow = std::chrono::seconds(1);
  // Call handlers running at once across the server (a stream past it is refused with
  // REFUSED_STREAM), and per connection (past it a stream waits, up to connWaitingStreams of
  // them in arrival order, then it is refused). 0: no bound.
  uint32_t maxRunningHandlers = 32768;
  uint32_t connRunningHandlers = 1024;
  uint32_t connWaitingStreams = 4096;
  // Bytes of response messages one connection may have queued for its writer (beyond the
  // stream's own quota); a handler that would pass it waits until the writer has sent some.
  int32_t connectionSendBudget = 8 << 20;
};

// The built-in settings.
serverOptions defaultServerOptions();

// Edits the server's settings when the server is made.
class ServerOption {
 public:
  virtual ~ServerOption() = default;
  virtual void apply(serverOptions* o) const = 0;
};
using ServerOptionPtr = std::shared_ptr<const ServerOption>;

// The one implementation: runs its function on the settings.
class funcServerOption final : public ServerOption {
 public:
  explicit funcServerOption(std::function<void(serverOptions*)> f) : f_(std::move(f)) {}
  void apply(serverOptions* o) const override { f_(o); }

 private:
  const std::function<void(serverOptions*)> f_;
};

// Every connection runs the credentials' server handshake.
ServerOptionPtr Creds(std::shared_ptr<credentials::TransportCredentials> c);
// The connections (their readers, writers, keepalives and stream handlers) run on n event loops;
// n <= 0 means one per CPU the process may run on.
ServerOptionPtr EventLoops(int n);
// A connection whose client resets more than n streams with their calls still running within
// `window` is ended with GOAWAY ENHANCE_YOUR_CALM (opening and resetting streams in a loop
// costs the server a handler start each, the client next to nothing). n == 0: no limit. The
// default is 200 per second, far above what cancellations and deadlines produce.
ServerOptionPtr MaxResetStreams(uint32_t n, Duration window);
// At most `server` call handlers run at once across the server and `perConnection` on one
// connection; past the connection's bound up to `waiting` more of its streams wait for one of
// its handlers to end, in arrival order. A stream past these bounds is refused with
// REFUSED_STREAM (clients retry such streams transparently). 0: no bound. Defaults 32768, 1024
// and 4096: one peer cannot take every handler, and a waiting stream holds no task.
ServerOptionPtr MaxRunningHandlers(uint32_t server, uint32_t perConnection, uint32_t waiting);
// At most `bytes` of response messages wait in one connection's writer; a handler whose message
// would pass it waits (the message is still taken whole when any budget is left). Default 8 MiB.
ServerOptionPtr ConnectionSendBudget(int32_t bytes);

// ---- The server -----------------------------------------------------------------------------

// A new server with the defaults edited by opts in order (a later option wins). Never fails.
// `file` and `line` title the server's event log (when tracing is on): the caller's position.
std::shared_ptr<Server> NewServer(std::vector<ServerOptionPtr> opts = {},
                                  const char* file = __builtin_FILE(), int line = __builtin_LINE());

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Registers one service; call before Serve. sd must outlive the server. Ends the process with
  // a fatal line when impl does not provide sd's handler interface, after Serve, or for a
  // service name registered before.
  void RegisterService(const ServiceDesc& sd, std::shared_ptr<ServiceImpl> impl);

  // Service name -> its methods (unary first, then streaming) and metadata.
  std::map<std::string, ServiceInfo> GetServiceInfo();

  // Accepts connections on lis until it fails or the server stops; runs on the calling thread.
  // Takes the listener over: it is closed when Serve returns. Returns ErrServerStopped() when
  // called on a stopped server; the listener's error when Accept fails for good (temporary
  // errors are retried after 5ms, doubling up to 1s); success when the server stopped, once the
  // stop has finished.
  Error Serve(std::shared_ptr<Listener> lis);

  // Ends the server at once: closes every listener and transport (their calls end), waits until
  // every Serve loop and connection set-up has ended. Any thread, any number of times.
  void Stop();
  // Ends the server after its calls: closes the listeners, drains every transport (two-step
  // GOAWAY) and returns once every connection is gone (or Stop ran meanwhile).
  void GracefulStop();

  // Serves one request of the generic HTTP/2 server (httpserver) as one call, on the calling
  // task, and returns when the call has ended. A request that is not a call (not HTTP/2, not a
  // POST, another content type, a malformed timeout or binary header) is answered with HTTP 500
  // and the refusal's text; on a stopped server the request gets no answer from here. Stop and
  // GracefulStop cover these calls as they cover connections.
  void ServeHTTP(internal::transport::httpserver::ResponseWriter& w,
                 internal::transport::httpserver::Request& r);

  // ---- Introspection ----
  channelz::ServerInternalMetric channelzMetric();

 private:
  friend class ServerInternal;
  friend class callAccounting;
  friend std::shared_ptr<Server> NewServer(std::vector<ServerOptionPtr>, const char*, int);
  struct Private {};

 public:
  Server(Private, serverOptions opts);

 private:
  struct service {
    std::shared_ptr<ServiceImpl> server;
    std::map<std::string, const MethodDesc*, std::less<>> md;
    std::map<std::string, const StreamDesc*, std::less<>> sd;
    std::any mdata;
  };
  class listenSocket;

  // Counts running tasks; Wait returns once the count is zero.
  class waitGroup {
   public:
    void Add(int n);
    void Done() { Add(-1); }
    void Wait();

   private:
    std::mutex mu_;
    CondVar cv_;
    int n_ = 0;  // guarded by mu_
  };

  // Event log lines; callers hold mu.
  template <typename... A>
  void printf(std::string_view fmt, const A&... a) {
    if (events) events->Printf(fmt, a...);
  }
  template <typename... A>
  void errorf(std::string_view fmt, const A&... a) {
    if (events) events->Errorf(fmt, a...);
  }

  // ---- Connections (server_serve.cc) ----
  void handleRawConn(ConnPtr rawConn);
  // The connection's transport, or null when the connection was closed or handed off.
  std::shared_ptr<internal::transport::ServerTransport> setUpConn(const ConnPtr& rawConn);
  std::shared_ptr<internal::transport::ServerTransport> newHTTP2Transport(
      const ConnPtr& c, std::shared_ptr<credentials::AuthInfo> authInfo);
  void serveStreams(const std::shared_ptr<internal::transport::ServerTransport>& st);
  bool addConn(const std::shared_ptr<internal::transport::ServerTransport>& st);
  void removeConn(const std::shared_ptr<internal::transport::ServerTransport>& st);
  // Starts a handler task within the server-wide bound, telling `then` after it as its very
  // last step; false: refused (nothing runs).
  bool startHandler(std::function<void()> fn, std::shared_ptr<waitGroup> then);
  // Refuses a stream that found no worker.
  void refuseStream(internal::transport::ServerTransport* t,
                    const internal::transport::StreamPtr& s);
  void removeChannelzEntry();

  // ---- Calls (server.cc, server_stream.cc) ----
  void handleStream(internal::transport::ServerTransport* t,
                    const internal::transport::StreamPtr& stream, traceInfo* trInfo);
  Error processUnaryRPC(internal::transport::ServerTransport* t,
                        const internal::transport::StreamPtr& stream, service* srv,
                        const MethodDesc* md, traceInfo* trInfo);
  Error processStreamingRPC(internal::transport::ServerTransport* t,
                            const internal::transport::StreamPtr& stream, service* srv,
                            const StreamDesc* sd, traceInfo* trInfo);
  Error sendResponse(internal::transport::ServerTransport* t,
                     const internal::transport::StreamPtr& stream,
                     const google::protobuf::Message* msg, Compressor* cp,
                     const internal::transport::Options& opts, const encoding::Compressor* comp);
  const baseCodec* getCodec(const std::string& contentSubtype) const;
  std::unique_ptr<traceInfo> newTraceInfo(internal::transport::ServerTransport* t,
                                          const internal::transport::StreamPtr& stream);
  void incrCallsStarted();
  void incrCallsSucceeded();
  void incrCallsFailed();
  std::shared_ptr<internal::binarylog::MethodLogger> methodLogger(std::string_view method);

  // ---- Constant after construction ----
  const serverOptions opts;
  int64_t channelzID = 0;
  channelzData czData;
  // Test seams (ServerInternal): how Serve waits out an accept back-off (true: quit fired first);
  // how a method logger is found; how a stream task is started (false: refused).
  std::function<bool(Duration)> acceptWait_;
  std::function<std::shared_ptr<internal::binarylog::MethodLogger>(std::string_view)>
      getMethodLogger_;
  std::function<bool(std::function<void()>)> startStreamTask_;
  // Handlers running across the server, against opts.maxRunningHandlers.
  std::atomic<uint32_t> runningHandlers_{0};

  // ---- Guarded by mu ----
  std::mutex mu;
  // Live listeners; null once stopped.
  std::unique_ptr<std::map<listenSocket*, std::shared_ptr<listenSocket>>> lis;
  // Live transports; null once stopped (new connections are refused).
  std::unique_ptr<std::set<std::shared_ptr<internal::transport::ServerTransport>>> conns;
  bool serve = false;  // set by the first Serve
  bool drain = false;  // set once GracefulStop drained the transports
  CondVar cv;          // bound to mu; signalled by removeConn and Stop
  // Written only before Serve (RegisterService); read without the lock by the dispatch.
  std::map<std::string, service, std::less<>> m;
  std::shared_ptr<trace::EventLog> events;  // null unless tracing was on at NewServer
  // Raw connections in set-up (handshake, transport creation); Stop closes them.
  std::set<ConnPtr> settingUp;

  // ---- Any thread ----
  Event quit;  // fired when Stop or GracefulStop begins
  Event done;  // fired when Stop or GracefulStop has finished
  std::once_flag channelzRemoveOnce;
  waitGroup serveWG;  // running Serve loops and connection set-ups
};

}  // namespace zarn

#endif  // ZARN_SERVER_H_
