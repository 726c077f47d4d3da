// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http2_client.h"

#include <algorithm>
#include <cctype>

#include "zarn/base/loop.h"
#include "zarn/base/timer.h"
#include "zarn/codes/codes.h"
#include "zarn/credentials/credentials.h"
#include "zarn/internal/channelz/channelz.h"
#include "zarn/internal/syscall/syscall.h"
#include "zarn/internal/transport/bdp_estimator.h"
#include "zarn/internal/transport/flowcontrol.h"
#include "zarn/internal/transport/http2/framer.h"
#include "zarn/internal/transport/http_util.h"
#include "zarn/internal/transport/loopy.h"
#include "zarn/peer/peer.h"
#include "zarn/stats/stats.h"

namespace zarn::internal::transport {

using codes::Code;

namespace {

// The client transport a stream belongs to, while both live.
std::shared_ptr<http2Client> ownerOf(const Stream* s) {
  // Null when the transport is gone or the stream has no owner yet, so callers test the result.
  // The static cast holds because newStreamRecord sets `owner` from this class's own
  // weak_from_this().
  return std::static_pointer_cast<http2Client>(s->owner.lock());
}
// A header frame borrows its stream's owner, copied in setUpHeaderFrame, so a frame waiting in the
// queue does not keep the transport alive.
std::shared_ptr<http2Client> ownerOf(const headerFrame* h) {
  return std::static_pointer_cast<http2Client>(h->owner.lock());
}

// The identifier updateFlowControl puts in a queued SETTINGS; start() writes its first SETTINGS
// through the http2::SettingID names instead.
constexpr uint16_t kSettingsInitialWindowSize = 4;
constexpr uint32_t kErrNo = 0;
// HTTP/2 error code CANCEL. CloseStream sends it when the caller gives up on a stream with an
// error.
constexpr uint32_t kErrCancel = 8;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char may hold for bytes from 0x80 up.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// HTTP/2 forbids these in field names and values; sending one would be a protocol error or,
// worse, a header-injection vector.
bool validFieldText(std::string_view s, bool isName) {
  // Reading bytes as unsigned keeps 0x80 and above out of the `<= 0x20` test below; as signed
  // chars they would be negative and a name holding them would be refused.
  for (unsigned char c : s) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
    // Names also refuse controls, space, DEL and capitals: "x-id" passes, "x-Id" and "x id" do
    // not. Values may hold such bytes, apart from the three refused above.
    if (isName && (c <= 0x20 || c == 0x7f || (c >= 'A' && c <= 'Z'))) return false;
  }
  // An empty value is valid, an empty name is not.
  return !(isName && s.empty());
}

}  // namespace

// An error that does not say whether it is temporary counts as temporary, so the caller may try
// again.
bool isTemporary(const ::zarn::Error& err) {
  std::optional<bool> t = err.Temporary();
  if (t.has_value()) return *t;
  return true;
}

http2Client::http2Client(Private) {}

// Defined here, where the types the transport holds by unique_ptr, such as framer and trInFlow,
// are complete and can be deleted.
http2Client::~http2Client() = default;

// Returns either a started transport or a null one with the error. `connectCtx` bounds just the
// dial and the handshake; the transport's own life hangs on a context derived from `ctx`. It must
// be built by make_shared, since start() calls weak_from_this() and shared_from_this().
std::pair<std::shared_ptr<ClientTransport>, ::zarn::Error> NewClientTransport(
    const ContextPtr& connectCtx, const ContextPtr& ctx, const TargetInfo& target,
    const ConnectOptions& opts, std::function<void()> onPrefaceReceipt,
    std::function<void(GoAwayReason)> onGoAway, std::function<void()> onClose) {
  auto t = std::make_shared<http2Client>(http2Client::Private{});
  // The callbacks are stored before start(), because start() launches the reader task and may call
  // Close(), which uses onClose_.
  t->onPrefaceReceipt_ = std::move(onPrefaceReceipt);
  t->onGoAway_ = std::move(onGoAway);
  t->onClose_ = std::move(onClose);
  if (::zarn::Error err = t->start(connectCtx, ctx, target, opts)) return {nullptr, err};
  return {t, ::zarn::Error()};
}

