// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/base/base.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zarn/balancer/connectivity_state_evaluator.h"
#include "zarn/base/fatal.h"
#include "zarn/base/format.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::balancer::base {
namespace {

using connectivity::State;

// Turns address lists and subchannel state changes into an aggregate state and a picker for the
// channel. UpdateClientConnState creates and removes subchannels to match the addresses; their
// later reports arrive in UpdateSubConnState, which updates the aggregate, rebuilds the picker if
// needed and passes both on through the ClientConn. The two paths share subConns_, keyed by
// address, and scStates_, keyed by subchannel, without a lock. The concrete policy enters only
// through its PickerBuilder, called from regeneratePicker.
class errPicker final : public Picker {
 public:
  explicit errPicker(Error err) : err_(std::move(err)) {}
  PickResult Pick(const ContextPtr&, const PickOptions&) override {
    PickResult r;
    r.err = err_;
    return r;
  }

 private:
  const Error err_;
};

// "{[addr1 addr2 ...] ...}": enough of a ClientConnState for the trace line.
std::string StateText(const ClientConnState& s) {
  // With no addresses and no configs the result is "{{[] <nil>} <nil>}". Configs appear as
  // pointers, so the trace shows whether one was replaced, not what it holds.
  std::string out = "{{[";
  for (size_t i = 0; i < s.ResolverState.Addresses.size(); ++i) {
    if (i > 0) out += ' ';
    out += s.ResolverState.Addresses[i].String();
  }
  out += "] ";
  out +=
      s.ResolverState.ServiceConfig ? Sprintf("%p", s.ResolverState.ServiceConfig.get()) : "<nil>";
  out += "} ";
  out += s.BalancerConfig ? Sprintf("%p", s.BalancerConfig.get()) : "<nil>";
  out += "}";
  return out;
}

class baseBalancer final : public V2Balancer {
 public:
  baseBalancer(std::shared_ptr<ClientConn> cc, std::shared_ptr<PickerBuilder> pb, Config config)
      : cc_(std::move(cc)),
        pickerBuilder_(std::move(pb)),
        picker_(NewErrPicker(ErrNoSubConnAvailable())),
        config_(config) {}

  void HandleResolvedAddrs(const std::vector<resolver::Address>&, Error) override {
    FatalExit("not implemented");
  }
  void HandleSubConnStateChange(const std::shared_ptr<SubConn>&, State) override {
    FatalExit("not implemented");
  }

  void UpdateClientConnState(const ClientConnState& s) override {
    if (zarnlog::V(2)) {
      zarnlog::Infoln("base.baseBalancer: got new ClientConn state: ", StateText(s));
    }
    std::unordered_set<resolver::Address, resolver::AddressHash> current;
    for (const resolver::Address& a : s.ResolverState.Addresses) {
      current.insert(a);
      // Also absorbs duplicates: starting empty, the list A, A, B creates two subchannels, because
      // the second A finds the entry made by the first.
      if (subConns_.count(a) != 0) continue;
      NewSubConnOptions opts;
      opts.HealthCheckEnabled = config_.HealthCheck;
      auto [sc, err] = cc_->NewSubConn({a}, opts);
      if (err) {
        // No entry is stored for the failed address, so the next update that lists it tries again.
        zarnlog::Warningf("base.baseBalancer: failed to create new SubConn: %v", err);
        continue;
      }
      // Both records are written before Connect, so that a state report for this subchannel finds
      // its entry; UpdateSubConnState drops reports for subchannels missing from scStates_.
      subConns_[a] = sc;
      scStates_[sc] = State::Idle;
      sc->Connect();
    }
    // Removal runs after creation: going from A, B to B, C first creates C, then removes A and
    // leaves B's subchannel untouched. An empty list removes them all.
    for (auto it = subConns_.begin(); it != subConns_.end();) {
      if (current.count(it->first) != 0) {
        ++it;
        continue;
      }
      // Its state record stays until the subchannel reports Shutdown, so the picker keeps
      // offering it until then.
      cc_->RemoveSubConn(it->second);
      // erase invalidates the iterator, so the loop continues from the one it returns.
      it = subConns_.erase(it);
    }
  }

