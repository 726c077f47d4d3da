// SPDX-License-Identifier: Apache-2.0
// Connectivity state of a channel or a subchannel.
//
// Thread safety: values and pure functions.
#ifndef ZARN_CONNECTIVITY_CONNECTIVITY_H_
#define ZARN_CONNECTIVITY_CONNECTIVITY_H_

#include <cstdint>
#include <string>

namespace zarn::connectivity {

enum class State : int32_t {
  Idle = 0,
  Connecting = 1,
  Ready = 2,
  TransientFailure = 3,
  Shutdown = 4,
};

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN"; any other value gives
// "Invalid-State" and logs "unknown connectivity state: %d" at error severity. Found by
// argument-dependent lookup, so %v of a State prints this text.
std::string ToString(State s);

}  // namespace zarn::connectivity

#endif  // ZARN_CONNECTIVITY_CONNECTIVITY_H_
