// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/conn/record_format.h"

#include "zarn/base/format.h"

namespace zarn::credentials::dwex::conn {

FramedMsg ParseFramedMsg(std::span<const uint8_t> b, uint32_t limit) {
  if (b.size() < MsgLenFieldSize) return {{}, b, Error()};
  const uint32_t length = LoadU32LE(b.data());
  if (length > limit) {
    return {{}, b, Errorf("received the frame length %d larger than the limit %d", length, limit)};
  }
  // In 64 bits: 4 + a length near 2^32 must not wrap on a 32-bit size_t.
  const uint64_t whole = uint64_t{MsgLenFieldSize} + length;
  if (b.size() < whole) return {{}, b, Error()};
  return {b.first(static_cast<size_t>(whole)), b.subspan(static_cast<size_t>(whole)), Error()};
}

}  // namespace zarn::credentials::dwex::conn
