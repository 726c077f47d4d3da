// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http_util.h"

#include <array>
#include <chrono>
#include <limits>
#include <vector>

#include "zarn/base/format.h"
#include "zarn/vantle/rpc/status.pb.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::transport {

using namespace std::string_view_literals;

using codes::Code;
using http2::ErrCode;

namespace {

// ---- numbers ----

// A decimal integer in [lo, hi]; a leading sign only when `sign`. Errors name the text.
std::pair<int64_t, Error> parseDecimal(std::string_view s, bool sign, int64_t lo, int64_t hi) {
  // The lambda lets the empty-digits check and the bad-character check report the same error; the
  // value half of a failed pair is 0.
  auto syntax = [&] {
    return std::pair<int64_t, Error>{0, ::zarn::Errorf("parsing %q: invalid syntax", s)};
  };
  size_t i = 0;
  bool neg = false;
  if (sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Catches an empty string as well as a bare "+" or "-", since a sign moves i to 1. When `sign`
  // is false a leading sign isn't skipped, so the digit loop rejects it.
  if (i == s.size()) return syntax();
  // Accumulate as a magnitude in unsigned 64 bits; stop as soon as it can no longer fit.
  const uint64_t limit = neg ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
  uint64_t v = 0;
  bool range = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') return syntax();
    // Once the value is out of range the loop still scans the rest, so that a later non-digit is
    // reported as invalid syntax rather than as a range error.
    if (!range) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests v * 10 + d <= limit without computing it, because the product could wrap. With a
      // limit of 4294967295 and v = 429496729, a next digit of 5 passes but 6 fails, as (limit -
      // 6) / 10 is 429496728. Testing d > limit first keeps limit - d from wrapping.
      if (d > limit || v > (limit - d) / 10) {
        range = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  if (range) return {0, ::zarn::Errorf("parsing %q: value out of range", s)};
  // A magnitude of 2^63 has no positive int64_t, so 1 is taken off before the cast and again after
  // the negation, which reaches the minimum without overflow. Zero is split off because v - 1
  // would wrap for "-0".
  if (neg) return {v == 0 ? 0 : -static_cast<int64_t>(v - 1) - 1, Error()};
  return {static_cast<int64_t>(v), Error()};
}

// ---- base64 ----

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kB64 at compile time. Every byte outside the alphabet, "=" included, stays -1, and that
// negative value is what the decoder tests for.
constexpr std::array<int8_t, 256> MakeB64Rev() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; i++) t[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kB64Rev = MakeB64Rev();

Error illegalBase64(size_t at) {
  return ::zarn::Errorf("illegal base64 data at input byte %d", at);
}

// ---- UTF-8 ----

// The length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  // Bytes are read as unsigned, since plain char may be signed and the range checks below would
  // then fail for bytes from 0x80 up. The caller must pass i < s.size(), as the first byte is read
  // without a check.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they fall
  // through to 0, as do stray continuation bytes and F5 to FF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid, and this check must come before
  // the continuation bytes are read.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Writes one byte as "%" and two uppercase hex digits, so 0x0A becomes "%0A".
void appendEscaped(std::string* out, uint8_t c) {
  out->push_back('%');
  out->push_back(kHexUpper[c >> 4]);
  out->push_back(kHexUpper[c & 0xF]);
}

// Printable ASCII except "%", which has to be escaped because it introduces an escape. Control
// bytes, DEL and everything above 0x7E are not plain.
bool isPlainMessageByte(uint8_t c) { return c >= 0x20 && c <= 0x7E && c != '%'; }

// Accepts both letter cases, although appendEscaped writes only uppercase; -1 marks a character
// that is no hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The suffix alone decides whether a metadata value travels as base64. encodeMetadataHeader and
// decodeMetadataHeader share this test so that both directions agree on it.
bool endsWithBin(std::string_view k) { return k.ends_with("-bin"); }

}  // namespace

// ---- content type ----

std::string contentType(std::string_view contentSubtype) {
  std::string ct(baseContentType);
  if (contentSubtype.empty()) return ct;
  ct.push_back('+');
  ct.append(contentSubtype);
  return ct;
}

// An empty string and nullopt mean different things here: the bare base type is a match with no
// subtype, while nullopt is no match at all. The comparison is case-sensitive.
std::optional<std::string> parseContentType(std::string_view contentType) {
  if (!contentType.starts_with(baseContentType)) return std::nullopt;
  if (contentType.size() == baseContentType.size()) return std::string();
  char sep = contentType[baseContentType.size()];
  // Without this check a longer type that merely begins with the base type would match. Everything
  // after the separator is returned as it stands, so parameters after ";" come back as the
  // subtype.
  if (sep != '+' && sep != ';') return std::nullopt;
  return std::string(contentType.substr(baseContentType.size() + 1));
}

// Any name starting with ":" is reserved, not just known pseudo-headers. The other names are
// matched exactly, in lower case.
bool isReservedHeader(std::string_view hdr) {
  if (!hdr.empty() && hdr[0] == ':') return true;
  static constexpr std::string_view kReserved[] = {
      "content-type", "user-agent",  "zarn-message-type", "zarn-encoding",
      "zarn-message", "zarn-status", "zarn-timeout",      "zarn-status-details-bin",
      "te",
  };
  for (std::string_view r : kReserved) {
    if (hdr == r) return true;
  }
  return false;
}

// ---- binary values ----

std::string encodeBinHeader(std::string_view v) {
  std::string out;
  // This is the unpadded length, 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give
  // 4.
  out.reserve((v.size() * 4 + 2) / 3);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(v[k])); };
  for (; i + 3 <= v.size(); i += 3) {
    uint32_t w = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    out.push_back(kB64[w >> 18 & 63]);
    out.push_back(kB64[w >> 12 & 63]);
    out.push_back(kB64[w >> 6 & 63]);
    out.push_back(kB64[w & 63]);
  }
  size_t rest = v.size() - i;
  // One leftover byte fills two characters, with the low four bits of the second left zero. No "="
  // is added; decodeBinHeader accepts either form.
  if (rest == 1) {
    uint32_t w = u(i) << 16;
    out.push_back(kB64[w >> 18 & 63]);
    out.push_back(kB64[w >> 12 & 63]);
  } else if (rest == 2) {
    uint32_t w = u(i) << 16 | u(i + 1) << 8;
    out.push_back(kB64[w >> 18 & 63]);
    out.push_back(kB64[w >> 12 & 63]);
    out.push_back(kB64[w >> 6 & 63]);
  }
  return out;
}

