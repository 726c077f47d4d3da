// SPDX-License-Identifier: Apache-2.0
#include "zarn/codes/codes.h"

#include <charconv>
#include <map>

#include "zarn/base/format.h"

namespace zarn::codes {
namespace {

// Turns a Code into its printed name by array index, and raw JSON text into a Code in two
// attempts: as a decimal number, then as a quoted name in a map. The name sets differ, so printed
// text does not read back as JSON. The array must follow the enum's numeric order, and a missing
// entry would be a null pointer.
constexpr const char* kNames[_maxCode] = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

// Raw JSON tokens, quotes included, to their codes.
const std::map<std::string, Code, std::less<>>& strToCode() {
  // Allocated once and not destroyed, so it stays usable during program exit. std::less<> lets
  // find() take a string_view without building a string.
  static const auto* table = new std::map<std::string, Code, std::less<>>{
      {R"("OK")", Code::OK},
      {R"("CANCELLED")", Code::Canceled},
      {R"("UNKNOWN")", Code::Unknown},
      {R"("INVALID_ARGUMENT")", Code::InvalidArgument},
      {R"("DEADLINE_EXCEEDED")", Code::DeadlineExceeded},
      {R"("NOT_FOUND")", Code::NotFound},
      {R"("ALREADY_EXISTS")", Code::AlreadyExists},
      {R"("PERMISSION_DENIED")", Code::PermissionDenied},
      {R"("RESOURCE_EXHAUSTED")", Code::ResourceExhausted},
      {R"("FAILED_PRECONDITION")", Code::FailedPrecondition},
      {R"("ABORTED")", Code::Aborted},
      {R"("OUT_OF_RANGE")", Code::OutOfRange},
      {R"("UNIMPLEMENTED")", Code::Unimplemented},
      {R"("INTERNAL")", Code::Internal},
      {R"("UNAVAILABLE")", Code::Unavailable},
      {R"("DATA_LOSS")", Code::DataLoss},
      {R"("UNAUTHENTICATED")", Code::Unauthenticated},
  };
  return *table;
}

// Only plain decimal digits count as a number: no sign, no blanks.
bool ParseUint32(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Leading zeros pass, so "014" gives 14. A value above 32 bits, such as 4294967296, sets ec and
  // returns false.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::string ToString(Code c) {
  auto v = static_cast<uint32_t>(c);
  if (v < _maxCode) return kNames[v];
  return "Code(" + std::to_string(v) + ")";
}

Error UnmarshalJSON(std::string_view raw, Code* dst) {
  if (raw == "null") return Error();
  if (dst == nullptr) return Error::New("nil receiver passed to UnmarshalJSON");
  uint32_t n = 0;
  // A number too large for 32 bits also falls through to the name lookup, where it fails with the
  // same error text.
  if (ParseUint32(raw, &n)) {
    if (n >= _maxCode) return Errorf("invalid code: %q", raw);
    *dst = static_cast<Code>(n);
    return Error();
  }
  const auto& table = strToCode();
  auto it = table.find(raw);
  if (it == table.end()) return Errorf("invalid code: %q", raw);
  *dst = it->second;
  return Error();
}

}  // namespace zarn::codes
