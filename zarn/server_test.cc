// SPDX-License-Identifier: Apache-2.0
// Construction, registration, dispatch and unary calls, run on a fake transport on the test's
// thread.
#include "zarn/server.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "zarn/codes/codes.h"
#include "zarn/credentials/credentials.h"
#include "zarn/internal/binarylog/method_logger.h"
#include "zarn/internal/channelz/channelz.h"
#include "zarn/server_internal.h"
#include "zarn/server_test.pb.h"
#include "zarn/server_testing.h"
#include "zarn/stats/stats.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn {
namespace {

namespace transport = internal::transport;
namespace blog = internal::binarylog;
using codes::Code;
using servertest::EchoRequest;
using servertest::EchoResponse;

// Builds servers and checks them in two ways: by looking at their state directly (options,
// registered services, event log) and by running calls on a fake transport. A call's request is
// framed, queued and ended before ServerInternal::HandleStream runs it, after which the stream's
// record holds header, messages, trailer and status. ServerCallTest keeps the server, transport
// and last stream between calls; makeServer swaps the server and must come before the calls that
// rely on its options. Tracing is a process-wide switch that matters when a server is built, so
// TracingTest turns it on first and off again at the end.
constexpr char kUnary[] = "/zarn.servertest.TestService/UnaryCall";

std::shared_ptr<ServerOption> option(std::function<void(serverOptions*)> f) {
  return std::make_shared<funcServerOption>(std::move(f));
}

// A server with the test service and a fake transport; calls run on the test's thread.
class ServerCallTest : public ::testing::Test {
 protected:
  // Registers the service right after construction, since registering once Serve has been called
  // ends the process. The transport is kept, so its message counters run on across servers.
  void makeServer(std::vector<ServerOptionPtr> opts = {}) {
    server = NewServer(std::move(opts));
    RegisterTestServiceServer(server.get(), NewTestService());
  }
  void SetUp() override { makeServer(); }

  // Runs one call whose request is `msgs` (framed) followed by the request's end.
  fakeStreamRecord call(const std::string& method, const std::vector<std::string>& framed,
                        fakeTransport::streamOptions o = {}) {
    stream = ft.NewStream(method, std::move(o));
    for (const auto& f : framed) fakeTransport::Feed(stream, f);
    fakeTransport::EndRequest(stream);
    ServerInternal::HandleStream(server.get(), &ft, stream);
    return ft.Record(stream);
  }
  fakeStreamRecord unary(const EchoRequest& req, fakeTransport::streamOptions o = {}) {
    return call(kUnary, {frameMessage(req.SerializeAsString())}, std::move(o));
  }

  std::shared_ptr<Server> server;
  fakeTransport ft;
  transport::StreamPtr stream;
};

// Besides code and message, insists on exactly one status write, so a second status for the same
// call fails the test.
void expectStatus(const fakeStreamRecord& r, Code code, const std::string& msg) {
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.status->Code(), code);
  EXPECT_EQ(r.status->Message(), msg);
  EXPECT_EQ(r.statusWrites, 1);
}

// ---- Construction and registration ----

TEST(ServerOptionsTest, DefaultsAreTheBuiltInTable) {
  auto s = NewServer();
  const serverOptions& o = ServerInternal::Options(s.get());
  EXPECT_EQ(o.creds, nullptr);
  EXPECT_EQ(o.codec, nullptr);
  EXPECT_EQ(o.cp, nullptr);
  EXPECT_EQ(o.dc, nullptr);
  EXPECT_FALSE(o.unaryInt);
  EXPECT_FALSE(o.streamInt);
  EXPECT_FALSE(o.inTapHandle);
  EXPECT_EQ(o.statsHandler, nullptr);
  EXPECT_EQ(o.maxConcurrentStreams, 0u);
  // 4 MiB for receiving (4 * 1024 * 1024); sending is capped only by the largest signed 32-bit
  // value, 2^31 - 1.
  EXPECT_EQ(o.maxReceiveMessageSize, 4194304);
  EXPECT_EQ(o.maxSendMessageSize, 2147483647);
  EXPECT_EQ(o.unknownStreamDesc, nullptr);
  EXPECT_EQ(o.keepaliveParams.MaxConnectionIdle, Duration::zero());
  EXPECT_EQ(o.keepaliveParams.MaxConnectionAge, Duration::zero());
  EXPECT_EQ(o.keepaliveParams.MaxConnectionAgeGrace, Duration::zero());
  EXPECT_EQ(o.keepaliveParams.Time, Duration::zero());
  EXPECT_EQ(o.keepaliveParams.Timeout, Duration::zero());
  EXPECT_EQ(o.keepalivePolicy.MinTime, Duration::zero());
  EXPECT_FALSE(o.keepalivePolicy.PermitWithoutStream);
  EXPECT_EQ(o.initialWindowSize, 0);
  EXPECT_EQ(o.initialConnWindowSize, 0);
  EXPECT_EQ(o.writeBufferSize, 32768);
  EXPECT_EQ(o.readBufferSize, 32768);
  EXPECT_EQ(o.connectionTimeout, std::chrono::seconds(120));
  EXPECT_FALSE(o.maxHeaderListSize.has_value());
  // Neither switch is on: no event log, no registry entry.
  EXPECT_EQ(ServerInternal::Events(s.get()), nullptr);
  EXPECT_EQ(ServerInternal::ChannelzID(s.get()), 0);
}

