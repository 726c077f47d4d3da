// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/connection_error.h"

namespace zarn::internal::transport {

// Describes and compares failures of a whole connection, and provides the shared value that marks
// a closing transport. Causes are compared too, so equal text alone is not a match.
std::string ConnectionError::Text() const { return Sprintf("connection error: desc = %q", Desc); }

bool ConnectionError::IsEqual(const ErrorRep& other) const {
  if (this == &other) return true;
  auto* o = dynamic_cast<const ConnectionError*>(&other);
  return o != nullptr && o->Desc == Desc && o->temp_ == temp_ && o->err_ == err_;
}

const Error& ErrConnClosing() {
  // Never deleted, so the reference stays valid even during static destruction.
  static const Error* e = new Error(
      Error(std::make_shared<ConnectionError>("transport is closing", true, Error())).Lasting());
  return *e;
}

bool IsErrConnClosing(const Error& err) {
  return err && (err == ErrConnClosing() || err.rep()->IsEqual(*ErrConnClosing().rep()));
}

}  // namespace zarn::internal::transport
