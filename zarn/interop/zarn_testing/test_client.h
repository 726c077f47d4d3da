// SPDX-License-Identifier: Apache-2.0
// The client half of the test service layer: the stubs of TestService and UnimplementedService
// and the typed client streams. Written by hand in the shape generated service code has.
//
// A stub holds one channel and turns each typed call into ClientConn::Invoke (unary) or
// ClientConn::NewStream (streaming) with the method's path; it passes the call context and call
// options on unchanged and adds no errors of its own.
//
// Threads: stubs may be used from any thread. A typed stream follows its generic stream's rule:
// one thread may send while another receives.
#ifndef ZARN_INTEROP_ZARN_TESTING_TEST_CLIENT_H_
#define ZARN_INTEROP_ZARN_TESTING_TEST_CLIENT_H_

#include <memory>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/clientconn.h"
#include "zarn/dialoptions.h"
#include "zarn/interop/zarn_testing/test_service.h"
#include "zarn/stream.h"

namespace zarn::interop::zarn_testing {

// ---- Typed client streams -----------------------------------------------------------------------

// Forwards the generic client-stream operations to the wrapped stream.
template <typename Interface>
class clientStreamAdapter : public Interface {
 public:
  explicit clientStreamAdapter(std::shared_ptr<ClientStream> s) : s_(std::move(s)) {}
  Error CloseSend() override { return s_->CloseSend(); }
  ContextPtr Context() override { return s_->Context(); }
  std::pair<metadata::MD, Error> Header() override { return s_->Header(); }
  Error RecvMsg(google::protobuf::Message* m) override { return s_->RecvMsg(m); }
  Error SendMsg(const OutgoingMsg& m) override { return s_->SendMsg(m); }
  metadata::MD Trailer() override { return s_->Trailer(); }

 protected:
  const std::shared_ptr<ClientStream> s_;
};

// The request is already sent and the sending side closed: the caller only receives. Recv gives
// the next response, or null and the error (ErrEOF() after the server ended the call with OK).
class TestService_StreamingOutputCallClient : public ClientStream {
 public:
  virtual std::pair<std::unique_ptr<StreamingOutputCallResponse>, Error> Recv() = 0;
};

class TestService_StreamingInputCallClient : public ClientStream {
 public:
  virtual Error Send(const StreamingInputCallRequest& m) = 0;
  // Half-closes (its error is returned at once), then receives the single response.
  virtual std::pair<std::unique_ptr<StreamingInputCallResponse>, Error> CloseAndRecv() = 0;
};

class TestService_FullDuplexCallClient : public ClientStream {
 public:
  virtual Error Send(const StreamingOutputCallRequest& m) = 0;
  virtual std::pair<std::unique_ptr<StreamingOutputCallResponse>, Error> Recv() = 0;
};

class TestService_HalfDuplexCallClient : public ClientStream {
 public:
  virtual Error Send(const StreamingOutputCallRequest& m) = 0;
  virtual std::pair<std::unique_ptr<StreamingOutputCallResponse>, Error> Recv() = 0;
};

// ---- Stubs ------------------------------------------------------------------------------------

// Every operation takes the call context first and the call options last. A unary call gives
// the response, or null and the call's error; a streaming call the typed stream, or null and
// the error.
class TestServiceClient {
 public:
  virtual ~TestServiceClient() = default;
  virtual std::pair<std::unique_ptr<Empty>, Error> EmptyCall(const ContextPtr& ctx, const Empty& in,
                                                             std::vector<CallOptionPtr> opts) = 0;
  virtual std::pair<std::unique_ptr<SimpleResponse>, Error> UnaryCall(
      const ContextPtr& ctx, const SimpleRequest& in, std::vector<CallOptionPtr> opts) = 0;
  virtual std::pair<std::shared_ptr<TestService_StreamingOutputCallClient>, Error>
  StreamingOutputCall(const ContextPtr& ctx, const StreamingOutputCallRequest& in,
                      std::vector<CallOptionPtr> opts) = 0;
  virtual std::pair<std::shared_ptr<TestService_StreamingInputCallClient>, Error>
  StreamingInputCall(const ContextPtr& ctx, std::vector<CallOptionPtr> opts) = 0;
  virtual std::pair<std::shared_ptr<TestService_FullDuplexCallClient>, Error> FullDuplexCall(
      const ContextPtr& ctx, std::vector<CallOptionPtr> opts) = 0;
  virtual std::pair<std::shared_ptr<TestService_HalfDuplexCallClient>, Error> HalfDuplexCall(
      const ContextPtr& ctx, std::vector<CallOptionPtr> opts) = 0;
};

class UnimplementedServiceClient {
 public:
  virtual ~UnimplementedServiceClient() = default;
  virtual std::pair<std::unique_ptr<Empty>, Error> UnimplementedCall(
      const ContextPtr& ctx, const Empty& in, std::vector<CallOptionPtr> opts) = 0;
};

// Stubs on cc, which they share with their creator.
std::shared_ptr<TestServiceClient> NewTestServiceClient(std::shared_ptr<ClientConn> cc);
std::shared_ptr<UnimplementedServiceClient> NewUnimplementedServiceClient(
    std::shared_ptr<ClientConn> cc);

}  // namespace zarn::interop::zarn_testing

#endif  // ZARN_INTEROP_ZARN_TESTING_TEST_CLIENT_H_
