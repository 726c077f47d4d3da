// SPDX-License-Identifier: Apache-2.0
// Error: the value every fallible operation returns. A null Error means success.
//
// An Error is a shared, immutable reference to an ErrorRep. Copies are cheap and compare equal
// (identity), which is how sentinels such as ErrConnClosing are recognised. Packages extend the
// error vocabulary by deriving from ErrorRep; optional abilities (a status, a temporary flag) are
// separate mixin interfaces found with As<T>().
//
// Thread safety: Error and every ErrorRep are immutable after construction and may be shared
// freely.
#ifndef ZARN_BASE_ERROR_H_
#define ZARN_BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zarn {

class ErrorRep {
 public:
  virtual ~ErrorRep() = default;
  // The error's text, as the system quotes it.
  virtual std::string Text() const = 0;
  // The wrapped cause, if any (null otherwise).
  virtual std::shared_ptr<const ErrorRep> Cause() const { return nullptr; }
  // Whether the failure may go away by itself; nullopt when the error does not say.
  virtual std::optional<bool> Temporary() const { return std::nullopt; }
  // Equality with another error beyond identity (a status error compares its message).
  virtual bool IsEqual(const ErrorRep& other) const { return this == &other; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}

  // A plain error with a fixed text. Each call makes a new identity.
  static Error New(std::string text);
  // A plain error with a text and a cause; Unwrap gives the cause.
  static Error Wrap(std::string text, Error cause);
  // A plain error that reports a temporary flag.
  static Error WithTemporary(std::string text, bool temporary);

  // The same error, kept for the life of the process, whose copies share no count: a
  // process-wide error (the end of input, a closed connection) is copied on every thread, and
  // one shared count would have them all contend for its cache line.
  Error Lasting() const;

  // True when this holds an error (i.e. not success).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The text; "<nil>" for success, as %v prints it.
  std::string Text() const { return rep_ ? rep_->Text() : std::string("<nil>"); }
  Error Unwrap() const { return rep_ ? Error(rep_->Cause()) : Error(); }
  std::optional<bool> Temporary() const { return rep_ ? rep_->Temporary() : std::nullopt; }

  // Identity comparison: the same error value (or both success).
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

  // True when this error, or any error in its cause chain, is the target by identity or by the
  // rep's own equality.
  bool Is(const Error& target) const;

  // The rep as T (a concrete rep or a mixin interface), or null.
  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(rep_.get());
  }

  const std::shared_ptr<const ErrorRep>& rep() const { return rep_; }

 private:
  std::shared_ptr<const ErrorRep> rep_;
};

}  // namespace zarn

#endif  // ZARN_BASE_ERROR_H_
