// SPDX-License-Identifier: Apache-2.0
// The server's construction and registration, the call context helpers, stream dispatch and
// unary calls.
#include "zarn/server.h"

#include <google/protobuf/message.h>

#include <chrono>
#include <typeinfo>

#include "zarn/base/loop.h"
#include "zarn/codes/codes.h"
#include "zarn/encoding/encoding.h"
#include "zarn/encoding/proto/proto.h"
#include "zarn/internal/binarylog/binarylog.h"
#include "zarn/internal/binarylog/method_logger.h"
#include "zarn/peer/peer.h"
#include "zarn/server_internal.h"
#include "zarn/stats/stats.h"
#include "zarn/status/status.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {

namespace transport = internal::transport;
namespace blog = ::zarn::internal::binarylog;
using codes::Code;

namespace {

// The key of the transport stream in a handler's context.
struct streamKey {};
// The address of this object is the key, not its empty value, so the code that stores the stream
// and the code that looks it up must both pass &kStreamKey.
const streamKey kStreamKey{};

// The server as the introspection registry sees it. Holds the server weakly: the registry must
// not keep a server alive.
class channelzServer final : public channelz::Server {
 public:
  explicit channelzServer(std::weak_ptr<zarn::Server> s) : s_(std::move(s)) {}
  channelz::ServerInternalMetric ChannelzMetric() override {
    // The strong reference lasts just for this call. Once the server is gone, lock() gives null
    // and the registry gets a default-made metric.
    if (auto s = s_.lock()) return s->channelzMetric();
    return {};
  }

 private:
  const std::weak_ptr<zarn::Server> s_;
};

stats::WallTime wallNow() { return std::chrono::system_clock::now(); }

bool isEOF(const Error& err) { return err == ErrEOF(); }

// How a context prints in the "failed to fetch the stream" message.
std::string contextText(const ContextPtr& ctx) {
  // A null context would make ctx.get() print as a null address; the caller's error message shows
  // this text instead.
  if (!ctx) return "<nil>";
  return Sprintf("context(%p)", static_cast<const void*>(ctx.get()));
}

}  // namespace

void logClientHeader(blog::MethodLogger* binlog, const ContextPtr& ctx, const std::string& method) {
  blog::ClientHeader ch;
  auto [md, ok] = metadata::FromIncomingContext(ctx);
  if (ok && md) {
    ch.Header = *md;
    // A header can hold several values under one key; the first one is logged as the authority.
    // The whole metadata, this key included, still goes into ch.Header.
    if (auto a = md->Get(":authority"); !a.empty()) ch.Authority = a[0];
  }
  ch.MethodName = method;
  if (auto dl = ctx->Deadline()) {
    Duration left = *dl - Clock::now();
    // A deadline that has already passed is logged as a timeout of zero: one that ran out 3 ms ago
    // gives left = -3 ms, which is clamped. Without a deadline, Timeout keeps its default.
    ch.Timeout = left > Duration::zero() ? left : Duration::zero();
  }
  if (auto [p, pok] = peer::FromContext(ctx); pok && p) ch.PeerAddr = p->Addr;
  binlog->Log(ch);
}

// ---------------------------------------------------------------------------------------------
// Settings and options

const Error& ErrServerStopped() {
  // Allocated once and not deleted, so the returned reference stays valid even while static
  // objects are being destroyed at exit. Each call returns the same object, which a comparison by
  // identity depends on.
  static const Error* e = new Error(Error::New("zarn: the server has been stopped").Lasting());
  return *e;
}

serverOptions defaultServerOptions() { return serverOptions(); }

ServerOptionPtr Creds(std::shared_ptr<credentials::TransportCredentials> c) {
  // The lambda keeps its own reference to the credentials and copies the pointer into the settings
  // when applied, so one option object can be given to several servers, which then share the
  // credentials.
  return std::make_shared<funcServerOption>([c = std::move(c)](serverOptions* o) { o->creds = c; });
}

ServerOptionPtr EventLoops(int n) {
  return std::make_shared<funcServerOption>([n](serverOptions* o) { o->eventLoops = n; });
}

