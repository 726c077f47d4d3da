// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/connectivity_state_evaluator.h"

namespace zarn::balancer {

using connectivity::State;

// Derives the aggregate from counts alone: the old state's count falls, the new one's rises, and
// Ready outranks Connecting.
uint64_t* ConnectivityStateEvaluator::Counter(State s) {
  switch (s) {
    case State::Ready:
      return &numReady;
    case State::Connecting:
      return &numConnecting;
    case State::TransientFailure:
      return &numTransientFailure;
    default:
      return nullptr;
  }
}

State ConnectivityStateEvaluator::RecordTransition(State oldState, State newState) {
  // The old state must have been counted before, or this unsigned count wraps around.
  if (uint64_t* n = Counter(oldState)) --*n;
  if (uint64_t* n = Counter(newState)) ++*n;
  if (numReady > 0) return State::Ready;
  if (numConnecting > 0) return State::Connecting;
  return State::TransientFailure;
}

}  // namespace zarn::balancer
