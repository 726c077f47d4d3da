// SPDX-License-Identifier: Apache-2.0
#include "zarn/interop/zarn_testing/test_client.h"

namespace zarn::interop::zarn_testing {

namespace {

// Turns typed calls into operations on a shared channel and gives typed results back. A unary call
// goes through invokeTyped, which allocates the response, lets the channel fill it and hands it
// over only on success. A streaming call goes through newTyped, which opens a stream from a
// numbered descriptor row and wraps it in the matching typed class; received messages then pass
// through recvTyped. The row number and the path are separate arguments, so a stub method has to
// give two that name the same call. A stub keeps no state besides its channel.
template <typename M>
std::pair<std::unique_ptr<M>, Error> recvTyped(ClientStream& s) {
  auto m = std::make_unique<M>();
  // An Error tests true when it holds a failure. The message is then freed with m, so a partly
  // filled one never reaches the caller.
  if (Error err = s.RecvMsg(m.get())) return {nullptr, err};
  return {std::move(m), Error()};
}

// StreamingOutputCall has already used SendMsg and CloseSend by the time the caller gets this
// object, which is why no typed Send is offered.
class testServiceStreamingOutputCallClient final
    : public clientStreamAdapter<TestService_StreamingOutputCallClient> {
 public:
  using clientStreamAdapter::clientStreamAdapter;
  std::pair<std::unique_ptr<StreamingOutputCallResponse>, Error> Recv() override {
    return recvTyped<StreamingOutputCallResponse>(*s_);
  }
};

class testServiceStreamingInputCallClient final
    : public clientStreamAdapter<TestService_StreamingInputCallClient> {
 public:
  using clientStreamAdapter::clientStreamAdapter;
  Error Send(const StreamingInputCallRequest& m) override { return s_->SendMsg(m); }
  std::pair<std::unique_ptr<StreamingInputCallResponse>, Error> CloseAndRecv() override {
    // The half-close has to come before the receive. A server that reads requests until end of
    // stream would otherwise keep waiting for more while this side waits for its answer.
    if (Error err = s_->CloseSend()) return {nullptr, err};
    return recvTyped<StreamingInputCallResponse>(*s_);
  }
};

// Sending and receiving are independent here. The caller ends its side with the CloseSend
// inherited from the adapter, and may go on calling Recv afterwards.
class testServiceFullDuplexCallClient final
    : public clientStreamAdapter<TestService_FullDuplexCallClient> {
 public:
  using clientStreamAdapter::clientStreamAdapter;
  Error Send(const StreamingOutputCallRequest& m) override { return s_->SendMsg(m); }
  std::pair<std::unique_ptr<StreamingOutputCallResponse>, Error> Recv() override {
    return recvTyped<StreamingOutputCallResponse>(*s_);
  }
};

// Forwards just as the full-duplex class does. No order between sends and receives is enforced
// here, so any such order is up to the two peers.
class testServiceHalfDuplexCallClient final
    : public clientStreamAdapter<TestService_HalfDuplexCallClient> {
 public:
  using clientStreamAdapter::clientStreamAdapter;
  Error Send(const StreamingOutputCallRequest& m) override { return s_->SendMsg(m); }
  std::pair<std::unique_ptr<StreamingOutputCallResponse>, Error> Recv() override {
    return recvTyped<StreamingOutputCallResponse>(*s_);
  }
};

// Row `i` of the descriptor's Streams: 0 StreamingOutputCall, 1 StreamingInputCall,
// 2 FullDuplexCall, 3 HalfDuplexCall.
const StreamDesc& streamRow(size_t i) { return _TestService_serviceDesc().Streams[i]; }

// A method's path as a string made once: calls name their method as a string, and one made from
// the literal on every call is an allocation per call.
template <const char* const* Path>
const std::string& path() {
  // Path is the address of a constant, because a string literal cannot be a template argument.
  // Each method constant thus gets its own instantiation and its own string. The string is never
  // deleted, so the reference stays valid even during static destruction.
  static const std::string* s = new std::string(*Path);
  return *s;
}

template <typename M>
std::pair<std::unique_ptr<M>, Error> invokeTyped(ClientConn& cc, const ContextPtr& ctx,
                                                 const std::string& method,
                                                 const google::protobuf::Message& in,
                                                 std::vector<CallOptionPtr> opts) {
  auto out = std::make_unique<M>();
  if (Error err = cc.Invoke(ctx, method, in, out.get(), std::move(opts))) return {nullptr, err};
  return {std::move(out), Error()};
}

template <typename Typed>
std::pair<std::shared_ptr<Typed>, Error> newTyped(ClientConn& cc, const ContextPtr& ctx, size_t row,
                                                  const std::string& method,
                                                  std::vector<CallOptionPtr> opts) {
  // Nothing compares row with method: the row supplies the stream description, the path names the
  // call. Row 1, for example, must go with the StreamingInputCall path.
  auto [stream, err] = cc.NewStream(ctx, streamRow(row), method, std::move(opts));
  if (err) return {nullptr, err};
  return {std::make_shared<Typed>(std::move(stream)), Error()};
}

class testServiceClient final : public TestServiceClient {
 public:
  explicit testServiceClient(std::shared_ptr<ClientConn> cc) : cc_(std::move(cc)) {}

