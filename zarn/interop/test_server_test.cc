// SPDX-License-Identifier: Apache-2.0
#include "zarn/interop/test_server.h"

#include <gtest/gtest.h>

#include "zarn/codes/codes.h"
#include "zarn/interop/constants.h"
#include "zarn/interop/zarn_testing/fake_server_stream.h"
#include "zarn/status/status.h"

namespace zarn::interop {
namespace {

namespace zt = zarn_testing;
using codes::Code;

// Checks the payload builder on its own, then drives the service in two ways: unary calls go
// straight to the method with a recording transport stream in the context, and streaming calls go
// through the service descriptor's handlers over a fakeServerStream. Requests are queued before
// the call, the method runs to its end on the test thread, and the assertions then read what the
// fake recorded. An emptied queue yields ErrEOF() unless a test sets endErr, and that stands for
// the client's half-close.
TEST(ServerNewPayloadTest, Table) {
  struct Case {
    zt::PayloadType type;
    int32_t size;
    const char* err;  // null: success
  } cases[] = {
      {zt::COMPRESSABLE, 0, nullptr},
      {zt::COMPRESSABLE, 314159, nullptr},
      {zt::COMPRESSABLE, -1, "requested a response with invalid length -1"},
      {zt::UNCOMPRESSABLE, 5, "payloadType UNCOMPRESSABLE is not supported"},
      {zt::RANDOM, 5, "unsupported payload type: 2"},
      {static_cast<zt::PayloadType>(7), 5, "unsupported payload type: 7"},
      // The size is checked before the type.
      {zt::UNCOMPRESSABLE, -3, "requested a response with invalid length -3"},
  };
  for (const Case& c : cases) {
    auto [p, err] = serverNewPayload(c.type, c.size);
    if (c.err == nullptr) {
      // This has to be an ASSERT: on an error p is null, and the lines below would dereference it.
      ASSERT_TRUE(err.ok()) << err.Text();
      EXPECT_EQ(p->type(), zt::COMPRESSABLE);
      EXPECT_EQ(p->body(), std::string(static_cast<size_t>(c.size), '\0'));
    } else {
      EXPECT_EQ(err.Text(), c.err);
      // Not a status error: the runtime reports it as Unknown with this text.
      EXPECT_EQ(status::Code(err), Code::Unknown);
      EXPECT_EQ(p, nullptr);
    }
  }
}

class TestServerTest : public ::testing::Test {
 protected:
  // A unary call with incoming metadata md; the transport stream records the echo.
  std::pair<std::unique_ptr<zt::SimpleResponse>, Error> Unary(const zt::SimpleRequest& req,
                                                              const metadata::MD& md = {}) {
    // A new recorder for each call starts its counters and metadata from nothing. The fixture
    // shares ownership, so a test can still read it after the call's context is gone, but only for
    // the latest call.
    ts_ = std::make_shared<zt::fakeTransportStream>();
    return srv_->UnaryCall(zt::fakeCallContext(md, ts_), req);
  }