std::pair<std::string, Error> decodeBinHeader(std::string_view v) {
  // From here n is the number of characters to decode, which shrinks when padding is stripped.
  // Error positions still index the original input.
  size_t n = v.size();
  // Padded input: at most two "=" at the very end. Unpadded input has no "=" at all, and a
  // lone character after the last full group carries too few bits for a byte.
  if (n % 4 == 0 && n > 0) {
    // Padding is removed only when the full length is a multiple of 4. A third "=" stays in range
    // and fails in the decoding loop, so "A===" is reported at byte 1.
    if (v[n - 1] == '=') {
      n--;
      if (v[n - 1] == '=') n--;
    }
  } else if (n % 4 == 1) {
    // Point at the first bad character if there is one, else at the lone last one.
    for (size_t i = 0; i < n; i++) {
      if (kB64Rev[static_cast<uint8_t>(v[i])] < 0) return {"", illegalBase64(i)};
    }
    return {"", illegalBase64(n - 1)};
  }
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    int8_t d = kB64Rev[static_cast<uint8_t>(v[i])];
    if (d < 0) return {"", illegalBase64(i)};
    // acc gathers 6 bits per character and a byte is taken out once 8 are waiting. For "QQ==" the
    // two values are 16 and 16, so acc is 1040 with 12 bits; shifting right by 4 gives 65, the
    // letter A. The 4 bits left over are dropped without being checked for zero.
    acc = (acc << 6 | static_cast<uint32_t>(d)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  return {std::move(out), Error()};
}

// Values under other keys pass through unchanged; no check is made that their bytes are fit for a
// header.
std::string encodeMetadataHeader(std::string_view k, std::string_view v) {
  if (endsWithBin(k)) return encodeBinHeader(v);
  return std::string(v);
}

std::pair<std::string, Error> decodeMetadataHeader(std::string_view k, std::string_view v) {
  if (endsWithBin(k)) return decodeBinHeader(v);
  return {std::string(v), Error()};
}

// ---- timeout ----

namespace {

struct TimeoutUnit {
  char suffix;
  int64_t nanos;
};
// Hours stand apart from kEncodeUnits because they are the fallback of encodeTimeout, used without
// comparing the count to maxTimeoutValue.
constexpr TimeoutUnit kHour{'H', 3600LL * 1000 * 1000 * 1000};
// The order must stay from finest to coarsest: encodeTimeout takes the first unit whose count
// fits, which is the one that loses least precision.
constexpr TimeoutUnit kEncodeUnits[] = {
    {'n', 1},
    {'u', 1000},
    {'m', 1000LL * 1000},
    {'S', 1000LL * 1000 * 1000},
    {'M', 60LL * 1000 * 1000 * 1000},
};

// The largest hour count a Duration holds.
constexpr int64_t kMaxHours = std::numeric_limits<int64_t>::max() / kHour.nanos;

// Adding the remainder test after the division avoids the overflow that t + unit - 1 could cause
// for a large t. For example 1001 ns in microseconds gives 2.
int64_t divRoundUp(int64_t t, int64_t unit) { return t / unit + (t % unit != 0 ? 1 : 0); }

}  // namespace

// Rounding up means the encoded timeout is never shorter than the one asked for. Zero and negative
// durations both become "0n".
std::string encodeTimeout(Duration t) {
  int64_t ns = t.count();
  if (ns <= 0) return "0n";
  for (const TimeoutUnit& u : kEncodeUnits) {
    int64_t d = divRoundUp(ns, u.nanos);
    if (d <= maxTimeoutValue) return std::to_string(d) + u.suffix;
  }
  return std::to_string(divRoundUp(ns, kHour.nanos)) + kHour.suffix;
}

std::pair<Duration, Error> decodeTimeout(std::string_view s) {
  if (s.size() < 2) {
    return {Duration(0), ::zarn::Errorf("transport: timeout string is too short: %q", s)};
  }
  // Nine characters are eight for the count and one for the unit. A sign, which the parser below
  // accepts, takes up one of the eight.
  if (s.size() > 9) {
    return {Duration(0), ::zarn::Errorf("transport: timeout string is too long: %q", s)};
  }
  // The unit is checked before the count, so text that is bad in both ways reports the unit.
  char unit = s.back();
  int64_t nanos = 0;
  switch (unit) {
    case 'H':
      nanos = kHour.nanos;
      break;
    case 'M':
      nanos = 60LL * 1000 * 1000 * 1000;
      break;
    case 'S':
      nanos = 1000LL * 1000 * 1000;
      break;
    case 'm':
      nanos = 1000LL * 1000;
      break;
    case 'u':
      nanos = 1000;
      break;
    case 'n':
      nanos = 1;
      break;
    default:
      return {Duration(0), ::zarn::Errorf("transport: timeout unit is not recognized: %q", s)};
  }
  auto [count, err] =
      parseDecimal(s.substr(0, s.size() - 1), true, std::numeric_limits<int64_t>::min(),
                   std::numeric_limits<int64_t>::max());
  if (err) return {Duration(0), err};
  // At most 8 digits, so only hours can leave the range of a Duration; the peer's count is
  // checked before it is multiplied, at both ends.
  if (unit == 'H') {
    // An hour count beyond the limit saturates instead of failing. The limit is 2562047, so
    // "2562048H" yields Duration::max(). Minutes need no such check: 99999999 of them are about
    // 6.0e18 ns, below the int64_t maximum of about 9.2e18.
    if (count > kMaxHours) return {Duration::max(), Error()};
    if (count < -kMaxHours) return {Duration::min(), Error()};
  }
  return {Duration(count * nanos), Error()};
}

// ---- zarn-message ----

std::string encodeZarnMessage(std::string_view msg) {
  // Looks for a first byte that needs escaping, so that an ordinary message is copied without
  // going through the UTF-8 scan.
  for (char c : msg) {
    if (!isPlainMessageByte(static_cast<uint8_t>(c))) return encodeZarnMessageUnchecked(msg);
  }
  return std::string(msg);
}

std::string encodeZarnMessageUnchecked(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + msg.size() / 2);
  size_t i = 0;
  while (i < msg.size()) {
    // Each step consumes either one valid sequence or a single invalid byte, so after bad input
    // the scan picks up again at the very next byte.
    size_t n = utf8SequenceLength(msg, i);
    if (n == 0) {
      // U+FFFD in UTF-8, escaped.
      out.append("%EF%BF%BD");
      i++;
    } else if (n == 1) {
      uint8_t c = static_cast<uint8_t>(msg[i]);
      if (isPlainMessageByte(c)) {
        out.push_back(static_cast<char>(c));
      } else {
        appendEscaped(&out, c);
      }
      i++;
    } else {
      // Every byte of a multi-byte sequence is escaped, which keeps the output pure ASCII: U+00E9
      // is sent as "%C3%A9".
      for (size_t k = 0; k < n; k++) appendEscaped(&out, static_cast<uint8_t>(msg[i + k]));
      i += n;
    }
  }
  return out;
}

