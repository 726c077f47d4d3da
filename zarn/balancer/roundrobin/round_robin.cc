// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/roundrobin/round_robin.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zarn/internal/zarnrand/zarnrand.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::balancer::roundrobin {
namespace {

// Gives the base balancer a picker that takes the Ready subchannels in turn. The builder copies
// them into a fixed list and draws a random start; each pick then returns the entry at a locked
// index and advances it. A picker's list does not change, so another Ready set needs another
// build.
class rrPicker final : public Picker {
 public:
  rrPicker(std::vector<std::shared_ptr<SubConn>> subConns, size_t next)
      : subConns_(std::move(subConns)), next_(next) {}

  PickResult Pick(const ContextPtr&, const PickOptions&) override {
    PickResult r;
    std::lock_guard<std::mutex> lock(mu_);
    r.sub_conn = subConns_[next_];
    // With three subchannels and next_ at 2, the third is returned and next_ wraps to 0.
    next_ = (next_ + 1) % subConns_.size();
    return r;
  }

 private:
  // Constant after construction; never empty.
  const std::vector<std::shared_ptr<SubConn>> subConns_;
  std::mutex mu_;
  size_t next_;  // guarded by mu_: the index of the next pick
};

class rrPickerBuilder final : public base::PickerBuilder {
 public:
  std::shared_ptr<Picker> Build(const base::ReadySubConns& readySCs) override {
    zarnlog::Infof("roundrobinPicker: newPicker called with readySCs: %v",
                   base::ToString(readySCs));
    // Must come before the draw and the picker: both need a non-empty list, the picker for its
    // modulo.
    if (readySCs.empty()) return base::NewErrPicker(ErrNoSubConnAvailable());
    std::vector<std::shared_ptr<SubConn>> scs;
    scs.reserve(readySCs.size());
    for (const auto& [addr, sc] : readySCs) scs.push_back(sc);
    size_t next = static_cast<size_t>(internal::zarnrand::Intn(static_cast<int>(scs.size())));
    return std::make_shared<rrPicker>(std::move(scs), next);
  }
};

}  // namespace

std::shared_ptr<base::PickerBuilder> newPickerBuilder() {
  return std::make_shared<rrPickerBuilder>();
}

std::shared_ptr<balancer::Builder> newBuilder() {
  base::Config config;
  config.HealthCheck = true;
  return base::NewBalancerBuilderWithConfig(std::string(Name), newPickerBuilder(), config);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { balancer::Register(newBuilder()); });
}

}  // namespace zarn::balancer::roundrobin