  void UpdateSubConnState(const std::shared_ptr<SubConn>& sc, const SubConnState& st) override {
    State s = st.ConnectivityState;
    if (zarnlog::V(2)) {
      zarnlog::Infof("base.baseBalancer: handle SubConn state change: %p, %v", sc.get(), s);
    }
    auto it = scStates_.find(sc);
    if (it == scStates_.end()) {
      if (zarnlog::V(2)) {
        zarnlog::Infof("base.baseBalancer: got state changes for an unknown SubConn: %p, %v",
                       sc.get(), s);
      }
      return;
    }
    // Copied before the entry is overwritten or erased, since both the evaluator and the rebuild
    // test below need the previous state.
    State oldS = it->second;
    it->second = s;
    if (s == State::Idle) {
      sc->Connect();
    } else if (s == State::Shutdown) {
      scStates_.erase(it);
    }

    State oldAggrState = state_;
    // Shutdown is recorded too, although the entry is already gone from scStates_, so the
    // evaluator learns that the subchannel left its old state.
    state_ = csEvltr_.RecordTransition(oldS, s);

    // Connecting to Ready rebuilds, as does Ready to anything else. Idle to Connecting keeps the
    // current picker unless it moves the aggregate out of TransientFailure.
    if ((s == State::Ready) != (oldS == State::Ready) ||
        (state_ == State::TransientFailure) != (oldAggrState == State::TransientFailure)) {
      regeneratePicker();
    }
    // Sent even when neither value changed. The first report can therefore still carry the initial
    // ErrNoSubConnAvailable picker.
    cc_->UpdateBalancerState(state_, picker_);
  }

  void Close() override {}

 private:
  // Reads state_ and scStates_, so the caller must have updated both first.
  void regeneratePicker() {
    if (state_ == State::TransientFailure) {
      picker_ = NewErrPicker(ErrTransientFailure());
      return;
    }
    ReadySubConns readySCs;
    for (const auto& [addr, sc] : subConns_) {
      auto st = scStates_.find(sc);
      // A subchannel that reported Shutdown while its address is still listed has no state entry,
      // hence the end() check. With nothing Ready, the PickerBuilder receives an empty map.
      if (st != scStates_.end() && st->second == State::Ready) readySCs[addr] = sc;
    }
    picker_ = pickerBuilder_->Build(readySCs);
  }

  // Constant after construction.
  const std::shared_ptr<ClientConn> cc_;
  const std::shared_ptr<PickerBuilder> pickerBuilder_;

  // State below is touched only by the adapter's thread.
  ConnectivityStateEvaluator csEvltr_;
  // The overall state; Idle until the first subchannel state change.
  State state_ = State::Idle;
  // The subchannel of each current address.
  std::unordered_map<resolver::Address, std::shared_ptr<SubConn>, resolver::AddressHash> subConns_;
  // The last state of every subchannel not yet shut down, removed ones included.
  std::unordered_map<std::shared_ptr<SubConn>, State> scStates_;
  // Replaced as a whole and never modified in place, so picks still running on an earlier picker
  // are not disturbed.
  std::shared_ptr<Picker> picker_;
  const Config config_;
};

class baseBuilder final : public balancer::Builder {
 public:
  baseBuilder(std::string name, std::shared_ptr<PickerBuilder> pb, Config config)
      : name_(std::move(name)), pickerBuilder_(std::move(pb)), config_(config) {}

  std::shared_ptr<Balancer> Build(std::shared_ptr<ClientConn> cc, const BuildOptions&) override {
    // Balancers from this builder share a single PickerBuilder, so any state it keeps is common to
    // them all.
    return std::make_shared<baseBalancer>(std::move(cc), pickerBuilder_, config_);
  }
  std::string Name() const override { return name_; }

 private:
  const std::string name_;
  const std::shared_ptr<PickerBuilder> pickerBuilder_;
  const Config config_;
};

}  // namespace

// Only creates the builder; it must still be passed to balancer::Register before Get can find it
// by name.
std::shared_ptr<balancer::Builder> NewBalancerBuilderWithConfig(std::string name,
                                                                std::shared_ptr<PickerBuilder> pb,
                                                                Config config) {
  return std::make_shared<baseBuilder>(std::move(name), std::move(pb), config);
}

std::shared_ptr<balancer::Builder> NewBalancerBuilder(std::string name,
                                                      std::shared_ptr<PickerBuilder> pb) {
  return NewBalancerBuilderWithConfig(std::move(name), std::move(pb), Config{});
}

std::shared_ptr<Picker> NewErrPicker(Error err) {
  return std::make_shared<errPicker>(std::move(err));
}

std::string ToString(const ReadySubConns& m) {
  std::vector<std::pair<std::string, const void*>> entries;
  entries.reserve(m.size());
  for (const auto& [addr, sc] : m) entries.emplace_back(addr.String(), sc.get());
  // The map's iteration order is unspecified, so sorting makes the order repeatable. Pairs compare
  // by text first and by pointer when texts are equal. An empty map gives "map[]".
  std::sort(entries.begin(), entries.end());
  std::string out = "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += entries[i].first + ":" + Sprintf("%p", entries[i].second);
  }
  out += "]";
  return out;
}

}  // namespace zarn::balancer::base
