// SPDX-License-Identifier: Apache-2.0
// ConnectionError: a failure of a whole connection (as opposed to a status error, which ends one
// stream). ErrConnClosing tells every part of a transport that it has ended.
#ifndef ZARN_INTERNAL_TRANSPORT_CONNECTION_ERROR_H_
#define ZARN_INTERNAL_TRANSPORT_CONNECTION_ERROR_H_

#include <string>

#include "zarn/base/error.h"
#include "zarn/base/format.h"

namespace zarn::internal::transport {

class ConnectionError final : public ErrorRep {
 public:
  ConnectionError(std::string desc, bool temp, Error err)
      : Desc(std::move(desc)), temp_(temp), err_(std::move(err)) {}

  // "connection error: desc = %q".
  std::string Text() const override;
  std::shared_ptr<const ErrorRep> Cause() const override { return err_.rep(); }
  std::optional<bool> Temporary() const override { return temp_; }
  // Equal descriptions, flags and causes compare equal (ErrConnClosing is matched by value).
  bool IsEqual(const ErrorRep& other) const override;
  // The underlying error, or the error itself when there is none.
  Error Origin(const Error& self) const { return err_ ? err_ : self; }

  const std::string Desc;

 private:
  const bool temp_;
  const Error err_;
};

template <typename... A>
Error connectionErrorf(bool temp, Error cause, std::string_view fmt, const A&... a) {
  return Error(std::make_shared<ConnectionError>(Sprintf(fmt, a...), temp, std::move(cause)));
}

// "transport is closing": temporary, no cause.
const Error& ErrConnClosing();

// Whether err is a ConnectionError equal to ErrConnClosing (same description, flag and cause).
bool IsErrConnClosing(const Error& err);

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_CONNECTION_ERROR_H_
