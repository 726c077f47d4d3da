// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http2/frame.h"

#include "zarn/base/format.h"

namespace zarn::internal::transport::http2 {
namespace {

// Names the flags by frame type, because one bit means different things on different types: 0x1 is
// END_STREAM on DATA but ACK on SETTINGS. Flags 0x5 give "END_STREAM|END_HEADERS" on HEADERS and
// "END_STREAM|0x4" on DATA.
std::string FlagsText(FrameType type, Flags flags) {
  std::string out;
  auto add = [&out](const char* name) {
    if (!out.empty()) out += '|';
    out += name;
  };
  uint8_t rest = static_cast<uint8_t>(flags);
  // Clears each bit it names, so what is left in `rest` after the switch is exactly the bits
  // without a name for this type.
  auto take = [&rest, &add](Flags f, const char* name) {
    if (rest & static_cast<uint8_t>(f)) {
      add(name);
      rest &= static_cast<uint8_t>(~static_cast<uint8_t>(f));
    }
  };
  switch (type) {
    case FrameType::kData:
      take(Flags::kEndStream, "END_STREAM");
      take(Flags::kPadded, "PADDED");
      break;
    case FrameType::kHeaders:
      take(Flags::kEndStream, "END_STREAM");
      take(Flags::kEndHeaders, "END_HEADERS");
      take(Flags::kPadded, "PADDED");
      take(Flags::kPriority, "PRIORITY");
      break;
    case FrameType::kPushPromise:
      take(Flags::kEndHeaders, "END_HEADERS");
      take(Flags::kPadded, "PADDED");
      break;
    case FrameType::kContinuation:
      take(Flags::kEndHeaders, "END_HEADERS");
      break;
    case FrameType::kSettings:
    case FrameType::kPing:
      take(Flags::kAck, "ACK");
      break;
    // Other types have no named flags, so any set bits come out in hex.
    default:
      break;
  }
  if (rest != 0) {
    if (!out.empty()) out += '|';
    out += Sprintf("0x%x", rest);
  }
  return out;
}

}  // namespace

std::string FrameHeader::String() const {
  std::string out = "[FrameHeader " + ToString(type);
  if (flags != Flags::kNone) out += " flags=" + FlagsText(type, flags);
  out += Sprintf(" stream=%d len=%d]", stream_id, length);
  return out;
}

std::string Frame::String() const {
  std::string out = header.String();
  // As tests header.type, so at most one branch runs. A kind without a branch, such as PING,
  // prints its header alone. Payloads and header fields appear only as counts.
  if (const auto* f = As<DataFrame>()) {
    out += Sprintf(" data=%d bytes", f->data.size());
  } else if (const auto* f = As<RSTStreamFrame>()) {
    out += " code=" + ToString(f->code);
  } else if (const auto* f = As<SettingsFrame>()) {
    for (const Setting& s : f->settings) out += " " + ToString(s);
  } else if (const auto* f = As<GoAwayFrame>()) {
    out += Sprintf(" last_stream=%d code=%s debug=%q", f->last_stream_id, ToString(f->code),
                   f->DebugData());
  } else if (const auto* f = As<WindowUpdateFrame>()) {
    out += Sprintf(" incr=%d", f->increment);
  } else if (const auto* f = As<PriorityFrame>()) {
    out += Sprintf(" dep=%d weight=%d exclusive=%v", f->priority.stream_dep, f->priority.weight,
                   f->priority.exclusive);
  } else if (const auto* f = As<PushPromiseFrame>()) {
    out += Sprintf(" promised=%d fields=%d", f->promised_stream_id, f->fields.size());
  } else if (const auto* f = As<MetaHeadersFrame>()) {
    out += Sprintf(" fields=%d", f->fields.size());
    if (f->truncated) out += " truncated";
  }
  return out;
}

std::string_view HeaderBlockFrame::PseudoValue(std::string_view name) const {
  for (const HeaderField& f : fields) {
    // The empty check must precede name[0]. Stopping here means a pseudo-header placed after a
    // regular field is not found.
    if (f.name.empty() || f.name[0] != ':') break;  // pseudo-headers come first
    if (f.name == name) return f.value;
  }
  // A field present with an empty value gives the same result as an absent one.
  return {};
}

// Scans to the end so that a later duplicate overwrites an earlier one: entries 100 then 200 for
// one id give 200. An absent id gives nullopt, distinct from a value of 0.
std::optional<uint32_t> SettingsFrame::Value(SettingID id) const {
  std::optional<uint32_t> v;
  for (const Setting& s : settings) {
    if (s.id == id) v = s.val;
  }
  return v;
}

}  // namespace zarn::internal::transport::http2
