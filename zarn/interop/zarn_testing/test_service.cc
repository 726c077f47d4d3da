// SPDX-License-Identifier: Apache-2.0
#include "zarn/interop/zarn_testing/test_service.h"

#include <string>

#include "zarn/base/fatal.h"

namespace zarn::interop::zarn_testing {

namespace {

// Recv of every typed server stream: a new message filled by RecvMsg, or null and the error.
template <typename M>
std::pair<std::unique_ptr<M>, Error> recvTyped(ServerStream& s) {
  auto m = std::make_unique<M>();
  // End of stream takes this path as well, so a handler's read loop can stop on the error alone.
  if (Error err = s.RecvMsg(m.get())) return {nullptr, err};
  return {std::move(m), Error()};
}

// Has no typed Recv because the adapter reads the single request before it builds this object.
class testServiceStreamingOutputCallServer final
    : public serverStreamAdapter<TestService_StreamingOutputCallServer> {
 public:
  using serverStreamAdapter::serverStreamAdapter;
  Error Send(const StreamingOutputCallResponse& m) override { return s_.SendMsg(m); }
};

class testServiceStreamingInputCallServer final
    : public serverStreamAdapter<TestService_StreamingInputCallServer> {
 public:
  using serverStreamAdapter::serverStreamAdapter;
  std::pair<std::unique_ptr<StreamingInputCallRequest>, Error> Recv() override {
    return recvTyped<StreamingInputCallRequest>(s_);
  }
  // This is a plain send. That only one response goes out is a rule for the implementation to
  // keep; it is not counted here.
  Error SendAndClose(const StreamingInputCallResponse& m) override { return s_.SendMsg(m); }
};

// Both directions use the same underlying stream, and the implementation chooses how reads and
// writes interleave.
class testServiceFullDuplexCallServer final
    : public serverStreamAdapter<TestService_FullDuplexCallServer> {
 public:
  using serverStreamAdapter::serverStreamAdapter;
  std::pair<std::unique_ptr<StreamingOutputCallRequest>, Error> Recv() override {
    return recvTyped<StreamingOutputCallRequest>(s_);
  }
  Error Send(const StreamingOutputCallResponse& m) override { return s_.SendMsg(m); }
};

class testServiceHalfDuplexCallServer final
    : public serverStreamAdapter<TestService_HalfDuplexCallServer> {
 public:
  using serverStreamAdapter::serverStreamAdapter;
  std::pair<std::unique_ptr<StreamingOutputCallRequest>, Error> Recv() override {
    return recvTyped<StreamingOutputCallRequest>(s_);
  }
  Error Send(const StreamingOutputCallResponse& m) override { return s_.SendMsg(m); }
};

// Registration has refused any implementation that is not a TestServiceServer, so the cast
// cannot fail for a registered service.
TestServiceServer* impl(ServiceImpl* srv) { return dynamic_cast<TestServiceServer*>(srv); }

// The typed result of a method as the runtime's untyped one.
template <typename M>
UnaryResult untyped(std::pair<std::unique_ptr<M>, Error> r) {
  // A null response stays null through the conversion, and the error travels along unchanged
  // whether or not there is a response.
  return {std::unique_ptr<google::protobuf::Message>(std::move(r.first)), std::move(r.second)};
}

// The shared body of the unary adapters. `call` runs the method on a decoded request.
template <typename Req, typename Call>
UnaryResult unaryHandler(ServiceImpl* srv, const ContextPtr& ctx, const DecodeFunc& dec,
                         const UnaryServerInterceptor& interceptor, const char* fullMethod,
                         Call call) {
  // The request is owned by this frame. The implementation and the interceptor borrow it and must
  // not keep its address after the call returns.
  auto in = std::make_unique<Req>();
  // Decoding comes first, so an interceptor sees a filled request, and a request that fails to
  // decode reaches neither it nor the implementation.
  if (Error err = dec(in.get())) return {nullptr, err};
  TestServiceServer* s = impl(srv);
  // Without an interceptor the request type is certain, so the check in the lambda below is not
  // needed.
  if (!interceptor) return call(s, ctx, *in);
  UnaryServerInfo info{srv, fullMethod};
  // The interceptor decides whether the method runs, and with which context and request; whatever
  // it returns is the result of the call. The lambda copies s and call, so it holds no reference
  // to this frame.
  return interceptor(ctx, in.get(), info,
                     [s, call](const ContextPtr& c, const google::protobuf::Message* req) {
                       // A null request also yields null from the cast, so it ends in the branch
                       // below and is reported as "<nil>".
                       const auto* typed = dynamic_cast<const Req*>(req);
                       // A request of another type can only come from a faulty interceptor.
                       if (typed == nullptr) {
                         // Execution must not continue past this call, because the line after the
                         // branch dereferences typed.
                         FatalExit("zarn_testing: interceptor passed a request of type " +
                                   (req ? req->GetTypeName() : std::string("<nil>")) + " to " +
                                   Req::descriptor()->full_name() + " handler");
                       }
                       return call(s, c, *typed);
                     });
}

}  // namespace

// Only the request type is given to unaryHandler. The response type is erased by untyped inside
// the lambda, which lets methods with different responses share one body.
UnaryResult _TestService_EmptyCall_Handler(ServiceImpl* srv, const ContextPtr& ctx,
                                           const DecodeFunc& dec,
                                           const UnaryServerInterceptor& interceptor) {
  return unaryHandler<Empty>(srv, ctx, dec, interceptor, kEmptyCallMethod,
                             [](TestServiceServer* s, const ContextPtr& c, const Empty& in) {
                               return untyped(s->EmptyCall(c, in));
                             });
}

UnaryResult _TestService_UnaryCall_Handler(ServiceImpl* srv, const ContextPtr& ctx,
                                           const DecodeFunc& dec,
                                           const UnaryServerInterceptor& interceptor) {
  return unaryHandler<SimpleRequest>(
      srv, ctx, dec, interceptor, kUnaryCallMethod,
      [](TestServiceServer* s, const ContextPtr& c, const SimpleRequest& in) {
        return untyped(s->UnaryCall(c, in));
      });
}

Error _TestService_StreamingOutputCall_Handler(ServiceImpl* srv, ServerStream& stream) {
  StreamingOutputCallRequest in;
  // A client that half-closes without sending a request produces ErrEOF here. That becomes the
  // result of the call and the implementation does not run.
  if (Error err = stream.RecvMsg(&in)) return err;
  // The wrapper lives on the stack and refers to the runtime's stream, so the implementation may
  // use it only until it returns.
  testServiceStreamingOutputCallServer typed(stream);
  return impl(srv)->StreamingOutputCall(in, typed);
}

// Unlike the server-streaming adapter, this one reads nothing itself: the implementation receives
// every request, including the first.
Error _TestService_StreamingInputCall_Handler(ServiceImpl* srv, ServerStream& stream) {
  testServiceStreamingInputCallServer typed(stream);
  return impl(srv)->StreamingInputCall(typed);
}

Error _TestService_FullDuplexCall_Handler(ServiceImpl* srv, ServerStream& stream) {
  testServiceFullDuplexCallServer typed(stream);
  return impl(srv)->FullDuplexCall(typed);
}

Error _TestService_HalfDuplexCall_Handler(ServiceImpl* srv, ServerStream& stream) {
  testServiceHalfDuplexCallServer typed(stream);
  return impl(srv)->HalfDuplexCall(typed);
}

// In each stream row the first flag is server streaming and the second client streaming, so {true,
// false} for StreamingOutputCall means many responses to one request. A row inserted in front of
// others would shift the indexes that the client stubs use. The metadata is built as a std::string
// explicitly, because a bare literal would be stored as a character pointer and a std::string cast
// of it would fail.
const ServiceDesc& _TestService_serviceDesc() {
  // Built on first use and never destroyed: servers reference it for the life of the process.
  static const ServiceDesc* const desc = new ServiceDesc{
      "zarn.testing.TestService",
      HandlerTypeOf<TestServiceServer>("zarn_testing.TestServiceServer"),
      {
          {"EmptyCall", _TestService_EmptyCall_Handler},
          {"UnaryCall", _TestService_UnaryCall_Handler},
      },
      {
          {"StreamingOutputCall", _TestService_StreamingOutputCall_Handler, true, false},
          {"StreamingInputCall", _TestService_StreamingInputCall_Handler, false, true},
          {"FullDuplexCall", _TestService_FullDuplexCall_Handler, true, true},
          {"HalfDuplexCall", _TestService_HalfDuplexCall_Handler, true, true},
      },
      std::string("zarn_testing/test.proto"),
  };
  // Every call returns the same object, so callers may keep references to its rows.
  return *desc;
}

}  // namespace zarn::interop::zarn_testing
