// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/zarnlb/zarn_lb_v1/load_balancer_service.h"

#include <string>

namespace zarn::balancer::zarnlb::zarn_lb_v1 {
namespace {

// Forwards the generic operations to the runtime's stream, which outlives this object: both
// live only while the handler runs.
class loadBalancerBalanceLoadServer final : public LoadBalancer_BalanceLoadServer {
 public:
  explicit loadBalancerBalanceLoadServer(ServerStream& s) : s_(s) {}

  const ContextPtr& Context() const override { return s_.Context(); }
  Error RecvMsg(google::protobuf::Message* m) override { return s_.RecvMsg(m); }
  Error SendHeader(const metadata::MD& md) override { return s_.SendHeader(md); }
  Error SendMsg(const OutgoingMsg& m) override { return s_.SendMsg(m); }
  Error SetHeader(const metadata::MD& md) override { return s_.SetHeader(md); }
  void SetTrailer(const metadata::MD& md) override { s_.SetTrailer(md); }

  Error Send(const lb::v1::LoadBalanceResponse& m) override { return s_.SendMsg(m); }
  std::pair<std::unique_ptr<lb::v1::LoadBalanceRequest>, Error> Recv() override {
    auto m = std::make_unique<lb::v1::LoadBalanceRequest>();
    if (Error err = s_.RecvMsg(m.get())) return {nullptr, err};
    return {std::move(m), Error()};
  }

 private:
  ServerStream& s_;
};

}  // namespace

Error _LoadBalancer_BalanceLoad_Handler(ServiceImpl* srv, ServerStream& stream) {
  // Registration has refused any implementation that is not a LoadBalancerServer.
  auto* impl = dynamic_cast<LoadBalancerServer*>(srv);
  loadBalancerBalanceLoadServer typed(stream);
  return impl->BalanceLoad(typed);
}

const ServiceDesc& _LoadBalancer_serviceDesc() {
  // Built on first use and never destroyed: servers reference it for the life of the process.
  static const ServiceDesc* const desc = new ServiceDesc{
      "zarn.lb.v1.LoadBalancer",
      HandlerTypeOf<LoadBalancerServer>("zarn_lb_v1.LoadBalancerServer"),
      {},
      {
          {"BalanceLoad", _LoadBalancer_BalanceLoad_Handler, true, true},
      },
      std::string("zarn/lb/v1/load_balancer.proto"),
  };
  return *desc;
}

}  // namespace zarn::balancer::zarnlb::zarn_lb_v1
