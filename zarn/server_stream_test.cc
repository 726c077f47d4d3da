// SPDX-License-Identifier: Apache-2.0
// Streaming calls and the server stream, run on a fake transport on the test's thread.
#include "zarn/server_stream.h"

#include <gtest/gtest.h>

#include "zarn/codes/codes.h"
#include "zarn/internal/binarylog/method_logger.h"
#include "zarn/server_internal.h"
#include "zarn/server_test.pb.h"
#include "zarn/server_testing.h"

namespace zarn {
namespace {

namespace transport = internal::transport;
namespace blog = internal::binarylog;
using codes::Code;
using servertest::EchoRequest;
using servertest::EchoResponse;

// Runs streaming calls through a real Server with a recording fake transport in place of a
// connection. Each test queues the request's raw frames, ends the request, and lets
// ServerInternal::HandleStream run the handler to its end on the same thread, so the stream's
// record can be read straight after. Tests use either the registered test service or a lambda
// installed as unknownStreamDesc, which an unregistered path such as /x.Y/Z reaches. The server,
// log sink and current stream are fixture members; makeServer replaces the first two, so it has to
// come before the call it is meant for.
constexpr char kService[] = "/zarn.servertest.TestService/";

std::string framed(const EchoRequest& r) { return frameMessage(r.SerializeAsString()); }

// Keeps just the type name of each entry, in arrival order. The lock covers writers; tests read
// `types` without it, which relies on the call having ended on their own thread.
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

class StreamingCallTest : public ::testing::Test {
 protected:
  // A server with the test service and, for unknown methods, `handler`.
  void makeServer(StreamHandler handler = nullptr,
                  std::function<void(serverOptions*)> edit = nullptr) {
    std::vector<ServerOptionPtr> opts;
    if (handler) {
      auto sd = std::make_shared<StreamDesc>();
      sd->Handler = std::move(handler);
      opts.push_back(std::make_shared<funcServerOption>(
          [sd](serverOptions* o) { o->unknownStreamDesc = sd; }));
    }
    // Comes after the handler's option, and options apply in order, so an edit can override what
    // that one set.
    if (edit) opts.push_back(std::make_shared<funcServerOption>(edit));
    server = NewServer(std::move(opts));
    RegisterTestServiceServer(server.get(), NewTestService());
    // A fresh sink per server, so entries logged for an earlier server do not show up in `types`.
    // Calls on the same server do accumulate.
    sink = std::make_shared<captureSink>();
    // The lambda ignores the method name, so calls of unregistered methods are logged too.
    ServerInternal::SetMethodLoggerSource(server.get(), [this](std::string_view) {
      return std::make_shared<blog::MethodLogger>(blog::maxUInt, blog::maxUInt, 1, sink);
    });
  }
  void SetUp() override { makeServer(); }

  // Feeds all frames and the request's end before dispatch, so a handler that reads finds its data
  // or the end already there and does not wait on its own thread. Frames go in as raw bytes, which
  // lets a test pass broken ones.
  fakeStreamRecord call(const std::string& method, const std::vector<std::string>& frames,
                        fakeTransport::streamOptions o = {}) {
    // Kept in the fixture before the handler runs, because a handler lambda may need to act on the
    // stream of the call under way.
    stream = ft.NewStream(method, std::move(o));
    for (const auto& f : frames) fakeTransport::Feed(stream, f);
    fakeTransport::EndRequest(stream);
    ServerInternal::HandleStream(server.get(), &ft, stream);
    return ft.Record(stream);
  }

  std::shared_ptr<Server> server;
  std::shared_ptr<captureSink> sink;
  fakeTransport ft;
  transport::StreamPtr stream;
};

void expectStatus(const fakeStreamRecord& r, Code code, const std::string& msg) {
  // A failed ASSERT returns from this helper but not from the calling test; it keeps the lines
  // below from dereferencing an empty optional.
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.status->Code(), code);
  EXPECT_EQ(r.status->Message(), msg);
}

std::vector<EchoResponse> replies(const fakeStreamRecord& r) {
  std::vector<EchoResponse> out;
  for (const auto& m : r.messages) {
    EchoResponse e;
    EXPECT_TRUE(parseMessage(m, &e));
    out.push_back(e);
  }
  return out;
}

TEST_F(StreamingCallTest, ClientStreamingCountsUntilHalfClose) {
  fakeStreamRecord r = call(std::string(kService) + "StreamingInputCall",
                            {framed(EchoRequest()), framed(EchoRequest()), framed(EchoRequest())});
  expectStatus(r, Code::OK, "");
  auto got = replies(r);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].received(), 3);
  // The server header follows the half-close because the handler answers once it has read to the
  // end of the request.
  EXPECT_EQ(sink->types,
            (std::vector<std::string>{"EVENT_TYPE_CLIENT_HEADER", "EVENT_TYPE_CLIENT_MESSAGE",
                                      "EVENT_TYPE_CLIENT_MESSAGE", "EVENT_TYPE_CLIENT_MESSAGE",
                                      "EVENT_TYPE_CLIENT_HALF_CLOSE", "EVENT_TYPE_SERVER_HEADER",
                                      "EVENT_TYPE_SERVER_MESSAGE", "EVENT_TYPE_SERVER_TRAILER"}));
}

