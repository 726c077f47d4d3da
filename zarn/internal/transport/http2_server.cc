// SPDX-License-Identifier: Apache-2.0
// The server transport's construction, stream retirement, the writing side (response headers,
// messages, status) and Close.
#include "zarn/internal/transport/http2_server.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "zarn/base/loop.h"
#include "zarn/codes/codes.h"
#include "zarn/credentials/credentials.h"
#include "zarn/internal/transport/bdp_estimator.h"
#include "zarn/internal/transport/http2/framer.h"
#include "zarn/internal/transport/http_util.h"
#include "zarn/internal/transport/loopy.h"
#include "zarn/internal/zarnrand/zarnrand.h"
#include "zarn/peer/peer.h"
#include "zarn/stats/stats.h"
#include "zarn/vantle/rpc/status.pb.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::transport {

using codes::Code;

namespace {

// Brings up the server end of a connection, sends responses on its streams and tears it down.
// start() announces its settings, checks the client's preface and first SETTINGS, then starts the
// writer and keepalive tasks. WriteHeader, Write and WriteStatus turn a response into items on the
// control buffer, which the writer task drains, with headerSent making sure that one header block
// at most is claimed per stream. Streams retire through closeStream at once, or through
// finishStream once the final block is written. Close takes the stream table under mu_ and cancels
// what is left in it.
constexpr Duration infinity = Duration::max();
// These are HTTP/2 error codes as RST_STREAM carries them: NO_ERROR, INTERNAL_ERROR and
// REFUSED_STREAM.
constexpr uint32_t kErrNo = 0;
constexpr uint32_t kErrInternal = 2;
constexpr uint32_t kErrRefusedStream = 7;

// The name %T gives a frame record, as the frame reader's package calls it.
std::string frameTypeName(http2::FrameType t) {
  switch (t) {
    case http2::FrameType::kData:
      return "*http2.DataFrame";
    case http2::FrameType::kHeaders:
      return "*http2.MetaHeadersFrame";
    case http2::FrameType::kPriority:
      return "*http2.PriorityFrame";
    case http2::FrameType::kRSTStream:
      return "*http2.RSTStreamFrame";
    case http2::FrameType::kSettings:
      return "*http2.SettingsFrame";
    case http2::FrameType::kPushPromise:
      return "*http2.PushPromiseFrame";
    case http2::FrameType::kPing:
      return "*http2.PingFrame";
    case http2::FrameType::kGoAway:
      return "*http2.GoAwayFrame";
    case http2::FrameType::kWindowUpdate:
      return "*http2.WindowUpdateFrame";
    default:
      return "*http2.UnknownFrame";
  }
}

// HTTP/2 forbids these in field names and values; a response carrying one is malformed to the
// client and would be reset by any proxy on the way.
bool validFieldText(std::string_view s, bool isName) {
  // The bytes must be unsigned: as a signed char, 0xC3 would be negative and fail the control
  // character test for names. Bytes from 0x80 up are accepted.
  for (unsigned char c : s) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
    if (isName && (c <= 0x20 || c == 0x7f || (c >= 'A' && c <= 'Z'))) return false;
  }
  // An empty value is fine, an empty name is not.
  return !(isName && s.empty());
}

// HTTP/2 field names must be lower case, so X-Id goes out as x-id. The cast to unsigned char is
// needed because std::tolower is undefined for negative values.
std::string lowerKey(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Appends one field per value of every key of md that the protocol does not reserve.
void appendHeaderFieldsFromMD(std::vector<HeaderField>& hf, const metadata::MD& md) {
  for (const auto& [key, vals] : md) {
    std::string k = lowerKey(key);
    // Compared after lowering, so a reserved name cannot slip in through its spelling.
    if (isReservedHeader(k)) continue;
    for (const auto& v : vals) {
      // The value is checked in its encoded form, which is what gets sent. A bad value is dropped
      // alone; other values of the key still go out.
      std::string ev = encodeMetadataHeader(k, v);
      if (!validFieldText(k, true) || !validFieldText(ev, false)) {
        warningf("transport: dropping the invalid metadata field %q", k);
        continue;
      }
      hf.push_back({k, std::move(ev)});
    }
  }
}

}  // namespace

