// SPDX-License-Identifier: Apache-2.0
// The server half of the test service layer: the handler interface `TestServiceServer`, the
// typed server streams, the handler adapters, the service descriptor and
// `RegisterTestServiceServer`. Written by hand in the shape generated service code has (protoc
// generates only the messages).
//
// The server runtime dispatches a call of "/zarn.testing.TestService/<Method>" to the adapter
// that `_TestService_serviceDesc()` lists for it; the adapter decodes (unary) or wraps the stream
// (streaming) and calls the registered implementation. Adapters add no errors of their own.
//
// Threads: an adapter runs on the server's worker for the call. A typed stream may be used from
// the threads its generic stream allows (one sender and one receiver at once) and only while the
// handler runs: it refers to the runtime's stream, which does not outlive the call.
#ifndef ZARN_INTEROP_ZARN_TESTING_TEST_SERVICE_H_
#define ZARN_INTEROP_ZARN_TESTING_TEST_SERVICE_H_

#include <memory>
#include <utility>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/interop/zarn_testing/test.pb.h"
#include "zarn/server.h"
#include "zarn/stream_desc.h"

namespace zarn::interop::zarn_testing {

// The schema's messages, under this package's name.
using ::zarn::testing::COMPRESSABLE;
using ::zarn::testing::EchoStatus;
using ::zarn::testing::Empty;
using ::zarn::testing::Payload;
using ::zarn::testing::PayloadType;
using ::zarn::testing::RANDOM;
using ::zarn::testing::ResponseParameters;
using ::zarn::testing::SimpleRequest;
using ::zarn::testing::SimpleResponse;
using ::zarn::testing::StreamingInputCallRequest;
using ::zarn::testing::StreamingInputCallResponse;
using ::zarn::testing::StreamingOutputCallRequest;
using ::zarn::testing::StreamingOutputCallResponse;
using ::zarn::testing::UNCOMPRESSABLE;

// Method paths of both services.
inline constexpr const char* kEmptyCallMethod = "/zarn.testing.TestService/EmptyCall";
inline constexpr const char* kUnaryCallMethod = "/zarn.testing.TestService/UnaryCall";
inline constexpr const char* kStreamingOutputCallMethod =
    "/zarn.testing.TestService/StreamingOutputCall";
inline constexpr const char* kStreamingInputCallMethod =
    "/zarn.testing.TestService/StreamingInputCall";
inline constexpr const char* kFullDuplexCallMethod = "/zarn.testing.TestService/FullDuplexCall";
inline constexpr const char* kHalfDuplexCallMethod = "/zarn.testing.TestService/HalfDuplexCall";
inline constexpr const char* kUnimplementedCallMethod =
    "/zarn.testing.UnimplementedService/UnimplementedCall";

// ---- Typed server streams ---------------------------------------------------------------------

// Forwards the generic server-stream operations to the runtime's stream `s`, which must outlive
// this object (it does: both live only while the handler runs).
template <typename Interface>
class serverStreamAdapter : public Interface {
 public:
  explicit serverStreamAdapter(ServerStream& s) : s_(s) {}
  const ContextPtr& Context() const override { return s_.Context(); }
  Error RecvMsg(google::protobuf::Message* m) override { return s_.RecvMsg(m); }
  Error SendHeader(const metadata::MD& md) override { return s_.SendHeader(md); }
  Error SendMsg(const OutgoingMsg& m) override { return s_.SendMsg(m); }
  Error SetHeader(const metadata::MD& md) override { return s_.SetHeader(md); }
  void SetTrailer(const metadata::MD& md) override { s_.SetTrailer(md); }

 protected:
  ServerStream& s_;
};

// Recv gives the next request, or null and the error (ErrEOF() once the client half-closed).
class TestService_StreamingOutputCallServer : public ServerStream {
 public:
  virtual Error Send(const StreamingOutputCallResponse& m) = 0;
};

class TestService_StreamingInputCallServer : public ServerStream {
 public:
  virtual std::pair<std::unique_ptr<StreamingInputCallRequest>, Error> Recv() = 0;
  // Sends the single response; the call ends when the handler returns.
  virtual Error SendAndClose(const StreamingInputCallResponse& m) = 0;
};

class TestService_FullDuplexCallServer : public ServerStream {
 public:
  virtual std::pair<std::unique_ptr<StreamingOutputCallRequest>, Error> Recv() = 0;
  virtual Error Send(const StreamingOutputCallResponse& m) = 0;
};

class TestService_HalfDuplexCallServer : public ServerStream {
 public:
  virtual std::pair<std::unique_ptr<StreamingOutputCallRequest>, Error> Recv() = 0;
  virtual Error Send(const StreamingOutputCallResponse& m) = 0;
};

// ---- The handler interface --------------------------------------------------------------------

// What a test-service implementation provides. A unary method returns its response (null sends
// an empty message) and an error; an error that carries a status reaches the client with it,
// any other as Unknown with its text.
class TestServiceServer : public virtual ServiceImpl {
 public:
  virtual std::pair<std::unique_ptr<Empty>, Error> EmptyCall(const ContextPtr& ctx,
                                                             const Empty& in) = 0;
  virtual std::pair<std::unique_ptr<SimpleResponse>, Error> UnaryCall(const ContextPtr& ctx,
                                                                      const SimpleRequest& in) = 0;
  virtual Error StreamingOutputCall(const StreamingOutputCallRequest& in,
                                    TestService_StreamingOutputCallServer& stream) = 0;
  virtual Error StreamingInputCall(TestService_StreamingInputCallServer& stream) = 0;
  virtual Error FullDuplexCall(TestService_FullDuplexCallServer& stream) = 0;
  virtual Error HalfDuplexCall(TestService_HalfDuplexCallServer& stream) = 0;
};

// ---- Handler adapters and the descriptor --------------------------------------------------------

UnaryResult _TestService_EmptyCall_Handler(ServiceImpl* srv, const ContextPtr& ctx,
                                           const DecodeFunc& dec,
                                           const UnaryServerInterceptor& interceptor);
UnaryResult _TestService_UnaryCall_Handler(ServiceImpl* srv, const ContextPtr& ctx,
                                           const DecodeFunc& dec,
                                           const UnaryServerInterceptor& interceptor);
Error _TestService_StreamingOutputCall_Handler(ServiceImpl* srv, ServerStream& stream);
Error _TestService_StreamingInputCall_Handler(ServiceImpl* srv, ServerStream& stream);
Error _TestService_FullDuplexCall_Handler(ServiceImpl* srv, ServerStream& stream);
Error _TestService_HalfDuplexCall_Handler(ServiceImpl* srv, ServerStream& stream);

// The descriptor of zarn.testing.TestService: constant data for the life of the process.
// Streams are listed in the order the client stubs index them: 0 StreamingOutputCall,
// 1 StreamingInputCall, 2 FullDuplexCall, 3 HalfDuplexCall.
const ServiceDesc& _TestService_serviceDesc();

// Registers `srv` with `s` under the descriptor; the server's own checks apply (registering
// twice or after Serve ends the process). Inline so that only programs that register carry it.
inline void RegisterTestServiceServer(Server* s, std::shared_ptr<TestServiceServer> srv) {
  s->RegisterService(_TestService_serviceDesc(), std::move(srv));
}

}  // namespace zarn::interop::zarn_testing

#endif  // ZARN_INTEROP_ZARN_TESTING_TEST_SERVICE_H_