ServerOptionPtr MaxRunningHandlers(uint32_t server, uint32_t perConnection, uint32_t waiting) {
  return std::make_shared<funcServerOption>([server, perConnection, waiting](serverOptions* o) {
    o->maxRunningHandlers = server;
    o->connRunningHandlers = perConnection;
    o->connWaitingStreams = waiting;
  });
}

ServerOptionPtr ConnectionSendBudget(int32_t bytes) {
  return std::make_shared<funcServerOption>(
      [bytes](serverOptions* o) { o->connectionSendBudget = bytes; });
}

ServerOptionPtr MaxResetStreams(uint32_t n, Duration window) {
  return std::make_shared<funcServerOption>([n, window](serverOptions* o) {
    o->maxResetStreams = n;
    o->resetStreamsWindow = window;
  });
}

// ---------------------------------------------------------------------------------------------
// Construction and registration

std::shared_ptr<Server> NewServer(std::vector<ServerOptionPtr> opts, const char* file, int line) {
  // Every call looks its codec up by name; the proto codec must be there.
  encoding::proto::Init();
  // Options edit a local copy in the order given, so the last write to a field wins, and null
  // entries are skipped. This has to be finished before the server is made, because its opts
  // member is const.
  serverOptions o = defaultServerOptions();
  for (const auto& opt : opts) {
    if (opt) opt->apply(&o);
  }
  // The constructor is public so that make_shared can call it; the Private tag marks it as
  // NewServer's, which is a friend and can name that type.
  auto s = std::make_shared<Server>(Server::Private{}, std::move(o));
  if (EnableTracing.load(std::memory_order_relaxed)) {
    s->events = trace::NewEventLog("zarn.Server", Sprintf("%s:%d", file, line));
  }
  if (channelz::IsOn()) {
    // Registration needs a weak_ptr to the server, and that exists only after make_shared has
    // returned, so this step cannot move into the constructor.
    s->channelzID = channelz::RegisterServer(std::make_shared<channelzServer>(s), "");
  }
  return s;
}

// The lambda for acceptWait_ captures this and touches quit only when called. That matters because
// quit is declared after it and is not yet constructed at this point. lis and conns start as empty
// containers rather than null pointers, since null is the mark of a stopped server.
Server::Server(Private, serverOptions o)
    : opts(std::move(o)),
      acceptWait_([this](Duration d) { return quit.Wait(Clock::now() + d); }),
      getMethodLogger_([](std::string_view m) { return blog::GetMethodLogger(m); }),
      // Stream tasks start on the loop of the connection that read them.
      startStreamTask_([](std::function<void()> fn) { return TryGo(std::move(fn)); }),
      lis(std::make_unique<std::map<listenSocket*, std::shared_ptr<listenSocket>>>()),
      conns(std::make_unique<std::set<std::shared_ptr<transport::ServerTransport>>>()) {}

Server::~Server() = default;

void Server::RegisterService(const ServiceDesc& sd, std::shared_ptr<ServiceImpl> impl) {
  // For a check made by HandlerTypeOf, a null impl fails too, because dynamic_cast of a null
  // pointer gives null. A descriptor without a Satisfies function skips the test altogether.
  if (sd.HandlerType.Satisfies != nullptr && !sd.HandlerType.Satisfies(impl.get())) {
    const ServiceImpl* ip = impl.get();
    // typeid on the dereferenced pointer names the dynamic type of the implementation. It would
    // throw for a null pointer, hence the separate text for that case.
    std::string implType = ip ? DemangledName(typeid(*ip)) : std::string("<nil>");
    zarnlog::Fatalf(
        "zarn: Server.RegisterService found the handler of type %v that does not "
        "satisfy %v",
        implType, sd.HandlerType.Name);
  }
  std::lock_guard<std::mutex> l(mu);
  printf("RegisterService(%q)", sd.ServiceName);
  // The dispatch reads m without the lock once serving has begun, so an insertion after that point
  // would race with it. The flag and the map are checked under the same lock that guards the
  // insertion.
  if (serve) {
    zarnlog::Fatalf("zarn: Server.RegisterService after Server.Serve for %q", sd.ServiceName);
  }
  if (m.count(sd.ServiceName) != 0) {
    zarnlog::Fatalf("zarn: Server.RegisterService found duplicate service registration for %q",
                    sd.ServiceName);
  }
  service srv;
  srv.server = std::move(impl);
  // The maps store addresses of elements inside sd.Methods and sd.Streams, so those vectors must
  // neither go away nor be resized while the server exists. When a name occurs twice in one list,
  // the later entry replaces the earlier one.
  for (const MethodDesc& d : sd.Methods) srv.md[d.MethodName] = &d;
  for (const StreamDesc& d : sd.Streams) srv.sd[d.StreamName] = &d;
  srv.mdata = sd.Metadata;
  m.emplace(sd.ServiceName, std::move(srv));
}