::zarn::Error http2Client::start(const ContextPtr& connectCtx, const ContextPtr& parent,
                                 const TargetInfo& target, const ConnectOptions& opts) {
  auto [ctx, cancel] = WithCancel(parent);
  // Set before the dial so that the failure paths below have a context to cancel.
  ctx_ = ctx;
  cancel_ = cancel;

  // 2. Dial.
  std::pair<ConnPtr, ::zarn::Error> dialed =
      opts.Dialer ? opts.Dialer(connectCtx, target.Addr) : DialTCP(connectCtx, target.Addr);
  // No connection exists yet, so cancelling the context is all there is to undo. With
  // FailOnNonTempDialError the error keeps its own temporary flag; without it a dial failure is
  // reported as temporary whatever its cause.
  if (dialed.second) {
    cancel_();
    if (opts.FailOnNonTempDialError) {
      return connectionErrorf(isTemporary(dialed.second), dialed.second,
                              "transport: error while dialing: %v", dialed.second);
    }
    return connectionErrorf(true, dialed.second, "transport: Error while dialing %v",
                            dialed.second);
  }
  conn_ = dialed.first;
  // Undoes the steps up to the handshake, before tasks, stats or channelz know the transport;
  // later failures go through Close(). It closes whatever conn_ holds at that moment: the raw
  // connection if the handshake fails.
  auto fail = [&](::zarn::Error err) {
    cancel_();
    conn_->Close();
    return err;
  };

  // 3. Keepalive.
  kp_ = opts.KeepaliveParams;
  // Zero means unset and gets the default. To turn keepalive off, Time must be `infinity`.
  if (kp_.Time == Duration::zero()) kp_.Time = defaultClientKeepaliveTime;
  if (kp_.Timeout == Duration::zero()) kp_.Timeout = defaultClientKeepaliveTimeout;
  if (kp_.Time != infinity) {
    // Done on the dialed connection, before the handshake puts another object in conn_. The kernel
    // then gives up on unacknowledged data after the same Timeout that keepalive allows its ping.
    if (::zarn::Error err = syscall::SetTCPUserTimeout(*conn_, kp_.Timeout)) {
      return fail(
          connectionErrorf(false, err, "transport: failed to set TCP_USER_TIMEOUT: %v", err));
    }
    keepaliveEnabled_ = true;
  }

  // 4. Credentials.
  std::shared_ptr<credentials::TransportCredentials> transportCreds = opts.TransportCredentials;
  perRPCCreds_ = opts.PerRPCCredentials;
  if (opts.CredsBundle) {
    // A bundle's transport credentials replace the ones in the options, while its per-RPC
    // credentials are added after them.
    if (auto tc = opts.CredsBundle->TransportCredentials()) transportCreds = tc;
    if (auto pc = opts.CredsBundle->PerRPCCredentials()) perRPCCreds_.push_back(pc);
  }

  // 5. Handshake.
  if (transportCreds) {
    auto [secured, authInfo, err] =
        transportCreds->ClientHandshake(connectCtx, target.Authority, conn_);
    if (err) {
      return fail(connectionErrorf(isTemporary(err), err,
                                   "transport: authentication handshake failed: %v", err));
    }
    // From here on all traffic, the preface included, goes through the connection the handshake
    // returned.
    conn_ = secured;
    authInfo_ = authInfo;
    scheme_ = "https";
    // getCallAuthData relies on this flag to refuse credentials that require a secure transport.
    isSecure_ = true;
  } else {
    scheme_ = "http";
  }

  // 6. Windows.
  bool dynamicWindow = true;
  uint32_t icwz = defaultWindowSize;
  // A size below the default, zero included, is ignored and leaves the default in place. Setting
  // either window to the default or more turns the estimator off, so that it cannot override a
  // size the user chose.
  if (opts.InitialConnWindowSize >= static_cast<int32_t>(defaultWindowSize)) {
    icwz = static_cast<uint32_t>(opts.InitialConnWindowSize);
    dynamicWindow = false;
  }
  if (opts.InitialWindowSize >= static_cast<int32_t>(defaultWindowSize)) {
    initialWindowSize_ = opts.InitialWindowSize;
    dynamicWindow = false;
  }

  // 7. Framer.
  uint32_t maxHeaderListSize =
      opts.MaxHeaderListSize ? *opts.MaxHeaderListSize : defaultClientMaxHeaderListSize;
  // Built after the handshake because it keeps the connection it is given, which has to be the
  // secured one.
  framer_ =
      std::make_unique<framer>(conn_, opts.WriteBufferSize, opts.ReadBufferSize, maxHeaderListSize);

  // 8. The record.
  remoteAddr_ = conn_->RemoteAddr();
  localAddr_ = conn_->LocalAddr();
  {
    // One peer record is built per connection and shared by its streams: newStreamRecord hands the
    // pointer to each as `value`.
    auto pr = std::make_shared<peer::Peer>();
    pr->Addr = remoteAddr_;
    pr->AuthInfo = authInfo_;
    peer_ = std::move(pr);
  }
  userAgent_ = opts.UserAgent;
  md_ = target.Metadata;
  fc_ = std::make_unique<trInFlow>(icwz);
  controlBuf_ = std::make_unique<controlBuffer>(ctx_);
  statsHandler_ = opts.StatsHandler;
  if (dynamicWindow) {
    std::weak_ptr<http2Client> weak = weak_from_this();
    // The transport owns the estimator and the estimator owns this callback, so a counted pointer
    // here would form a cycle and neither would be freed. `initialWindowSize` is the constant, not
    // the member initialWindowSize_.
    bdpEst_ = std::make_unique<bdpEstimator>(initialWindowSize, [weak](uint32_t n) {
      if (auto t = weak.lock()) t->updateFlowControl(n);
    });
  }

  // 9. Stats.
  if (statsHandler_) {
    stats::ConnTagInfo info;
    info.RemoteAddr = remoteAddr_;
    info.LocalAddr = localAddr_;
    // The handler's tagged context replaces ctx_, so HandleConn sees it here and again for ConnEnd
    // in Close().
    ctx_ = statsHandler_->TagConn(ctx_, info);
    stats::ConnBegin begin;
    begin.Client = true;
    statsHandler_->HandleConn(ctx_, begin);
  }

  // 10. Introspection.
  if (channelz::IsOn()) {
    // The id is kept so that Close() can remove the entry; it skips removal when the id is 0.
    channelzID_ = channelz::RegisterNormalSocket(
        shared_from_this(), opts.ChannelzParentID,
        Sprintf("%s -> %s", localAddr_.String(), remoteAddr_.String()));
  }

  // 11. Keepalive and reader tasks start before the preface is written.
  auto self = shared_from_this();
  // The connection's tasks share one loop, so their hand-offs stay on one thread.
  EventLoop* loop = LoopGroup::Shared(opts.EventLoops).Next();
  loop_ = loop;
  // By now a task may be running and stats and channelz may know the connection, so failures go
  // through Close(), which ends those too.
  auto noTask = [this] {
    Close();
    return connectionErrorf(true, ::zarn::Error(), "transport: failed to start a task: %s",
                            "out of memory");
  };
  // Each task holds `self`, so the transport outlives them even if the caller drops it. With
  // keepalive off, just the reader starts here.
  if ((keepaliveEnabled_ && !loop->Go([self] { self->keepalive(); })) ||
      !loop->Go([self] { self->reader(); })) {
    return noTask();
  }

  // 12. Preface, straight on the connection.
  auto [n, werr] = conn_->Write(http2::kClientPreface.data(), http2::kClientPreface.size());
  if (werr) {
    Close();
    return connectionErrorf(true, werr, "transport: failed to write client preface: %v", werr);
  }
  // A short write is an error even when the connection reports none, since the server cannot make
  // sense of frames after a partial preface.
  if (n != http2::kClientPreface.size()) {
    Close();
    return connectionErrorf(true, ::zarn::Error(),
                            "transport: preface mismatch, wrote %d bytes; want %d", n,
                            http2::kClientPreface.size());
  }

  // 13. First SETTINGS, always.
  std::vector<http2::Setting> ss;
  // A window equal to the default needs no setting. The list may end up empty, and the frame is
  // still written because the HTTP/2 preface must be followed by a SETTINGS frame.
  if (initialWindowSize_ != static_cast<int32_t>(defaultWindowSize)) {
    ss.push_back({http2::SettingID::kInitialWindowSize, static_cast<uint32_t>(initialWindowSize_)});
  }
  if (opts.MaxHeaderListSize) {
    ss.push_back({http2::SettingID::kMaxHeaderListSize, *opts.MaxHeaderListSize});
  }
  if (::zarn::Error err = framer_->fr().WriteSettings(ss)) {
    Close();
    return connectionErrorf(true, err, "transport: failed to write initial settings frame: %v",
                            err);
  }
  // 14. Connection window beyond the default.
  if (icwz != defaultWindowSize) {
    // SETTINGS cannot change the connection's window, so the difference goes out as a
    // WINDOW_UPDATE on stream 0. With icwz 1000 bytes above the default, the increment is 1000.
    if (::zarn::Error err = framer_->fr().WriteWindowUpdate(0, icwz - defaultWindowSize)) {
      Close();
      return connectionErrorf(true, err, "transport: failed to write window update: %v", err);
    }
  }
  // 15. Flush; its error is returned as it is.
  if (::zarn::Error err = framer_->Flush()) return err;

  // 16. Writer.
  if (!loop->Go([self] { self->writerTask(); })) return noTask();
  return ::zarn::Error();
}