  std::shared_ptr<zt::TestServiceServer> srv_ = NewTestServer();
  std::shared_ptr<zt::fakeTransportStream> ts_;
};

TEST_F(TestServerTest, EmptyCallAnswersEmpty) {
  // A null transport stream will do here because EmptyCall ignores its context.
  auto [out, err] = srv_->EmptyCall(zt::fakeCallContext(customMetadata(), nullptr), zt::Empty());
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(out->ByteSizeLong(), 0u);
}

TEST_F(TestServerTest, UnaryAnswersTheAskedSizeAndNoIdentities) {
  zt::SimpleRequest req;
  req.set_response_size(314159);
  // The three fill flags are set so that the empty strings below show the service ignoring a
  // request for them, not merely the lack of one.
  req.set_fill_username(true);
  req.set_fill_oauth_scope(true);
  req.set_fill_server_id(true);
  req.mutable_response_status()->set_message("ignored with code 0");
  auto [out, err] = Unary(req);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(out->payload().body(), std::string(314159, '\0'));
  EXPECT_EQ(out->username(), "");
  EXPECT_EQ(out->oauth_scope(), "");
  EXPECT_EQ(out->server_id(), "");

  auto [zero, zerr] = Unary(zt::SimpleRequest());
  ASSERT_TRUE(zerr.ok());
  // Reading the body alone can't tell a missing payload from an empty one, so presence is checked
  // separately. A default request asks for size 0 and still gets a payload.
  EXPECT_TRUE(zero->has_payload());
  EXPECT_EQ(zero->payload().body(), "");
}

TEST_F(TestServerTest, UnaryAskedStatusStillEchoesHeaderAndTrailer) {
  zt::SimpleRequest req;
  req.mutable_response_status()->set_code(2);
  req.mutable_response_status()->set_message("test status message");
  metadata::MD md = customMetadata();
  // Append puts this value behind the one from customMetadata, so the key arrives with two values
  // and the check below can tell whether only the first comes back.
  md.Append(initialMetadataKey, {"second value"});
  md.Append("other-key", {"v"});
  auto [out, err] = Unary(req, md);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(status::Code(err), Code::Unknown);
  EXPECT_EQ(status::Convert(err).Message(), "test status message");
  EXPECT_EQ(ts_->headerSends, 1);
  EXPECT_EQ(ts_->header.Get(initialMetadataKey),
            std::vector<std::string>{initialMetadataValue});  // first value only
  EXPECT_TRUE(ts_->header.Get("other-key").empty());
  EXPECT_EQ(ts_->trailer.Get(trailingMetadataKey),
            std::vector<std::string>{std::string(trailingMetadataValue)});
}

TEST_F(TestServerTest, UnaryCodeIsTakenUnchanged) {
  zt::SimpleRequest req;
  // Code 12 differs from Unknown, which plain errors also report, so a match shows that the asked
  // code itself was carried through.
  req.mutable_response_status()->set_code(12);
  req.mutable_response_status()->set_message("m");
  EXPECT_EQ(status::Code(Unary(req).second), Code::Unimplemented);
}

// Runs the streaming method `name` over a fake stream through its adapter, as the runtime does.
Error runStream(zt::TestServiceServer& srv, zt::fakeServerStream& s, const std::string& name) {
  // Going through the descriptor also exercises the step that wraps the untyped stream in the
  // typed one each method expects.
  for (const StreamDesc& d : zt::_TestService_serviceDesc().Streams) {
    if (d.StreamName == name) return d.Handler(&srv, s);
  }
  // ADD_FAILURE records the failure and carries on, which a function returning a value needs; the
  // ASSERT macros work only in functions returning void. The success returned next therefore can't
  // hide a mistyped name.
  ADD_FAILURE() << "no stream " << name;
  return Error();
}

TEST_F(TestServerTest, StreamingInputAggregates) {
  struct Case {
    std::vector<int32_t> sizes;
    // The first case adds 27182 + 8 + 1828 + 45904 = 74922. The second sends no request at all,
    // and the third begins with one that has no payload.
    int32_t want;
  } cases[] = {{{27182, 8, 1828, 45904}, 74922}, {{}, 0}, {{0, 5}, 5}};
  for (const Case& c : cases) {
    zt::fakeServerStream s;
    for (int32_t n : c.sizes) {
      zt::StreamingInputCallRequest r;
      // For 0 the payload stays unset, so the sum has to cope with a request that lacks the field.
      if (n > 0) r.mutable_payload()->mutable_body()->assign(static_cast<size_t>(n), '\0');
      s.Queue(r);
    }
    ASSERT_TRUE(runStream(*srv_, s, "StreamingInputCall").ok());
    auto sent = s.Sent<zt::StreamingInputCallResponse>();
    // One reply is due even when nothing was received. The ASSERT also guards the index below.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].aggregated_payload_size(), c.want);
  }
}

TEST_F(TestServerTest, StreamReceiveErrorEndsTheCall) {
  for (const char* m : {"StreamingInputCall", "FullDuplexCall", "HalfDuplexCall"}) {
    zt::fakeServerStream s;
    // An empty message serializes to zero bytes, which parse as any message type without required
    // fields, so this one request also serves StreamingInputCall.
    s.Queue(zt::StreamingOutputCallRequest());
    // After the queued request the next receive gives this error in place of the normal end, so
    // each loop has to hand it back and not finish with success.
    s.endErr = status::NewError(Code::Canceled, "gone");
    EXPECT_EQ(status::Code(runStream(*srv_, s, m)), Code::Canceled) << m;
    if (std::string(m) == "HalfDuplexCall") {
      EXPECT_TRUE(s.sent.empty());  // nothing answered
    }
  }
}

zt::StreamingOutputCallRequest outputRequest(std::initializer_list<int32_t> sizes) {
  zt::StreamingOutputCallRequest r;
  // Type and interval keep their defaults, so the payloads are COMPRESSABLE and no response waits.
  for (int32_t n : sizes) r.add_response_parameters()->set_size(n);
  return r;
}

std::vector<size_t> bodyLengths(const zt::fakeServerStream& s) {
  std::vector<size_t> out;
  for (const auto& m : s.Sent<zt::StreamingOutputCallResponse>()) {
    EXPECT_EQ(m.payload().type(), zt::COMPRESSABLE);
    out.push_back(m.payload().body().size());
  }
  return out;
}

TEST_F(TestServerTest, StreamingOutputSendsInOrder) {
  zt::fakeServerStream s;
  // The handler reads this single request from the stream before it calls the method, which is why
  // the output test queues it like the others.
  s.Queue(outputRequest({31415, 9, 2653, 58979}));
  ASSERT_TRUE(runStream(*srv_, s, "StreamingOutputCall").ok());
  EXPECT_EQ(bodyLengths(s), (std::vector<size_t>{31415, 9, 2653, 58979}));

  zt::fakeServerStream none;
  none.Queue(outputRequest({}));
  ASSERT_TRUE(runStream(*srv_, none, "StreamingOutputCall").ok());
  EXPECT_TRUE(none.sent.empty());
}

TEST_F(TestServerTest, StreamingOutputPayloadErrorEndsTheCall) {
  zt::fakeServerStream s;
  // The bad size sits between two good ones, which shows both that the earlier response went out
  // and that the later one did not.
  zt::StreamingOutputCallRequest r = outputRequest({4, -1, 4});
  s.Queue(r);
  Error err = runStream(*srv_, s, "StreamingOutputCall");
  EXPECT_EQ(err.Text(), "requested a response with invalid length -1");
  EXPECT_EQ(bodyLengths(s), std::vector<size_t>{4});  // sent before the failure stays sent
}

TEST_F(TestServerTest, FullDuplexAnswersEachRequestBeforeReadingTheNext) {
  zt::fakeServerStream s(customMetadata());
  s.Queue(outputRequest({1, 2}));
  s.Queue(outputRequest({3}));
  // The size 99 must not show up among the responses, since the asked status is tested before the
  // request is answered.
  zt::StreamingOutputCallRequest fail = outputRequest({99});
  fail.mutable_response_status()->set_code(2);
  fail.mutable_response_status()->set_message("stop");
  s.Queue(fail);
  // Queued behind the failing request, so a response of length 4 would mean the loop went on after
  // the error.
  s.Queue(outputRequest({4}));
  Error err = runStream(*srv_, s, "FullDuplexCall");
  EXPECT_EQ(status::Code(err), Code::Unknown);
  EXPECT_EQ(status::Convert(err).Message(), "stop");
  EXPECT_EQ(bodyLengths(s), (std::vector<size_t>{1, 2, 3}));
  // Lengths 1 and 2 went out after one request had been read and length 3 after two. Reading ahead
  // would raise these numbers.
  EXPECT_EQ(s.receivedBeforeSend, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(s.headerSends, 1);
  EXPECT_EQ(s.header.Get(initialMetadataKey), std::vector<std::string>{initialMetadataValue});
  EXPECT_EQ(s.trailer.Get(trailingMetadataKey),
            std::vector<std::string>{std::string(trailingMetadataValue)});
}

TEST_F(TestServerTest, HalfDuplexAnswersOnlyAfterTheHalfClose) {
  // The echo keys are supplied so that the zero header count below shows them being ignored, not
  // missing.
  zt::fakeServerStream s(customMetadata());
  s.Queue(outputRequest({5}));
  s.Queue(outputRequest({6, 7}));
  ASSERT_TRUE(runStream(*srv_, s, "HalfDuplexCall").ok());
  EXPECT_EQ(bodyLengths(s), (std::vector<size_t>{5, 6, 7}));
  // Both requests were read before the first response. Answering each on arrival, as full duplex
  // does, would give 1, 2, 2.
  EXPECT_EQ(s.receivedBeforeSend, (std::vector<int>{2, 2, 2}));
  EXPECT_EQ(s.headerSends, 0);  // no echo on half-duplex
}

}  // namespace
}  // namespace zarn::interop
