// SPDX-License-Identifier: Apache-2.0
// The client half of the LoadBalancer service layer: the stub `loadBalancerClient` and its
// typed stream `balanceLoadClientStream`. Written by hand in the shape generated service code
// has; it carries no server code, so the client links it without the service descriptor.
//
// The stub holds one channel and turns BalanceLoad into ClientConn::NewStream with the method's
// path and its stream description (both directions streaming); it passes the call context and
// call options on unchanged and adds no errors of its own.
//
// Threads: the stub may be used from any thread. A typed stream follows its generic stream's
// rule: one thread may send while another receives.
#ifndef ZARN_BALANCER_ZARNLB_ZARN_LB_V1_LOAD_BALANCER_CLIENT_H_
#define ZARN_BALANCER_ZARNLB_ZARN_LB_V1_LOAD_BALANCER_CLIENT_H_

#include <memory>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/call_options.h"
#include "zarn/clientconn.h"
#include "zarn/lb/v1/load_balancer.pb.h"
#include "zarn/stream.h"

namespace zarn::balancer::zarnlb::zarn_lb_v1 {

inline constexpr const char* kBalanceLoadMethod = "/zarn.lb.v1.LoadBalancer/BalanceLoad";

// One BalanceLoad stream. Every ClientStream operation is the wrapped stream's, unchanged.
// Send is SendMsg of one request. Recv gives the next response, or null and the stream's error
// (ErrEOF() after the balancer ended the call with OK, otherwise an error carrying the status).
class balanceLoadClientStream : public ::zarn::ClientStream {
 public:
  virtual Error Send(const lb::v1::LoadBalanceRequest& m) = 0;
  virtual std::pair<std::unique_ptr<lb::v1::LoadBalanceResponse>, Error> Recv() = 0;
};

class loadBalancerClient {
 public:
  virtual ~loadBalancerClient() = default;
  // Opens the bidirectional stream under ctx with opts. On failure gives null and the channel's
  // stream-creation error unchanged.
  virtual std::pair<std::shared_ptr<balanceLoadClientStream>, Error> BalanceLoad(
      const ContextPtr& ctx, std::vector<CallOptionPtr> opts) = 0;
};

// A stub on cc, which it shares with its creator; closing cc stays the creator's job.
std::shared_ptr<loadBalancerClient> newLoadBalancerClient(std::shared_ptr<::zarn::ClientConn> cc);

}  // namespace zarn::balancer::zarnlb::zarn_lb_v1

#endif  // ZARN_BALANCER_ZARNLB_ZARN_LB_V1_LOAD_BALANCER_CLIENT_H_
