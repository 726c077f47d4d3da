// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/proto/zarn_tvc/handshaker_service.h"

#include <string>

namespace zarn::credentials::dwex::internal::proto::zarn_tvc {

namespace {

// Forwards the generic operations to the runtime's stream, which outlives this object: both
// live only while the handler runs.
class handshakerServiceDoHandshakeServer final : public HandshakerService_DoHandshakeServer {
 public:
  explicit handshakerServiceDoHandshakeServer(ServerStream& s) : s_(s) {}

  const ContextPtr& Context() const override { return s_.Context(); }
  Error RecvMsg(google::protobuf::Message* m) override { return s_.RecvMsg(m); }
  Error SendHeader(const metadata::MD& md) override { return s_.SendHeader(md); }
  Error SendMsg(const OutgoingMsg& m) override { return s_.SendMsg(m); }
  Error SetHeader(const metadata::MD& md) override { return s_.SetHeader(md); }
  void SetTrailer(const metadata::MD& md) override { s_.SetTrailer(md); }

  Error Send(const HandshakerResp& m) override { return s_.SendMsg(m); }
  std::pair<std::unique_ptr<HandshakerReq>, Error> Recv() override {
    auto m = std::make_unique<HandshakerReq>();
    if (Error err = s_.RecvMsg(m.get())) return {nullptr, err};
    return {std::move(m), Error()};
  }

 private:
  ServerStream& s_;
};

}  // namespace

Error _HandshakerService_DoHandshake_Handler(ServiceImpl* srv, ServerStream& stream) {
  // Registration has refused any implementation that is not a HandshakerServiceServer, so the
  // cast cannot fail for a registered service.
  auto* impl = dynamic_cast<HandshakerServiceServer*>(srv);
  handshakerServiceDoHandshakeServer typed(stream);
  return impl->DoHandshake(typed);
}

const ServiceDesc& _HandshakerService_serviceDesc() {
  // Built on first use and never destroyed: servers and client stubs reference it for the life
  // of the process.
  static const ServiceDesc* const desc = new ServiceDesc{
      "zarn.tvc.HandshakerService",
      HandlerTypeOf<HandshakerServiceServer>("zarn_tvc.HandshakerServiceServer"),
      {},
      {
          {"DoHandshake", _HandshakerService_DoHandshake_Handler, true, true},
      },
      std::string("zarn/tvc/handshaker.proto"),
  };
  return *desc;
}

}  // namespace zarn::credentials::dwex::internal::proto::zarn_tvc
