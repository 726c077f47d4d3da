// SPDX-License-Identifier: Apache-2.0
#include "zarn/interop/test_server.h"

#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "zarn/base/format.h"
#include "zarn/base/io.h"
#include "zarn/base/loop.h"
#include "zarn/codes/codes.h"
#include "zarn/interop/constants.h"
#include "zarn/metadata/metadata.h"
#include "zarn/status/status.h"

namespace zarn::interop {

namespace zt = zarn_testing;

// Reply bodies come from serverNewPayload, called directly for a unary reply and through answer
// for the three methods that stream responses. Where metadata is echoed, that happens before the
// asked status is looked at, so the echo also goes out with a failing call. The receive loops take
// ErrEOF() as the client's normal end of sending and return other errors as the call's result.
// testServer has no fields, so what a call gathers lives in its locals, and DelegatingTestServer
// forwards each call to such an instance.
std::pair<std::unique_ptr<zt::Payload>, Error> serverNewPayload(zt::PayloadType t, int32_t size) {
  // Testing the size first means UNCOMPRESSABLE with -3 reports the length, not the type. It also
  // keeps the cast to size_t below from turning -1 into a huge count.
  if (size < 0) {
    return {nullptr, Error::New(Sprintf("requested a response with invalid length %d", size))};
  }
  if (t == zt::UNCOMPRESSABLE) {
    return {nullptr, Error::New("payloadType UNCOMPRESSABLE is not supported")};
  }
  if (t != zt::COMPRESSABLE) {
    return {nullptr, Error::New(Sprintf("unsupported payload type: %d", static_cast<int>(t)))};
  }
  auto p = std::make_unique<zt::Payload>();
  p->set_type(t);
  // A client may ask for up to 2 GiB; refusing the call beats ending the server.
  try {
    p->mutable_body()->assign(static_cast<size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    return {nullptr, status::Errorf(codes::Code::ResourceExhausted,
                                    "cannot allocate a response payload of %d bytes", size)};
  }
  return {std::move(p), Error()};
}

namespace {

// An EchoStatus asking for an error, as that error; success for code 0.
Error echoedStatus(const zt::EchoStatus& s) {
  // Code 0 wins over the message, whose text is then dropped. An unset status reads as a default
  // message with code 0, so it asks for no error.
  if (s.code() == 0) return Error();
  // The code is not range-checked: 12 reaches the client as Unimplemented.
  return status::NewError(static_cast<codes::Code>(static_cast<uint32_t>(s.code())), s.message());
}

// The first value received under each echo key; absent keys stay empty.
struct echoValues {
  std::optional<std::string> initial;
  std::optional<std::string> trailing;
};

echoValues incomingEchoValues(const ContextPtr& ctx) {
  echoValues v;
  std::shared_ptr<const metadata::MD> md = metadata::FromIncomingContext(ctx).first;
  // With no metadata both values stay empty, and the callers then echo nothing.
  if (md == nullptr) return v;
  // A key without values counts as absent, which also keeps front() off an empty list. An empty
  // string is still a value and is echoed.
  auto first = [&](const char* key) -> std::optional<std::string> {
    auto it = md->map().find(key);
    if (it == md->map().end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  };
  v.initial = first(initialMetadataKey);
  v.trailing = first(trailingMetadataKey);
  return v;
}

// Answers one streaming-output request: each asked response in order, after its wait.
template <typename Stream>
Error answer(const zt::StreamingOutputCallRequest& in, Stream& stream) {
  for (const zt::ResponseParameters& p : in.response_parameters()) {
    // Waits add up: intervals of 100 and 200 put the second response at least 300 microseconds
    // after the start. Zero or less means no wait.
    if (p.interval_us() > 0) SleepFor(std::chrono::microseconds(p.interval_us()));
    // Sizes are checked one response at a time, so sizes 4, -1, 4 send the first, fail on the
    // second and never reach the third.
    auto [payload, err] = serverNewPayload(in.response_type(), p.size());
    if (err) return err;
    zt::StreamingOutputCallResponse out;
    // The message takes ownership of the raw pointer, so the unique_ptr has to let go of it or the
    // payload would be deleted twice.
    out.set_allocated_payload(payload.release());
    if (Error serr = stream.Send(out)) return serr;
  }
  return Error();
}

class testServer final : public zt::TestServiceServer {
 public:
  std::pair<std::unique_ptr<zt::Empty>, Error> EmptyCall(const ContextPtr&,
                                                         const zt::Empty&) override {
    return {std::make_unique<zt::Empty>(), Error()};
  }

  std::pair<std::unique_ptr<zt::SimpleResponse>, Error> UnaryCall(
      const ContextPtr& ctx, const zt::SimpleRequest& in) override {
    echoValues echo = incomingEchoValues(ctx);
    // Errors of the echo are not looked at: the call's answer does not depend on them.
    if (echo.initial)
      (void)zarn::SendHeader(ctx, metadata::Pairs({initialMetadataKey, *echo.initial}));
    if (echo.trailing) {
      (void)zarn::SetTrailer(ctx, metadata::Pairs({trailingMetadataKey, *echo.trailing}));
    }
    // This stays below the echo so that a call asked to fail still carries its header and trailer.
    // An asked error also wins over a bad payload type or size.
    if (Error err = echoedStatus(in.response_status())) return {nullptr, err};
    auto [payload, err] = serverNewPayload(in.response_type(), in.response_size());
    if (err) return {nullptr, err};
    auto out = std::make_unique<zt::SimpleResponse>();
    out->set_allocated_payload(payload.release());
    return {std::move(out), Error()};
  }

  Error StreamingOutputCall(const zt::StreamingOutputCallRequest& in,
                            zt::TestService_StreamingOutputCallServer& stream) override {
    return answer(in, stream);
  }

  Error StreamingInputCall(zt::TestService_StreamingInputCallServer& stream) override {
    int64_t sum = 0;
    for (;;) {
      auto [in, err] = stream.Recv();
      // The end of the stream has to be told apart before the general error test, or a normal
      // finish would fail the call.
      if (err == ErrEOF()) break;
      if (err) return err;
      sum += static_cast<int64_t>(in->payload().body().size());
    }
    zt::StreamingInputCallResponse out;
    // The reply field holds 32 bits, so only the low 32 bits of the sum are kept; 74922 passes
    // unchanged.
    out.set_aggregated_payload_size(static_cast<int32_t>(static_cast<uint32_t>(sum)));
    return stream.SendAndClose(out);
  }

  Error FullDuplexCall(zt::TestService_FullDuplexCallServer& stream) override {
    // The echo is set up once, before the first Recv, so the header precedes the responses.
    echoValues echo = incomingEchoValues(stream.Context());
    if (echo.initial) (void)stream.SendHeader(metadata::Pairs({initialMetadataKey, *echo.initial}));
    if (echo.trailing) stream.SetTrailer(metadata::Pairs({trailingMetadataKey, *echo.trailing}));
    for (;;) {
      auto [in, err] = stream.Recv();
      if (err == ErrEOF()) return Error();
      if (err) return err;
      // Checked before answer, so a request that asks for an error gets none of its own responses,
      // and later requests are not read.
      if (Error serr = echoedStatus(in->response_status())) return serr;
      if (Error aerr = answer(*in, stream)) return aerr;
    }
  }

  Error HalfDuplexCall(zt::TestService_HalfDuplexCallServer& stream) override {
    // Requests are held until the client finishes sending, so memory grows with their number. A
    // receive error drops them unanswered.
    std::vector<std::unique_ptr<zt::StreamingOutputCallRequest>> kept;
    for (;;) {
      auto [in, err] = stream.Recv();
      if (err == ErrEOF()) break;
      if (err) return err;
      kept.push_back(std::move(in));
    }
    for (const auto& in : kept) {
      if (Error err = answer(*in, stream)) return err;
    }
    return Error();
  }
};

}  // namespace

std::shared_ptr<zt::TestServiceServer> NewTestServer() { return std::make_shared<testServer>(); }

// The inner object runs its own methods, so a subclass's override takes effect only for calls made
// on the subclass, not inside inner_.
std::pair<std::unique_ptr<zarn_testing::Empty>, Error> DelegatingTestServer::EmptyCall(
    const ContextPtr& ctx, const zarn_testing::Empty& in) {
  return inner_->EmptyCall(ctx, in);
}

std::pair<std::unique_ptr<zarn_testing::SimpleResponse>, Error> DelegatingTestServer::UnaryCall(
    const ContextPtr& ctx, const zarn_testing::SimpleRequest& in) {
  return inner_->UnaryCall(ctx, in);
}

Error DelegatingTestServer::StreamingOutputCall(
    const zarn_testing::StreamingOutputCallRequest& in,
    zarn_testing::TestService_StreamingOutputCallServer& s) {
  return inner_->StreamingOutputCall(in, s);
}

Error DelegatingTestServer::StreamingInputCall(
    zarn_testing::TestService_StreamingInputCallServer& s) {
  return inner_->StreamingInputCall(s);
}

Error DelegatingTestServer::FullDuplexCall(zarn_testing::TestService_FullDuplexCallServer& s) {
  return inner_->FullDuplexCall(s);
}

Error DelegatingTestServer::HalfDuplexCall(zarn_testing::TestService_HalfDuplexCallServer& s) {
  return inner_->HalfDuplexCall(s);
}

}  // namespace zarn::interop