TEST(ServerOptionsTest, LaterOptionWins) {
  // Two credentials with equal settings but separate objects: comparing the shared pointers tells
  // which option won.
  auto c1 = credentials::NewTLS(credentials::TLSConfig());
  auto c2 = credentials::NewTLS(credentials::TLSConfig());
  auto s = NewServer({Creds(c1), Creds(c2)});
  EXPECT_EQ(ServerInternal::Options(s.get()).creds, c2);
}

TEST(ServerRegistrationTest, ServiceInfoListsMethodsWithFlags) {
  auto s = NewServer();
  EXPECT_TRUE(s->GetServiceInfo().empty());
  RegisterTestServiceServer(s.get(), NewTestService());
  auto info = s->GetServiceInfo();
  ASSERT_EQ(info.size(), 1u);
  const ServiceInfo& si = info.at("zarn.servertest.TestService");
  // Metadata is a std::any; the cast throws unless it holds exactly a std::string, so a const
  // char* would fail here.
  EXPECT_EQ(std::any_cast<std::string>(si.Metadata), "zarn/server_test.proto");
  ASSERT_EQ(si.Methods.size(), 4u);
  // Unary methods come first.
  EXPECT_EQ(si.Methods[0].Name, "UnaryCall");
  EXPECT_FALSE(si.Methods[0].IsClientStream || si.Methods[0].IsServerStream);
  // Keyed by name because only the unary method's position is checked; the order of the streaming
  // methods is left open.
  std::map<std::string, std::pair<bool, bool>> streams;
  for (size_t i = 1; i < si.Methods.size(); i++) {
    streams[si.Methods[i].Name] = {si.Methods[i].IsClientStream, si.Methods[i].IsServerStream};
  }
  EXPECT_EQ(streams,
            (std::map<std::string, std::pair<bool, bool>>{{"StreamingInputCall", {true, false}},
                                                          {"StreamingOutputCall", {false, true}},
                                                          {"FullDuplexCall", {true, true}}}));
}

// A valid ServiceImpl that does not derive from TestServiceServer, which is what registration has
// to reject.
class otherService final : public ServiceImpl {};

// A listener that is never accepted from (Serve on a stopped server only closes it).
class idleListener final : public Listener {
 public:
  std::pair<ConnPtr, Error> Accept() override { return {nullptr, ErrClosed()}; }
  Error Close() override {
    closed = true;
    return Error();
  }
  Addr ListenAddr() const override { return Addr{"tcp", "127.0.0.1:1"}; }
  bool closed = false;
};

