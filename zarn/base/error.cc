// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/error.h"

#include <mutex>
#include <vector>

namespace zarn {
namespace {

class PlainError final : public ErrorRep {
 public:
  PlainError(std::string text, std::shared_ptr<const ErrorRep> cause, std::optional<bool> temp)
      : text_(std::move(text)), cause_(std::move(cause)), temporary_(temp) {}
  std::string Text() const override { return text_; }
  std::shared_ptr<const ErrorRep> Cause() const override { return cause_; }
  std::optional<bool> Temporary() const override { return temporary_; }

 private:
  const std::string text_;
  const std::shared_ptr<const ErrorRep> cause_;
  const std::optional<bool> temporary_;
};

}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<PlainError>(std::move(text), nullptr, std::nullopt));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<PlainError>(std::move(text), cause.rep(), std::nullopt));
}

Error Error::WithTemporary(std::string text, bool temporary) {
  return Error(std::make_shared<PlainError>(std::move(text), nullptr, temporary));
}

Error Error::Lasting() const {
  if (!rep_) return *this;
  // Held here so the rep outlives every copy (and stays reachable for leak checkers); the
  // copies alias it without a count of their own.
  static std::mutex* mu = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<const ErrorRep>>;
  {
    std::lock_guard<std::mutex> l(*mu);
    kept->push_back(rep_);
  }
  return Error(std::shared_ptr<const ErrorRep>(std::shared_ptr<void>(), rep_.get()));
}

bool Error::Is(const Error& target) const {
  if (!target.rep_) return rep_ == nullptr;
  if (rep_ == target.rep_) return true;
  std::shared_ptr<const ErrorRep> cur = rep_;
  // Bounded: cause chains are built by wrapping and cannot be cyclic, but guard anyway.
  for (int depth = 0; cur && depth < 64; ++depth) {
    if (cur == target.rep_ || cur->IsEqual(*target.rep_)) return true;
    cur = cur->Cause();
  }
  return false;
}

}  // namespace zarn
