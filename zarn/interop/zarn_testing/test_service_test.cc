// SPDX-License-Identifier: Apache-2.0
#include "zarn/interop/zarn_testing/test_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "zarn/interop/zarn_testing/fake_server_stream.h"

namespace zarn::interop::zarn_testing {
namespace {

namespace pb = google::protobuf;

// Checks the message schema, the service descriptor and the handler adapters without a running
// server. The schema tests compare the generated descriptors and some encoded bytes with fixed
// expectations, since peers depend on both. The adapter tests call the handler functions directly
// with a recordingServer, using small lambdas as decoders and a fakeServerStream as the stream.
// The recorded call count then shows whether an adapter reached the implementation or stopped
// before it.
TEST(SchemaTest, RegisteredUnderItsOwnFileName) {
  const pb::FileDescriptor* f =
      pb::DescriptorPool::generated_pool()->FindFileByName("zarn_testing/test.proto");
  // The checks below dereference f, so the test has to stop here if the file is not registered.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "zarn.testing");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  const char* names[] = {"Empty",
                         "Payload",
                         "EchoStatus",
                         "SimpleRequest",
                         "SimpleResponse",
                         "StreamingInputCallRequest",
                         "StreamingInputCallResponse",
                         "ResponseParameters",
                         "StreamingOutputCallRequest",
                         "StreamingOutputCallResponse"};
  // This must hold before the loop, which uses the same ten indexes for the descriptor and for
  // names. The names stand in declaration order, so reordering messages in the schema fails the
  // test too.
  ASSERT_EQ(f->message_type_count(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(f->message_type(i)->full_name(), std::string("zarn.testing.") + names[i]);
  }
  ASSERT_EQ(f->enum_type_count(), 1);
  EXPECT_EQ(f->enum_type(0)->full_name(), "zarn.testing.PayloadType");
  // Indexes count from zero and SimpleRequest is the fourth name above, hence 3. This also ties
  // the generated class to the descriptor that was looked up.
  EXPECT_EQ(SimpleRequest::descriptor()->index(), 3);

  // Field numbers and JSON names that the wire and the peers depend on.
  const pb::Descriptor* req = SimpleRequest::descriptor();
  EXPECT_EQ(req->FindFieldByNumber(7)->name(), "response_status");
  EXPECT_EQ(req->FindFieldByNumber(9)->json_name(), "fillServerId");
  // Number 6 has to stay unassigned: UnknownFieldsSurviveReencoding relies on it being unknown.
  EXPECT_EQ(req->FindFieldByNumber(6), nullptr);
  EXPECT_TRUE(StreamingOutputCallRequest::descriptor()->FindFieldByNumber(2)->is_repeated());

  ASSERT_EQ(f->service_count(), 2);
  const pb::ServiceDescriptor* ts = f->service(0);
  EXPECT_EQ(ts->full_name(), "zarn.testing.TestService");
  EXPECT_TRUE(ts->FindMethodByName("HalfDuplexCall")->client_streaming());
  EXPECT_TRUE(ts->FindMethodByName("HalfDuplexCall")->server_streaming());
  EXPECT_EQ(f->service(1)->full_name(), "zarn.testing.UnimplementedService");
}

TEST(SchemaTest, DefaultsThroughGetters) {
  SimpleRequest req;
  // Reading an unset submessage gives its default instance, so no presence check is needed before
  // the nested getter.
  EXPECT_EQ(req.response_status().code(), 0);
  EXPECT_EQ(req.response_status().message(), "");
  EXPECT_EQ(req.payload().body().size(), 0u);
  StreamingOutputCallRequest out;
  EXPECT_EQ(out.response_parameters_size(), 0);
  // Both fields at their defaults: nothing on the wire.
  Payload p;
  p.set_type(COMPRESSABLE);
  EXPECT_EQ(p.SerializeAsString(), "");
}

TEST(SchemaTest, EnumTextAndUnknownValues) {
  EXPECT_EQ(zarn::testing::PayloadType_Name(RANDOM), "RANDOM");
  // Value 7 from a peer is kept as 7 (proto3 open enums) and has no name.
  Payload p;
  // The first byte is 1 * 8 + 0, which is field 1 as a varint, and the second is its value 7. The
  // explicit length 2 sets the size of the input.
  ASSERT_TRUE(p.ParseFromString(std::string("\x08\x07", 2)));
  EXPECT_EQ(static_cast<int>(p.type()), 7);
  EXPECT_EQ(p.ShortDebugString(), "type: 7");
}

TEST(SchemaTest, UnknownFieldsSurviveReencoding) {
  // Fields 6 and 8 of SimpleRequest are unused numbers: varint 6 = 1, string 8 = "x".
  const std::string wire("\x10\x05\x30\x01\x42\x01x", 7);
  // The first two bytes are field 2 (2 * 8 + 0 = 0x10) with value 5, which is response_size. Next
  // come 0x30 = 6 * 8 + 0 with value 1, and 0x42 = 8 * 8 + 2 with length 1 and "x": seven bytes in
  // all.
  SimpleRequest req;
  ASSERT_TRUE(req.ParseFromString(wire));
  EXPECT_EQ(req.response_size(), 5);
  // Unknown fields are written after the known ones. The bytes can match exactly because the input
  // already has its known field first.
  EXPECT_EQ(req.SerializeAsString(), wire);
}

TEST(ServiceDescTest, NamesOrderAndFlags) {
  const ServiceDesc& d = _TestService_serviceDesc();
  EXPECT_EQ(d.ServiceName, "zarn.testing.TestService");
  ASSERT_EQ(d.Methods.size(), 2u);
  EXPECT_EQ(d.Methods[0].MethodName, "EmptyCall");
  EXPECT_EQ(d.Methods[1].MethodName, "UnaryCall");
  struct Row {
    const char* name;
    bool server, client;
  } rows[] = {{"StreamingOutputCall", true, false},
              {"StreamingInputCall", false, true},
              {"FullDuplexCall", true, true},
              {"HalfDuplexCall", true, true}};
  // The loop indexes four rows, so a shorter list has to stop the test here.
  ASSERT_EQ(d.Streams.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.Streams[i].StreamName, rows[i].name);
    // The row name is appended to the failure message because the loop index would not show which
    // stream is wrong.
    EXPECT_EQ(d.Streams[i].ServerStreams, rows[i].server) << rows[i].name;
    EXPECT_EQ(d.Streams[i].ClientStreams, rows[i].client) << rows[i].name;
    EXPECT_TRUE(d.Streams[i].Handler) << rows[i].name;
  }
  // The cast throws unless the stored value is exactly a std::string, so this checks the type as
  // well as the text.
  EXPECT_EQ(std::any_cast<std::string>(d.Metadata), "zarn_testing/test.proto");
}

// Records which methods ran; answers UnaryCall with the request's size as a payload.
class recordingServer final : public TestServiceServer {
 public:
  std::pair<std::unique_ptr<Empty>, Error> EmptyCall(const ContextPtr&, const Empty&) override {
    ++calls;
    return {std::make_unique<Empty>(), Error()};
  }
  std::pair<std::unique_ptr<SimpleResponse>, Error> UnaryCall(const ContextPtr&,
                                                              const SimpleRequest& in) override {
    ++calls;
    auto out = std::make_unique<SimpleResponse>();
    // Makes the body as many 'z' characters as the request asks for; a response_size of 3 gives
    // "zzz". A test can thus see that the decoded request arrived.
    out->mutable_payload()->mutable_body()->assign(in.response_size(), 'z');
    return {std::move(out), Error()};
  }
  Error StreamingOutputCall(const StreamingOutputCallRequest& in,
                            TestService_StreamingOutputCallServer& stream) override {
    ++calls;
    // A copy is needed because the request is a local of the adapter and is gone once the handler
    // returns.
    lastOutputRequest = in;
    return stream.Send(StreamingOutputCallResponse());
  }
  Error StreamingInputCall(TestService_StreamingInputCallServer& stream) override {
    ++calls;
    // Drains the requests until Recv reports an error. Any error ends the loop, not just end of
    // stream, and the response is sent either way.
    while (stream.Recv().second.ok()) {
    }
    return stream.SendAndClose(StreamingInputCallResponse());
  }
  Error FullDuplexCall(TestService_FullDuplexCallServer&) override {
    ++calls;
    return Error();
  }
  Error HalfDuplexCall(TestService_HalfDuplexCallServer&) override {
    ++calls;
    return Error();
  }
  int calls = 0;
  StreamingOutputCallRequest lastOutputRequest;
};

TEST(AdapterTest, UnaryDecodeFailureSkipsTheImplementation) {
  recordingServer srv;
  Error bad = Error::New("decode failed");
  // The nullptr becomes an empty interceptor, which selects the direct path in the adapter.
  auto r = _TestService_UnaryCall_Handler(
      &srv, Background(), [&](google::protobuf::Message*) { return bad; }, nullptr);
  // The adapter has to hand back the decoder's own error, not a wrapped or replaced one.
  EXPECT_EQ(r.second, bad);
  EXPECT_EQ(r.first, nullptr);
  EXPECT_EQ(srv.calls, 0);
}

TEST(AdapterTest, UnaryDecodesThenCalls) {
  recordingServer srv;
  auto r = _TestService_UnaryCall_Handler(
      &srv, Background(),
      [](google::protobuf::Message* m) {
        // The cast is valid because this handler allocates a SimpleRequest before it calls the
        // decoder.
        static_cast<SimpleRequest*>(m)->set_response_size(3);
        return Error();
      },
      nullptr);
  ASSERT_TRUE(r.second.ok());
  // The result is typed only as a generic message, so the test casts it back to what UnaryCall
  // built. The assertion above keeps a failed call from being dereferenced.
  EXPECT_EQ(static_cast<SimpleResponse&>(*r.first).payload().body(), "zzz");
}

TEST(AdapterTest, UnaryThroughAnInterceptor) {
  recordingServer srv;
  UnaryServerInfo seen;
  UnaryServerInterceptor icpt = [&](const ContextPtr& ctx, const google::protobuf::Message* req,
                                    const UnaryServerInfo& info, const UnaryHandler& h) {
    // info is a local of the adapter, so it is copied for the checks after the call.
    seen = info;
    // Passing on the same request satisfies the adapter's type check, and the implementation then
    // runs exactly once.
    return h(ctx, req);
  };
  auto r = _TestService_EmptyCall_Handler(
      &srv, Background(), [](google::protobuf::Message*) { return Error(); }, icpt);
  ASSERT_TRUE(r.second.ok());
  EXPECT_EQ(seen.FullMethod, "/zarn.testing.TestService/EmptyCall");
  EXPECT_EQ(seen.Server, &srv);
  EXPECT_EQ(srv.calls, 1);
}

TEST(AdapterTest, StreamingOutputWithoutItsRequestSkipsTheImplementation) {
  recordingServer srv;
  fakeServerStream stream;  // the client half-closed at once
  // With nothing queued, the first receive gives ErrEOF, and the adapter returns it unchanged.
  EXPECT_EQ(_TestService_StreamingOutputCall_Handler(&srv, stream), ErrEOF());
  EXPECT_EQ(srv.calls, 0);

  fakeServerStream withRequest;
  StreamingOutputCallRequest req;
  req.add_response_parameters()->set_size(9);
  withRequest.Queue(req);
  EXPECT_TRUE(_TestService_StreamingOutputCall_Handler(&srv, withRequest).ok());
  EXPECT_EQ(srv.calls, 1);
  // The value 9 shows that the queued message was decoded into the request given to the
  // implementation.
  EXPECT_EQ(srv.lastOutputRequest.response_parameters(0).size(), 9);
  EXPECT_EQ(withRequest.sent.size(), 1u);
}

TEST(AdapterTest, StreamAdaptersWrapAndCall) {
  recordingServer srv;
  // StreamingOutputCall is left out although its type fits: on an empty stream it returns ErrEOF,
  // as the test above shows.
  for (auto* h : {_TestService_StreamingInputCall_Handler, _TestService_FullDuplexCall_Handler,
                  _TestService_HalfDuplexCall_Handler}) {
    // Each handler gets a fresh stream with nothing queued, so the read loop in StreamingInputCall
    // ends at its first Recv.
    fakeServerStream s;
    EXPECT_TRUE(h(&srv, s).ok());
  }
  // One call per handler. The shared counter proves that each reached the implementation, but not
  // which method ran.
  EXPECT_EQ(srv.calls, 3);
}

}  // namespace
}  // namespace zarn::interop::zarn_testing