std::map<std::string, ServiceInfo> Server::GetServiceInfo() {
  // Registration is over before Serve; the lock only keeps an early caller from racing it.
  std::lock_guard<std::mutex> l(mu);
  std::map<std::string, ServiceInfo> ret;
  for (const auto& [name, srv] : m) {
    ServiceInfo info;
    info.Methods.reserve(srv.md.size() + srv.sd.size());
    // Unary methods are reported with both streaming flags false. Within the unary group and
    // within the streaming group, names come out in map order, that is sorted, not in the order of
    // the descriptor.
    for (const auto& [mname, d] : srv.md) info.Methods.push_back(MethodInfo{mname, false, false});
    for (const auto& [sname, d] : srv.sd) {
      info.Methods.push_back(MethodInfo{sname, d->ClientStreams, d->ServerStreams});
    }
    info.Metadata = srv.mdata;
    ret.emplace(name, std::move(info));
  }
  return ret;
}

// ---------------------------------------------------------------------------------------------
// Call context helpers

ContextPtr NewContextWithServerTransportStream(const ContextPtr& ctx,
                                               std::shared_ptr<ServerTransportStream> stream) {
  return WithValue(ctx, &kStreamKey, std::move(stream));
}

std::shared_ptr<ServerTransportStream> ServerTransportStreamFromContext(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  // The context hands values out as pointers to const, while header and trailer calls change the
  // stream, so the const is removed here. The result is null when the context has no stream under
  // the key.
  return std::const_pointer_cast<ServerTransportStream>(
      ctx->ValueAs<ServerTransportStream>(&kStreamKey));
}

Error SendHeader(const ContextPtr& ctx, const metadata::MD& md) {
  auto stream = ServerTransportStreamFromContext(ctx);
  if (!stream) {
    return status::Errorf(Code::Internal, "zarn: failed to fetch the stream from the context %v",
                          contextText(ctx));
  }
  // The transport's error is turned into a status error before a handler sees it, unlike in
  // SetTrailer below, which passes the stream's error on unchanged.
  if (Error err = stream->SendHeader(md)) return toRPCErr(err);
  return Error();
}

Error SetTrailer(const ContextPtr& ctx, const metadata::MD& md) {
  // This test comes before the lookup, so empty metadata succeeds even with a context that carries
  // no stream.
  if (md.Len() == 0) return Error();
  auto stream = ServerTransportStreamFromContext(ctx);
  if (!stream) {
    return status::Errorf(Code::Internal, "zarn: failed to fetch the stream from the context %v",
                          contextText(ctx));
  }
  return stream->SetTrailer(md);
}

// ---------------------------------------------------------------------------------------------
// Introspection and tracing

channelz::ServerInternalMetric Server::channelzMetric() {
  // The counters are loaded one by one with relaxed order, so the result is not one consistent
  // snapshot: a call that starts or ends between two loads may show up in one number and not in
  // another.
  channelz::ServerInternalMetric mt;
  mt.CallsStarted = czData.callsStarted.load(std::memory_order_relaxed);
  mt.CallsSucceeded = czData.callsSucceeded.load(std::memory_order_relaxed);
  mt.CallsFailed = czData.callsFailed.load(std::memory_order_relaxed);
  mt.LastCallStartedTimestamp = channelz::Time(std::chrono::duration_cast<channelz::Time::duration>(
      std::chrono::nanoseconds(czData.lastCallStartedTime.load(std::memory_order_relaxed))));
  return mt;
}

