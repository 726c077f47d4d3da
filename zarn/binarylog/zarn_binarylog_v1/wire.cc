// SPDX-License-Identifier: Apache-2.0
#include "zarn/binarylog/zarn_binarylog_v1/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "zarn/base/format.h"

namespace zarn::binarylog::zarn_binarylog_v1 {

namespace {

using google::protobuf::internal::WireFormatLite;

// Decodes binary-log entries strictly and turns enum numbers into text. The decoder reads the
// bytes twice: a first pass over the top-level tags rejects payload fields of the wrong wire type,
// then the generated parser fills the message. The payload numbers are tested as one range, so
// they must stay contiguous.
constexpr int kFirstPayloadField = pb::ZarnLogEntry::kClientHeaderFieldNumber;
constexpr int kLastPayloadField = pb::ZarnLogEntry::kTrailerFieldNumber;

Error invalidData() { return Error::New("proto: cannot parse invalid wire-format data"); }

// Walks the top-level fields and checks the wire type of each payload member.
Error checkPayloadWireTypes(std::string_view data) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                                            static_cast<int>(data.size()));
  for (;;) {
    uint32_t tag = in.ReadTag();
    // ReadTag gives 0 at the end of the input and also for a bad tag; ConsumedEntireMessage tells
    // the two apart.
    if (tag == 0) return in.ConsumedEntireMessage() || data.empty() ? Error() : invalidData();
    int number = WireFormatLite::GetTagFieldNumber(tag);
    auto type = WireFormatLite::GetTagWireType(tag);
    if (number >= kFirstPayloadField && number <= kLastPayloadField &&
        type != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      const auto* field = pb::ZarnLogEntry::descriptor()->FindFieldByNumber(number);
      return Errorf("proto: bad wiretype for field %s: got wiretype %d, want 2", field->full_name(),
                    static_cast<int>(type));
    }
    // A nested message is skipped as one run of bytes, so the fields inside a payload are left to
    // the parser.
    if (!WireFormatLite::SkipField(&in, tag)) return invalidData();
  }
}

template <typename Desc>
std::string enumString(const Desc* d, int32_t v) {
  const auto* value = d->FindValueByNumber(v);
  return value != nullptr ? value->name() : std::to_string(v);
}

}  // namespace

Error UnmarshalZarnLogEntry(std::string_view data, pb::ZarnLogEntry* out) {
  out->Clear();
  // Both passes take the size as an int, so larger input is refused before the casts.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return invalidData();
  // On this error *out is empty; after a failed parse below it may hold part of the entry.
  if (Error err = checkPayloadWireTypes(data)) return err;
  if (!out->ParseFromArray(data.data(), static_cast<int>(data.size()))) return invalidData();
  return Error();
}

std::string EventTypeString(int32_t v) {
  return enumString(pb::ZarnLogEntry_EventType_descriptor(), v);
}

std::string LoggerString(int32_t v) { return enumString(pb::ZarnLogEntry_Logger_descriptor(), v); }

std::string AddressTypeString(int32_t v) { return enumString(pb::Address_Type_descriptor(), v); }

}  // namespace zarn::binarylog::zarn_binarylog_v1
