// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/proto/zarn_tvc/handshaker_client.h"

namespace zarn::credentials::dwex::internal::proto::zarn_tvc {

namespace {

// Implements the stub and its typed stream as thin forwarders. NewHandshakerServiceClient puts the
// shared channel in a stub; DoHandshake opens a generic stream on that channel and wraps it in
// turn, and requests and responses then pass straight through the wrapper. Neither wrapper holds
// anything but its one shared pointer, so rules on ordering and threads are those of the wrapped
// stream.
class handshakerServiceDoHandshakeClient final : public HandshakerService_DoHandshakeClient {
 public:
  explicit handshakerServiceDoHandshakeClient(std::shared_ptr<ClientStream> s) : s_(std::move(s)) {}

  Error CloseSend() override { return s_->CloseSend(); }
  ContextPtr Context() override { return s_->Context(); }
  std::pair<metadata::MD, Error> Header() override { return s_->Header(); }
  Error RecvMsg(google::protobuf::Message* m) override { return s_->RecvMsg(m); }
  Error SendMsg(const OutgoingMsg& m) override { return s_->SendMsg(m); }
  metadata::MD Trailer() override { return s_->Trailer(); }

  Error Send(const HandshakerReq& m) override { return s_->SendMsg(m); }
  std::pair<std::unique_ptr<HandshakerResp>, Error> Recv() override {
    // A new message for each call, so the caller owns it alone. On an error, end of stream
    // included, it is freed here and null goes back, so a partly filled response never gets out.
    auto m = std::make_unique<HandshakerResp>();
    if (Error err = s_->RecvMsg(m.get())) return {nullptr, err};
    return {std::move(m), Error()};
  }

 private:
  const std::shared_ptr<ClientStream> s_;
};

class handshakerServiceClient final : public HandshakerServiceClient {
 public:
  explicit handshakerServiceClient(std::shared_ptr<ClientConn> cc) : cc_(std::move(cc)) {}

  std::pair<std::shared_ptr<HandshakerService_DoHandshakeClient>, Error> DoHandshake(
      const ContextPtr& ctx, std::vector<CallOptionPtr> opts) override {
    auto [stream, err] = cc_->NewStream(ctx, _HandshakerService_serviceDesc().Streams[0],
                                        kDoHandshakeMethod, std::move(opts));
    if (err) return {nullptr, err};
    return {std::make_shared<handshakerServiceDoHandshakeClient>(std::move(stream)), Error()};
  }

 private:
  const std::shared_ptr<ClientConn> cc_;
};

}  // namespace

std::shared_ptr<HandshakerServiceClient> NewHandshakerServiceClient(
    std::shared_ptr<ClientConn> cc) {
  return std::make_shared<handshakerServiceClient>(std::move(cc));
}

}  // namespace zarn::credentials::dwex::internal::proto::zarn_tvc
