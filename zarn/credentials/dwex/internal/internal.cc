// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/internal.h"

namespace zarn::credentials::dwex::internal {

// Builds the error for a silent peer once, marked temporary, and hands out that same never-freed
// object on each call.
const Error& PeerNotRespondingError() {
  static const Error* e =
      new Error(Error::WithTemporary(
                    "peer server is not responding and re-connection should be attempted.", true)
                    .Lasting());
  return *e;
}

}  // namespace zarn::credentials::dwex::internal