TEST_F(StreamingCallTest, ServerStreamingAndFullDuplex) {
  EchoRequest req;
  req.set_response_count(3);
  req.set_response_size(4);
  fakeStreamRecord r = call(std::string(kService) + "StreamingOutputCall", {framed(req)});
  expectStatus(r, Code::OK, "");
  auto got = replies(r);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(got[i].received(), i);
    EXPECT_EQ(got[i].body(), "aaaa");
    // Streamed messages are not marked as last, unlike the reply of a unary call, since the
    // handler may send more.
    EXPECT_FALSE(r.lastFlags[i]);
  }

  EchoRequest a, b;
  a.set_body("one");
  b.set_body("two");
  r = call(std::string(kService) + "FullDuplexCall", {framed(a), framed(b)});
  expectStatus(r, Code::OK, "");
  got = replies(r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body(), "one");
  EXPECT_EQ(got[1].body(), "two");
}

TEST_F(StreamingCallTest, HandlerErrorsBecomeTheStatus) {
  EchoRequest plain;
  // A plain error carries no status code and maps to Unknown with its text; a status error keeps
  // its own code and message.
  plain.set_plain_error("plain failure");
  expectStatus(call(std::string(kService) + "FullDuplexCall", {framed(plain)}), Code::Unknown,
               "plain failure");
  EchoRequest st;
  st.set_status_code(static_cast<int>(Code::Aborted));
  st.set_status_message("aborted here");
  expectStatus(call(std::string(kService) + "FullDuplexCall", {framed(st)}), Code::Aborted,
               "aborted here");
  EXPECT_EQ(sink->types.back(), "EVENT_TYPE_SERVER_TRAILER");
}