TEST(ServerRegistrationDeathTest, MisuseEndsTheProcess) {
  // Re-executes the test binary for each death test instead of continuing in a forked copy, which
  // matters if threads exist by then.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, which must exit with code 1 and print text matching the
  // regular expression to stderr.
  EXPECT_EXIT(
      {
        auto s = NewServer();
        RegisterTestServiceServer(s.get(), NewTestService());
        RegisterTestServiceServer(s.get(), NewTestService());
      },
      ::testing::ExitedWithCode(1),
      "zarn: Server.RegisterService found duplicate service registration for "
      "\"zarn.servertest.TestService\"");
  // Stopping first makes Serve return instead of waiting for connections, yet the server still
  // counts as served, so the registration after it is fatal.
  EXPECT_EXIT(
      {
        auto s = NewServer();
        s->Stop();
        (void)s->Serve(std::make_shared<idleListener>());
        RegisterTestServiceServer(s.get(), NewTestService());
      },
      ::testing::ExitedWithCode(1),
      "zarn: Server.RegisterService after Server.Serve for \"zarn.servertest.TestService\"");
  // The descriptor asks for a TestServiceServer. The `.*` in the pattern covers what precedes the
  // class name in the printed type, which depends on the platform.
  EXPECT_EXIT(
      {
        auto s = NewServer();
        s->RegisterService(TestService_ServiceDesc(), std::make_shared<otherService>());
      },
      ::testing::ExitedWithCode(1),
      "zarn: Server.RegisterService found the handler of type .*otherService that does not "
      "satisfy zarn.servertest.TestServiceServer");
}

TEST(ServerRegistrationTest, EmptyDescriptorRegistersAndItsCallsAreUnknown) {
  // Allocated once and not freed, so the descriptor outlives the server it is registered with.
  static const ServiceDesc* empty = new ServiceDesc{"empty.Service", {}, {}, {}, {}};
  auto s = NewServer();
  s->RegisterService(*empty, nullptr);
  fakeTransport ft;
  auto st = ft.NewStream("/empty.Service/M");
  fakeTransport::EndRequest(st);
  ServerInternal::HandleStream(s.get(), &ft, st);
  // The service is found and its method is not; an unregistered service would give "unknown
  // service" instead.
  expectStatus(ft.Record(st), Code::Unimplemented, "unknown method M for service empty.Service");
}

// ---- Dispatch ----

