// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/connectivity_state_evaluator.h"

#include <gtest/gtest.h>

namespace zarn::balancer {
namespace {

using connectivity::State;

// Runs tables of transitions through an evaluator and checks the aggregate after each one, so that
// a wrong count shows at the step that caused it.
TEST(ConnectivityStateEvaluatorTest, Sequences) {
  struct Step {
    State from, to, want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the third case, two subchannels are mixed. After its fourth step one is Ready and one
  // Connecting, giving Ready; the fifth moves the Ready one to failing, giving Connecting; the
  // sixth leaves two failing.
  const Case cases[] = {
      {"one subchannel connects, then goes idle",
       {{State::Idle, State::Connecting, State::Connecting},
        {State::Connecting, State::Ready, State::Ready},
        {State::Ready, State::Idle, State::TransientFailure}}},
      {"every subchannel idle",
       {{State::Idle, State::Idle, State::TransientFailure},
        {State::Idle, State::Idle, State::TransientFailure}}},
      {"ready wins over connecting and failing",
       {{State::Idle, State::Connecting, State::Connecting},
        {State::Idle, State::TransientFailure, State::Connecting},
        {State::Connecting, State::Ready, State::Ready},
        {State::TransientFailure, State::Connecting, State::Ready},
        {State::Ready, State::TransientFailure, State::Connecting},
        {State::Connecting, State::TransientFailure, State::TransientFailure}}},
      {"shutdown changes no count",
       {{State::Idle, State::Connecting, State::Connecting},
        {State::Connecting, State::Ready, State::Ready},
        {State::Shutdown, State::Idle, State::Ready},
        {State::Ready, State::Shutdown, State::TransientFailure}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh evaluator for each case, as counts left over from the previous one would change the
    // results.
    ConnectivityStateEvaluator e;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(e.RecordTransition(c.steps[i].from, c.steps[i].to), c.steps[i].want)
          << "step " << i;
    }
  }
}

}  // namespace
}  // namespace zarn::balancer
