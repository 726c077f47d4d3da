// SPDX-License-Identifier: Apache-2.0
// How RPC calls are written into HTTP/2 header blocks and read back from them, for both sides.
//
// Wire forms:
//   content-type            "application/zarn", or "application/zarn+" and the content subtype;
//                           received, "application/zarn" followed by "+" or ";" is accepted too.
//   zarn-timeout            up to 8 decimal digits and a unit: H M S m u n.
//   <name>-bin values       standard base64 without padding (padded form accepted on receipt).
//   zarn-message            percent-encoded UTF-8: bytes outside 0x20..0x7E and "%" as %XX.
//   zarn-status-details-bin the serialised vantle.rpc.Status, as a -bin value.
//
// Received header blocks are parsed by decodeState::decodeHeader into parsedHeaderData; a block
// that is not an RPC block (no valid content type and no earlier header block) fails with a
// status derived from its ":status" (the fallback for peers that answer in plain HTTP).
//
// The conversion tables are fixed functions: nothing to initialise, nothing to lock.
//
// Thread safety: pure functions; a decodeState belongs to the one task that parses a block.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP_UTIL_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP_UTIL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/base/recent_slots.h"
#include "zarn/base/wait.h"
#include "zarn/codes/codes.h"
#include "zarn/internal/transport/http2/hpack.h"
#include "zarn/internal/transport/http2/http2_format.h"
#include "zarn/metadata/metadata.h"
#include "zarn/status/status.h"

namespace zarn::internal::transport {

using http2::HeaderField;

// The content type of every RPC request and response without a subtype.
inline constexpr std::string_view baseContentType = "application/zarn";
// The largest count a zarn-timeout may carry (8 digits).
inline constexpr int64_t maxTimeoutValue = 99999999;

// "application/zarn" for an empty subtype, else "application/zarn+" followed by it.
std::string contentType(std::string_view contentSubtype);

// The content subtype of a received content-type value: "" for "application/zarn" exactly,
// whatever follows "application/zarn+" or "application/zarn;" (possibly ""). nullopt for any
// other value, other letter case included.
std::optional<std::string> parseContentType(std::string_view contentType);

// True for names the protocol reserves: every name beginning with ":", and "content-type",
// "user-agent", "zarn-message-type", "zarn-encoding", "zarn-message", "zarn-status",
// "zarn-timeout", "zarn-status-details-bin", "te". Such names are never sent from metadata.
bool isReservedHeader(std::string_view hdr);

// Standard base64 without padding.
std::string encodeBinHeader(std::string_view v);
// A value whose length is a multiple of 4 is read as padded base64, any other as unpadded; so
// both forms are accepted. Fails with "illegal base64 data at input byte %d".
std::pair<std::string, Error> decodeBinHeader(std::string_view v);

// For a key ending in "-bin", encodeBinHeader of the value; otherwise the value unchanged.
std::string encodeMetadataHeader(std::string_view k, std::string_view v);
// For a key ending in "-bin", the decoded bytes or decodeBinHeader's error; otherwise the value.
std::pair<std::string, Error> decodeMetadataHeader(std::string_view k, std::string_view v);

// The zarn-timeout text of `t`: "0n" for 0 or less; otherwise the first of nanoseconds,
// microseconds, milliseconds, seconds, minutes whose count (rounded up) fits in 8 digits, else
// hours rounded up.
std::string encodeTimeout(Duration t);
// Parses a zarn-timeout text. Errors: "transport: timeout string is too short: %q" (under 2
// characters), "transport: timeout string is too long: %q" (over 9), "transport: timeout unit
// is not recognized: %q", or the number's own "parsing %q: invalid syntax" / "parsing %q: value
// out of range". Hour counts beyond what a Duration holds give Duration::max() (Duration::min()
// for negative counts).
std::pair<Duration, Error> decodeTimeout(std::string_view s);

// The zarn-message form of `msg`: returned unchanged when every byte is in 0x20..0x7E and none
// is "%"; otherwise encodeZarnMessageUnchecked.
std::string encodeZarnMessage(std::string_view msg);
// Walks msg as UTF-8: the bytes of a multi-byte character are each written as %XX (upper-case
// hex); a one-byte character is kept when printable and not "%", else %XX; a byte that starts
// no valid sequence becomes the escaped replacement character %EF%BF%BD.
std::string encodeZarnMessageUnchecked(std::string_view msg);
// Undoes the percent-encoding: unchanged when no "%" has two characters after it; otherwise
// decodeZarnMessageUnchecked.
std::string decodeZarnMessage(std::string_view msg);
// "%" and two hex digits (either case) become that byte; any other "%" and every other byte are
// copied as they are.
std::string decodeZarnMessageUnchecked(std::string_view msg);

// The status code for the HTTP/2 error code of a received RST_STREAM; nullopt for codes above
// HTTP_1_1_REQUIRED (13).
std::optional<codes::Code> http2ErrConvTab(http2::ErrCode c);
// The HTTP/2 error code with which a server resets a stream that ends with `c`: Internal,
// Canceled, Unavailable, ResourceExhausted and PermissionDenied have one; nullopt for the rest
// (the caller sends NO_ERROR).
std::optional<http2::ErrCode> statusCodeConvTab(codes::Code c);
// The status code for the HTTP status of a non-RPC response; nullopt when the table has none.
std::optional<codes::Code> HTTPStatusConvTab(int httpStatus);
// The standard reason phrase of an HTTP status ("Not Found"); empty when it has none.
std::string_view httpStatusText(int httpStatus);

// What one received header block yields.
struct parsedHeaderData {
  // "zarn-encoding".
  std::string encoding;
  // The status carried by "zarn-status-details-bin".
  std::optional<status::Status> statusGen;
  // "zarn-status".
  std::optional<uint32_t> rawStatusCode;
  // The decoded "zarn-message".
  std::string rawStatusMsg;
  // ":status".
  std::optional<int> httpStatus;
  // "zarn-timeout"; timeout is 0 when the text was malformed.
  bool timeoutSet = false;
  Duration timeout{0};
  // ":path".
  std::string method;
  // The received metadata: every field but the reserved ones (":authority", "user-agent" and a
  // valid "content-type" are kept), "-bin" values decoded, values of one name in order.
  metadata::MD mdata;
  // Decoded "zarn-tags-bin" and "zarn-trace-bin"; nullopt when not sent.
  std::optional<std::string> statsTags;
  std::optional<std::string> statsTrace;
  std::string contentSubtype;
  // The peer speaks the RPC protocol (a valid content type, or set in advance by the client for
  // trailers after a header block).
  bool isZARN = false;
  // A malformed protocol header (status error Internal).
  Error zarnErr;
  // A malformed ":status" (status error Internal).
  Error httpErr;
  // "transport: received the unexpected content-type %q", when one was seen.
  std::string contentTypeErr;
};

// The parser of one received header block.
struct decodeState {
  bool serverSide = false;
  parsedHeaderData data;
  // A metadata field was dropped for a value that did not decode (and said so in the log).
  bool droppedField = false;

