// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/zarnlb/picker.h"

#include <utility>

#include "zarn/codes/codes.h"
#include "zarn/internal/zarnrand/zarnrand.h"
#include "zarn/status/status.h"

namespace zarn::balancer::zarnlb {
namespace {

// Picks a subchannel for a call and counts how calls end. Each picker keeps cursors that step by
// one and wrap, moved under its own mutex so that concurrent picks get successive entries. The
// balancer-driven picker either fails the call at once, counting a drop, or returns a subchannel
// with a callback that counts later. Both kinds of count meet in one shared rpcStats, which
// toClientStats empties into a report.
size_t RandomStart(size_t n) {
  return static_cast<size_t>(internal::zarnrand::Intn(static_cast<int>(n)));
}

}  // namespace

void rpcStats::drop(const std::string& token) {
  numCallsStarted_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++numCallsDropped_[token];
  }
  numCallsFinished_.fetch_add(1, std::memory_order_relaxed);
}

void rpcStats::failedToSend() {
  numCallsStarted_.fetch_add(1, std::memory_order_relaxed);
  numCallsFinishedWithClientFailedToSend_.fetch_add(1, std::memory_order_relaxed);
  numCallsFinished_.fetch_add(1, std::memory_order_relaxed);
}

void rpcStats::knownReceived() {
  numCallsStarted_.fetch_add(1, std::memory_order_relaxed);
  numCallsFinishedKnownReceived_.fetch_add(1, std::memory_order_relaxed);
  numCallsFinished_.fetch_add(1, std::memory_order_relaxed);
}

lb::v1::ClientStats rpcStats::toClientStats() {
  lb::v1::ClientStats out;
  out.set_num_calls_started(numCallsStarted_.exchange(0, std::memory_order_relaxed));
  out.set_num_calls_finished(numCallsFinished_.exchange(0, std::memory_order_relaxed));
  out.set_num_calls_finished_with_client_failed_to_send(
      numCallsFinishedWithClientFailedToSend_.exchange(0, std::memory_order_relaxed));
  out.set_num_calls_finished_known_received(
      numCallsFinishedKnownReceived_.exchange(0, std::memory_order_relaxed));
  std::map<std::string, int64_t> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping empties the map in one step, so the message is built without the lock and a
    // concurrent drop waits only for the swap.
    dropped.swap(numCallsDropped_);
  }
  for (const auto& [token, n] : dropped) {
    lb::v1::ClientStatsPerToken* e = out.add_calls_finished_with_drop();
    e->set_load_balance_token(token);
    e->set_num_calls(n);
  }
  return out;
}

rrPicker::rrPicker(std::vector<std::shared_ptr<SubConn>> subConns, size_t next)
    : subConns_(std::move(subConns)), subConnsNext_(next) {}

PickResult rrPicker::Pick(const ContextPtr&, const PickOptions&) {
  PickResult r;
  std::lock_guard<std::mutex> lock(mu_);
  r.sub_conn = subConns_[subConnsNext_];
  // Wraps at the end: with three subchannels the cursor goes 0, 1, 2, 0. An empty list would mean
  // a modulo by zero, so callers must pass a non-empty one.
  subConnsNext_ = (subConnsNext_ + 1) % subConns_.size();
  return r;
}

std::shared_ptr<rrPicker> newRRPicker(std::vector<std::shared_ptr<SubConn>> readySCs) {
  // Read before the move in the next statement, which may empty the vector.
  size_t next = RandomStart(readySCs.size());
  return std::shared_ptr<rrPicker>(new rrPicker(std::move(readySCs), next));
}

lbPicker::lbPicker(ServerList serverList, std::vector<std::shared_ptr<SubConn>> subConns,
                   size_t next, std::shared_ptr<rpcStats> stats)
    : serverList_(std::move(serverList)),
      stats_(std::move(stats)),
      subConns_(std::move(subConns)),
      subConnsNext_(next) {}

PickResult lbPicker::Pick(const ContextPtr&, const PickOptions&) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::vector<lb::v1::Server>& list = *serverList_;
  // Without a list there is no drop level to walk (and nothing to take the modulo of): such a
  // picker exists only until the balancer's next list, and serving the ready backends meanwhile
  // is what the policy did before the list was lost.
  if (!list.empty()) {
    const lb::v1::Server& entry = list[serverListNext_];
    // Moves on before the entry is acted on, so it is used up even when it drops the call or no
    // subchannel is ready.
    serverListNext_ = (serverListNext_ + 1) % list.size();
    if (entry.drop()) {
      stats_->drop(entry.load_balance_token());
      PickResult r;
      r.err = status::NewError(codes::Code::Unavailable, kDropMessage);
      return r;
    }
  }
  return pickSubConnLocked();
}

PickResult lbPicker::pickSubConnLocked() {
  PickResult r;
  if (subConns_.empty()) {
    r.err = ErrNoSubConnAvailable();
    return r;
  }
  r.sub_conn = subConns_[subConnsNext_];
  subConnsNext_ = (subConnsNext_ + 1) % subConns_.size();
  // Captures the counters and not the picker, so a call may end after its picker was replaced.
  // With bytes sent and none received, neither branch runs and the call is not counted.
  r.done = [stats = stats_](const DoneInfo& info) {
    if (!info.BytesSent) {
      stats->failedToSend();
    } else if (info.BytesReceived) {
      stats->knownReceived();
    }
  };
  return r;
}

void lbPicker::updateReadySCs(std::vector<std::shared_ptr<SubConn>> readySCs) {
  std::lock_guard<std::mutex> lock(mu_);
  subConns_ = std::move(readySCs);
  // Keeps the turn where it still fits: cursor 2 over a new list of two becomes 0, cursor 1 over
  // three stays 1.
  subConnsNext_ = subConns_.empty() ? 0 : subConnsNext_ % subConns_.size();
}

std::shared_ptr<lbPicker> newLBPicker(ServerList serverList,
                                      std::vector<std::shared_ptr<SubConn>> readySCs,
                                      std::shared_ptr<rpcStats> stats) {
  // Pick dereferences the list without a check, so null becomes an empty list here.
  if (!serverList) serverList = std::make_shared<const std::vector<lb::v1::Server>>();
  size_t next = readySCs.empty() ? 0 : RandomStart(readySCs.size());
  return std::shared_ptr<lbPicker>(
      new lbPicker(std::move(serverList), std::move(readySCs), next, std::move(stats)));
}

}  // namespace zarn::balancer::zarnlb
