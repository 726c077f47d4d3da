// SPDX-License-Identifier: Apache-2.0
// The server half of the LoadBalancer service layer: the handler interface, its typed stream,
// the handler adapter and the service descriptor. Written by hand in the shape generated
// service code has. Neither program serves the load balancer; the policy's tests do.
//
// Threads: a typed stream follows its generic stream's rule (one thread sends while another
// receives).
#ifndef ZARN_BALANCER_ZARNLB_ZARN_LB_V1_LOAD_BALANCER_SERVICE_H_
#define ZARN_BALANCER_ZARNLB_ZARN_LB_V1_LOAD_BALANCER_SERVICE_H_

#include <memory>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/lb/v1/load_balancer.pb.h"
#include "zarn/server.h"

namespace zarn::balancer::zarnlb::zarn_lb_v1 {

class LoadBalancer_BalanceLoadServer : public ServerStream {
 public:
  virtual Error Send(const lb::v1::LoadBalanceResponse& m) = 0;
  // The next request, or null and the stream's error (ErrEOF() once the client half-closed).
  virtual std::pair<std::unique_ptr<lb::v1::LoadBalanceRequest>, Error> Recv() = 0;
};

class LoadBalancerServer : public virtual ServiceImpl {
 public:
  virtual Error BalanceLoad(LoadBalancer_BalanceLoadServer& stream) = 0;
};

Error _LoadBalancer_BalanceLoad_Handler(ServiceImpl* srv, ServerStream& stream);
const ServiceDesc& _LoadBalancer_serviceDesc();

inline void RegisterLoadBalancerServer(Server* s, std::shared_ptr<LoadBalancerServer> srv) {
  s->RegisterService(_LoadBalancer_serviceDesc(), std::move(srv));
}

}  // namespace zarn::balancer::zarnlb::zarn_lb_v1

#endif  // ZARN_BALANCER_ZARNLB_ZARN_LB_V1_LOAD_BALANCER_SERVICE_H_
