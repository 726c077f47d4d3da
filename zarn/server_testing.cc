// SPDX-License-Identifier: Apache-2.0
#include "zarn/server_testing.h"

#include "zarn/codes/codes.h"
#include "zarn/internal/transport/flowcontrol.h"
#include "zarn/peer/peer.h"

namespace zarn {

namespace transport = internal::transport;
using servertest::EchoRequest;
using servertest::EchoResponse;

namespace {

// Gives server tests a service whose replies and errors are chosen by fields of the request, and a
// transport that keeps in memory what a call writes. Fed bytes enter a stream, the adapters turn
// them into calls on the service, and its results come back through the transport's write methods
// into a record for that stream. Those records and the injected write error share one mutex, since
// a test may read them while a call runs. A stream must come from NewStream before it is fed or
// written, and its status ends it.
std::unique_ptr<EchoResponse> replyTo(const EchoRequest& req, int64_t received) {
  auto r = std::make_unique<EchoResponse>();
  // A zero or negative size falls through to the echo: size 3 with body "hello" gives "aaa", size
  // 0 gives "hello".
  if (req.response_size() > 0) {
    r->set_body(std::string(static_cast<size_t>(req.response_size()), 'a'));
  } else {
    r->set_body(req.body());
  }
  r->set_received(received);
  return r;
}

// The error a request asks the call to end with, if any.
Error requestedError(const EchoRequest& req) {
  // Code 0 means no status was requested. When both fields are set, the status wins over
  // plain_error.
  if (req.status_code() != 0) {
    return status::NewError(static_cast<codes::Code>(req.status_code()), req.status_message());
  }
  if (!req.plain_error().empty()) return Error::New(req.plain_error());
  return Error();
}

// Missing metadata, a missing key and an empty first value all come back as "", so callers treat
// them alike as absent.
std::string firstValue(const ContextPtr& ctx, const std::string& key) {
  auto [md, ok] = metadata::FromIncomingContext(ctx);
  if (!ok || !md) return "";
  auto v = md->Get(key);
  return v.empty() ? "" : v[0];
}

class testService final : public TestServiceServer {
 public:
  std::pair<std::unique_ptr<EchoResponse>, Error> UnaryCall(const ContextPtr& ctx,
                                                            const EchoRequest& req) override {
    // Header and trailer are handled before the wait and the error checks, so a call that then
    // fails or is cancelled has still set them.
    if (std::string h = firstValue(ctx, "x-header"); !h.empty()) {
      if (Error err = SendHeader(ctx, metadata::Pairs({"x-header", h}))) return {nullptr, err};
    }
    if (std::string t = firstValue(ctx, "x-trailer"); !t.empty()) {
      if (Error err = SetTrailer(ctx, metadata::Pairs({"x-trailer", t}))) return {nullptr, err};
    }
    if (req.wait_for_cancel()) {
      // There is no time limit here: on a stream made without a timeout, something else must
      // cancel the context or this thread stays blocked.
      ctx->Done().Wait();
      return {nullptr, toRPCErr(ctx->Err())};
    }
    if (Error err = requestedError(req)) return {nullptr, err};
    if (req.no_reply()) return {nullptr, Error()};
    return {replyTo(req, static_cast<int64_t>(req.body().size())), Error()};
  }

  // ErrEOF is the normal end of input; any other error ends the call without a reply. No messages
  // at all still yields one reply, with received 0.
  Error StreamingInputCall(ServerStream& stream) override {
    int64_t n = 0;
    for (;;) {
      EchoRequest req;
      Error err = stream.RecvMsg(&req);
      if (err == ErrEOF()) break;
      if (err) return err;
      n++;
    }
    EchoResponse r;
    r.set_received(n);
    return stream.SendMsg(r);
  }

  Error StreamingOutputCall(const EchoRequest& req, ServerStream& stream) override {
    // Checked before the loop, so a requested error is never preceded by replies. A count of 3
    // sends received 0, 1 and 2; zero or less sends none and succeeds.
    if (Error err = requestedError(req)) return err;
    for (int i = 0; i < req.response_count(); i++) {
      if (Error err = stream.SendMsg(*replyTo(req, i))) return err;
    }
    return Error();
  }