  // Parses a header block (`fields` merged from HEADERS and CONTINUATION; `truncated` when the
  // framer cut it at this side's header-list limit). Errors, all status errors:
  //   - Internal "peer header list size exceeded limit" for a truncated block;
  //   - for an RPC block, the first malformed protocol header's Internal error;
  //   - for a non-RPC block, a malformed ":status" (Internal), else the code HTTPStatusConvTab
  //     gives (Internal when ":status" is missing, Unknown when the table has no entry) with
  //     constructHTTPErrMsg's text.
  // On the client an RPC block without "zarn-status" and without details gets rawStatusCode 2
  // (Unknown); it matters only when the block ends the stream.
  Error decodeHeader(std::span<const HeaderField> fields, bool truncated);

  // Takes one field into `data`; a later field of the same name overrides an earlier one,
  // except that metadata values accumulate.
  void processHeaderField(const HeaderField& f);

  // "malformed header: missing HTTP status" or "%s: HTTP status code %d", then "; " and the
  // content-type complaint ("transport: missing content-type field" when none was recorded).
  std::string constructHTTPErrMsg() const;
};

// What a header block the frame reader keeps (a non-zero kept id) parsed to, so that a stream
// that receives the block again starts from that parse; its metadata is built once and shared,
// read only.
struct keptParse {
  uint64_t id = 0;
  bool initial = true;    // parsed as a first header block (else as trailers)
  parsedHeaderData data;  // its metadata is in md
  std::shared_ptr<const metadata::MD> md;
};
using keptParses = recentSlots<keptParse, 4>;

// Gives the parse of the same kept block (`keptID`) in the same role from `kept` (made with the
// first such block, so an idle connection holds none), or parses the block with a parser made in
// *state for its side (serverSide) and role (isZARN set in advance for trailers). The block's
// metadata goes to *md. Null, with the decode error in *err, for a block that does not parse. A
// block whose metadata dropped a value is parsed every time, so the drop is logged every time.
const parsedHeaderData* decodeKept(std::optional<decodeState>& state, bool serverSide, bool isZARN,
                                   std::span<const HeaderField> fields, bool truncated,
                                   uint64_t keptID, bool initial, std::unique_ptr<keptParses>& kept,
                                   std::shared_ptr<const metadata::MD>* md, Error* err);

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP_UTIL_H_