// Gives a random offset of up to a tenth either way, so connections opened together do not reach
// their age limit together. For v = 100 ticks, r is 10 and the result lies between -10 and 9. An
// infinite or very small duration gets no jitter, which also keeps the random range above zero.
Duration getJitter(Duration v) {
  if (v == infinity) return Duration::zero();
  int64_t r = v.count() / 10;
  if (r <= 0) return Duration::zero();
  return Duration(zarnrand::Int63n(2 * r) - r);
}

http2Server::http2Server(Private) {}

http2Server::~http2Server() = default;

std::pair<std::shared_ptr<ServerTransport>, ::zarn::Error> NewServerTransport(
    const std::string& /*protocol*/, ConnPtr conn, const ServerConfig& config) {
  auto [t, err] = newHTTP2Server(std::move(conn), config);
  if (err) return {nullptr, err};
  return {t, ::zarn::Error()};
}

std::pair<std::shared_ptr<http2Server>, ::zarn::Error> newHTTP2Server(ConnPtr conn,
                                                                      const ServerConfig& config) {
  // Made as a shared object before start runs, because start calls shared_from_this, which a
  // constructor could not do.
  auto t = std::make_shared<http2Server>(http2Server::Private{});
  if (::zarn::Error err = t->start(std::move(conn), config)) return {nullptr, err};
  return {t, ::zarn::Error()};
}