  Error FullDuplexCall(ServerStream& stream) override {
    for (int64_t i = 0;; i++) {
      EchoRequest req;
      Error err = stream.RecvMsg(&req);
      if (err == ErrEOF()) return Error();
      if (err) return err;
      if (req.wait_for_cancel()) {
        stream.Context()->Done().Wait();
        return toRPCErr(stream.Context()->Err());
      }
      // Replies to earlier messages have already gone out: an error requested by the third message
      // follows replies 0 and 1.
      if (Error e = requestedError(req)) return e;
      if (Error e = stream.SendMsg(*replyTo(req, i))) return e;
    }
  }
};

// ---- The adapters generated code would have ----

UnaryResult unaryCallHandler(ServiceImpl* srv, const ContextPtr& ctx, const DecodeFunc& dec,
                             const UnaryServerInterceptor& interceptor) {
  EchoRequest in;
  if (Error err = dec(&in)) return {nullptr, err};
  // ServiceImpl is a virtual base, from which static_cast cannot go down to the derived class. srv
  // must really be a TestServiceServer.
  auto* s = dynamic_cast<TestServiceServer*>(srv);
  if (!interceptor) return s->UnaryCall(ctx, in);
  UnaryServerInfo info{srv, "/zarn.servertest.TestService/UnaryCall"};
  // The request lives on this frame, so an interceptor must not keep the pointer after returning.
  // A message it passes on in its place must also be an EchoRequest, as the cast is unchecked.
  return interceptor(ctx, &in, info,
                     [s](const ContextPtr& c, const google::protobuf::Message* req) -> UnaryResult {
                       return s->UnaryCall(c, static_cast<const EchoRequest&>(*req));
                     });
}

Error streamingInputCallHandler(ServiceImpl* srv, ServerStream& stream) {
  return dynamic_cast<TestServiceServer*>(srv)->StreamingInputCall(stream);
}

Error streamingOutputCallHandler(ServiceImpl* srv, ServerStream& stream) {
  EchoRequest in;
  if (Error err = stream.RecvMsg(&in)) return err;
  return dynamic_cast<TestServiceServer*>(srv)->StreamingOutputCall(in, stream);
}

Error fullDuplexCallHandler(ServiceImpl* srv, ServerStream& stream) {
  return dynamic_cast<TestServiceServer*>(srv)->FullDuplexCall(stream);
}

}  // namespace

// Built once, on first use, and never destroyed, so the reference stays valid even during static
// destruction. In the stream entries the first flag marks streaming replies, the second streaming
// requests.
const ServiceDesc& TestService_ServiceDesc() {
  static const ServiceDesc* d =
      new ServiceDesc{"zarn.servertest.TestService",
                      HandlerTypeOf<TestServiceServer>("zarn.servertest.TestServiceServer"),
                      {{"UnaryCall", unaryCallHandler}},
                      {{"StreamingInputCall", streamingInputCallHandler, false, true},
                       {"StreamingOutputCall", streamingOutputCallHandler, true, false},
                       {"FullDuplexCall", fullDuplexCallHandler, true, true}},
                      std::string("zarn/server_test.proto")};
  return *d;
}

void RegisterTestServiceServer(Server* s, std::shared_ptr<TestServiceServer> srv) {
  s->RegisterService(TestService_ServiceDesc(), std::move(srv));
}

std::shared_ptr<TestServiceServer> NewTestService() { return std::make_shared<testService>(); }

// ---------------------------------------------------------------------------------------------
// Fake transport

transport::StreamPtr fakeTransport::NewStream(const std::string& method, streamOptions o) {
  auto s = std::make_shared<transport::Stream>();
  // Streams all share this id, so records are keyed by the stream's address instead.
  s->id = 1;
  // A plain pointer: the transport must outlive its streams' use of it.
  s->st = this;
  s->method = method;
  s->recvCompress = o.recvCompress;
  s->contentSubtype = o.contentSubtype;
  s->fc.emplace(65535);
  ContextPtr ctx;
  CancelFunc cancel;
  if (o.timeout) {
    std::tie(ctx, cancel) = WithTimeout(Background(), *o.timeout);
  } else {
    std::tie(ctx, cancel) = WithCancel(Background());
  }
  s->cancel = cancel;
  peer::Peer pr;
  pr.Addr = RemoteAddr();
  ctx = peer::NewContext(ctx, std::move(pr));
  if (!o.md.empty()) ctx = metadata::NewIncomingContext(ctx, std::move(o.md));
  s->ctx = ctx;
  // Takes the address of the context's Done event, so s->ctx must already hold the final context,
  // with peer and metadata added.
  s->wq.emplace(65535, &s->ctx->Done());
  s->trReader.emplace(
      nullptr, s->ctx, &s->buf, [](std::string) {}, [](size_t) {});
  std::lock_guard<std::mutex> l(mu_);
  // A new stream may reuse a freed one's address.
  records_[s.get()] = fakeStreamRecord();
  return s;
}

// Bytes go in without a prefix being added, so a test can feed a frame in pieces or a malformed
// one.
void fakeTransport::Feed(const transport::StreamPtr& s, std::string bytes) {
  s->write(transport::recvMsg{std::move(bytes), Error()});
}

void fakeTransport::FeedMessage(const transport::StreamPtr& s, const google::protobuf::Message& m) {
  Feed(s, frameMessage(m.SerializeAsString()));
}

// Call after the last Feed; handlers that read until ErrEOF finish only once they see it.
void fakeTransport::EndRequest(const transport::StreamPtr& s) {
  s->write(transport::recvMsg{std::string(), ErrEOF()});
}

// Returns a copy taken under the lock, so later writes do not alter it. An unknown stream yields
// an empty record.
fakeStreamRecord fakeTransport::Record(const transport::StreamPtr& s) {
  std::lock_guard<std::mutex> l(mu_);
  return records_[s.get()];
}

// The error persists until replaced, and a default Error clears it. WriteHeader and WriteStatus
// ignore it.
void fakeTransport::FailWrites(Error err) {
  std::lock_guard<std::mutex> l(mu_);
  writeErr_ = std::move(err);
}

Error fakeTransport::Write(const transport::StreamPtr& s, std::string hdr,
                           std::shared_ptr<const std::string> data,
                           const transport::Options& opts) {
  std::lock_guard<std::mutex> l(mu_);
  if (writeErr_) return writeErr_;
  fakeStreamRecord& r = records_[s.get()];
  if (r.status) return status::NewError(codes::Code::Internal, "fake: write after status");
  // The first message sends the header implicitly, and setting the stream's flag makes a later
  // WriteHeader fail.
  if (!r.headerSent) {
    r.headerSent = true;
    s->headerSent.store(1);
    // Here hdrMu is taken while mu_ is held. The other methods release hdrMu before locking mu_;
    // nesting them the other way round could deadlock.
    std::lock_guard<std::mutex> hl(s->hdrMu);
    r.header = s->header;
  }
  r.messages.push_back(hdr + (data ? *data : std::string()));
  r.lastFlags.push_back(opts.Last);
  return Error();
}

Error fakeTransport::WriteHeader(const transport::StreamPtr& s, const metadata::MD& md) {
  // The exchange lets just one of several racing callers through.
  if (s->headerSent.exchange(1) == 1 || s->getState() == transport::streamState::streamDone) {
    return transport::ErrIllegalHeaderWrite();
  }
  metadata::MD header;
  {
    std::lock_guard<std::mutex> hl(s->hdrMu);
    if (md.Len() > 0) s->header = metadata::Join({&s->header, &md});
    header = s->header;
  }
  std::lock_guard<std::mutex> l(mu_);
  fakeStreamRecord& r = records_[s.get()];
  r.headerSent = true;
  r.header = std::move(header);
  return Error();
}

Error fakeTransport::WriteStatus(const transport::StreamPtr& s, const status::Status& st) {
  // The first status wins; later calls succeed but record nothing.
  if (s->swapState(transport::streamState::streamDone) == transport::streamState::streamDone) {
    return Error();
  }
  metadata::MD trailer;
  {
    std::lock_guard<std::mutex> hl(s->hdrMu);
    trailer = s->trailer;
  }
  {
    // Recorded before the stream is cancelled and done fires, so a thread woken by either finds
    // the status in place.
    std::lock_guard<std::mutex> l(mu_);
    fakeStreamRecord& r = records_[s.get()];
    r.statusWrites++;
    r.status = st;
    r.trailer = std::move(trailer);
  }
  // The stream is retired as the real transport retires it.
  s->cancel();
  s->done.Fire();
  return Error();
}

std::string frameMessage(const std::string& body) {
  std::string f(5, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  // The length is big-endian after a zero flag byte: a 300-byte body gives 0, 0, 1, 44.
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  return f + body;
}

bool parseMessage(const std::string& framed, google::protobuf::Message* m) {
  if (framed.size() < 5 || framed[0] != 0) return false;
  // Going through uint8_t prevents sign extension where char is signed: a length byte of 200 would
  // otherwise read as -56.
  uint32_t n = (uint32_t{static_cast<uint8_t>(framed[1])} << 24) |
               (uint32_t{static_cast<uint8_t>(framed[2])} << 16) |
               (uint32_t{static_cast<uint8_t>(framed[3])} << 8) |
               uint32_t{static_cast<uint8_t>(framed[4])};
  // Both a cut-off body and trailing bytes are refused; a bare prefix with length 0 is accepted as
  // an empty body.
  if (framed.size() != 5 + size_t{n}) return false;
  return m->ParseFromString(framed.substr(5));
}

}  // namespace zarn
