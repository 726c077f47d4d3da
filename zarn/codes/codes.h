// SPDX-License-Identifier: Apache-2.0
// Status codes: the seventeen outcomes a call can end with.
//
// A Code prints (ToString, and so %v/%s) as its name, "Code(N)" for a value outside the set, and
// as its number under %d. Its JSON form is a bare number 0..16 or one of the upper-case names as
// a JSON string ("CANCELLED" with two Ls there, unlike the printed "Canceled").
//
// Thread safety: pure functions; the JSON name table is built once on first use, read-only after.
#ifndef ZARN_CODES_CODES_H_
#define ZARN_CODES_CODES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "zarn/base/error.h"

namespace zarn::codes {

enum class Code : uint32_t {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// One past the last defined code.
inline constexpr uint32_t _maxCode = 17;

// The printed name: "OK", "Canceled", ... or "Code(17)" for an undefined value.
std::string ToString(Code c);

// Reads one raw JSON value into *dst. "null" leaves *dst as it is (even when dst is null); a
// null dst otherwise gives "nil receiver passed to UnmarshalJSON"; an unsigned decimal below 17
// or a quoted upper-case name is accepted; anything else gives "invalid code: %q" of the raw
// text. On error *dst is unchanged.
Error UnmarshalJSON(std::string_view raw, Code* dst);

}  // namespace zarn::codes

#endif  // ZARN_CODES_CODES_H_
