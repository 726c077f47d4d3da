// SPDX-License-Identifier: Apache-2.0
#include "zarn/connectivity/connectivity.h"

#include <gtest/gtest.h>

#include "zarn/base/format.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::connectivity {
namespace {

using Lines = std::vector<std::string>;

// The capture starts before the first conversion, so the final emptiness check covers them all:
// naming a declared state must log nothing.
TEST(ConnectivityTest, StateNames) {
  zarnlog::LogCapture cap;
  EXPECT_EQ(ToString(State::Idle), "IDLE");
  EXPECT_EQ(ToString(State::Connecting), "CONNECTING");
  EXPECT_EQ(ToString(State::Ready), "READY");
  EXPECT_EQ(ToString(State::TransientFailure), "TRANSIENT_FAILURE");
  EXPECT_EQ(ToString(State::Shutdown), "SHUTDOWN");
  // One value goes through both verbs: %v picks up ToString and gives READY, while %d prints the
  // underlying number 2.
  EXPECT_EQ(Sprintf("%v|%d", State::Ready, State::Ready), "READY|2");
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(ConnectivityTest, UnknownValueIsInvalidStateWithOneErrorLine) {
  zarnlog::LogCapture cap;
  EXPECT_EQ(ToString(static_cast<State>(7)), "Invalid-State");
  EXPECT_EQ(cap.Messages(), Lines{"ERROR: unknown connectivity state: 7"});
  // The capture still holds the first line, so two are expected now; -1 also shows that the number
  // is logged signed.
  EXPECT_EQ(ToString(static_cast<State>(-1)), "Invalid-State");
  EXPECT_EQ(cap.Messages(), (Lines{"ERROR: unknown connectivity state: 7",
                                   "ERROR: unknown connectivity state: -1"}));
}

}  // namespace
}  // namespace zarn::connectivity