// Runs loopy until it returns, then decides who closes the connection. The raw pointers given to
// loopy stay valid because the task started in start() holds the transport.
void http2Client::writerTask() {
  loopyWriter loopy(side::clientSide, framer_.get(), controlBuf_.get(), bdpEst_.get());
  std::weak_ptr<http2Client> weak = weak_from_this();
  loopy.onStreamFlowControlError = [weak](uint32_t id) {
    auto t = weak.lock();
    if (!t) return;
    // Null if the stream has finished meanwhile, in which case there is nothing left to fail.
    if (StreamPtr s = t->getStream(id)) {
      status::Status st = status::New(codes::Code::Internal,
                                      "transport: the server overflowed the stream's send window");
      t->closeStream(s, st.Err(), false, 0, st, nullptr, false);
    }
  };
  ::zarn::Error err = loopy.run();
  if (err) errorf("transport: loopyWriter.run returning. Err: %v", err);
  // A network error is left for the reader, which may still have buffered frames to read.
  if (!err || !framer_->IsConnWriteError(err)) conn_->Close();
  // Fired last, so a waiter on writerDone_ knows that the writer has finished with the framer and,
  // where it had to, closed the connection.
  writerDone_.Fire();
}

// ---------------------------------------------------------------------------------------------
// Request header block

std::string http2Client::createAudience(const CallHdr& callHdr) const {
  // Without credentials nobody reads the audience, so the strings are not built.
  if (perRPCCreds_.empty() && !callHdr.Creds) return "";
  std::string host = callHdr.Host;
  if (host.size() >= 4 && host.compare(host.size() - 4, 4, ":443") == 0) {
    host.resize(host.size() - 4);
  }
  std::string method = callHdr.Method;
  size_t pos = method.rfind('/');
  if (pos != std::string::npos) method.resize(pos);
  return "https://" + host + method;
}

std::pair<std::map<std::string, std::string>, ::zarn::Error> http2Client::getTrAuthData(
    const ContextPtr& ctx, const std::string& audience) {
  std::map<std::string, std::string> out;
  for (const auto& c : perRPCCreds_) {
    auto [data, err] = c->GetRequestMetadata(ctx, {audience});
    if (err) {
      // An error that already carries a status reaches the caller unchanged; others are wrapped as
      // Unauthenticated. The first failure ends the loop and drops what earlier credentials
      // returned.
      if (err.As<status::StatusCarrier>()) return {{}, err};
      return {{}, status::Errorf(Code::Unauthenticated, "transport: %v", err)};
    }
    // Names are lower-cased before they serve as keys, so "Authorization" from one credential and
    // "authorization" from a later one make one entry, and the later value wins.
    for (auto& [k, v] : data) out[lower(k)] = v;
  }
  return {std::move(out), ::zarn::Error()};
}

std::pair<std::map<std::string, std::string>, ::zarn::Error> http2Client::getCallAuthData(
    const ContextPtr& ctx, const std::string& audience, const CallHdr& callHdr) {
  std::map<std::string, std::string> out;
  if (!callHdr.Creds) return {out, ::zarn::Error()};
  // Checked before the credentials are asked for anything, so no secret is fetched for a
  // connection that may not carry it.
  if (!isSecure_ && callHdr.Creds->RequireTransportSecurity()) {
    return {
        {},
        status::NewError(Code::Unauthenticated,
                         "transport: cannot send secure credentials on an insecure connection")};
  }
  auto [data, err] = callHdr.Creds->GetRequestMetadata(ctx, {audience});
  if (err) return {{}, status::Errorf(Code::Internal, "transport: %v", err)};
  for (auto& [k, v] : data) out[lower(k)] = v;
  return {std::move(out), ::zarn::Error()};
}

std::shared_ptr<const std::vector<HeaderField>> http2Client::requestStart(const CallHdr& callHdr) {
  {
    // The lock covers the copy of the shared pointer as well as the search. After that the fields
    // belong to the caller too, even if the slot is reused.
    std::lock_guard<std::mutex> l(startsMu_);
    if (const startFields* known = knownStartLocked(callHdr)) return known->fields;
  }
  return newRequestStart(callHdr);
}

const http2Client::startFields* http2Client::knownStartLocked(const CallHdr& callHdr) {
  // The caller must hold startsMu_, and the returned pointer is good just as long as it does. The
  // key leaves out the scheme and user agent because start() fixes them for the whole connection.
  return starts_.find([&](const startFields& s) {
    return s.method == callHdr.Method && s.host == callHdr.Host &&
           s.subtype == callHdr.ContentSubtype;
  });
}

