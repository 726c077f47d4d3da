// SPDX-License-Identifier: Apache-2.0
#include "zarn/connectivity/connectivity.h"

#include "zarn/zarnlog/zarnlog.h"

namespace zarn::connectivity {

// Maps each declared connectivity state to its fixed upper-case name; any other number falls out
// of the switch, is logged as an error and still yields a printable string.
std::string ToString(State s) {
  switch (s) {
    case State::Idle:
      return "IDLE";
    case State::Connecting:
      return "CONNECTING";
    case State::Ready:
      return "READY";
    case State::TransientFailure:
      return "TRANSIENT_FAILURE";
    case State::Shutdown:
      return "SHUTDOWN";
  }
  zarnlog::Errorf("unknown connectivity state: %d", static_cast<int32_t>(s));
  return "Invalid-State";
}

}  // namespace zarn::connectivity
