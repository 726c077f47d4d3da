// SPDX-License-Identifier: Apache-2.0
// Helpers over the generated binary-log messages (binarylog.pb.h): a strict decoder for
// ZarnLogEntry and enum names that never come out empty.
//
// The generated parser treats a payload field (numbers 6 to 9) that arrives with a wire type
// other than length-delimited as an unknown field and carries on; the binary log's decoder
// refuses such input instead, since a payload of the wrong shape is corrupt, not unknown.
//
// Thread safety: pure functions.
#ifndef ZARN_BINARYLOG_ZARN_BINARYLOG_V1_WIRE_H_
#define ZARN_BINARYLOG_ZARN_BINARYLOG_V1_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "zarn/base/error.h"
#include "zarn/binarylog/zarn_binarylog_v1/binarylog.pb.h"

namespace zarn::binarylog::zarn_binarylog_v1 {

namespace pb = ::zarn::binarylog::v1;

// Decodes one entry into *out (cleared first). Fields the schema does not know are kept in the
// message and written again on encoding; a later payload member replaces an earlier one. Errors:
// a payload field with another wire type ("proto: bad wiretype for field
// zarn.binarylog.v1.ZarnLogEntry.message: got wiretype 0, want 2"), or bytes that are not a
// valid encoding ("proto: cannot parse invalid wire-format data").
Error UnmarshalZarnLogEntry(std::string_view data, pb::ZarnLogEntry* out);

// The value's name, or its decimal digits when the enum has no name for it.
std::string EventTypeString(int32_t v);
std::string LoggerString(int32_t v);
std::string AddressTypeString(int32_t v);

}  // namespace zarn::binarylog::zarn_binarylog_v1

#endif  // ZARN_BINARYLOG_ZARN_BINARYLOG_V1_WIRE_H_