// Apart from requestStart: the fields built here would take room in the frame of every call's
// deepest path, whose stack lines are cold again by the time the call ends.
std::shared_ptr<const std::vector<HeaderField>> http2Client::newRequestStart(
    const CallHdr& callHdr) {
  // Built outside the lock, so other calls are not held up while the strings are copied. The
  // vector is const because several header frames may read it at once.
  auto fields = std::make_shared<const std::vector<HeaderField>>(std::vector<HeaderField>{
      {":method", "POST"},
      {":scheme", scheme_},
      {":path", callHdr.Method},
      {":authority", callHdr.Host},
      {"content-type", contentType(callHdr.ContentSubtype)},
      {"user-agent", userAgent_},
      {"te", "trailers"},
  });
  std::lock_guard<std::mutex> l(startsMu_);
  // Another call may have made the same fields meanwhile: keep the first.
  if (const startFields* known = knownStartLocked(callHdr)) return known->fields;
  // The new entry shares the vector with the frame that asked for it, so replacing this entry
  // later does not disturb that frame.
  starts_.next() = startFields{callHdr.Method, callHdr.Host, callHdr.ContentSubtype, fields};
  return fields;
}

::zarn::Error http2Client::addAuthFields(const Stream& s, const CallHdr& callHdr,
                                         std::vector<HeaderField>* hf) {
  // Credentials see the context the stream shows, with the peer.
  std::string aud = createAudience(callHdr);
  // Transport credentials are asked first, and an error from them ends the call before the call's
  // own credentials are consulted. A name present in both sets is sent twice, as the two maps are
  // not merged.
  auto [authData, err] = getTrAuthData(s.Context(), aud);
  if (err) return err;
  auto [callAuthData, cerr] = getCallAuthData(s.Context(), aud, callHdr);
  if (cerr) return cerr;
  hf->reserve(hf->size() + authData.size() + callAuthData.size());
  // Credentials never go into a shared HPACK table entry.
  for (auto& [k, v] : authData) hf->push_back({k, encodeMetadataHeader(k, v), true});
  for (auto& [k, v] : callAuthData) hf->push_back({k, encodeMetadataHeader(k, v), true});
  return ::zarn::Error();
}

namespace {

// Metadata filled directly (not through Pairs) may hold any case: names are lower-cased before
// the reserved check, and text HTTP/2 forbids fails the call instead of the wire.
// `k` is lower-cased and not reserved.
::zarn::Error addMDField(std::vector<HeaderField>* hf, const std::string& k, const std::string& v) {
  // The check below looks at the encoded value, since that is the text that would be sent. An
  // error names the key but not the value.
  std::string ev = encodeMetadataHeader(k, v);
  if (!validFieldText(k, true) || !validFieldText(ev, false)) {
    return status::Errorf(Code::Internal, "transport: invalid header field %q", k);
  }
  hf->push_back({k, std::move(ev)});
  return ::zarn::Error();
}

[[gnu::noinline]] ::zarn::Error addMD(std::vector<HeaderField>* hf, const metadata::MD& md) {
  for (const auto& [key, vals] : md) {
    std::string k = lower(key);
    // Reserved names are skipped silently rather than failing the call, so user metadata cannot
    // replace the fields the transport writes itself.
    if (isReservedHeader(k)) continue;
    for (const auto& v : vals) {
      if (::zarn::Error e = addMDField(hf, k, v)) return e;
    }
  }
  return ::zarn::Error();
}

[[gnu::noinline]] ::zarn::Error addOutgoingMD(std::vector<HeaderField>* hf,
                                              const metadata::OutgoingRaw& raw) {
  if (::zarn::Error e = addMD(hf, *raw.md)) return e;
  for (const auto& added : *raw.added) {
    // `added` is a flat list of name, value, name, value. A last name without a value is skipped:
    // with three entries the loop runs for i = 0 and stops at i = 2, because 3 < 3 is false.
    for (size_t i = 0; i + 1 < added.size(); i += 2) {
      std::string k = lower(added[i]);
      if (isReservedHeader(k)) continue;
      if (::zarn::Error e = addMDField(hf, k, added[i + 1])) return e;
    }
  }
  return ::zarn::Error();
}

[[gnu::noinline]] void addObservabilityFields(std::vector<HeaderField>* hf, const ContextPtr& ctx) {
  // An empty blob adds no field. The value is binary, so it is encoded here instead of passing
  // through addMDField.
  if (std::string b = stats::OutgoingTags(ctx); !b.empty()) {
    hf->push_back({"zarn-tags-bin", encodeBinHeader(b)});
  }
  if (std::string b = stats::OutgoingTrace(ctx); !b.empty()) {
    hf->push_back({"zarn-trace-bin", encodeBinHeader(b)});
  }
}

}  // namespace

::zarn::Error http2Client::createHeaderFields(const Stream& s, const CallHdr& callHdr,
                                              headerFrame* hdr) {
  const ContextPtr& ctx = s.ctx;
  // The fields common to calls of the same method, host and subtype are shared through `prefix`;
  // `hf` gets just what is particular to this call.
  hdr->prefix = requestStart(callHdr);
  std::vector<HeaderField>& hf = hdr->hf;
  if (callHdr.PreviousAttempts > 0) {
    hf.push_back({"zarn-previous-rpc-attempts", std::to_string(callHdr.PreviousAttempts)});
  }
  if (!callHdr.SendCompress.empty()) hf.push_back({"zarn-encoding", callHdr.SendCompress});
  if (auto dl = ctx->Deadline()) {
    // The deadline travels as the time left, which spares the two machines from agreeing on a
    // clock. It is measured once, here, before NewStream waits for quota.
    hf.push_back({"zarn-timeout", encodeTimeout(*dl - Clock::now())});
  }
  if (!perRPCCreds_.empty() || callHdr.Creds) {
    if (::zarn::Error err = addAuthFields(s, callHdr, &hf)) return err;
  }
  addObservabilityFields(&hf, ctx);
  metadata::OutgoingRaw raw = metadata::FromOutgoingContextRaw(ctx);
  if (raw.ok) {
    if (::zarn::Error e = addOutgoingMD(&hf, raw)) return e;
  }
  // The target's metadata comes last, after the call's own. A name in both is sent twice, not
  // replaced.
  if (md_) {
    if (::zarn::Error e = addMD(&hf, *md_)) return e;
  }
  return ::zarn::Error();
}

// ---------------------------------------------------------------------------------------------
// Streams