  std::pair<std::unique_ptr<Empty>, Error> EmptyCall(const ContextPtr& ctx, const Empty& in,
                                                     std::vector<CallOptionPtr> opts) override {
    return invokeTyped<Empty>(*cc_, ctx, path<&kEmptyCallMethod>(), in, std::move(opts));
  }

  std::pair<std::unique_ptr<SimpleResponse>, Error> UnaryCall(
      const ContextPtr& ctx, const SimpleRequest& in, std::vector<CallOptionPtr> opts) override {
    return invokeTyped<SimpleResponse>(*cc_, ctx, path<&kUnaryCallMethod>(), in, std::move(opts));
  }

  std::pair<std::shared_ptr<TestService_StreamingOutputCallClient>, Error> StreamingOutputCall(
      const ContextPtr& ctx, const StreamingOutputCallRequest& in,
      std::vector<CallOptionPtr> opts) override {
    auto [stream, err] = newTyped<testServiceStreamingOutputCallClient>(
        *cc_, ctx, 0, path<&kStreamingOutputCallMethod>(), std::move(opts));
    if (err) return {nullptr, err};
    // The one request and the half-close both happen before the stream is handed out. If either
    // fails, the caller gets null and that error.
    if (Error serr = stream->SendMsg(in)) return {nullptr, serr};
    if (Error cerr = stream->CloseSend()) return {nullptr, cerr};
    // The move converts the pointer to the interface type the caller sees.
    return {std::move(stream), Error()};
  }

  std::pair<std::shared_ptr<TestService_StreamingInputCallClient>, Error> StreamingInputCall(
      const ContextPtr& ctx, std::vector<CallOptionPtr> opts) override {
    return newTyped<testServiceStreamingInputCallClient>(
        *cc_, ctx, 1, path<&kStreamingInputCallMethod>(), std::move(opts));
  }

  std::pair<std::shared_ptr<TestService_FullDuplexCallClient>, Error> FullDuplexCall(
      const ContextPtr& ctx, std::vector<CallOptionPtr> opts) override {
    return newTyped<testServiceFullDuplexCallClient>(*cc_, ctx, 2, path<&kFullDuplexCallMethod>(),
                                                     std::move(opts));
  }

  std::pair<std::shared_ptr<TestService_HalfDuplexCallClient>, Error> HalfDuplexCall(
      const ContextPtr& ctx, std::vector<CallOptionPtr> opts) override {
    // Rows 2 and 3 carry the same streaming flags, so the compiler would not notice if the two
    // were swapped.
    return newTyped<testServiceHalfDuplexCallClient>(*cc_, ctx, 3, path<&kHalfDuplexCallMethod>(),
                                                     std::move(opts));
  }

 private:
  // Shared ownership keeps the channel alive as long as the stub.
  const std::shared_ptr<ClientConn> cc_;
};

class unimplementedServiceClient final : public UnimplementedServiceClient {
 public:
  explicit unimplementedServiceClient(std::shared_ptr<ClientConn> cc) : cc_(std::move(cc)) {}

  std::pair<std::unique_ptr<Empty>, Error> UnimplementedCall(
      const ContextPtr& ctx, const Empty& in, std::vector<CallOptionPtr> opts) override {
    // This path belongs to a service that the descriptor used for the streams above does not list.
    return invokeTyped<Empty>(*cc_, ctx, path<&kUnimplementedCallMethod>(), in, std::move(opts));
  }

 private:
  const std::shared_ptr<ClientConn> cc_;
};

}  // namespace

// The concrete class is local to this source, so this factory is how other code obtains one. cc
// must not be null, since calls dereference it without a test.
std::shared_ptr<TestServiceClient> NewTestServiceClient(std::shared_ptr<ClientConn> cc) {
  return std::make_shared<testServiceClient>(std::move(cc));
}

std::shared_ptr<UnimplementedServiceClient> NewUnimplementedServiceClient(
    std::shared_ptr<ClientConn> cc) {
  return std::make_shared<unimplementedServiceClient>(std::move(cc));
}

}  // namespace zarn::interop::zarn_testing