std::string decodeZarnMessage(std::string_view msg) {
  if (msg.empty()) return std::string();
  // A "%" in the last two positions can't have two digits after it, so it needs no decoding and
  // the loop may stop short. The form i + 2 < size also avoids unsigned wrap for short messages.
  for (size_t i = 0; i + 2 < msg.size(); i++) {
    if (msg[i] == '%') return decodeZarnMessageUnchecked(msg);
  }
  return std::string(msg);
}

std::string decodeZarnMessageUnchecked(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (size_t i = 0; i < msg.size(); i++) {
    // Decoding never fails: a "%" without two hex digits after it is kept as a literal, so "50%zz"
    // is unchanged while "%41" becomes "A". The result is not checked for valid UTF-8.
    if (msg[i] == '%' && i + 2 < msg.size()) {
      int hi = hexValue(msg[i + 1]);
      int lo = hexValue(msg[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // Skips the two digits; the loop's own increment steps over the "%".
        i += 2;
        continue;
      }
    }
    out.push_back(msg[i]);
  }
  return out;
}

// ---- conversion tables ----

std::optional<Code> http2ErrConvTab(ErrCode c) {
  // There is no default label, so a compiler can warn when an enumerator is left out. A numeric
  // code outside the listed ones drops out of the switch and gives nullopt.
  switch (c) {
    case ErrCode::kNoError:
    case ErrCode::kProtocol:
    case ErrCode::kInternal:
    case ErrCode::kSettingsTimeout:
    case ErrCode::kStreamClosed:
    case ErrCode::kFrameSize:
    case ErrCode::kCompression:
    case ErrCode::kConnect:
    case ErrCode::kHTTP11Required:
      return Code::Internal;
    case ErrCode::kFlowControl:
    case ErrCode::kEnhanceYourCalm:
      return Code::ResourceExhausted;
    case ErrCode::kRefusedStream:
      return Code::Unavailable;
    case ErrCode::kCancel:
      return Code::Canceled;
    case ErrCode::kInadequateSecurity:
      return Code::PermissionDenied;
  }
  return std::nullopt;
}

// This is not a full inverse of http2ErrConvTab, where several error codes share one status.
// kFlowControl maps to ResourceExhausted, for instance, which maps back to kEnhanceYourCalm.
std::optional<ErrCode> statusCodeConvTab(Code c) {
  switch (c) {
    case Code::Internal:
      return ErrCode::kInternal;
    case Code::Canceled:
      return ErrCode::kCancel;
    case Code::Unavailable:
      return ErrCode::kRefusedStream;
    case Code::ResourceExhausted:
      return ErrCode::kEnhanceYourCalm;
    case Code::PermissionDenied:
      return ErrCode::kInadequateSecurity;
    default:
      return std::nullopt;
  }
}

// Serves decodeHeader when the answer was not the RPC protocol. Codes not listed, 200 and 500
// among them, give nullopt, which that caller turns into Unknown.
std::optional<Code> HTTPStatusConvTab(int httpStatus) {
  switch (httpStatus) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    default:
      return std::nullopt;
  }
}