void Server::incrCallsStarted() {
  czData.callsStarted.fetch_add(1, std::memory_order_relaxed);
  czData.lastCallStartedTime.store(transport::nowUnixNanos(), std::memory_order_relaxed);
}
void Server::incrCallsSucceeded() { czData.callsSucceeded.fetch_add(1, std::memory_order_relaxed); }
void Server::incrCallsFailed() { czData.callsFailed.fetch_add(1, std::memory_order_relaxed); }

ContextPtr serverTraceContext(const ContextPtr& ctx, const std::string& method) {
  // With tracing off the context comes back unchanged, and newTraceInfo then finds no trace that
  // was put there by this function.
  if (!EnableTracing.load(std::memory_order_relaxed)) return ctx;
  return trace::NewContext(ctx, trace::New("zarn.Recv." + methodFamily(method), method));
}

std::unique_ptr<traceInfo> Server::newTraceInfo(transport::ServerTransport* t,
                                                const transport::StreamPtr& stream) {
  if (!EnableTracing.load(std::memory_order_relaxed)) return nullptr;
  auto tr = trace::FromContext(stream->Context());
  // The flag may have been switched on after this stream's context was made; such a stream has no
  // trace and is handled as an untraced one.
  if (!tr) return nullptr;
  // Zero stands for no deadline. A deadline that has already passed gives a negative value, which
  // is not clamped here.
  Duration left = Duration::zero();
  if (auto dl = stream->Context()->Deadline()) left = *dl - Clock::now();
  auto info = std::make_unique<traceInfo>();
  info->tr = std::move(tr);
  info->firstLine = std::make_shared<firstLine>(false, t->RemoteAddr(), left);
  return info;
}

std::shared_ptr<blog::MethodLogger> Server::methodLogger(std::string_view method) {
  return getMethodLogger_(method);
}

// ---------------------------------------------------------------------------------------------
// Dispatch

const baseCodec* Server::getCodec(const std::string& contentSubtype) const {
  // A codec set on the server overrides whatever the client asked for. Otherwise the content
  // subtype decides, and an empty or unregistered subtype falls back to the proto codec, which
  // NewServer made available. With no "json" codec registered, for instance, a "json" request is
  // decoded as proto.
  if (opts.codec) return opts.codec.get();
  if (!contentSubtype.empty()) {
    if (const baseCodec* c = encoding::GetCodec(contentSubtype)) return c;
  }
  return encoding::GetCodec(encoding::proto::Name);
}

// Picks the request's decompressor and the response's compressor separately. If the request names
// "gzip", neither opts.dc nor opts.cp is set and gzip is registered, both c.decomp and c.comp are
// gzip. If the request is "identity" under the same settings, everything in the choice stays unset
// and the response goes uncompressed.
std::pair<compressionChoice, status::Status> chooseCompression(const serverOptions& opts,
                                                               transport::Stream* stream) {
  compressionChoice c;
  const std::string rc = stream->RecvCompress();
  const bool encoded = !rc.empty() && rc != "identity";
  // The legacy decompressor takes precedence, but just when its type equals the request's
  // encoding; for a different encoding the registry is asked.
  if (opts.dc && opts.dc->Type() == rc) {
    c.dc = opts.dc.get();
  } else if (encoded) {
    c.decomp = encoding::GetCompressor(rc);
    if (c.decomp == nullptr) {
      return {c, status::Newf(Code::Unimplemented,
                              "zarn: Decompressor is not installed for zarn-encoding %q", rc)};
    }
  }
  if (opts.cp) {
    c.cp = opts.cp.get();
    // The name is set on the stream before the handler runs, because the handler may send the
    // header itself and the header has to announce the encoding.
    stream->SetSendCompress(c.cp->Type());
  } else if (encoded) {
    // The response goes in the request's encoding when we have it, else uncompressed.
    c.comp = encoding::GetCompressor(rc);
    // A null here is possible when opts.dc took the request, since an encoding that is missing
    // from the registry has otherwise already been refused above.
    if (c.comp != nullptr) stream->SetSendCompress(rc);
  }
  // The default-made status counts as absent, which is what the caller tests for.
  return {c, status::Status()};
}

