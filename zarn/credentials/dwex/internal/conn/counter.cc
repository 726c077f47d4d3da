// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/conn/counter.h"

#include <algorithm>

#include "zarn/base/fatal.h"

namespace zarn::credentials::dwex::conn {
namespace {

// The sender's marker: the last counter byte of every frame a server sends.
constexpr uint8_t kServerMarker = 0x80;

}  // namespace

const Error& errInvalidCounter() {
  static const Error* e = new Error(Error::New("invalid counter").Lasting());
  return *e;
}

Counter::Counter(size_t overflowLen, bool server_marker) : overflowLen_(overflowLen) {
  ZARN_CHECK(overflowLen > 0 && overflowLen <= counterLen);
  if (server_marker) value_[counterLen - 1] = kServerMarker;
}

std::pair<Counter::Bytes, Error> Counter::Value() const {
  if (invalid_) return {Bytes{}, errInvalidCounter()};
  return {value_, Error()};
}

void Counter::Inc() {
  if (invalid_) return;
  for (size_t i = 0; i < overflowLen_; ++i) {
    if (++value_[i] != 0) return;
  }
  // Every counting byte wrapped: the next value would repeat the first nonce.
  invalid_ = true;
}

Counter NewInCounter(internal::Side s, size_t overflowLen) {
  return Counter(overflowLen, s == internal::ClientSide);
}

Counter NewOutCounter(internal::Side s, size_t overflowLen) {
  return Counter(overflowLen, s == internal::ServerSide);
}

void CounterInternal::SetCount(Counter& c, uint64_t count) {
  for (size_t i = 0; i < std::min(c.overflowLen_, sizeof count); ++i) {
    c.value_[i] = static_cast<uint8_t>(count >> (8 * i));
  }
  c.invalid_ = false;
}

}  // namespace zarn::credentials::dwex::conn
