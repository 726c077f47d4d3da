// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/channelz/types.h"

#include <mutex>

#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::channelz {

// Logs one warning per process, whichever object or thread calls first, because the flag is
// static; the descriptor is not used.
void SocketOptionData::Getsockopt(int /*fd*/) {
  static std::once_flag once;
  std::call_once(once, [] {
    zarnlog::Warningln("Channelz: socket options are not supported on non-linux os and velmor.");
  });
}

}  // namespace zarn::internal::channelz