void Server::handleStream(transport::ServerTransport* t, const transport::StreamPtr& stream,
                          traceInfo* trInfo) {
  const std::string& path = stream->Method();
  std::string_view sm = path;
  // The leading slash is optional: "/pkg.Echo/Say" and "pkg.Echo/Say" reach the same method. The
  // views below point into the path, so it must stay in place while they are used.
  if (!sm.empty() && sm.front() == '/') sm.remove_prefix(1);
  // Splitting at the last slash lets a service name contain slashes: "/a/b/c" gives service "a/b"
  // and method "c". A path such as "/Say" has none left after the first is removed and is refused
  // as malformed.
  size_t pos = sm.rfind('/');
  if (pos == std::string_view::npos) {
    if (trInfo) {
      trInfo->tr->LazyLog(
          std::make_shared<stringer>(Sprintf("Malformed method name %q", std::string(sm))), true);
      trInfo->tr->SetError();
    }
    std::string errDesc = Sprintf("malformed method name: %q", path);
    if (Error err = t->WriteStatus(stream, status::New(Code::ResourceExhausted, errDesc))) {
      if (trInfo) {
        trInfo->tr->LazyPrintf("%v", err);
        trInfo->tr->SetError();
      }
      zarnlog::Warningf("zarn: Server.handleStream failed to write status: %v", err);
    }
    if (trInfo) trInfo->tr->Finish();
    return;
  }
  std::string_view serviceName = sm.substr(0, pos);
  std::string_view methodName = sm.substr(pos + 1);

  // Read without mu, which relies on RegisterService refusing entries once serving has begun. The
  // map's transparent comparator allows a lookup by string_view without building a string.
  auto srvIt = m.find(serviceName);
  const bool knownService = srvIt != m.end();
  if (knownService) {
    service& srv = srvIt->second;
    // Unary methods are tried first, so a name present in both maps runs as unary. From here
    // processUnaryRPC writes the status and finishes the trace on its own, which is why the return
    // skips the Finish call at the end.
    if (auto it = srv.md.find(methodName); it != srv.md.end()) {
      (void)processUnaryRPC(t, stream, &srv, it->second, trInfo);
      return;
    }
    if (auto it = srv.sd.find(methodName); it != srv.sd.end()) {
      (void)processStreamingRPC(t, stream, &srv, it->second, trInfo);
      return;
    }
  }
  // Unknown service, or unknown method of a known one.
  if (opts.unknownStreamDesc) {
    (void)processStreamingRPC(t, stream, nullptr, opts.unknownStreamDesc.get(), trInfo);
    return;
  }
  std::string errDesc = knownService ? Sprintf("unknown method %v for service %v",
                                               std::string(methodName), std::string(serviceName))
                                     : Sprintf("unknown service %v", std::string(serviceName));
  if (trInfo) {
    trInfo->tr->LazyPrintf("%s", errDesc);
    trInfo->tr->SetError();
  }
  // The call still needs a status so that the client learns its outcome. If that write fails, the
  // failure is logged and traced, and no second attempt is made.
  if (Error err = t->WriteStatus(stream, status::New(Code::Unimplemented, errDesc))) {
    if (trInfo) {
      trInfo->tr->LazyPrintf("%v", err);
      trInfo->tr->SetError();
    }
    zarnlog::Warningf("zarn: Server.handleStream failed to write status: %v", err);
  }
  if (trInfo) trInfo->tr->Finish();
}

// ---------------------------------------------------------------------------------------------
// Unary calls