// An unlisted code gives an empty string, not an error; constructHTTPErrMsg prints the number as
// well, so such a code can still be identified.
std::string_view httpStatusText(int httpStatus) {
  switch (httpStatus) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// ---- decodeState ----

Error decodeState::decodeHeader(std::span<const HeaderField> fields, bool truncated) {
  // Checked before any field is processed, so a partial list is never interpreted and `data` stays
  // as it was.
  if (truncated) return status::NewError(Code::Internal, "peer header list size exceeded limit");
  // All fields are processed before anything is judged, because the content-type that decides
  // between the two branches may come after other fields. Errors are therefore stored in `data` on
  // the way, and a later zarnErr replaces an earlier one.
  for (const HeaderField& f : fields) processHeaderField(f);
  if (data.isZARN) {
    if (data.zarnErr) return data.zarnErr;
    if (serverSide) return Error();
    // A client that finds neither a status code nor status details records Unknown and still
    // succeeds. The server returns earlier, so it never has this default filled in.
    if (!data.rawStatusCode && !data.statusGen) {
      data.rawStatusCode = static_cast<uint32_t>(Code::Unknown);
    }
    return Error();
  }
  // Not the RPC protocol: perhaps a proxy or a plain HTTP server answered.
  if (data.httpErr) return data.httpErr;
  Code code = Code::Internal;
  // With no :status at all the code stays Internal; with one that has no mapping it becomes
  // Unknown.
  if (data.httpStatus) code = HTTPStatusConvTab(*data.httpStatus).value_or(Code::Unknown);
  return status::NewError(code, constructHTTPErrMsg());
}

void decodeState::processHeaderField(const HeaderField& f) {
  const std::string& name = f.name;
  const std::string& value = f.value;
  // Compared as views: a name of another length is told apart without touching its bytes.
  const std::string_view n = name;
  if (n == "content-type"sv) {
    // isZARN is only ever switched on here. An unexpected content-type leaves a value set
    // beforehand by decodeKept in place and merely saves text for constructHTTPErrMsg.
    if (std::optional<std::string> sub = parseContentType(value)) {
      data.contentSubtype = std::move(*sub);
      data.mdata.map()[name].push_back(value);
      data.isZARN = true;
    } else {
      data.contentTypeErr = Sprintf("transport: received the unexpected content-type %q", value);
    }
  } else if (n == "zarn-encoding"sv) {
    data.encoding = value;
  } else if (n == "zarn-status"sv) {
    // Signs are refused and the value must fit in 32 bits, but it is not compared with the known
    // codes.
    auto [code, err] = parseDecimal(value, false, 0, std::numeric_limits<uint32_t>::max());
    if (err) {
      data.zarnErr = status::Errorf(Code::Internal, "transport: malformed zarn-status: %v", err);
    } else {
      data.rawStatusCode = static_cast<uint32_t>(code);
    }
  } else if (n == "zarn-message"sv) {
    data.rawStatusMsg = decodeZarnMessage(value);
  } else if (n == "zarn-status-details-bin"sv) {
    auto [raw, err] = decodeBinHeader(value);
    vantle::rpc::Status s;
    // Parsing runs only if the base64 was good, and both failures share `err`, so they are
    // reported through the one branch below.
    if (!err && !s.ParseFromString(raw)) {
      err = Error::New("proto: cannot parse invalid wire-format data");
    }
    if (err) {
      data.zarnErr =
          status::Errorf(Code::Internal, "transport: malformed zarn-status-details-bin: %v", err);
    } else {
      data.statusGen = status::FromProto(s);
    }
  } else if (n == "zarn-timeout"sv) {
    // Set even when the value is malformed, in which case timeout becomes zero and zarnErr carries
    // the failure.
    data.timeoutSet = true;
    auto [d, err] = decodeTimeout(value);
    data.timeout = d;
    if (err)
      data.zarnErr = status::Errorf(Code::Internal, "transport: malformed time-out: %v", err);
  } else if (n == ":path"sv) {
    data.method = value;
  } else if (n == ":status"sv) {
    auto [code, err] =
        parseDecimal(value, true, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (err) {
      // Kept apart from zarnErr because decodeHeader looks at httpErr only when the peer isn't
      // speaking the RPC protocol; otherwise a bad :status is ignored.
      data.httpErr = status::Errorf(Code::Internal, "transport: malformed http-status: %v", err);
    } else {
      data.httpStatus = static_cast<int>(code);
    }
  } else if (n == "zarn-tags-bin"sv || n == "zarn-trace-bin"sv) {
    auto [raw, err] = decodeBinHeader(value);
    if (err) {
      data.zarnErr = status::Errorf(Code::Internal, "transport: malformed %s: %v", name, err);
      return;
    }
    // The metadata takes a copy here, so this must come before `raw` is moved into statsTags or
    // statsTrace. Both places hold the decoded bytes, not the base64 text.
    data.mdata.map()[name].push_back(raw);
    (n == "zarn-tags-bin"sv ? data.statsTags : data.statsTrace) = std::move(raw);
  } else {
    // Reserved names with no branch above, such as "te" or ":method", are dropped silently.
    // ":authority" and "user-agent" are reserved too but are passed on as metadata.
    if (isReservedHeader(n) && n != ":authority"sv && n != "user-agent"sv) return;
    auto [v, err] = decodeMetadataHeader(name, value);
    if (err) {
      // A bad value in ordinary metadata costs only that field and does not fail the header. The
      // flag tells decodeKept not to keep this result, so the same block is parsed, and can be
      // logged, again next time.
      droppedField = true;
      if (zarnlog::V(2)) {
        zarnlog::Errorf("Failed to decode metadata header (%q, %q): %v", name, value, err);
      }
      return;
    }
    data.mdata.map()[name].push_back(std::move(v));
  }
}

// Joins the HTTP status and the content-type problem. A 502 without a content-type gives "Bad
// Gateway: HTTP status code 502; transport: missing content-type field".
std::string decodeState::constructHTTPErrMsg() const {
  std::string msg;
  if (!data.httpStatus) {
    msg = "malformed header: missing HTTP status";
  } else {
    msg = Sprintf("%s: HTTP status code %d", httpStatusText(*data.httpStatus), *data.httpStatus);
  }
  msg += "; ";
  msg += data.contentTypeErr.empty() ? std::string("transport: missing content-type field")
                                     : data.contentTypeErr;
  return msg;
}

const parsedHeaderData* decodeKept(std::optional<decodeState>& state, bool serverSide, bool isZARN,
                                   std::span<const HeaderField> fields, bool truncated,
                                   uint64_t keptID, bool initial, std::unique_ptr<keptParses>& kept,
                                   std::shared_ptr<const metadata::MD>* md, Error* err) {
  // A keptID of 0 means the block has no identity to look up or store under. Truncated blocks are
  // left out too, so they always reach decodeHeader and get its error.
  const bool keepable = keptID != 0 && !truncated;
  if (keepable && kept) {
    const keptParse* k =
        kept->find([&](const keptParse& p) { return p.id == keptID && p.initial == initial; });
    // On a hit neither `state` nor *err is touched, and the returned pointer refers to the kept
    // entry rather than to `state`.
    if (k != nullptr) {
      *md = k->md;
      return &k->data;
    }
  }
  // Made only now: a kept block (nearly every block of a busy connection) needs no parser.
  decodeState& st = state.emplace();
  // Both settings must be in place before decodeHeader runs, as it reads them to choose its
  // outcome. isZARN is passed in so that a block without a content-type can still be treated as
  // RPC.
  st.serverSide = serverSide;
  st.data.isZARN = isZARN;
  // A failed parse leaves here, so errors are never kept. On success *err has been assigned the
  // empty error.
  if ((*err = st.decodeHeader(fields, truncated))) return nullptr;
  if (!st.data.mdata.empty()) {
    *md = std::make_shared<const metadata::MD>(std::move(st.data.mdata));
    // A moved-from object has an unspecified value, so it is reset explicitly. The metadata is
    // then reachable only through *md, and the copy of `data` kept below does not carry it a
    // second time.
    st.data.mdata = metadata::MD();
  }
  if (keepable && !st.droppedField) {
    // The store is created on first use, so a connection with nothing to keep never allocates it.
    if (!kept) kept = std::make_unique<keptParses>();
    keptParse& p = kept->next();
    p.id = keptID;
    p.initial = initial;
    // The entry gets its own copy of the data, while the immutable metadata is shared with the
    // caller through the shared_ptr.
    p.data = st.data;
    p.md = *md;
  }
  // The result points into `state`, so it is valid only until the caller resets or refills that
  // optional.
  return &st.data;
}

}  // namespace zarn::internal::transport
