// SPDX-License-Identifier: Apache-2.0
// ConnectivityStateEvaluator: a policy's aggregate of its subchannels' states.
//
// Not locked: its owner (a policy, driven by the channel's one update thread) is its only user.
#ifndef ZARN_BALANCER_CONNECTIVITY_STATE_EVALUATOR_H_
#define ZARN_BALANCER_CONNECTIVITY_STATE_EVALUATOR_H_

#include <cstdint>

#include "zarn/connectivity/connectivity.h"

namespace zarn::balancer {

class ConnectivityStateEvaluator {
 public:
  // Records one subchannel's transition and returns the aggregate state: Ready when any
  // subchannel is Ready, else Connecting when any is Connecting, else TransientFailure (also
  // when every subchannel is Idle, or there are none). Only Ready, Connecting and
  // TransientFailure are counted; Idle and Shutdown change no count. Callers report every
  // transition of every subchannel, starting from Idle, so the counts stay consistent.
  connectivity::State RecordTransition(connectivity::State oldState, connectivity::State newState);

 private:
  // The count of a counted state, or null for Idle, Shutdown and unknown values.
  uint64_t* Counter(connectivity::State s);

  // Subchannels currently in each counted state.
  uint64_t numReady = 0;
  uint64_t numConnecting = 0;
  uint64_t numTransientFailure = 0;
};

}  // namespace zarn::balancer

#endif  // ZARN_BALANCER_CONNECTIVITY_STATE_EVALUATOR_H_