::zarn::Error http2Server::start(ConnPtr conn, const ServerConfig& config) {
  conn_ = std::move(conn);
  uint32_t maxHeaderListSize = config.MaxHeaderListSize.value_or(defaultServerMaxHeaderListSize);
  framer_ = std::make_unique<framer>(conn_, config.WriteBufferSize, config.ReadBufferSize,
                                     maxHeaderListSize);

  // The settings we announce; nothing is said about what keeps its default.
  std::vector<http2::Setting> isettings;
  if (config.MaxStreams != 0) {
    isettings.push_back({http2::SettingID::kMaxConcurrentStreams, config.MaxStreams});
  }
  // Zero in the configuration means no limit: nothing is announced, and the largest value makes
  // later comparisons pass.
  maxStreams_ = config.MaxStreams == 0 ? UINT32_MAX : config.MaxStreams;
  maxResetStreams_ = config.MaxResetStreams;
  if (config.SendBudget > 0) sendBudget_ = std::make_shared<connSendBudget>(config.SendBudget);
  resetStreamsWindow_ = config.ResetStreamsWindow;
  uint32_t iwz = defaultWindowSize;
  // Window sizes below the default are ignored. The comparison is signed on purpose: -1 turned
  // into uint32_t would be 4294967295 and pass as a huge window.
  if (config.InitialWindowSize >= static_cast<int32_t>(defaultWindowSize)) {
    iwz = static_cast<uint32_t>(config.InitialWindowSize);
  }
  if (iwz != defaultWindowSize) isettings.push_back({http2::SettingID::kInitialWindowSize, iwz});
  uint32_t icwz = defaultWindowSize;
  if (config.InitialConnWindowSize >= static_cast<int32_t>(defaultWindowSize)) {
    icwz = static_cast<uint32_t>(config.InitialConnWindowSize);
  }
  if (config.MaxHeaderListSize) {
    isettings.push_back({http2::SettingID::kMaxHeaderListSize, *config.MaxHeaderListSize});
  }
  // Errors here return directly instead of through `fail` below, since Close needs the control
  // buffer and cancel_, which do not exist yet.
  if (::zarn::Error err = framer_->fr().WriteSettings(isettings)) {
    return connectionErrorf(false, err, "transport: %v", err);
  }
  // SETTINGS can change only the stream windows, so the connection window is raised by a
  // WINDOW_UPDATE on stream 0 carrying the difference. From 65535 to 1048576 that is 983041.
  if (icwz > defaultWindowSize) {
    if (::zarn::Error err = framer_->fr().WriteWindowUpdate(0, icwz - defaultWindowSize)) {
      return connectionErrorf(false, err, "transport: %v", err);
    }
  }

  kp_ = config.KeepaliveParams;
  // Zero means not configured. The defaults go in before the jitter, so a default age is spread
  // too and an infinite one stays infinite.
  if (kp_.MaxConnectionIdle == Duration::zero()) kp_.MaxConnectionIdle = defaultMaxConnectionIdle;
  if (kp_.MaxConnectionAge == Duration::zero()) kp_.MaxConnectionAge = defaultMaxConnectionAge;
  if (Duration j = getJitter(kp_.MaxConnectionAge); j != Duration::zero()) {
    // An age within a tenth of "never" may not move past it.
    kp_.MaxConnectionAge = j > Duration::zero() && kp_.MaxConnectionAge > infinity - j
                               ? infinity
                               : kp_.MaxConnectionAge + j;
  }
  if (kp_.MaxConnectionAgeGrace == Duration::zero()) {
    kp_.MaxConnectionAgeGrace = defaultMaxConnectionAgeGrace;
  }
  if (kp_.Time == Duration::zero()) kp_.Time = defaultServerKeepaliveTime;
  if (kp_.Timeout == Duration::zero()) kp_.Timeout = defaultServerKeepaliveTimeout;
  kep_ = config.KeepalivePolicy;
  if (kep_.MinTime == Duration::zero()) kep_.MinTime = defaultKeepalivePolicyMinTime;

  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = ctx;
  // ctx_ may be replaced by the stats handler's tagged context below. ctxRoot_ keeps the original,
  // which cancel_ ends and which the control buffer and Write look at.
  ctxRoot_ = ctx;
  cancel_ = cancel;
  remoteAddr_ = conn_->RemoteAddr();
  localAddr_ = conn_->LocalAddr();
  authInfo_ = config.AuthInfo;
  auto pr = std::make_shared<peer::Peer>();
  pr->Addr = remoteAddr_;
  pr->AuthInfo = authInfo_;
  peer_ = std::move(pr);
  inTapHandle_ = config.InTapHandle;
  stats_ = config.StatsHandler;
  fc_ = std::make_unique<trInFlow>(icwz);
  // Starts at the size given to fc_. writerTask hands the writer a pointer to this counter, so
  // both tasks share it.
  connWindowGranted_.store(icwz, std::memory_order_relaxed);
  initialWindowSize_ = iwz;
  idle_ = Clock::now();
  // Has to exist before `fail` can be used, because Close calls finish on it.
  controlBuf_ = std::make_unique<controlBuffer>(ctxRoot_);
  // The windows are tuned from measured bandwidth only if neither was configured at the default
  // size or more. Setting one of them turns the estimator off for both.
  if (config.InitialWindowSize < static_cast<int32_t>(defaultWindowSize) &&
      config.InitialConnWindowSize < static_cast<int32_t>(defaultWindowSize)) {
    // The estimator is owned here and calls back on the frame loop only.
    bdpEst_ = std::make_unique<bdpEstimator>(initialWindowSize,
                                             [this](uint32_t n) { updateFlowControl(n); });
  }
  if (stats_) {
    stats::ConnTagInfo info;
    info.RemoteAddr = remoteAddr_;
    info.LocalAddr = localAddr_;
    // The tagged context is stored before ConnBegin is reported, so begin and end reach the
    // handler with the same context.
    ctx_ = stats_->TagConn(ctx_, info);
    stats::ConnBegin begin;
    begin.Client = false;
    stats_->HandleConn(ctx_, begin);
  }
  if (channelz::IsOn()) {
    channelzID_ = channelz::RegisterNormalSocket(
        shared_from_this(), config.ChannelzParentID,
        Sprintf("%s -> %s", remoteAddr_.String(), localAddr_.String()));
  }

  // Our SETTINGS go out before we read anything, so a client that waits for them is served.
  (void)framer_->Flush();
  // From here on a failure must undo more than the connection: Close also cancels the context,
  // removes the registry entry and reports ConnEnd.
  auto fail = [this](::zarn::Error err) {
    Close();
    return err;
  };

  std::array<char, http2::kClientPreface.size()> preface{};
  // Read from the connection itself before the framer's first read, as the preface is not a frame
  // and would be misparsed as one.
  if (auto [n, err] = ReadFull(*conn_, preface.data(), preface.size()); err) {
    return fail(connectionErrorf(
        false, err,
        "transport: http2Server.HandleStreams failed to receive the preface from client: %v", err));
  }
  if (std::string_view(preface.data(), preface.size()) != http2::kClientPreface) {
    return fail(connectionErrorf(
        false, ::zarn::Error(),
        "transport: http2Server.HandleStreams received bogus greeting from client: %q",
        std::string(preface.data(), preface.size())));
  }

  auto [frame, ferr] = framer_->fr().ReadFrame();
  // A plain end of stream is returned unwrapped, so the caller can tell a client that hung up from
  // one that broke the protocol.
  if (ferr == ErrEOF() || ferr == ErrUnexpectedEOF()) return fail(ferr);
  if (ferr) {
    return fail(connectionErrorf(
        false, ferr,
        "transport: http2Server.HandleStreams failed to read initial settings frame: %v", ferr));
  }
  activity_.store(1, std::memory_order_relaxed);
  const auto* sf = frame->As<http2::SettingsFrame>();
  if (sf == nullptr) {
    return fail(connectionErrorf(
        false, ::zarn::Error(),
        "transport: http2Server.HandleStreams saw invalid preface type %s from client",
        frameTypeName(frame->type())));
  }
  handleSettings(sf);

  // Each task's lambda holds a copy, so the transport outlives both tasks even if the caller drops
  // it.
  auto self = shared_from_this();
  // On the loop of the task that set the connection up, beside the frame loop.
  if (!Go([self] { self->writerTask(); })) {
    return fail(connectionErrorf(false, ::zarn::Error(),
                                 "transport: failed to start the writer task: %s",
                                 "too many tasks"));
  }
  if (!Go([self] { self->keepalive(); })) {
    // The writer is running: closing ends it.
    return fail(connectionErrorf(false, ::zarn::Error(),
                                 "transport: failed to start the keepalive task: %s",
                                 "too many tasks"));
  }
  return ::zarn::Error();
}