Error Server::sendResponse(transport::ServerTransport* t, const transport::StreamPtr& stream,
                           const google::protobuf::Message* msg, Compressor* cp,
                           const transport::Options& options, const encoding::Compressor* comp) {
  // The steps run in a fixed order: encode, compress, check sizes, write, report. An error before
  // the write means that no part of this message has gone out, so processUnaryRPC can still send a
  // status in its place.
  auto [data, err] = encode(getCodec(stream->ContentSubtype()), msg);
  if (err) {
    zarnlog::Errorln("zarn: server failed to encode response: ", err);
    return err;
  }
  // The encoded bytes are held by a shared pointer because they are needed twice: msgHeader may
  // use them for the payload, and the stats event reads them after the write.
  auto encoded = std::make_shared<const std::string>(std::move(data));
  auto [compData, cerr] = compress(*encoded, cp, comp);
  if (cerr) {
    zarnlog::Errorln("zarn: server failed to compress response: ", cerr);
    return cerr;
  }
  std::shared_ptr<const std::string> compressed;
  // An empty optional means that nothing was compressed; the null pointer then passes that on to
  // msgHeader.
  if (compData) compressed = std::make_shared<const std::string>(std::move(*compData));
  if (compressed && compressed->size() > maxFrameMessageLength) {
    return status::Errorf(Code::ResourceExhausted, "zarn: message too large (%d bytes)",
                          compressed->size());
  }
  auto [hdr, payload] = msgHeader(encoded, compressed);
  // The limit applies to the payload about to be written, not to the encoded size, and a payload
  // of exactly the limit passes. The cast keeps the comparison signed.
  if (static_cast<int64_t>(payload->size()) > opts.maxSendMessageSize) {
    return status::Errorf(Code::ResourceExhausted,
                          "zarn: trying to send message larger than max (%d vs. %d)",
                          payload->size(), opts.maxSendMessageSize);
  }
  // Taken before the call to Write, because payload is moved into it and can no longer be asked
  // for its size afterwards.
  const size_t payloadLength = payload->size();
  Error werr = t->Write(stream, std::move(hdr), std::move(payload), options);
  // The event is sent for successful writes only. If 100 encoded bytes were compressed to 60,
  // Length is 100 and WireLength is 60 plus headerLen.
  if (!werr && opts.statsHandler) {
    stats::OutPayload op;
    op.Client = false;
    op.Payload = msg;
    op.Data = *encoded;
    op.Length = static_cast<int>(encoded->size());
    op.WireLength = static_cast<int>(payloadLength + headerLen);
    op.SentTime = wallNow();
    opts.statsHandler->HandleRPC(stream->Context(), op);
  }
  return werr;
}

callAccounting::callAccounting(Server* s, const transport::StreamPtr& stream, const Error& err)
    : s_(s), stream_(stream), err_(err), cz_(channelz::IsOn()), sh_(s->opts.statsHandler.get()) {
  if (cz_) s_->incrCallsStarted();
  if (sh_) {
    beginTime_ = wallNow();
    stats::Begin begin;
    begin.Client = false;
    begin.BeginTime = beginTime_;
    sh_->HandleRPC(stream_->Context(), begin);
  }
}

callAccounting::~callAccounting() {
  if (sh_) {
    stats::End end;
    end.Client = false;
    end.BeginTime = beginTime_;
    end.EndTime = wallNow();
    // EOF is treated as a normal end: End carries no error, and the call is counted as succeeded
    // below. Other errors are reported as status errors.
    if (err_ && !isEOF(err_)) end.Error = toRPCErr(err_);
    sh_->HandleRPC(stream_->Context(), end);
  }
  if (cz_) {
    if (!err_ || isEOF(err_)) {
      s_->incrCallsSucceeded();
    } else {
      s_->incrCallsFailed();
    }
  }
}

