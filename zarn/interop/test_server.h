// SPDX-License-Identifier: Apache-2.0
// The interop test service that `server` offers under zarn.testing.TestService: it answers
// payloads of the asked sizes, streams them at asked intervals, sums what a client streams, ends
// calls with a status the client asks for, echoes the two echo metadata keys and buffers a
// half-duplex exchange. It never fills the user name, OAuth scope or server id of a reply.
//
// Threads: the service keeps no state; every call runs on its own worker and shares nothing.
#ifndef ZARN_INTEROP_TEST_SERVER_H_
#define ZARN_INTEROP_TEST_SERVER_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/interop/zarn_testing/test_service.h"

namespace zarn::interop {

// A new, stateless test-service implementation.
std::shared_ptr<zarn_testing::TestServiceServer> NewTestServer();

// The test service with every method handed to a NewTestServer; a subclass overrides the ones it
// changes (a test's broken server, a fixture that fills the user name) and calls these for the
// rest.
class DelegatingTestServer : public zarn_testing::TestServiceServer {
 public:
  std::pair<std::unique_ptr<zarn_testing::Empty>, Error> EmptyCall(
      const ContextPtr& ctx, const zarn_testing::Empty& in) override;
  std::pair<std::unique_ptr<zarn_testing::SimpleResponse>, Error> UnaryCall(
      const ContextPtr& ctx, const zarn_testing::SimpleRequest& in) override;
  Error StreamingOutputCall(const zarn_testing::StreamingOutputCallRequest& in,
                            zarn_testing::TestService_StreamingOutputCallServer& s) override;
  Error StreamingInputCall(zarn_testing::TestService_StreamingInputCallServer& s) override;
  Error FullDuplexCall(zarn_testing::TestService_FullDuplexCallServer& s) override;
  Error HalfDuplexCall(zarn_testing::TestService_HalfDuplexCallServer& s) override;

 private:
  const std::shared_ptr<zarn_testing::TestServiceServer> inner_ = NewTestServer();
};

// A payload of `size` zero bytes of type t. Errors (plain errors, which the runtime reports as
// Unknown): "requested a response with invalid length %d" for a negative size,
// "payloadType UNCOMPRESSABLE is not supported", "unsupported payload type: %d" for any other
// type; ResourceExhausted when the body cannot be allocated.
std::pair<std::unique_ptr<zarn_testing::Payload>, Error> serverNewPayload(
    zarn_testing::PayloadType t, int32_t size);

}  // namespace zarn::interop

#endif  // ZARN_INTEROP_TEST_SERVER_H_