// The stream's record with everything that does not wait for its id. Apart from NewStream, as
// are the header frame's hooks, so that their temporaries stay off every call's deepest path.
StreamPtr http2Client::newStreamRecord(const ContextPtr& ctx, const CallHdr& callHdr) {
  auto s = std::make_shared<Stream>();
  s->ctx = ctx;
  // The stream keeps the plain context and the peer apart, with this function to join them through
  // peer::NewContext.
  s->addValue = [](const ContextPtr& c, const std::shared_ptr<const void>& p) {
    return peer::NewContext(c, std::static_pointer_cast<const peer::Peer>(p));
  };
  s->value = peer_;
  s->sendCompress = callHdr.SendCompress;
  s->contentSubtype = callHdr.ContentSubtype;
  s->headerChan.emplace();
  s->wq.emplace(defaultWriteQuota, &s->done);
  // The stream stores the callbacks below, so they take a raw pointer; a counted one would make
  // the stream own itself and never be freed.
  Stream* raw = s.get();
  s->owner = weak_from_this();
  s->requestRead = [raw](size_t n) { adjustWindow(raw, n); };
  s->trReader.emplace(
      [raw](const ::zarn::Error& err) {
        // Both may be on their way out when the reader calls this, so each is locked first and
        // nothing happens if either is gone.
        auto t = ownerOf(raw);
        auto st = raw->weak_from_this().lock();
        if (t && st) t->CloseStream(st, err);
      },
      ctx, &s->buf,
      [raw](std::string b) {
        // The pool takes no small buffers: no need to look for the transport for one.
        if (b.capacity() < bufferPool::kMinPooled) return;
        // Without a transport the buffer is simply freed.
        if (auto t = ownerOf(raw)) t->bufferPool_.put(std::move(b));
      },
      [raw](size_t n) { updateWindow(raw, n); });
  return s;
}

void http2Client::setUpHeaderFrame(headerFrame* hdr, const StreamPtr& s) {
  hdr->wq = s->quotaForWriter();
  hdr->owner = s->owner;
  // Held weakly, so a frame still waiting in the queue does not keep an abandoned stream alive;
  // the hooks below lock it first.
  hdr->stream = s;
  // The frame owns its hooks, so they may point straight at it. It must stay at this address:
  // NewStream moves the unique_ptr around, not the frame.
  headerFrame* hdrRaw = hdr;
  hdr->initStream = [hdrRaw](uint32_t) -> std::pair<bool, ::zarn::Error> {
    auto t = ownerOf(hdrRaw);
    if (!t) return {false, ErrConnClosing()};
    // Its caller let go of the stream before its turn came: drop it alone (the id stays
    // unused, which the protocol allows), never the connection.
    auto st = hdrRaw->stream.lock();
    if (!st) return {false, errStreamDone()};
    // A unique_lock, since the refusal path lets go of mu_ before it calls onOrphaned. The state
    // test and the insertion below share one hold of the lock, so Close() cannot take the table
    // between them.
    std::unique_lock<std::mutex> l(t->mu_);
    if (t->state_ != transportState::reachable) {
      ::zarn::Error err =
          t->state_ == transportState::closing ? ErrConnClosing() : errStreamDrain();
      l.unlock();
      t->onOrphaned(st, err);
      return {false, err};
    }
    // From here getStream can find the stream, and the cleanup queued by closeStream is what takes
    // it out again.
    t->spareNodes_.add(*t->activeStreams_, st->id) = st;
    if (channelz::IsOn()) {
      t->czData_.streamsStarted.fetch_add(1, std::memory_order_relaxed);
      t->czData_.lastStreamCreatedTime.store(nowUnixNanos(), std::memory_order_relaxed);
    }
    bool sendPing = false;
    // The stream was just added, so a size of 1 means it is the first active one. keepalive() sets
    // kpDormant_ under this same mutex after finding no streams, so either it sees this stream or
    // this code sees the flag.
    if (t->activeStreams_->size() == 1 && t->keepaliveEnabled_ && t->kpDormant_) {
      // The keepalive task went dormant for want of streams: wake it, and ping right after
      // these HEADERS so its timeout has something to wait for.
      t->kpDormant_ = false;
      t->kpWake_.Notify();
      sendPing = true;
    }
    return {sendPing, ::zarn::Error()};
  };
  hdr->onOrphaned = [hdrRaw](const ::zarn::Error& err) {
    auto t = ownerOf(hdrRaw);
    auto st = hdrRaw->stream.lock();
    if (t && st) t->onOrphaned(st, err);
  };
  hdr->onEncodeError = [hdrRaw](const ::zarn::Error& err) {
    auto t = ownerOf(hdrRaw);
    auto st = hdrRaw->stream.lock();
    // The stream is already in activeStreams_ if initStream succeeded, so it has to end through
    // closeStream, whose cleanup removes it.
    if (t && st) {
      ::zarn::Error e = status::Errorf(Code::Internal, "transport: %v", err);
      t->closeStream(st, e, false, kErrNo, status::Convert(e), nullptr, false);
    }
  };
}

// The caller must have checked statsHandler_.
void http2Client::reportOutHeader(const Stream& s, const CallHdr& callHdr) {
  stats::OutHeader oh;
  oh.Client = true;
  oh.FullMethod = callHdr.Method;
  oh.RemoteAddr = remoteAddr_;
  oh.LocalAddr = localAddr_;
  oh.Compression = callHdr.SendCompress;
  statsHandler_->HandleRPC(s.Context(), oh);
}

namespace {

[[gnu::noinline]] ::zarn::Error headerListTooLarge(uint32_t max) {
  return status::Errorf(
      Code::Internal, "header list size to send violates the maximum size (%d bytes) set by server",
      max);
}

}  // namespace

void http2Client::passQuotaWakeUp() {
  // The new event is in place before the old one fires. Waiters hold the old event and wake; a
  // call that finds no quota later takes the new one and is not woken by a past signal.
  auto prev = std::exchange(streamsQuotaAvailable_, std::make_shared<Event>());
  prev->Fire();
}

// Null once quota may be free again; else why the stream will not be made.
::zarn::Error http2Client::waitForStreamQuota(Event* quotaSignal, const ContextPtr& ctx) {
  // The cases follow the order of the list: 0 is quota, 1 the caller's context, 2 a GOAWAY, and
  // the rest this connection's end. A wake-up does not reserve quota, so NewStream checks again.
  switch (WaitAny({quotaSignal, &ctx->Done(), &goAway_, &ctx_->Done()})) {
    case 0:
      return ::zarn::Error();
    case 1:
      return ContextErr(ctx->Err());
    case 2:
      return errStreamDrain();
    default:
      return ErrConnClosing();
  }
}