TEST_F(ServerCallTest, DispatchByPath) {
  // The leading slash is optional and the last slash separates service from method: "/a/b/x" is
  // method x of service a/b. "/UnaryCall" has no slash left once the leading one is removed, so it
  // is malformed, and the error quotes the path as it was sent.
  const struct {
    std::string path;
    Code code;
    std::string msg;
  } cases[] = {
      {kUnary, Code::OK, ""},
      {"zarn.servertest.TestService/UnaryCall", Code::OK, ""},
      {"/UnaryCall", Code::ResourceExhausted, "malformed method name: \"/UnaryCall\""},
      {"", Code::ResourceExhausted, "malformed method name: \"\""},
      {"/", Code::ResourceExhausted, "malformed method name: \"/\""},
      {"/zarn.servertest.TestService/NoSuch", Code::Unimplemented,
       "unknown method NoSuch for service zarn.servertest.TestService"},
      {"/a/b/x", Code::Unimplemented, "unknown service a/b"},
      {"/no.Such/UnaryCall", Code::Unimplemented, "unknown service no.Such"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty payload decodes as a default EchoRequest, so the two valid paths get a real reply.
    fakeStreamRecord r = call(c.path, {frameMessage("")});
    expectStatus(r, c.code, c.msg);
    // Refused calls are answered trailers-only, with nothing read or written.
    EXPECT_EQ(r.messages.size(), c.code == Code::OK ? 1u : 0u);
  }
}

TEST_F(ServerCallTest, UnknownStreamDescRunsEveryUnknownMethod) {
  struct seen {
    // A non-null marker, compared but not dereferenced: a null afterwards proves the handler ran
    // and was given no implementation.
    ServiceImpl* srv = reinterpret_cast<ServiceImpl*>(1);
    std::string method;
  };
  auto got = std::make_shared<seen>();
  auto sd = std::make_shared<StreamDesc>();
  sd->Handler = [got](ServiceImpl* srv, ServerStream& ss) {
    got->srv = srv;
    got->method = ServerTransportStreamFromContext(ss.Context())->Method();
    return status::NewError(Code::NotFound, "nobody here");
  };
  makeServer({option([sd](serverOptions* o) { o->unknownStreamDesc = sd; })});
  // One path has a known service with an unknown method, the other an unknown service; both end in
  // the same handler.
  for (std::string path : {"/zarn.servertest.TestService/NoSuch", "/other.Service/M"}) {
    SCOPED_TRACE(path);
    expectStatus(call(path, {}), Code::NotFound, "nobody here");
    EXPECT_EQ(got->srv, nullptr);
    EXPECT_EQ(got->method, path);
  }
  // Registered methods still go to their handlers.
  expectStatus(unary(EchoRequest()), Code::OK, "");
}

// ---- Unary calls ----

TEST_F(ServerCallTest, UnaryReplyThenOK) {
  EchoRequest req;
  req.set_body("hello");
  fakeStreamRecord r = unary(req);
  expectStatus(r, Code::OK, "");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_TRUE(r.lastFlags[0]);
  EchoResponse resp;
  ASSERT_TRUE(parseMessage(r.messages[0], &resp));
  EXPECT_EQ(resp.body(), "hello");
  // The test service reports the length of the body it got: 5 for "hello".
  EXPECT_EQ(resp.received(), 5);
}

TEST_F(ServerCallTest, UnaryHandlerOutcomes) {
  const struct {
    const char* name;
    std::function<void(EchoRequest*)> edit;
    Code code;
    std::string msg;
    // A failed handler sends no message; one that returns neither reply nor error still sends one.
    size_t messages;
  } cases[] = {
      {"status error",
       [](EchoRequest* r) {
         r->set_status_code(static_cast<int>(Code::FailedPrecondition));
         r->set_status_message("not now\nlater");
       },
       Code::FailedPrecondition, "not now\nlater", 0},
      {"plain error", [](EchoRequest* r) { r->set_plain_error("boom"); }, Code::Unknown, "boom", 0},
      {"no response object", [](EchoRequest* r) { r->set_no_reply(true); }, Code::OK, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoRequest req;
    c.edit(&req);
    fakeStreamRecord r = unary(req);
    expectStatus(r, c.code, c.msg);
    ASSERT_EQ(r.messages.size(), c.messages);
  }
  // No response object and no error: an empty message, flag 0, length 0.
  EchoRequest req;
  req.set_no_reply(true);
  EXPECT_EQ(unary(req).messages[0], std::string(5, '\0'));
}

TEST_F(ServerCallTest, UnaryRequestFailures) {
  // Each prefix is one flag byte and a four-byte big-endian length. Flag 2 is no known format, and
  // flag 1 promises compression although no encoding was declared. The truncated body announces 9
  // bytes and holds 3, giving "unexpected EOF"; a request with no bytes at all ends between
  // messages and gives plain "EOF". The explicit string sizes keep the NUL bytes.
  const struct {
    const char* name;
    std::vector<std::string> framed;
    std::string recvCompress;
    Code code;
    std::string msg;
  } cases[] = {
      {"gzip encoding",
       {frameMessage("")},
       "gzip",
       Code::Unimplemented,
       "zarn: Decompressor is not installed for zarn-encoding \"gzip\""},
      {"identity encoding", {frameMessage("")}, "identity", Code::OK, ""},
      {"payload format 2",
       {std::string("\x02\0\0\0\0", 5)},
       "",
       Code::Internal,
       "zarn: received unexpected payload format 2"},
      {"compressed flag without encoding",
       {std::string("\x01\0\0\0\0", 5)},
       "",
       Code::Internal,
       "zarn: compressed flag set with identity or empty encoding"},
      {"undecodable bytes",
       {frameMessage("\xff\xff")},
       "",
       Code::Internal,
       "zarn: error unmarshalling request: proto: cannot parse invalid wire-format data"},
      // The request ends before one whole message: still answered, so the client is not left
      // waiting.
      {"end inside the prefix", {std::string("\0\0", 2)}, "", Code::Internal, "unexpected EOF"},
      {"end inside the body",
       {std::string("\0\0\0\0\x09"
                    "abc",
                    8)},
       "",
       Code::Internal,
       "unexpected EOF"},
      {"no message at all", {}, "", Code::Internal, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTransport::streamOptions o;
    o.recvCompress = c.recvCompress;
    expectStatus(call(kUnary, c.framed, o), c.code, c.msg);
    // Every refused request retires the stream.
    EXPECT_TRUE(stream->Done().HasFired());
  }
}

TEST_F(ServerCallTest, ReceiveLimitIsInclusive) {
  // A body of 4194299 bytes encodes to exactly 4194304: tag, 4-byte length, body.
  EchoRequest req;
  // The length needs four varint bytes, as three reach only 2097151; so 1 + 4 + 4194299 = 4194304.
  req.set_body(std::string(4194299, 'b'));
  // Checks the arithmetic itself, so that a change to the message cannot quietly move the test off
  // the boundary.
  ASSERT_EQ(req.ByteSizeLong(), 4194304u);
  expectStatus(unary(req), Code::OK, "");

  std::string over = std::string("\0\0\x40\0\x01", 5);  // length 4194305; no body follows
  // The size is checked from the prefix alone: if the body were read first, the answer would be
  // "unexpected EOF".
  expectStatus(call(kUnary, {over}), Code::ResourceExhausted,
               "zarn: received message larger than max (4194305 vs. 4194304)");
}

TEST_F(ServerCallTest, SendLimitIsInclusive) {
  makeServer({option([](serverOptions* o) { o->maxSendMessageSize = 22; })});
  EchoRequest req;
  req.set_response_size(20);  // tag, length, 20 bytes: 22
  expectStatus(unary(req), Code::OK, "");
  req.set_response_size(21);
  fakeStreamRecord r = unary(req);
  expectStatus(r, Code::ResourceExhausted,
               "zarn: trying to send message larger than max (23 vs. 22)");
  // The size check comes before the write, so the client gets a status and no part of the reply.
  EXPECT_TRUE(r.messages.empty());
}

TEST_F(ServerCallTest, HeaderAndTrailerMetadataFromTheHandler) {
  fakeTransport::streamOptions o;
  // Keys and values alternate. The test service copies x-header into the response header and
  // x-trailer into the trailer.
  o.md = metadata::Pairs({"x-header", "h1", "x-trailer", "t1"});
  fakeStreamRecord r = unary(EchoRequest(), o);
  expectStatus(r, Code::OK, "");
  EXPECT_EQ(r.header.Get("x-header"), std::vector<std::string>{"h1"});
  EXPECT_EQ(r.trailer.Get("x-trailer"), std::vector<std::string>{"t1"});
}

TEST(ServerContextTest, HeaderAndTrailerNeedAStreamInTheContext) {
  ContextPtr bare = Background();
  // Empty metadata succeeds even though the context has no stream; the same call with a pair in it
  // fails with Internal.
  EXPECT_FALSE(SetTrailer(bare, metadata::MD()));
  Error err = SendHeader(bare, metadata::Pairs({"k", "v"}));
  EXPECT_EQ(status::Code(err), Code::Internal);
  EXPECT_NE(status::Convert(err).Message().find("zarn: failed to fetch the stream from the "
                                                "context "),
            std::string::npos);
  EXPECT_EQ(status::Code(SetTrailer(bare, metadata::Pairs({"k", "v"}))), Code::Internal);

  fakeTransport ft;
  auto st = ft.NewStream("/s/m");
  ContextPtr ctx =
      NewContextWithServerTransportStream(Background(), std::make_shared<transportStream>(st));
  EXPECT_EQ(ServerTransportStreamFromContext(ctx)->Method(), "/s/m");
  EXPECT_FALSE(SendHeader(ctx, metadata::Pairs({"k", "v"})));
  // The transport refuses a second header; its error comes back as the caller sees errors.
  err = SendHeader(ctx, metadata::Pairs({"k", "v"}));
  // SendHeader turns the transport's plain error into a status, so the code is Unknown and the
  // text is kept. SetTrailer below hands back the transport's error as it is.
  EXPECT_EQ(status::Code(err), Code::Unknown);
  EXPECT_EQ(status::Convert(err).Message(), transport::ErrIllegalHeaderWrite().Text());
  (void)ft.WriteStatus(st, status::New(Code::OK, ""));
  EXPECT_EQ(SetTrailer(ctx, metadata::Pairs({"k", "v"})), transport::ErrIllegalHeaderWrite());
}

TEST_F(ServerCallTest, UnaryInterceptorWrapsTheHandler) {
  auto seen = std::make_shared<std::string>();
  makeServer({option([seen](serverOptions* o) {
    o->unaryInt = [seen](const ContextPtr& ctx, const google::protobuf::Message* req,
                         const UnaryServerInfo& info, const UnaryHandler& handler) {
      *seen = info.FullMethod;
      EXPECT_NE(dynamic_cast<TestServiceServer*>(info.Server), nullptr);
      // The interceptor gets the base Message type; the cast holds because UnaryCall is the one
      // method called here and takes an EchoRequest.
      if (static_cast<const EchoRequest*>(req)->body() == "deny") {
        // Returning without calling `handler` refuses the call: the service does not see it and
        // this status goes to the client.
        return UnaryResult{nullptr, status::NewError(Code::PermissionDenied, "denied")};
      }
      return handler(ctx, req);
    };
  })});
  EchoRequest req;
  req.set_body("ok");
  expectStatus(unary(req), Code::OK, "");
  EXPECT_EQ(*seen, kUnary);
  req.set_body("deny");
  expectStatus(unary(req), Code::PermissionDenied, "denied");
}

TEST_F(ServerCallTest, WriteFailureOfAConnectionWritesNoStatus) {
  // Writes now fail as on a closing connection. The server then leaves the status unwritten, so
  // the optional in the record stays empty.
  ft.FailWrites(transport::ErrConnClosing());
  fakeStreamRecord r = unary(EchoRequest());
  EXPECT_FALSE(r.status.has_value());
}

// Legacy compressors that mark their bytes, so the test can see they ran.
class markCompressor final : public Compressor {
 public:
  Error Do(Writer& w, std::string_view data) override {
    std::string out = "<" + std::string(data) + ">";
    return w.Write(out.data(), out.size()).second;
  }
  std::string Type() const override { return "mark"; }
};
class markDecompressor final : public Decompressor {
 public:
  std::pair<std::string, Error> Do(Reader& r) override {
    std::string all;
    char buf[256];
    for (;;) {
      auto [n, err] = r.Read(buf, sizeof buf);
      // Bytes are kept before the error is looked at, since a read may return data together with
      // EOF.
      all.append(buf, n);
      // EOF is the normal end and has to be tested before the general error check, which would
      // turn it into a failure.
      if (err == ErrEOF()) break;
      if (err) return {"", err};
    }
    // The size test comes first: front() and back() need a non-empty string, and a single
    // character could not hold both marks.
    if (all.size() < 2 || all.front() != '<' || all.back() != '>') {
      return {"", Error::New("not marked")};
    }
    return {all.substr(1, all.size() - 2), Error()};
  }
  std::string Type() const override { return "mark"; }
};

TEST_F(ServerCallTest, LegacyCompressorsRunOnBothDirections) {
  makeServer({option([](serverOptions* o) {
    o->cp = std::make_shared<markCompressor>();
    o->dc = std::make_shared<markDecompressor>();
  })});
  EchoRequest req;
  req.set_body("zz");
  std::string body = "<" + req.SerializeAsString() + ">";
  std::string framed = frameMessage(body);
  // Flag 1 marks the payload as compressed; frameMessage leaves it at 0.
  framed[0] = 1;
  fakeTransport::streamOptions o;
  o.recvCompress = "mark";
  fakeStreamRecord r = call(kUnary, {framed}, o);
  expectStatus(r, Code::OK, "");
  EXPECT_EQ(stream->sendCompress, "mark");
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0][0], 1);
  EchoResponse resp;
  resp.set_body("zz");
  resp.set_received(2);
  // Skips the 5-byte prefix. The expected reply is rebuilt and marked by hand, so this proves the
  // compressor ran on exactly the serialised message.
  EXPECT_EQ(r.messages[0].substr(5), "<" + resp.SerializeAsString() + ">");
}

// ---- Stats, introspection, binary logging, tracing ----

class recordingStats final : public stats::Handler {
 public:
  void HandleConn(const ContextPtr&, const stats::ConnStats&) override {}
  // Tells the event kinds apart by dynamic_cast, since they share one base type; kinds without a
  // branch here are dropped.
  void HandleRPC(const ContextPtr&, const stats::RPCStats& s) override {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_FALSE(s.IsClient());
    if (dynamic_cast<const stats::Begin*>(&s)) events.push_back("Begin");
    if (auto* p = dynamic_cast<const stats::InPayload*>(&s)) {
      events.push_back(Sprintf("InPayload %d/%d", p->Length, p->WireLength));
    }
    if (auto* p = dynamic_cast<const stats::OutPayload*>(&s)) {
      events.push_back(Sprintf("OutPayload %d/%d", p->Length, p->WireLength));
    }
    if (auto* e = dynamic_cast<const stats::End*>(&s)) {
      events.push_back("End " + e->Error.Text());
    }
  }
  ContextPtr TagConn(const ContextPtr& ctx, const stats::ConnTagInfo&) override { return ctx; }
  ContextPtr TagRPC(const ContextPtr& ctx, const stats::RPCTagInfo&) override { return ctx; }

  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(ServerCallTest, StatsHandlerSeesTheCall) {
  auto sh = std::make_shared<recordingStats>();
  makeServer({option([sh](serverOptions* o) { o->statsHandler = sh; })});
  EchoRequest req;
  req.set_body("abc");  // 5 bytes encoded
  expectStatus(unary(req), Code::OK, "");
  req.set_plain_error("bad");
  (void)unary(req);
  // "abc" takes 1 + 1 + 3 = 5 bytes. The reply adds 2 bytes for received = 3, making 7, and 12
  // with the 5-byte prefix; the incoming wire length leaves the prefix out. The second request
  // adds 1 + 1 + 3 for "bad", giving 10, and its failure sends no payload.
  EXPECT_EQ(sh->events, (std::vector<std::string>{"Begin", "InPayload 5/5", "OutPayload 7/12",
                                                  "End <nil>", "Begin", "InPayload 10/10",
                                                  "End rpc error: code = Unknown desc = bad"}));
}

TEST_F(ServerCallTest, IntrospectionCountsCallsAndMessages) {
  // Has to exist before makeServer, as the server gets its registry entry when it is built; the
  // one from SetUp has none.
  channelz::ScopedRegistryForTesting registry;
  makeServer();
  EXPECT_NE(ServerInternal::ChannelzID(server.get()), 0);
  expectStatus(unary(EchoRequest()), Code::OK, "");
  EchoRequest bad;
  bad.set_status_code(5);
  expectStatus(unary(bad), Code::NotFound, "");
  expectStatus(
      call("/zarn.servertest.TestService/StreamingInputCall", {frameMessage(""), frameMessage("")}),
      Code::OK, "");
  channelz::ServerInternalMetric mt = server->channelzMetric();
  EXPECT_EQ(mt.CallsStarted, 3);
  EXPECT_EQ(mt.CallsSucceeded, 2);
  EXPECT_EQ(mt.CallsFailed, 1);
  EXPECT_NE(mt.LastCallStartedTimestamp, channelz::Time{});
  // The three calls read 1 + 1 + 2 messages. Two replies went out, because the failed call sent
  // none.
  EXPECT_EQ(ft.msgRecv.load(), 4);
  EXPECT_EQ(ft.msgSent.load(), 2);
  auto got = channelz::GetServer(ServerInternal::ChannelzID(server.get()));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ServerData.CallsStarted, 3);
  // Stops the server while the registry still exists: it is a local, and the fixture's server
  // outlives it.
  server->Stop();
}

// A sink that keeps the entry types it is given.
class captureSink final : public blog::Sink {
 public:
  Error Write(std::unique_ptr<blog::binlogpb::ZarnLogEntry> e) override {
    std::lock_guard<std::mutex> l(mu);
    types.push_back(blog::binlogpb::ZarnLogEntry::EventType_Name(e->type()));
    return Error();
  }
  Error Close() override { return Error(); }
  std::mutex mu;
  std::vector<std::string> types;
};

TEST_F(ServerCallTest, BinaryLogEntriesOfUnaryCalls) {
  auto sink = std::make_shared<captureSink>();
  // Set on the server after it is built. The lambda shares ownership of the sink, so loggers made
  // later can still write to it.
  ServerInternal::SetMethodLoggerSource(server.get(), [sink](std::string_view) {
    return std::make_shared<blog::MethodLogger>(blog::maxUInt, blog::maxUInt, 1, sink);
  });
  expectStatus(unary(EchoRequest()), Code::OK, "");
  EchoRequest bad;
  bad.set_status_code(5);
  (void)unary(bad);
  EXPECT_EQ(
      sink->types,
      (std::vector<std::string>{
          "EVENT_TYPE_CLIENT_HEADER", "EVENT_TYPE_CLIENT_MESSAGE", "EVENT_TYPE_SERVER_HEADER",
          "EVENT_TYPE_SERVER_MESSAGE", "EVENT_TYPE_SERVER_TRAILER",
          // A failed call logs its (empty) header only when it has one.
          "EVENT_TYPE_CLIENT_HEADER", "EVENT_TYPE_CLIENT_MESSAGE", "EVENT_TYPE_SERVER_TRAILER"}));
}

class TracingTest : public ServerCallTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which builds the server: the event log is created then, and only
    // with the switch on.
    EnableTracing.store(true);
    ServerCallTest::SetUp();
  }
  // The switch is global, so leaving it on would affect other tests in the process, such as
  // TracingOffTest, which asserts that it is off.
  void TearDown() override { EnableTracing.store(false); }

  // A call whose stream got its trace from the transport's context hook.
  std::shared_ptr<trace::Trace> tracedCall(const std::string& method,
                                           std::vector<std::string> framed) {
    stream = ft.NewStream(method);
    // Has to happen before HandleStream, which takes the call's trace from the stream's context.
    stream->ctx = serverTraceContext(stream->ctx, method);
    for (const auto& f : framed) fakeTransport::Feed(stream, f);
    fakeTransport::EndRequest(stream);
    ServerInternal::HandleStream(server.get(), &ft, stream);
    return trace::FromContext(stream->Context());
  }
};