TEST_F(StreamingCallTest, ReceiveFailuresAreWrittenAtOnce) {
  // The first frame announces 9 bytes and holds 2. The second announces 0x00400001 = 4194305, one
  // over the limit, and is refused without a body. The bytes ff ff form a varint that does not
  // end. Lengths are passed to std::string because the literals contain NULs.
  const struct {
    const char* name;
    std::vector<std::string> frames;
    std::string recvCompress;
    Code code;
    std::string msg;
  } cases[] = {
      {"end inside a message",
       {std::string("\0\0\0\0\x09"
                    "ab",
                    7)},
       "",
       Code::Internal,
       "unexpected EOF"},
      {"over the receive limit",
       {std::string("\0\0\x40\0\x01", 5)},
       "",
       Code::ResourceExhausted,
       "zarn: received message larger than max (4194305 vs. 4194304)"},
      {"undecodable",
       {frameMessage("\xff\xff")},
       "",
       Code::Internal,
       "zarn: failed to unmarshal the received message proto: cannot parse invalid wire-format "
       "data"},
      {"gzip",
       {framed(EchoRequest())},
       "gzip",
       Code::Unimplemented,
       "zarn: Decompressor is not installed for zarn-encoding \"gzip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTransport::streamOptions o;
    o.recvCompress = c.recvCompress;
    fakeStreamRecord r = call(std::string(kService) + "FullDuplexCall", c.frames, o);
    expectStatus(r, c.code, c.msg);
    // Stays at 1 although the processor writes again after the handler returns.
    EXPECT_EQ(r.statusWrites, 1);
  }
}

TEST_F(StreamingCallTest, SendLimitIsInclusiveAndItsFailureIsWrittenAtOnce) {
  auto secondSend = std::make_shared<Error>();
  makeServer(
      [secondSend](ServiceImpl*, ServerStream& ss) -> Error {
        EchoResponse r;
        // Tag and length take one byte each: 8 + 2 = 10 passes the limit of 10, 9 + 2 = 11 does
        // not.
        r.set_body(std::string(8, 'x'));  // 10 bytes encoded
        if (Error err = ss.SendMsg(r)) return err;
        r.set_body(std::string(9, 'x'));  // 11
        Error err = ss.SendMsg(r);
        // The failure was already written: the handler's own outcome no longer matters.
        *secondSend = err;
        return status::NewError(Code::DataLoss, "ignored");
      },
      [](serverOptions* o) { o->maxSendMessageSize = 10; });
  fakeStreamRecord r = call("/x.Y/Z", {});
  expectStatus(r, Code::ResourceExhausted, "trying to send message larger than max (11 vs. 10)");
  EXPECT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(status::Code(*secondSend), Code::ResourceExhausted);
}

TEST_F(StreamingCallTest, HeaderAndTrailerOperations) {
  struct results {
    Error firstSend, secondSend, setAfterSend, emptySet;
  };
  auto res = std::make_shared<results>();
  makeServer([res](ServiceImpl*, ServerStream& ss) -> Error {
    res->emptySet = ss.SetHeader(metadata::MD());
    // Held back until the header goes out, so `a` and `b` arrive in one header.
    EXPECT_FALSE(ss.SetHeader(metadata::Pairs({"a", "1"})));
    res->firstSend = ss.SendHeader(metadata::Pairs({"b", "2"}));
    // The header can go out once; this call fails and `c` is not sent. SetHeader fails the same
    // way from here on.
    res->secondSend = ss.SendHeader(metadata::Pairs({"c", "3"}));
    res->setAfterSend = ss.SetHeader(metadata::Pairs({"d", "4"}));
    ss.SetTrailer(metadata::Pairs({"t", "5"}));
    return Error();
  });
  fakeStreamRecord r = call("/x.Y/Z", {});
  expectStatus(r, Code::OK, "");
  EXPECT_FALSE(res->emptySet);
  EXPECT_FALSE(res->firstSend);
  EXPECT_EQ(res->secondSend, transport::ErrIllegalHeaderWrite());
  EXPECT_EQ(res->setAfterSend, transport::ErrIllegalHeaderWrite());
  EXPECT_EQ(r.header.Get("a"), std::vector<std::string>{"1"});
  EXPECT_EQ(r.header.Get("b"), std::vector<std::string>{"2"});
  EXPECT_TRUE(r.header.Get("c").empty());
  EXPECT_EQ(r.trailer.Get("t"), std::vector<std::string>{"5"});
  // One ServerHeader entry although SendHeader ran twice.
  EXPECT_EQ(std::count(sink->types.begin(), sink->types.end(), "EVENT_TYPE_SERVER_HEADER"), 1);
}

TEST_F(StreamingCallTest, SetTrailerOnAFinishedStreamDoesNothing) {
  makeServer([this](ServiceImpl*, ServerStream& ss) -> Error {
    (void)ft.WriteStatus(stream, status::New(Code::OK, ""));
    // SetTrailer returns nothing, so the refusal shows only in the missing `late` trailer of the
    // record.
    ss.SetTrailer(metadata::Pairs({"late", "1"}));
    return Error();
  });
  fakeStreamRecord r = call("/x.Y/Z", {});
  EXPECT_EQ(r.statusWrites, 1);
  EXPECT_TRUE(r.trailer.Get("late").empty());
}

TEST_F(StreamingCallTest, StreamInterceptorSeesTheMethodAndFlags) {
  auto info = std::make_shared<StreamServerInfo>();
  // Starts null, so the cast at the end fails if the interceptor did not run.
  auto srvSeen = std::make_shared<ServiceImpl*>(nullptr);
  makeServer(nullptr, [info, srvSeen](serverOptions* o) {
    o->streamInt = [info, srvSeen](ServiceImpl* srv, ServerStream& ss, const StreamServerInfo& i,
                                   const StreamHandler& h) {
      *info = i;
      *srvSeen = srv;
      return h(srv, ss);
    };
  });
  expectStatus(call(std::string(kService) + "StreamingOutputCall", {framed(EchoRequest())}),
               Code::OK, "");
  EXPECT_EQ(info->FullMethod, std::string(kService) + "StreamingOutputCall");
  EXPECT_FALSE(info->IsClientStream);
  EXPECT_TRUE(info->IsServerStream);
  EXPECT_NE(dynamic_cast<TestServiceServer*>(*srvSeen), nullptr);
}

}  // namespace
}  // namespace zarn