// Runs the writer until it stops. The connection is closed before writerDone_ fires, so whoever
// waits for that event finds the connection closed, and a read blocked on it comes to an end.
void http2Server::writerTask() {
  loopyWriter loopy(side::serverSide, framer_.get(), controlBuf_.get(), bdpEst_.get());
  loopy.ssGoAwayHandler = [this](goAway* g) { return outgoingGoAwayHandler(g); };
  loopy.connWindowGranted = &connWindowGranted_;
  if (::zarn::Error err = loopy.run()) {
    errorf("transport: loopyWriter.run returning. Err: %v", err);
  }
  conn_->Close();
  writerDone_.Fire();
}

// ---------------------------------------------------------------------------------------------
// Stream retirement

void http2Server::deleteStream(const StreamPtr& s, bool eosReceived) {
  // Cancelled first and outside mu_, so code woken by the cancellation is free to take that lock.
  s->cancel();
  {
    std::lock_guard<std::mutex> l(mu_);
    // The table is null once Close has taken it, and the entry must be this very stream. Otherwise
    // there is nothing to remove and idle_ is left alone.
    if (activeStreams_) {
      auto it = activeStreams_->find(s->id);
      if (it != activeStreams_->end() && it->second == s) {
        spareNodes_.erase(*activeStreams_, it);
        // The idle period starts when the last stream leaves the table.
        if (activeStreams_->empty()) idle_ = Clock::now();
      }
    }
  }
  // Fired after the stream has left the table, so a waiter does not find it there.
  s->done.Fire();
  if (channelz::IsOn()) {
    if (eosReceived) {
      czData_.streamsSucceeded.fetch_add(1, std::memory_order_relaxed);
    } else {
      czData_.streamsFailed.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Retires the stream at once, without waiting for the writer. The cleanup item still has to be
// queued so that the writer can drop its own record and send the reset if asked. Its onWrite is
// empty because deleteStream has already run.
void http2Server::closeStream(const StreamPtr& s, bool rst, uint32_t rstCode, bool eosReceived) {
  s->swapState(streamState::streamDone);
  deleteStream(s, eosReceived);
  auto c = std::make_unique<cleanupStream>();
  c->streamID = s->id;
  c->rst = rst;
  c->rstCode = rstCode;
  c->onWrite = [] {};
  controlBuf_->put(std::move(c));
}

void http2Server::finishStream(const StreamPtr& s, bool rst, uint32_t rstCode,
                               std::unique_ptr<headerFrame> hdr, bool eosReceived) {
  // The swap picks one winner: of two callers finishing the same stream, the second sees
  // streamDone and its header block is dropped.
  if (s->swapState(streamState::streamDone) == streamState::streamDone) return;
  auto c = std::make_unique<cleanupStream>();
  c->streamID = s->id;
  c->rst = rst;
  c->rstCode = rstCode;
  // Runs on the writer, which holds the transport; the stream may be gone by then.
  std::weak_ptr<Stream> ws = s;
  c->onWrite = [this, ws, eosReceived] {
    // If the last reference has gone there is nothing left to retire.
    if (StreamPtr st = ws.lock()) deleteStream(st, eosReceived);
  };
  // Tied to the final block rather than queued on its own, so the stream stays in the table until
  // the writer has dealt with that block.
  hdr->cleanup = std::move(c);
  controlBuf_->put(std::move(hdr));
}

// REFUSED_STREAM tells the client that the request was not processed and can be retried, so this
// is for streams no handler has started on.
void http2Server::RefuseStream(const StreamPtr& s) {
  closeStream(s, true, kErrRefusedStream, false);
}

// ---------------------------------------------------------------------------------------------
// Writing

bool http2Server::checkForHeaderListSize(const cbItem* it) {
  // Until the client announces a limit, each list passes. Both callers run this inside
  // executeAndPut, under the buffer's lock.
  if (!maxSendHeaderListSize_) return true;
  // The cast is unchecked: pass only header frames. A list exactly at the limit passes, so with a
  // limit of 8192 the first size refused is 8193.
  const auto* hdr = static_cast<const headerFrame*>(it);
  if (hdr->listSize() > *maxSendHeaderListSize_) {
    errorf("header list size to send violates the maximum size (%d bytes) set by client",
           *maxSendHeaderListSize_);
    return false;
  }
  return true;
}

namespace {

using fieldList = std::shared_ptr<const std::vector<HeaderField>>;

// A list that lives for the whole process, handed out without an owner: every answer of every
// connection uses these, and a count of their users would bounce between the loops.
fieldList forever(std::vector<HeaderField> fields) {
  // The aliasing constructor joins an empty owner to a real pointer. Copies have no reference
  // count to touch, and the vector is never freed. use_count() is 0, yet the pointer tests as
  // non-null.
  return fieldList(fieldList(), new const std::vector<HeaderField>(std::move(fields)));
}

// The fields most answers start with: an answer without a content subtype, and an OK status
// without a message.
const fieldList& plainAnswerStart() {
  static const fieldList f = forever({{":status", "200"}, {"content-type", contentType("")}});
  return f;
}
const fieldList& okTrailer() {
  static const fieldList f = forever({{"zarn-status", "0"}, {"zarn-message", ""}});
  return f;
}
// For an OK answer sent as a single block, where response header and trailer fall together.
// Pseudo-header fields such as :status must come before regular ones.
const fieldList& okTrailersOnly() {
  static const fieldList f = forever({{":status", "200"},
                                      {"content-type", contentType("")},
                                      {"zarn-status", "0"},
                                      {"zarn-message", ""}});
  return f;
}

}  // namespace

::zarn::Error http2Server::writeHeaderLocked(const StreamPtr& s) {
  // The caller must hold hdrMu and have claimed headerSent, as WriteHeader and WriteStatus do.
  // Nothing here stops a second header block.
  auto hdr = std::make_unique<headerFrame>();
  hdr->streamID = s->id;
  if (s->contentSubtype.empty()) {
    hdr->prefix = plainAnswerStart();
  } else {
    // Three fields at most come before the metadata: :status, content-type and zarn-encoding.
    hdr->hf.reserve(3 + s->header.Len());
    hdr->hf.push_back({":status", "200"});
    hdr->hf.push_back({"content-type", contentType(s->contentSubtype)});
  }
  if (!s->sendCompress.empty()) hdr->hf.push_back({"zarn-encoding", s->sendCompress});
  appendHeaderFieldsFromMD(hdr->hf, s->header);
  hdr->endStream = false;
  // Runs when the writer sends the block, not when it is queued, so ping strikes are cleared only
  // by real traffic.
  hdr->onWrite = [this] { setResetPingStrikes(); };
  std::unique_ptr<cbItem> item(hdr.release());
  // The size check and the queueing happen under one hold of the buffer's lock, so the limit
  // cannot change between them. An error means the buffer took nothing; `queued` false without an
  // error means the list was too large, and the stream is reset.
  auto [queued, err] =
      controlBuf_->executeAndPut([this](cbItem* it) { return checkForHeaderListSize(it); }, item);
  if (err) return err;
  if (!queued) {
    closeStream(s, true, kErrInternal, false);
    return ErrHeaderListSizeLimitViolation();
  }
  if (stats_) {
    stats::OutHeader oh;
    stats_->HandleRPC(s->ctx, oh);
  }
  return ::zarn::Error();
}

::zarn::Error http2Server::WriteHeader(const StreamPtr& s, const metadata::MD& md) {
  // The exchange comes first, so of two concurrent callers one gets 0 and proceeds while the other
  // gets an error. The flag stays set even when the stream turns out to be done.
  if (s->headerSent.exchange(1, std::memory_order_acq_rel) == 1 ||
      s->getState() == streamState::streamDone) {
    return ErrIllegalHeaderWrite();
  }
  std::lock_guard<std::mutex> l(s->hdrMu);
  if (md.Len() > 0) {
    // Metadata set on the stream earlier is kept and md is joined after it.
    if (s->header.Len() > 0) {
      s->header = metadata::Join({&s->header, &md});
    } else {
      s->header = md;
    }
  }
  return writeHeaderLocked(s);
}

::zarn::Error http2Server::WriteStatus(const StreamPtr& s, const status::Status& st) {
  // A stream that is already done has no one to receive a status, so this counts as success.
  if (s->getState() == streamState::streamDone) return ::zarn::Error();
  auto trailer = std::make_unique<headerFrame>();
  {
    std::lock_guard<std::mutex> l(s->hdrMu);
    std::vector<HeaderField>& hf = trailer->hf;
    bool trailersOnly = false;
    // If no header was sent yet, this call claims it. Pending header metadata goes out as a block
    // of its own first; without any, one block serves as header and trailer.
    if (s->headerSent.exchange(1, std::memory_order_acq_rel) == 0) {
      if (s->header.Len() > 0) {
        if (::zarn::Error err = writeHeaderLocked(s)) return err;
      } else {
        trailersOnly = true;  // the one block is also the response header
      }
    }
    const vantle::rpc::Status* p = status::statusRawProto(st);
    const bool details = p && p->details_size() > 0;
    // The shared lists fit only an OK status with no message and no details. A trailers-only block
    // also carries the content type, so a stream with a subtype has to build its own fields.
    if (st.Code() == Code::OK && st.Message().empty() && !details &&
        (!trailersOnly || s->contentSubtype.empty())) {
      trailer->prefix = trailersOnly ? okTrailersOnly() : okTrailer();
      hf.reserve(s->trailer.Len());
    } else {
      // Five is the most that can come before the trailer metadata: :status, content-type, status,
      // message and details.
      hf.reserve(5 + s->trailer.Len());
      if (trailersOnly) {
        hf.push_back({":status", "200"});
        hf.push_back({"content-type", contentType(s->contentSubtype)});
      }
      hf.push_back({"zarn-status", std::to_string(static_cast<uint32_t>(st.Code()))});
      hf.push_back({"zarn-message", encodeZarnMessage(st.Message())});
    }
    if (details) {
      std::string b;
      // If the details cannot be serialized, the code and message still go out without them.
      if (p->SerializeToString(&b)) {
        hf.push_back({"zarn-status-details-bin", encodeBinHeader(b)});
      } else {
        zarnlog::Errorf("transport: failed to marshal rpc status: %v, error: %v",
                        p->ShortDebugString(), "serialization failed");
      }
    }
    appendHeaderFieldsFromMD(hf, s->trailer);
  }
  trailer->streamID = s->id;
  trailer->endStream = true;
  trailer->onWrite = [this] { setResetPingStrikes(); };

  // Checked under the buffer's lock but queued later by finishStream: a check that never
  // passes queues nothing and reports only whether the block would fit.
  bool fits = false;
  std::unique_ptr<cbItem> item(trailer.release());
  auto [queued, err] = controlBuf_->executeAndPut(
      [this, &fits](cbItem* it) {
        fits = checkForHeaderListSize(it);
        return false;
      },
      item);
  (void)queued;
  // The predicate returned false, so `item` still owns the block and can be handed to finishStream
  // below.
  if (err) return err;
  if (!fits) {
    closeStream(s, true, kErrInternal, false);
    return ErrHeaderListSizeLimitViolation();
  }
  // A stream still active here has a client that may go on sending, so the trailer is followed by
  // a reset with NO_ERROR. The state is read first because finishStream overwrites it.
  bool rst = s->getState() == streamState::streamActive;
  finishStream(s, rst, kErrNo,
               std::unique_ptr<headerFrame>(static_cast<headerFrame*>(item.release())), true);
  if (stats_) {
    stats::OutTrailer ot;
    stats_->HandleRPC(s->ctx, ot);
  }
  return ::zarn::Error();
}

::zarn::Error http2Server::Write(const StreamPtr& s, std::string hdr,
                                 std::shared_ptr<const std::string> data, const Options& /*opts*/) {
  // The transport is asked first. Close cancels ctxRoot_ before the streams, so a write cut off by
  // it reports a closing connection and not just a cancelled call.
  auto streamGone = [this, &s]() -> ::zarn::Error {
    if (ctxRoot_->Done().HasFired()) return ErrConnClosing();
    return ContextErr(s->ctx->Err());
  };
  // The first message sends the header if the handler did not. A connection error is passed on
  // unchanged so the caller can recognise it; others are wrapped as Internal.
  if (s->headerSent.load(std::memory_order_acquire) == 0) {
    if (::zarn::Error err = WriteHeader(s, metadata::MD())) {
      if (err.As<ConnectionError>()) return err;
      return status::Errorf(Code::Internal, "transport: %v", err);
    }
  } else if (s->getState() == streamState::streamDone) {
    // Cancelling first makes sure the stream's context has an error for streamGone to report.
    s->cancel();
    return streamGone();
  }
  // Both lengths are taken before the strings are moved into the frame. A null `data` counts as an
  // empty message.
  size_t dataLen = data ? data->size() : 0;
  size_t hdrLen = hdr.size();
  // The writer puts the prefix and the message's first bytes in one frame.
  auto df = std::make_unique<dataFrame>();
  df->streamID = s->id;
  df->endStream = false;
  df->h = std::move(hdr);
  df->d = std::move(data);
  df->dOff = 0;
  df->dEnd = dataLen;
  df->onEachWrite = [this] { setResetPingStrikes(); };
  // The quota takes an int32_t, so a message of 3 GB is charged as 2147483647 and cannot turn
  // negative.
  size_t total = std::min<size_t>(hdrLen + dataLen, INT32_MAX);
  // Charged to the stream's own quota before the shared budget, so a call held up by its own
  // backlog takes nothing from the other streams.
  if (s->wq->get(static_cast<int32_t>(total))) return streamGone();
  if (sendBudget_) {
    if (sendBudget_->get(static_cast<int64_t>(total), &s->ctx->Done())) return streamGone();
    // The frame carries the budget and the exact amount charged, and its shared pointer keeps the
    // budget alive for as long as the frame is queued.
    df->budget = sendBudget_;
    df->budgeted = static_cast<int64_t>(total);
  }
  return controlBuf_->put(std::move(df));
}

// ---------------------------------------------------------------------------------------------
// Close

::zarn::Error http2Server::Close() {
  // Dropped items and streams may hold the last references to the streams; keep ourselves alive
  // until the end.
  auto self = shared_from_this();
  std::unique_ptr<streamTable> streams;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Only the first caller gets past this point, so the registry entry is removed and ConnEnd
    // reported once.
    if (state_ == transportState::closing) {
      return ::zarn::Error::New("transport: Close() was already called");
    }
    state_ = transportState::closing;
    // Moving the table out leaves activeStreams_ null, which deleteStream checks for, and lets the
    // streams be cancelled below without mu_.
    streams = std::move(activeStreams_);
  }
  // The buffer is finished before the context and the connection go. cancel_ must also precede the
  // stream loop below, or a failing Write could see its own cancellation before the transport's.
  controlBuf_->finish();
  cancel_();
  ::zarn::Error err = conn_->Close();
  if (channelz::IsOn() && channelzID_ != 0) channelz::RemoveEntry(channelzID_);
  if (streams) {
    // The streams are cancelled and marked done directly, not through deleteStream, as the table
    // is already detached. They are therefore not added to the success or failure counts.
    for (auto& s : inIDOrder(*streams)) {
      s->cancel();
      s->done.Fire();
    }
  }
  if (stats_) {
    stats::ConnEnd end;
    end.Client = false;
    stats_->HandleConn(ctx_, end);
  }
  return err;
}

// The count and the time are separate relaxed atomics, so a reader of the metrics may briefly see
// a new count beside the previous time.
void http2Server::IncrMsgSent() {
  czData_.msgSent.fetch_add(1, std::memory_order_relaxed);
  czData_.lastMsgSentTime.store(nowUnixNanos(), std::memory_order_relaxed);
}

void http2Server::IncrMsgRecv() {
  czData_.msgRecv.fetch_add(1, std::memory_order_relaxed);
  czData_.lastMsgRecvTime.store(nowUnixNanos(), std::memory_order_relaxed);
}

}  // namespace zarn::internal::transport
