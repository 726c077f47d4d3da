// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/zarnlb/zarn_lb_v1/load_balancer_client.h"

#include "zarn/stream_desc.h"

namespace zarn::balancer::zarnlb::zarn_lb_v1 {
namespace {

// Turns a channel into a typed stub: BalanceLoad opens a generic stream on it and wraps that
// stream in an object whose Send and Recv deal in request and response messages. The channel and
// stream are held by shared pointer, so they live at least as long as their wrappers.
const StreamDesc& balanceLoadDesc() {
  // Never deleted, so the reference stays valid even for streams still open while the process
  // exits.
  static const StreamDesc* const desc = new StreamDesc{"BalanceLoad", nullptr, true, true};
  return *desc;
}

class balanceLoadClientStreamImpl final : public balanceLoadClientStream {
 public:
  explicit balanceLoadClientStreamImpl(std::shared_ptr<::zarn::ClientStream> s)
      : s_(std::move(s)) {}

  Error CloseSend() override { return s_->CloseSend(); }
  ContextPtr Context() override { return s_->Context(); }
  std::pair<metadata::MD, Error> Header() override { return s_->Header(); }
  Error RecvMsg(google::protobuf::Message* m) override { return s_->RecvMsg(m); }
  Error SendMsg(const OutgoingMsg& m) override { return s_->SendMsg(m); }
  metadata::MD Trailer() override { return s_->Trailer(); }

  Error Send(const lb::v1::LoadBalanceRequest& m) override { return s_->SendMsg(m); }
  std::pair<std::unique_ptr<lb::v1::LoadBalanceResponse>, Error> Recv() override {
    // A fresh message per call: the caller owns it, and a later Recv cannot overwrite it.
    auto m = std::make_unique<lb::v1::LoadBalanceResponse>();
    // On an error, including the normal end of the stream, the message is dropped and the caller
    // gets null, never a half-filled response.
    if (Error err = s_->RecvMsg(m.get())) return {nullptr, err};
    return {std::move(m), Error()};
  }

 private:
  const std::shared_ptr<::zarn::ClientStream> s_;
};

class loadBalancerClientImpl final : public loadBalancerClient {
 public:
  explicit loadBalancerClientImpl(std::shared_ptr<::zarn::ClientConn> cc) : cc_(std::move(cc)) {}

  std::pair<std::shared_ptr<balanceLoadClientStream>, Error> BalanceLoad(
      const ContextPtr& ctx, std::vector<CallOptionPtr> opts) override {
    auto [stream, err] =
        cc_->NewStream(ctx, balanceLoadDesc(), kBalanceLoadMethod, std::move(opts));
    // The wrapper is built only around a stream that was really opened.
    if (err) return {nullptr, err};
    return {std::make_shared<balanceLoadClientStreamImpl>(std::move(stream)), Error()};
  }

 private:
  const std::shared_ptr<::zarn::ClientConn> cc_;
};

}  // namespace

std::shared_ptr<loadBalancerClient> newLoadBalancerClient(std::shared_ptr<::zarn::ClientConn> cc) {
  return std::make_shared<loadBalancerClientImpl>(std::move(cc));
}

}  // namespace zarn::balancer::zarnlb::zarn_lb_v1