std::pair<StreamPtr, ::zarn::Error> http2Client::NewStream(const ContextPtr& ctx,
                                                           const CallHdr& callHdr) {
  // The record and header fields are built once, before the loop. Errors from credentials or
  // metadata therefore surface before any quota or stream id is taken.
  StreamPtr s = newStreamRecord(ctx, callHdr);
  auto hdr = std::make_unique<headerFrame>();
  if (::zarn::Error herr = createHeaderFields(*s, callHdr, hdr.get())) return {nullptr, herr};
  setUpHeaderFrame(hdr.get(), s);
  Stream* raw = s.get();
  headerFrame* hdrRaw = hdr.get();
  // The queue takes the base type. hdrRaw still points at the same object, and the check below
  // fills in its id.
  std::unique_ptr<cbItem> item(hdr.release());

  bool firstTry = true;
  ::zarn::Error sizeErr;
  for (;;) {
    std::shared_ptr<Event> quotaSignal;
    // Runs inside executeAndPut, so taking quota, choosing the id and queueing the frame are one
    // step. That makes HEADERS enter the queue in rising id order, which HTTP/2 demands of new
    // streams.
    auto check = [&](cbItem*) -> bool {
      // Tested on each pass, since the limit may have changed while the call waited for quota.
      if (maxSendHeaderListSize_) {
        if (hdrRaw->listSize() > *maxSendHeaderListSize_) {
          sizeErr = headerListTooLarge(*maxSendHeaderListSize_);
          return false;
        }
      }
      if (streamQuota_ <= 0) {
        // A call counts as one waiter however often it wakes and finds no quota; it leaves the
        // count when it gets its stream, below.
        if (firstTry) waitingStreams_++;
        // Taken in the same step that found no quota. An event fetched later could be the
        // replacement, and a wake-up in between would be missed.
        quotaSignal = streamsQuotaAvailable_;
        return false;
      }
      if (!firstTry) waitingStreams_--;
      streamQuota_--;
      uint32_t id = nextID_;
      // Steps of two keep the parity: HTTP/2 reserves odd ids for clients and even ones for
      // servers.
      nextID_ += 2;
      hdrRaw->streamID = id;
      raw->id = id;
      // The window is created here rather than with the record, because the estimator may have
      // changed initialWindowSize_ while the call waited. updateFlowControl writes that member in
      // a check of the same kind.
      raw->fc.emplace(static_cast<uint32_t>(initialWindowSize_));
      // Example: quota 2 with two waiters. The first to wake leaves quota 1 and one waiter, so it
      // fires again and the second can go too.
      if (streamQuota_ > 0 && waitingStreams_ > 0) {
        // Pass the wake-up on to the next waiter.
        passQuotaWakeUp();
      }
      return true;
    };
    auto [queued, err] = controlBuf_->executeAndPut(check, item);
    if (err) return {nullptr, err};
    if (queued) break;
    // A check that refuses has either set sizeErr, which is final, or found no quota, which is
    // worth waiting for.
    if (sizeErr) return {nullptr, sizeErr};
    firstTry = false;
    if (::zarn::Error werr = waitForStreamQuota(quotaSignal.get(), ctx)) return {nullptr, werr};
  }
  if (statsHandler_) reportOutHeader(*s, callHdr);
  return {s, ::zarn::Error()};
}

// Ends a stream whose HEADERS will not be sent. There is no stream on the wire to reset, so no
// cleanupStream is queued.
void http2Client::onOrphaned(const StreamPtr& s, const ::zarn::Error& err) {
  // The first to set streamDone does the finishing, here as in closeStream, so the status and the
  // error are delivered once.
  if (s->swapState(streamState::streamDone) == streamState::streamDone) return;
  s->unprocessed.store(1, std::memory_order_release);
  {
    // The stream never reached the wire. A clean status would pass a failed write off as the
    // end of the call, and the caller would never retry it elsewhere.
    std::lock_guard<std::mutex> l(s->hdrMu);
    s->status_ = status::New(Code::Unavailable, err.Text());
  }
  // Written after the status, so a reader that meets this error finds status_ already set.
  s->write(recvMsg{std::string(), err});
  s->done.Fire();
  if (s->closeHeaderChan()) {
  }
}

void http2Client::CloseStream(const StreamPtr& s, const ::zarn::Error& err) {
  // A null error is a normal end and sends no reset; otherwise the server gets a reset with code 8
  // and can stop working on the call.
  bool rst = static_cast<bool>(err);
  closeStream(s, err, rst, rst ? kErrCancel : kErrNo, status::Convert(err), nullptr, false);
}

