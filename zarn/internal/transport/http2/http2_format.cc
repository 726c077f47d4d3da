// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http2/http2_format.h"

#include "zarn/base/format.h"

namespace zarn::internal::transport::http2 {

// Turns HTTP/2 error codes, frame types and settings into readable text. Each enum overload
// switches over its named values and returns from the matching case, so the line after the switch
// runs just for numbers without a name. The overload for a whole setting builds on the one for its
// identifier. No state is kept between calls.
std::string ToString(ErrCode code) {
  switch (code) {
    case ErrCode::kNoError:
      return "NO_ERROR";
    case ErrCode::kProtocol:
      return "PROTOCOL_ERROR";
    case ErrCode::kInternal:
      return "INTERNAL_ERROR";
    case ErrCode::kFlowControl:
      return "FLOW_CONTROL_ERROR";
    case ErrCode::kSettingsTimeout:
      return "SETTINGS_TIMEOUT";
    case ErrCode::kStreamClosed:
      return "STREAM_CLOSED";
    case ErrCode::kFrameSize:
      return "FRAME_SIZE_ERROR";
    case ErrCode::kRefusedStream:
      return "REFUSED_STREAM";
    case ErrCode::kCancel:
      return "CANCEL";
    case ErrCode::kCompression:
      return "COMPRESSION_ERROR";
    case ErrCode::kConnect:
      return "CONNECT_ERROR";
    case ErrCode::kEnhanceYourCalm:
      return "ENHANCE_YOUR_CALM";
    case ErrCode::kInadequateSecurity:
      return "INADEQUATE_SECURITY";
    case ErrCode::kHTTP11Required:
      return "HTTP_1_1_REQUIRED";
  }
  // A scoped enum can hold any value of its underlying type, so 0xe lands here and gives "unknown
  // error code 0xe".
  return Sprintf("unknown error code 0x%x", static_cast<uint32_t>(code));
}

std::string ToString(FrameType type) {
  switch (type) {
    case FrameType::kData:
      return "DATA";
    case FrameType::kHeaders:
      return "HEADERS";
    case FrameType::kPriority:
      return "PRIORITY";
    case FrameType::kRSTStream:
      return "RST_STREAM";
    case FrameType::kSettings:
      return "SETTINGS";
    case FrameType::kPushPromise:
      return "PUSH_PROMISE";
    case FrameType::kPing:
      return "PING";
    case FrameType::kGoAway:
      return "GOAWAY";
    case FrameType::kWindowUpdate:
      return "WINDOW_UPDATE";
    case FrameType::kContinuation:
      return "CONTINUATION";
  }
  // Unlike error codes, the number is printed in decimal: type 0xa gives "UNKNOWN_FRAME_TYPE_10".
  return Sprintf("UNKNOWN_FRAME_TYPE_%d", static_cast<int>(type));
}

std::string ToString(SettingID id) {
  switch (id) {
    case SettingID::kHeaderTableSize:
      return "HEADER_TABLE_SIZE";
    case SettingID::kEnablePush:
      return "ENABLE_PUSH";
    case SettingID::kMaxConcurrentStreams:
      return "MAX_CONCURRENT_STREAMS";
    case SettingID::kInitialWindowSize:
      return "INITIAL_WINDOW_SIZE";
    case SettingID::kMaxFrameSize:
      return "MAX_FRAME_SIZE";
    case SettingID::kMaxHeaderListSize:
      return "MAX_HEADER_LIST_SIZE";
  }
  // The 16-bit identifier widens to int without loss, so 0x10 gives "UNKNOWN_SETTING_16".
  return Sprintf("UNKNOWN_SETTING_%d", static_cast<int>(id));
}

// An identifier without a name still keeps its value in the text: identifier 9 with value 1 gives
// "UNKNOWN_SETTING_9=1".
std::string ToString(const Setting& s) { return Sprintf("%s=%d", ToString(s.id), s.val); }

}  // namespace zarn::internal::transport::http2