Error Server::processUnaryRPC(transport::ServerTransport* t, const transport::StreamPtr& stream,
                              service* srv, const MethodDesc* md, traceInfo* trInfo) {
  // The call's result, as the exit steps below see it.
  Error err;

  // Built after err and destroyed before it, so the destructor can report the call's final result.
  // Each return path below must store its result in err first. traceExit is declared later and so
  // runs earlier: the trace is finished before the End event goes out.
  callAccounting accounting(this, stream, err);
  const bool cz = channelz::IsOn();
  stats::Handler* const sh = opts.statsHandler.get();

  if (trInfo) trInfo->tr->LazyLog(trInfo->firstLine, false);
  deferred traceExit([&] {
    if (!trInfo) return;
    if (err && !isEOF(err)) {
      trInfo->tr->LazyPrintf("%v", err);
      trInfo->tr->SetError();
    }
    trInfo->tr->Finish();
  });

  std::shared_ptr<blog::MethodLogger> binlog = methodLogger(stream->Method());
  if (binlog) logClientHeader(binlog.get(), stream->Context(), stream->Method());

  auto [comp, compStatus] = chooseCompression(opts, stream.get());
  // No request has been read yet at this point. The client gets the Unimplemented status and the
  // handler is not run.
  if (!compStatus.absent()) {
    (void)t->WriteStatus(stream, compStatus);
    err = compStatus.Err();
    return err;
  }

  std::unique_ptr<payloadInfo> payInfo;
  // Sizes are collected when a stats handler or a binary log exists; otherwise a null pointer is
  // passed. The decode function depends on this: whenever sh is set, payInfo is set too.
  if (sh || binlog) payInfo = std::make_unique<payloadInfo>();
  serverStreamReader reader(stream.get());
  parser p(&reader);
  auto [d, rerr] = recvAndDecompress(&p, *stream, comp.dc, opts.maxReceiveMessageSize,
                                     payInfo.get(), comp.decomp);
  if (rerr) {
    // A request that ends before one whole message arrived is answered too, so the client never
    // waits for a reply that will not come and the stream is retired.
    Error e =
        rerr.As<status::StatusCarrier>() ? rerr : status::NewError(Code::Internal, rerr.Text());
    if (Error werr = t->WriteStatus(stream, status::Convert(e))) {
      zarnlog::Warningf("zarn: Server.processUnaryRPC failed to write status %v", werr);
    }
    // Stores the converted error, so that trace and accounting report the same status the client
    // was sent.
    err = e;
    return err;
  }
  // Counted once a whole message has been received and decompressed, whether or not it decodes
  // later.
  if (cz) t->IncrMsgRecv();

  const baseCodec* const codec = getCodec(stream->ContentSubtype());
  // What the decode function reads; it lives on this frame, which outlives the handler.
  struct decodeState {
    const std::string* data;
    const baseCodec* codec;
    stats::Handler* sh;
    payloadInfo* payInfo;
    blog::MethodLogger* binlog;
    traceInfo* trInfo;
    const ContextPtr* ctx;
  } ds{&d, codec, sh, payInfo.get(), binlog.get(), trInfo, &stream->Context()};
  // Decoding happens when the handler asks for it, not before. The function holds a reference to
  // ds, so it must not be called after the handler has returned.
  DecodeFunc df = [&ds](google::protobuf::Message* v) -> Error {
    // A decoding failure goes back to the handler as its result. No stats event, log entry or
    // trace line is made for the message then, and the handler is expected to return the error,
    // which ends the call with that status.
    if (Error e = ds.codec->Unmarshal(*ds.data, v)) {
      return status::Errorf(Code::Internal, "zarn: error unmarshalling request: %v", e);
    }
    if (ds.sh) {
      stats::InPayload in;
      in.Client = false;
      in.RecvTime = wallNow();
      in.Payload = v;
      // Data and Length describe the bytes after decompression; WireLength comes from what was
      // recorded while receiving.
      in.Data = *ds.data;
      in.Length = static_cast<int>(ds.data->size());
      in.WireLength = static_cast<int>(ds.payInfo->wireLength);
      ds.sh->HandleRPC(*ds.ctx, in);
    }
    if (ds.binlog) {
      blog::ClientMessage cm;
      cm.Message = std::string_view(*ds.data);
      ds.binlog->Log(cm);
    }
    if (ds.trInfo) ds.trInfo->tr->LazyLog(std::make_shared<payload>(false, v), true);
    return Error();
  };

  // The handler gets a child context carrying the stream, which is how SendHeader and SetTrailer
  // find it when given just the context.
  ContextPtr ctx = NewContextWithServerTransportStream(stream->Context(),
                                                       std::make_shared<transportStream>(stream));
  auto [reply, appErr] = md->Handler(srv->server.get(), ctx, df, opts.unaryInt);
  if (appErr) {
    status::Status appStatus = status::Convert(appErr);
    // A plain error is replaced by its status form, so that the log, the trace and the accounting
    // see what the client sees.
    if (!appErr.As<status::StatusCarrier>()) appErr = appStatus.Err();
    if (trInfo) {
      trInfo->tr->LazyLog(std::make_shared<stringer>(appStatus.Message()), true);
      trInfo->tr->SetError();
    }
    if (Error werr = t->WriteStatus(stream, appStatus)) {
      zarnlog::Warningf("zarn: Server.processUnaryRPC failed to write status: %v", werr);
    }
    if (binlog) {
      // Headers are logged after WriteStatus, once the response is settled. On this path an empty
      // header gets no entry, while the success path logs one regardless.
      if (metadata::MD h = stream->Header().first; h.Len() > 0) {
        blog::ServerHeader sh2;
        sh2.Header = std::move(h);
        binlog->Log(sh2);
      }
      blog::ServerTrailer st;
      st.Trailer = stream->Trailer();
      st.Err = appErr;
      binlog->Log(st);
    }
    err = appErr;
    return err;
  }
  if (trInfo) trInfo->tr->LazyLog(std::make_shared<stringer>("OK"), false);

  transport::Options wopts;
  // A unary call has exactly one response message, so its write is marked as the last; what
  // follows is the status.
  wopts.Last = true;
  if (Error serr = sendResponse(t, stream, reply.get(), comp.cp, wopts, comp.comp)) {
    // On EOF the call ends quietly: no status is written, no binary log entries are made, and the
    // accounting counts it as succeeded.
    if (isEOF(serr)) {
      err = serr;
      return err;
    }
    if (serr.As<status::StatusCarrier>()) {
      // A status error, such as the ResourceExhausted for a response over the size limit, can
      // still be told to the client in place of the response.
      if (Error werr = t->WriteStatus(stream, status::Convert(serr))) {
        zarnlog::Warningf("zarn: Server.processUnaryRPC failed to write status: %v", werr);
      }
    } else if (!serr.As<transport::ConnectionError>()) {
      // A connection error skips both branches, since a status could not reach the client over
      // that connection. An error of any other kind is outside what sendResponse is expected to
      // return and is fatal.
      zarnlog::Fatalf("zarn: Unexpected error (%T) from sendResponse: %v", serr, serr);
    }
    if (binlog) {
      blog::ServerHeader sh2;
      sh2.Header = stream->Header().first;
      binlog->Log(sh2);
      blog::ServerTrailer st;
      st.Trailer = stream->Trailer();
      binlog->Log(st);
    }
    err = serr;
    return err;
  }
  if (binlog) {
    blog::ServerHeader sh2;
    sh2.Header = stream->Header().first;
    binlog->Log(sh2);
    blog::ServerMessage sm;
    // No response object went out as an empty message.
    if (reply) {
      // The cast to the base pointer selects the message form of the field, as opposed to the raw
      // bytes used for client messages.
      sm.Message = static_cast<const google::protobuf::MessageLite*>(reply.get());
    } else {
      sm.Message = std::string_view();
    }
    binlog->Log(sm);
  }
  // Reached only when the response was written without error, so failed sends are not counted.
  if (cz) t->IncrMsgSent();
  if (trInfo) trInfo->tr->LazyLog(std::make_shared<payload>(true, reply.get()), true);
  // The result of this write becomes the call's result: a response that went out but whose OK
  // status could not be written counts as a failed call, unless the error is EOF. The trailer is
  // logged afterwards in either case.
  err = t->WriteStatus(stream, status::LastingOK());
  if (binlog) {
    blog::ServerTrailer st;
    st.Trailer = stream->Trailer();
    binlog->Log(st);
  }
  return err;
}

}  // namespace zarn