void http2Client::closeStream(const StreamPtr& s, const ::zarn::Error& err, bool rst,
                              uint32_t rstCode, const status::Status& st,
                              const metadata::MD* trailer, bool eosReceived) {
  // Several tasks may try to end one stream. The first to swap the state does the work, and the
  // rest block below until `done` fires, so on return the status is set for them too.
  if (s->swapState(streamState::streamDone) == streamState::streamDone) {
    // Someone else is finishing it; return once they have.
    s->done.Wait();
    return;
  }
  {
    std::lock_guard<std::mutex> l(s->hdrMu);
    s->status_ = st;
    if (trailer && trailer->Len() > 0) s->trailer = *trailer;
  }
  // The status and trailer are stored first, because the reader may react to this error at once
  // and ask for them.
  if (err) s->write(recvMsg{std::string(), err});
  if (s->headerChanClosed.load(std::memory_order_acquire) == 0) {
    // Set before the header channel closes, so whoever that wakes can tell that no headers came.
    s->noHeaders = true;
    s->closeHeaderChan();
  }
  auto cleanup = std::make_unique<cleanupStream>();
  cleanup->streamID = s->id;
  cleanup->rst = rst;
  cleanup->rstCode = rstCode;
  uint32_t id = s->id;
  // Run by the writer, whose task holds the transport; a pointer, an id and a flag fit the
  // callback's own room, where a counted pointer would not.
  cleanup->onWrite = [t = this, id, eosReceived] {
    {
      std::lock_guard<std::mutex> l(t->mu_);
      // The table is null once Close() has taken it, and the id may be absent if the stream was
      // not activated; both leave nothing to remove.
      if (t->activeStreams_) {
        auto it = t->activeStreams_->find(id);
        if (it != t->activeStreams_->end()) t->spareNodes_.erase(*t->activeStreams_, it);
      }
    }
    if (channelz::IsOn()) {
      if (eosReceived) {
        t->czData_.streamsSucceeded.fetch_add(1, std::memory_order_relaxed);
      } else {
        t->czData_.streamsFailed.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  std::unique_ptr<cbItem> item(cleanup.release());
  controlBuf_->executeAndPut(
      [this](cbItem*) {
        // Quota is returned in the same step that queues the cleanup, so a new stream that uses it
        // has its HEADERS queued behind that cleanup.
        streamQuota_++;
        if (streamQuota_ > 0 && waitingStreams_ > 0) {
          auto prev = std::exchange(streamsQuotaAvailable_, std::make_shared<Event>());
          prev->Fire();
        }
        return true;
      },
      item);
  // Fired last: it releases the losers of the swap above, and anyone it wakes finds the status in
  // place and the cleanup already handed to the queue.
  s->done.Fire();
}

::zarn::Error http2Client::Write(const StreamPtr& s, std::string hdr,
                                 std::shared_ptr<const std::string> data, const Options& opts) {
  // The last write moves the state in one atomic step, so of two such writes one succeeds and the
  // other gets errStreamDone. Writes that begin later fail too.
  if (opts.Last) {
    if (!s->compareAndSwapState(streamState::streamActive, streamState::streamWriteDone)) {
      return errStreamDone();
    }
  } else if (s->getState() != streamState::streamActive) {
    return errStreamDone();
  }
  auto df = std::make_unique<dataFrame>();
  df->streamID = s->id;
  df->endStream = opts.Last;
  size_t dataLen = data ? data->size() : 0;
  // With no bytes there is no quota to wait for, but the frame is still queued: an empty one with
  // endStream set is how the client ends its side without data.
  if (!hdr.empty() || dataLen > 0) {
    // The writer puts the prefix and the body's first bytes in one DATA frame.
    size_t hdrLen = hdr.size();
    df->h = std::move(hdr);
    df->d = std::move(data);
    df->dOff = 0;
    df->dEnd = dataLen;
    if (::zarn::Error err = s->wq->get(static_cast<int32_t>(hdrLen + dataLen))) return err;
  }
  return controlBuf_->put(std::move(df));
}

// The stream's window is its own: the transport is looked for only when there is an update to
// send, which most reads do not have (each look-up is two atomic steps on a count every call of
// the connection shares).
void http2Client::adjustWindow(Stream* s, size_t n) {
  // The window does not exist until NewStream has assigned the stream its id.
  if (!s->fc) return;
  // Capped rather than cast: a request of 2^32 + 5 bytes would otherwise wrap to 5.
  announceWindow(s, s->fc->maybeAdjust(static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX))));
}

void http2Client::updateWindow(Stream* s, size_t n) {
  if (!s->fc) return;
  announceWindow(s, s->fc->onRead(static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX))));
}

void http2Client::announceWindow(Stream* s, uint32_t w) {
  // Zero means there is nothing to announce yet, and returning here skips the owner look-up.
  if (w == 0) return;
  auto t = ownerOf(s);
  if (!t) return;
  auto u = std::make_unique<outgoingWindowUpdate>();
  u->streamID = s->id;
  u->increment = w;
  t->controlBuf_->put(std::move(u));
}

void http2Client::updateFlowControl(uint32_t n) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (activeStreams_) {
      // `fc` is set for streams in this table: NewStream creates it as it queues the HEADERS, and
      // initStream adds the stream after that.
      for (auto& [id, s] : *activeStreams_) s->fc->newLimit(n);
    }
  }
  // Stream windows are covered by the SETTINGS below, but the connection's window is not, so its
  // growth goes out as an update on stream 0.
  uint32_t delta = fc_->newLimit(n);
  auto u = std::make_unique<outgoingWindowUpdate>();
  u->streamID = 0;
  u->increment = delta;
  std::unique_ptr<cbItem> item(u.release());
  controlBuf_->executeAndPut(
      [this, n](cbItem*) {
        // Changed inside the check so that it does not race with NewStream, which reads it in its
        // own check to size a new stream's window.
        initialWindowSize_ = static_cast<int32_t>(n);
        return true;
      },
      item);
  auto s = std::make_unique<outgoingSettings>();
  s->ss.push_back({kSettingsInitialWindowSize, n});
  controlBuf_->put(std::move(s));
}

StreamPtr http2Client::getStream(uint32_t id) {
  std::lock_guard<std::mutex> l(mu_);
  if (!activeStreams_) return nullptr;
  auto it = activeStreams_->find(id);
  // The counted pointer is copied under the lock, so the stream stays valid for the caller even if
  // it is erased right after.
  return it == activeStreams_->end() ? nullptr : it->second;
}

StreamPtr http2Client::readerStream(uint32_t id) {
  // Frames for one stream tend to come in runs, so the last one is remembered and mu_ is not taken
  // again. A finished stream is looked up afresh, which also lets go of it once it has left the
  // table. lastStream_ has no lock, so this must stay on a single task.
  if (lastStream_ && lastStream_->id == id && lastStream_->getState() != streamState::streamDone) {
    return lastStream_;
  }
  lastStream_ = getStream(id);
  return lastStream_;
}

// ---------------------------------------------------------------------------------------------
// Close and drain

::zarn::Error http2Client::Close() {
  std::unique_ptr<streamTable> streams;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Many paths call Close(); the first does the work and later ones return no error without
    // waiting for it.
    if (state_ == transportState::closing) return ::zarn::Error();
    // Called with mu_ held and before the state changes, so the callback must not call back into
    // methods that lock mu_, such as GetGoAwayReason.
    if (onClose_) onClose_();
    state_ = transportState::closing;
    // Taking the table out lets the streams be closed below without mu_. Afterwards getStream
    // finds nothing.
    streams = std::move(activeStreams_);
  }
  controlBuf_->finish();
  cancel_();
  ::zarn::Error err = conn_->Close();
  if (channelz::IsOn() && channelzID_ != 0) channelz::RemoveEntry(channelzID_);
  if (streams) {
    status::Status st =
        status::New(Code::Unavailable, ErrConnClosing().As<ConnectionError>()->Desc);
    // closeStream may wait on a stream another task is finishing, which is one more reason to be
    // out of the lock here.
    for (auto& s : inIDOrder(*streams))
      closeStream(s, ErrConnClosing(), false, kErrNo, st, nullptr, false);
  }
  if (statsHandler_) {
    stats::ConnEnd end;
    end.Client = true;
    statsHandler_->HandleConn(ctx_, end);
  }
  return err;
}

