// SPDX-License-Identifier: Apache-2.0
// Counter: the per-direction frame counter whose value is the nonce of a record frame.
//
// The value is 12 bytes: a little-endian count in its first `overflowLen` bytes, then fixed
// bytes of which the last (byte 11) marks the sender: 0x80 for frames a server sends, 0 for
// frames a client sends, so the two directions of a connection never use the same nonce.
//
// Thread safety: a value type; not safe for concurrent use of one instance.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_COUNTER_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_COUNTER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/credentials/dwex/internal/internal.h"

namespace zarn::credentials::dwex::conn {

// Bytes of a counter value, which is also the nonce length of the record protocol.
inline constexpr size_t counterLen = 12;

// "invalid counter": the counter has served all its values.
const Error& errInvalidCounter();

class Counter {
 public:
  using Bytes = std::array<uint8_t, counterLen>;

  // The current value, or errInvalidCounter() once the count has wrapped.
  std::pair<Bytes, Error> Value() const;
  // Advances the count by one; when all `overflowLen` counting bytes wrap to zero the counter
  // becomes invalid, for good. Does nothing on an invalid counter.
  void Inc();

 private:
  friend class CounterInternal;
  friend Counter NewInCounter(internal::Side s, size_t overflowLen);
  friend Counter NewOutCounter(internal::Side s, size_t overflowLen);
  Counter(size_t overflowLen, bool server_marker);

  // The count in bytes 0..overflowLen_-1 (little-endian); the sender's marker in byte 11.
  Bytes value_{};
  // Set when the count wrapped; never cleared.
  bool invalid_ = false;
  // Counting bytes, at most counterLen.
  size_t overflowLen_;
};

// The counter of frames this side receives: the server's marker on a client, none on a server.
Counter NewInCounter(internal::Side s, size_t overflowLen);
// The counter of frames this side sends: none on a client, the server's marker on a server.
Counter NewOutCounter(internal::Side s, size_t overflowLen);

// For tests: puts a counter at an arbitrary count, out of reach by counting one at a time.
class CounterInternal {
 public:
  // Sets the counting bytes to `count` (little-endian, as far as they reach) and makes the
  // counter valid again; the marker bytes stay.
  static void SetCount(Counter& c, uint64_t count);
};

}  // namespace zarn::credentials::dwex::conn

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_COUNTER_H_
