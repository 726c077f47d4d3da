// SPDX-License-Identifier: Apache-2.0
// The stub and the service descriptor without a handshaker service: what DoHandshake asks the
// channel for, and what it gives back when the channel refuses. The round trip against a served
// handshaker is in tests/dwex/fake_handshaker.
#include "zarn/credentials/dwex/internal/proto/zarn_tvc/handshaker_client.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "zarn/call_options.h"
#include "zarn/credentials/dwex/internal/proto/zarn_tvc/handshaker_service.h"

namespace zarn::credentials::dwex::internal::proto::zarn_tvc {
namespace {

TEST(HandshakerServiceDescTest, OneBidirectionalStreamNamedForTheSchema) {
  const ServiceDesc& d = _HandshakerService_serviceDesc();
  EXPECT_EQ(&d, &_HandshakerService_serviceDesc());
  EXPECT_EQ(d.ServiceName, "zarn.tvc.HandshakerService");
  EXPECT_TRUE(d.Methods.empty());
  ASSERT_EQ(d.Streams.size(), 1u);
  EXPECT_EQ(d.Streams[0].StreamName, "DoHandshake");
  EXPECT_TRUE(d.Streams[0].ServerStreams);
  EXPECT_TRUE(d.Streams[0].ClientStreams);
  EXPECT_TRUE(static_cast<bool>(d.Streams[0].Handler));
  EXPECT_EQ(std::any_cast<std::string>(d.Metadata), "zarn/tvc/handshaker.proto");
  // The method path the stub uses is the one the server builds from these names.
  EXPECT_EQ(std::string(kDoHandshakeMethod), "/" + d.ServiceName + "/" + d.Streams[0].StreamName);

  class handshaker final : public HandshakerServiceServer {
   public:
    Error DoHandshake(HandshakerService_DoHandshakeServer&) override { return Error(); }
  };
  class other final : public ServiceImpl {};
  handshaker h;
  other o;
  EXPECT_TRUE(d.HandlerType.Satisfies(&h));
  EXPECT_FALSE(d.HandlerType.Satisfies(&o));
}

// What the channel was asked for when the stub opened a stream.
struct Seen {
  ContextPtr ctx;
  const StreamDesc* desc = nullptr;
  std::string method;
  std::vector<CallOptionPtr> opts;
};

TEST(HandshakerClientTest, DoHandshakeOpensTheMethodStreamAndReturnsTheChannelsErrorUnchanged) {
  auto seen = std::make_shared<Seen>();
  const Error refused = Error::New("stream refused");
  // The channel's stream interceptor stands in for stream creation: it sees exactly what
  // NewStream was given and fails it.
  DialOption intercept([seen, refused](dialOptions* d) {
    d->streamInt = [seen, refused](const ContextPtr& ctx, const StreamDesc& desc, ClientConn*,
                                   const std::string& method, const Streamer&,
                                   const std::vector<CallOptionPtr>& opts)
        -> std::pair<std::shared_ptr<ClientStream>, Error> {
      seen->ctx = ctx;
      seen->desc = &desc;
      seen->method = method;
      seen->opts = opts;
      return {nullptr, refused};
    };
  });
  // Nothing listens on port 1; the dial does not wait for a connection, and the interceptor
  // answers before any is needed.
  auto [cc, derr] = Dial("127.0.0.1:1", {WithInsecure(), intercept});
  ASSERT_TRUE(derr.ok()) << derr.Text();

  std::shared_ptr<HandshakerServiceClient> stub = NewHandshakerServiceClient(cc);
  auto [ctx, cancel] = WithCancel(Background());
  CallOptionPtr waitForReady = FailFast(false);
  auto [stream, err] = stub->DoHandshake(ctx, {waitForReady});

  EXPECT_EQ(stream, nullptr);
  EXPECT_TRUE(err == refused) << err.Text();
  EXPECT_EQ(seen->ctx, ctx);
  EXPECT_EQ(seen->desc, &_HandshakerService_serviceDesc().Streams[0]);
  EXPECT_EQ(seen->method, "/zarn.tvc.HandshakerService/DoHandshake");
  ASSERT_FALSE(seen->opts.empty());
  EXPECT_EQ(seen->opts.back(), waitForReady);
  cancel();
  (void)cc->Close();
}

}  // namespace
}  // namespace zarn::credentials::dwex::internal::proto::zarn_tvc