void http2Client::GracefulClose() {
  size_t active;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Draining is entered once; a repeated call, or one after Close(), does nothing.
    if (state_ == transportState::draining || state_ == transportState::closing) return;
    // HEADERS still in the queue are refused from now on: initStream sees the state and gives them
    // errStreamDrain.
    state_ = transportState::draining;
    active = activeStreams_ ? activeStreams_->size() : 0;
  }
  // Outside the lock, because Close() takes mu_ itself.
  if (active == 0) {
    Close();
    return;
  }
  // Streams are still running, so the connection stays open and the writer learns of the drain
  // through its queue.
  controlBuf_->put(std::make_unique<incomingGoAway>());
}

GoAwayReason http2Client::GetGoAwayReason() {
  std::lock_guard<std::mutex> l(mu_);
  return goAwayReason_;
}

void http2Client::IncrMsgSent() {
  // Relaxed order is enough: these are independent statistics, and no other data is published
  // through them.
  czData_.msgSent.fetch_add(1, std::memory_order_relaxed);
  czData_.lastMsgSentTime.store(nowUnixNanos(), std::memory_order_relaxed);
}

void http2Client::IncrMsgRecv() {
  czData_.msgRecv.fetch_add(1, std::memory_order_relaxed);
  czData_.lastMsgRecvTime.store(nowUnixNanos(), std::memory_order_relaxed);
}

int64_t http2Client::localFlowControlWindow() const { return fc_->getSize(); }

channelz::SocketInternalMetric http2Client::ChannelzMetric() {
  // The stamps are stored as nanosecond counts so they can be atomic; this turns one into a
  // channelz time, cut to that clock's own resolution.
  auto at = [](const std::atomic<int64_t>& ns) {
    return channelz::Time(std::chrono::duration_cast<channelz::Time::duration>(
        std::chrono::nanoseconds(ns.load(std::memory_order_relaxed))));
  };
  channelz::SocketInternalMetric m;
  m.StreamsStarted = czData_.streamsStarted.load(std::memory_order_relaxed);
  m.StreamsSucceeded = czData_.streamsSucceeded.load(std::memory_order_relaxed);
  m.StreamsFailed = czData_.streamsFailed.load(std::memory_order_relaxed);
  m.MessagesSent = czData_.msgSent.load(std::memory_order_relaxed);
  m.MessagesReceived = czData_.msgRecv.load(std::memory_order_relaxed);
  m.KeepAlivesSent = czData_.kpCount.load(std::memory_order_relaxed);
  m.LastLocalStreamCreatedTimestamp = at(czData_.lastStreamCreatedTime);
  m.LastMessageSentTimestamp = at(czData_.lastMsgSentTime);
  m.LastMessageReceivedTimestamp = at(czData_.lastMsgRecvTime);
  m.LocalFlowControlWindow = localFlowControlWindow();
  m.RemoteFlowControlWindow = getOutFlowWindow();
  m.LocalAddr = localAddr_;
  m.RemoteAddr = remoteAddr_;
  // The cast gives null for an insecure connection, which has no authInfo_, and for credentials
  // without this interface. Security then keeps its default.
  if (auto* si = dynamic_cast<credentials::ChannelzSecurityInfo*>(authInfo_.get())) {
    m.Security = si->GetSecurityValue();
  }
  return m;
}

int64_t http2Client::getOutFlowWindow() { return controlBuf_->outFlowWindow(); }

// ---------------------------------------------------------------------------------------------
// Keepalive

void http2Client::keepalive() {
  // Shared with the timer's callback, so a timer firing as this task returns still has a live
  // object to notify.
  auto timerFired = std::make_shared<Notifier>();
  auto timer = TimerService::Default().AfterFunc(kp_.Time, [timerFired] { timerFired->Notify(); });
  auto waitTimer = [&]() -> bool {
    // False means the transport's context ended, and the task must return without touching the
    // timer again.
    int which = WaitAny({timerFired.get(), &ctx_->Done()});
    if (which != 0) {
      timer->Stop();
      return false;
    }
    return true;
  };
  for (;;) {
    if (!waitTimer()) return;
    uint32_t one = 1;
    // Finding 1 means there was activity since the last look, and the exchange clears it for the
    // next period. A failed exchange overwrites `one` with the value found, which is why it is set
    // again before the second test.
    if (activity_.compare_exchange_strong(one, 0)) {
      timer->Reset(kp_.Time);
      continue;
    }
    bool dormant = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The test and the flag share one hold of mu_, so initStream cannot add a first stream
      // between them and miss that this task is going to sleep.
      if ((!activeStreams_ || activeStreams_->empty()) && !kp_.PermitWithoutStream) {
        kpDormant_ = true;
        dormant = true;
      }
    }
    if (dormant) {
      // Woken by the first new stream, whose HEADERS the writer follows with a ping.
      int which = WaitAny({&kpWake_, &ctx_->Done()});
      if (which != 0) return;
    } else {
      // The count covers pings queued here, not the one the writer adds after waking a dormant
      // connection.
      if (channelz::IsOn()) czData_.kpCount.fetch_add(1, std::memory_order_relaxed);
      auto p = std::make_unique<ping>();
      controlBuf_->put(std::move(p));
    }
    // Both branches come here with a ping queued or about to be. With Time 30 s and Timeout 10 s,
    // a silent connection is pinged at 30 s and closed at 40 s; activity in between starts a new
    // 30 s period.
    timer->Reset(kp_.Timeout);
    if (!waitTimer()) return;
    one = 1;
    if (activity_.compare_exchange_strong(one, 0)) {
      timer->Reset(kp_.Time);
      continue;
    }
    infof("transport: closing client transport due to idleness.");
    Close();
    return;
  }
}

}  // namespace zarn::internal::transport
