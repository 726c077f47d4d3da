// SPDX-License-Identifier: Apache-2.0
#include "zarn/pickfirst.h"

#include "zarn/zarnlog/zarnlog.h"

namespace zarn {

using connectivity::State;

namespace {

// Its fields don't change after construction, so a state change is published as a new picker and
// not by altering one in use.
class picker final : public balancer::Picker {
 public:
  picker(Error err, std::shared_ptr<balancer::SubConn> sc) : err_(std::move(err)), sc_(sc) {}
  balancer::PickResult Pick(const ContextPtr&, const balancer::PickOptions&) override {
    if (err_) return {nullptr, nullptr, err_};
    return {sc_, nullptr, Error()};
  }

 private:
  const Error err_;
  const std::shared_ptr<balancer::SubConn> sc_;
};

// The first good resolver result creates the SubConn kept in sc_, and later ones update its
// addresses. Its state reports come back through HandleSubConnStateChange, which for states other
// than Shutdown publishes a picker that fits.
class pickfirstBalancer final : public balancer::Balancer {
 public:
  explicit pickfirstBalancer(std::shared_ptr<balancer::ClientConn> cc) : cc_(std::move(cc)) {}

  void HandleResolvedAddrs(const std::vector<resolver::Address>& addrs, Error err) override {
    // A resolver error leaves sc_ and the published picker as they are, so calls go on over the
    // present SubConn.
    if (err) {
      if (zarnlog::V(2)) {
        zarnlog::Infof("pickfirstBalancer: HandleResolvedAddrs called with error %v", err);
      }
      return;
    }
    if (!sc_) {
      auto [sc, nerr] = cc_->NewSubConn(addrs, balancer::NewSubConnOptions{});
      if (nerr) {
        if (zarnlog::V(2)) zarnlog::Errorf("pickfirstBalancer: failed to NewSubConn: %v", nerr);
        // sc_ stays null, so the next address list tries to create the SubConn again.
        return;
      }
      // Set before Connect, so that state reports for this SubConn pass the sc_ != sc test below.
      sc_ = sc;
      cc_->UpdateBalancerState(State::Idle, std::make_shared<picker>(Error(), sc_));
      sc_->Connect();
      return;
    }
    sc_->UpdateAddresses(addrs);
    sc_->Connect();
  }

  void HandleSubConnStateChange(const std::shared_ptr<balancer::SubConn>& sc, State s) override {
    if (zarnlog::V(2)) {
      zarnlog::Infof("pickfirstBalancer: HandleSubConnStateChange: %p, %v",
                     static_cast<const void*>(sc.get()), s);
    }
    // This also covers late reports from a SubConn that was dropped on Shutdown.
    if (sc_ != sc) {
      if (zarnlog::V(2)) {
        zarnlog::Info("pickfirstBalancer: ignored state change because sc is not recognized");
      }
      return;
    }
    switch (s) {
      case State::Ready:
      case State::Idle:
        cc_->UpdateBalancerState(s, std::make_shared<picker>(Error(), sc));
        break;
      case State::Connecting:
        // This picker has no SubConn: picks get the error until a later state publishes another
        // picker.
        cc_->UpdateBalancerState(
            s, std::make_shared<picker>(balancer::ErrNoSubConnAvailable(), nullptr));
        break;
      case State::TransientFailure:
        cc_->UpdateBalancerState(
            s, std::make_shared<picker>(balancer::ErrTransientFailure(), nullptr));
        break;
      case State::Shutdown:
        // No picker is published here; with sc_ null, the next address list creates a new SubConn.
        sc_ = nullptr;
        break;
    }
  }

  void Close() override {}

 private:
  std::shared_ptr<balancer::ClientConn> cc_;
  std::shared_ptr<balancer::SubConn> sc_;
};

class pickfirstBuilder final : public balancer::Builder {
 public:
  std::shared_ptr<balancer::Balancer> Build(std::shared_ptr<balancer::ClientConn> cc,
                                            const balancer::BuildOptions&) override {
    return std::make_shared<pickfirstBalancer>(std::move(cc));
  }
  std::string Name() const override { return "pick_first"; }
};

}  // namespace

std::shared_ptr<balancer::Builder> newPickfirstBuilder() {
  return std::make_shared<pickfirstBuilder>();
}

void registerPickFirst() { balancer::Register(newPickfirstBuilder()); }

}  // namespace zarn
