// SPDX-License-Identifier: Apache-2.0
// The zarnlb policy's pickers and the call counters it reports to the remote balancer.
//
// - rrPicker: fallback; the ready subchannels in turn from a random start, nothing counted.
// - lbPicker: a two-level round robin. The first level walks the balancer's whole server list,
//   drop entries included, one entry per pick; a drop entry fails the call with Unavailable
//   "request dropped by zarnlb" and counts a drop for its token. Otherwise the second level
//   walks the ready subchannels (from a random start), independently of the entry's address,
//   and the pick's done callback counts the call when it ends. A picker over an empty server
//   list (made while a new balancer stream has not yet delivered its list) skips the first
//   level: it round-robins the ready subchannels and counts them as usual.
// - rpcStats: the counters of one policy, shared by all its lbPickers; a call is counted only
//   when it ends (started and finished grow together), toClientStats takes and resets them.
//
// Thread safety: Pick, updateReadySCs and every rpcStats operation may be called from any
// thread. Lock order: a picker's mutex, then rpcStats' mutex; the policy's lock is taken before
// a picker's (updateReadySCs), never after.
#ifndef ZARN_BALANCER_ZARNLB_PICKER_H_
#define ZARN_BALANCER_ZARNLB_PICKER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/balancer/balancer.h"
#include "zarn/lb/v1/load_balancer.pb.h"

namespace zarn::balancer::zarnlb {

// A server list as the policy stores it and hands it to its pickers: immutable once shared, so
// a picker and the policy can hold the same list.
using ServerList = std::shared_ptr<const std::vector<lb::v1::Server>>;

// The message of a dropped call ("request dropped by zarnlb", code Unavailable).
inline constexpr char kDropMessage[] = "request dropped by zarnlb";

class rpcStats {
 public:
  // A call dropped at an entry with `token`: started, dropped for the token and finished.
  void drop(const std::string& token);
  // A finished call that never had a transport stream (also a pick found not ready).
  void failedToSend();
  // A finished call that had a stream and received bytes from the server.
  void knownReceived();
  // The counts since the last call, which are reset. Each counter is taken by its own
  // exchange, so a call ending meanwhile may be split between two reports. `timestamp` is left
  // for the caller; the per-token entries are in no particular order.
  lb::v1::ClientStats toClientStats();

 private:
  // Each counter is independent; relaxed order suffices (nothing is published through them).
  std::atomic<int64_t> numCallsStarted_{0};
  std::atomic<int64_t> numCallsFinished_{0};
  std::atomic<int64_t> numCallsFinishedWithClientFailedToSend_{0};
  std::atomic<int64_t> numCallsFinishedKnownReceived_{0};

  std::mutex mu_;
  // Guarded by mu_: drops per token since the last report.
  std::map<std::string, int64_t> numCallsDropped_;
};

// Fallback picker over a non-empty ready list.
class rrPicker final : public Picker {
 public:
  PickResult Pick(const ContextPtr& ctx, const PickOptions& options) override;

 private:
  friend std::shared_ptr<rrPicker> newRRPicker(std::vector<std::shared_ptr<SubConn>> readySCs);
  rrPicker(std::vector<std::shared_ptr<SubConn>> subConns, size_t next);

  // Constant after construction; never empty.
  const std::vector<std::shared_ptr<SubConn>> subConns_;
  std::mutex mu_;
  size_t subConnsNext_;  // guarded by mu_
};

class lbPicker final : public Picker {
 public:
  PickResult Pick(const ContextPtr& ctx, const PickOptions& options) override;
  // Replaces the ready list (never empty), keeping the place in the server list so that the
  // drop pattern goes on where it was. Called with the policy's lock held.
  void updateReadySCs(std::vector<std::shared_ptr<SubConn>> readySCs);

 private:
  friend std::shared_ptr<lbPicker> newLBPicker(ServerList serverList,
                                               std::vector<std::shared_ptr<SubConn>> readySCs,
                                               std::shared_ptr<rpcStats> stats);
  lbPicker(ServerList serverList, std::vector<std::shared_ptr<SubConn>> subConns, size_t next,
           std::shared_ptr<rpcStats> stats);

  // The next subchannel of the second level with the counting done callback. mu_ held.
  PickResult pickSubConnLocked();

  // Constant after construction.
  const ServerList serverList_;  // never null; may be empty
  const std::shared_ptr<rpcStats> stats_;

  std::mutex mu_;
  // State below is guarded by mu_.
  size_t serverListNext_ = 0;  // the entry the next pick takes; 0 for an empty list
  std::vector<std::shared_ptr<SubConn>> subConns_;  // the ready list; never empty
  size_t subConnsNext_;                             // < subConns_.size()
};

// A fallback picker over `readySCs` (not empty), starting at a random one.
std::shared_ptr<rrPicker> newRRPicker(std::vector<std::shared_ptr<SubConn>> readySCs);
// A balancer-driven picker at the first entry of `serverList` (null counts as empty) over
// `readySCs` (not empty, random start), counting into `stats` (not null).
std::shared_ptr<lbPicker> newLBPicker(ServerList serverList,
                                      std::vector<std::shared_ptr<SubConn>> readySCs,
                                      std::shared_ptr<rpcStats> stats);

}  // namespace zarn::balancer::zarnlb

#endif  // ZARN_BALANCER_ZARNLB_PICKER_H_