TEST(TracingOffTest, HooksDoNothing) {
  ASSERT_FALSE(EnableTracing.load());
  ContextPtr ctx = Background();
  EXPECT_EQ(serverTraceContext(ctx, kUnary), ctx);
  fakeTransport ft;
  auto s = NewServer();
  auto st = ft.NewStream(kUnary);
  EXPECT_EQ(ServerInternal::NewTraceInfo(s.get(), &ft, st), nullptr);
}

TEST_F(TracingTest, EventLogAndCallTraces) {
  // Held by the test too, because Stop drops the server's own reference and the log is examined
  // after that.
  auto events = ServerInternal::Events(server.get());
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->family(), "zarn.Server");
  EXPECT_NE(events->title().find("server_test.cc:"), std::string::npos);
  EXPECT_EQ(events->Lines(),
            std::vector<std::string>{"RegisterService(\"zarn.servertest.TestService\")"});

  EchoRequest req;
  req.set_body("hi");
  auto tr = tracedCall(kUnary, {frameMessage(req.SerializeAsString())});
  ASSERT_NE(tr, nullptr);
  // The family uses the last part of the service name: zarn.servertest.TestService becomes
  // TestService.
  EXPECT_EQ(tr->family(), "zarn.Recv.TestService");
  EXPECT_EQ(tr->title(), kUnary);
  // For a unary call "OK" comes before "sent": the handler's result is traced first and the reply
  // is written afterwards. In the streaming call below the handler sends while it runs, so the
  // order is reversed. received is 2, the length of "hi".
  EXPECT_EQ(tr->Lines(), (std::vector<std::string>{"RPC: from 127.0.0.1:5555 deadline:none",
                                                   "recv: body: \"hi\"", "OK",
                                                   "sent: body: \"hi\" received: 2"}));
  EXPECT_TRUE(tr->Finished());
  EXPECT_FALSE(tr->Failed());

  // A malformed path is refused before the call starts, so there is no "RPC: from" line, and the
  // logged name has lost its leading slash.
  tr = tracedCall("/UnaryCall", {});
  EXPECT_EQ(tr->Lines(), std::vector<std::string>{"Malformed method name \"UnaryCall\""});
  EXPECT_TRUE(tr->Failed());
  EXPECT_TRUE(tr->Finished());

  tr = tracedCall("/zarn.servertest.TestService/FullDuplexCall",
                  {frameMessage(req.SerializeAsString())});
  EXPECT_EQ(tr->Lines(),
            (std::vector<std::string>{"RPC: from 127.0.0.1:5555 deadline:none",
                                      "recv: body: \"hi\"", "sent: body: \"hi\"", "OK"}));
  EXPECT_TRUE(tr->Finished());

  server->Stop();
  EXPECT_TRUE(events->Finished());
  EXPECT_EQ(ServerInternal::Events(server.get()), nullptr);
}

}  // namespace
}  // namespace zarn
