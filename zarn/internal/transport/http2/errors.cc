// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http2/errors.h"

#include <memory>

#include "zarn/base/format.h"

namespace zarn::internal::transport::http2 {

// With an empty reason the trailing ": " is dropped too, so the text ends at the code's name.
std::string ConnectionError::Text() const {
  if (reason.empty()) return Sprintf("connection error: %s", ToString(code));
  return Sprintf("connection error: %s: %s", ToString(code), reason);
}

// Semicolons separate the parts here, where ConnectionError uses colons; an empty reason drops the
// last part along with its separator.
std::string StreamError::Text() const {
  if (reason.empty()) return Sprintf("stream error: stream ID %d; %s", stream_id, ToString(code));
  return Sprintf("stream error: stream ID %d; %s; %s", stream_id, ToString(code), reason);
}

Error NewConnectionError(ErrCode code, std::string reason) {
  return Error(std::make_shared<ConnectionError>(code, std::move(reason)));
}

// The rep is built as a StreamError, the type AsStreamError looks for, so stream_id and code stay
// readable after wrapping.
Error NewStreamError(uint32_t stream_id, ErrCode code, std::string reason) {
  return Error(std::make_shared<StreamError>(stream_id, code, std::move(reason)));
}

}  // namespace zarn::internal::transport::http2
