// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "zarn/vantle/protobuf/any.pb.h"
#include "zarn/vantle/rpc/status.pb.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::internal::transport {
namespace {

using namespace std::chrono_literals;
using codes::Code;
using http2::ErrCode;

// ---- timeout text ----

TEST(TimeoutHeaderTest, EncodeTable) {
  struct Case {
    Duration in;
    const char* want;
  };
  // The unit is the finest one whose rounded-up count fits in 8 digits. 100s is 100000000
  // microseconds, nine digits, so it becomes 100000 milliseconds. 100000001ns is 100000.001
  // microseconds and rounds up to 100001u. 100000000s is 1666666.67 minutes and gives 1666667M.
  // Duration::max() is about 2562047.79 hours and over 153 million minutes, so only hours are left
  // for it.
  const Case cases[] = {
      {Duration(0), "0n"},
      {-1s, "0n"},
      {1ns, "1n"},
      {99999999ns, "99999999n"},
      {100000000ns, "100000u"},
      {100000001ns, "100001u"},  // rounded up
      {1s, "1000000u"},
      {100s, "100000m"},
      {1h, "3600000m"},
      {100000s, "100000S"},
      {100000000s, "1666667M"},
      {Duration::max(), "2562048H"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeTimeout(c.in), c.want) << c.in.count() << "ns";
  }
}

// Decoding clamps instead of overflowing: 2562047 is the last whole hour count a Duration holds,
// so 2562048H gives Duration::max() and its negative gives Duration::min(). The 9-character limit
// counts the sign and the unit, which leaves a signed number only 7 digits, as in "-9999999H".
TEST(TimeoutHeaderTest, DecodeTable) {
  struct Case {
    const char* in;
    // Compared only when decoding succeeds, so the Duration(0) in the error rows is a filler and
    // not a promise about the returned value.
    Duration want;
    const char* err;  // "" for success
  };
  const Case cases[] = {
      {"1S", 1s, ""},
      {"0n", Duration(0), ""},
      {"-1S", -1s, ""},
      {"+5m", 5ms, ""},
      {"7u", 7us, ""},
      {"3M", 3min, ""},
      {"2H", 2h, ""},
      {"99999999n", 99999999ns, ""},
      {"2562047H", std::chrono::hours(2562047), ""},
      {"2562048H", Duration::max(), ""},
      {"99999999H", Duration::max(), ""},
      {"-2562047H", -std::chrono::hours(2562047), ""},
      {"-2562048H", Duration::min(), ""},
      {"-9999999H", Duration::min(), ""},
      {"", Duration(0), "transport: timeout string is too short: \"\""},
      {"S", Duration(0), "transport: timeout string is too short: \"S\""},
      {"1234567890S", Duration(0), "transport: timeout string is too long: \"1234567890S\""},
      {"10x", Duration(0), "transport: timeout unit is not recognized: \"10x\""},
      {"abS", Duration(0), "parsing \"ab\": invalid syntax"},
      {"-S", Duration(0), "parsing \"-\": invalid syntax"},
      {" 1S", Duration(0), "parsing \" 1\": invalid syntax"},
      {"1.5S", Duration(0), "parsing \"1.5\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [d, err] = decodeTimeout(c.in);
    // The error text is checked first and for success rows too, so an unexpected failure shows its
    // message instead of just a wrong duration.
    EXPECT_EQ(err.ok() ? "" : err.Text(), c.err);
    if (err.ok()) {
      EXPECT_EQ(d, c.want);
    }
  }
}

// Rounding up on encode is what keeps this true: a deadline may grow slightly in transit but must
// not expire early for the peer.
TEST(TimeoutHeaderTest, DecodingTheEncodingNeverShortensTheTimeout) {
  // The values reach different units: 123456789ns becomes 123457u, 987654321012ns becomes 987655m
  // and 50000 hours become 3000000M. Duration::max() is sent as 2562048H, more than a Duration can
  // hold, and comes back as Duration::max() only because decodeTimeout clamps.
  for (Duration d : {Duration(1), Duration(999), Duration(123456789), Duration(987654321012),
                     Duration(std::chrono::hours(50000)), Duration::max()}) {
    auto [back, err] = decodeTimeout(encodeTimeout(d));
    // An Error tests true when it holds a failure, so ASSERT_FALSE means success. It ends the test
    // here because the decoded value means nothing after an error.
    ASSERT_FALSE(err) << d.count();
    EXPECT_GE(back, d) << d.count();
  }
}

// ---- binary values ----

TEST(BinHeaderTest, EncodeIsUnpaddedStandardBase64) {
  // Three bytes make four characters. A remainder of one byte makes two characters and a remainder
  // of two makes three, with no "=" to fill the group.
  EXPECT_EQ(encodeBinHeader(""), "");
  EXPECT_EQ(encodeBinHeader("f"), "Zg");
  EXPECT_EQ(encodeBinHeader("fo"), "Zm8");
  EXPECT_EQ(encodeBinHeader("foo"), "Zm9v");
  EXPECT_EQ(encodeBinHeader("foob"), "Zm9vYg");
  // The bits of FB FF BF split into the six-bit groups 62, 63, 62, 63, so this one value checks
  // both characters in which the standard and URL alphabets differ.
  EXPECT_EQ(encodeBinHeader(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(BinHeaderTest, DecodeAcceptsPaddedAndUnpadded) {
  struct Case {
    const char* in;
    std::string want;
  };
  // The length alone picks the form: "Zg==" has 4 characters and is read as padded, "Zg" has 2 and
  // is read as unpadded. "Zm9v" is a full group that needs no padding, so it reads the same in
  // both forms.
  const Case cases[] = {
      {"", ""},           {"Zg", "f"},          {"Zg==", "f"},
      {"Zm8", "fo"},      {"Zm8=", "fo"},       {"Zm9v", "foo"},
      {"Zm9vYg", "foob"}, {"Zm9vYg==", "foob"}, {"+/+/", std::string("\xfb\xff\xbf", 3)},
  };
  for (const Case& c : cases) {
    auto [v, err] = decodeBinHeader(c.in);
    EXPECT_FALSE(err) << c.in << ": " << err.Text();
    EXPECT_EQ(v, c.want) << c.in;
  }
}

TEST(BinHeaderTest, DecodeErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The offset is that of the first character that cannot be used. "Zg=" has length 3, so it is
  // read as unpadded and its "=" at offset 2 is an illegal character. "Zm9vY" ends in a lone
  // character at offset 4, whose six bits cannot fill a byte.
  const Case cases[] = {
      {"Z", "illegal base64 data at input byte 0"},      // one character carries no byte
      {"Zm9vY", "illegal base64 data at input byte 4"},  // likewise after a full group
      {"Zg=", "illegal base64 data at input byte 2"},    // "=" only in the padded form
      {"Zm9!", "illegal base64 data at input byte 3"},
      {"Zm9vY!", "illegal base64 data at input byte 5"},
      {"====", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},  // padding in the middle
      {"Zm-_", "illegal base64 data at input byte 2"},      // the URL alphabet is not accepted
  };
  for (const Case& c : cases) {
    auto [v, err] = decodeBinHeader(c.in);
    EXPECT_EQ(err.Text(), c.err) << c.in;
  }
}

TEST(BinHeaderTest, EveryByteAndLengthRoundTrips) {
  std::string all;
  // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
  // not end.
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  // The lengths are 0 to 10, then 71, 132, 193 and 254. They cover the three remainders modulo 3,
  // and so the full, one-byte and two-byte final groups.
  for (size_t len = 0; len <= all.size(); len += (len < 10 ? 1 : 61)) {
    // The input is the tail of the byte table, so short inputs are made of high bytes, which would
    // expose a sign-extension mistake; length 1 is just 0xFF.
    std::string in = all.substr(all.size() - len);
    std::string enc = encodeBinHeader(in);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto [out, err] = decodeBinHeader(enc);
    ASSERT_FALSE(err) << len;
    EXPECT_EQ(out, in) << len;
    // The padded form of the same bytes decodes the same.
    std::string padded = enc + std::string((4 - enc.size() % 4) % 4, '=');
    // Six characters gain (4 - 2) % 4 = 2 signs. The outer modulo matters for a full last group,
    // where 4 - 0 would otherwise append four signs that do not belong there.
    auto [out2, err2] = decodeBinHeader(padded);
    ASSERT_FALSE(err2) << padded;
    EXPECT_EQ(out2, in) << len;
  }
}

TEST(BinHeaderTest, MetadataValuesAreBase64OnlyUnderBinKeys) {
  // The suffix must include the dash: "key-bin" is encoded, while the bare key "bin" is treated as
  // text.
  EXPECT_EQ(encodeMetadataHeader("key-bin", "foo"), "Zm9v");
  EXPECT_EQ(encodeMetadataHeader("key", "foo"), "foo");
  EXPECT_EQ(encodeMetadataHeader("bin", "foo"), "foo");
  EXPECT_EQ(decodeMetadataHeader("key-bin", "Zm9v").first, "foo");
  EXPECT_EQ(decodeMetadataHeader("key-bin", "Zm9v").first, "foo");
  EXPECT_EQ(decodeMetadataHeader("key-bin", "Z").second.Text(),
            "illegal base64 data at input byte 0");
  // The same "Z" that fails under a "-bin" key passes here, since values of other keys are not
  // inspected.
  auto [plain, err] = decodeMetadataHeader("key", "Z");
  EXPECT_FALSE(err);
  EXPECT_EQ(plain, "Z");
}

// ---- zarn-message ----

TEST(ZarnMessageTest, EncodeTable) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Each byte that starts no valid sequence is replaced separately, so the cut-off E2 82 gives two
  // replacement characters and the three-byte surrogate gives three. The original bytes are lost
  // in that case. The last row passes its length because a plain literal would end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"hello world ~!", "hello world ~!"},
      {"100%", "100%25"},
      {"a\nb\tc", "a%0Ab%09c"},
      {"\x7f", "%7F"},
      {"h\xc3\xa9llo", "h%C3%A9llo"},                                // two-byte character
      {"\xe2\x82\xac", "%E2%82%AC"},                                 // euro sign
      {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},                          // four bytes
      {"\xff", "%EF%BF%BD"},                                         // invalid byte
      {"a\xe2\x82", "a%EF%BF%BD%EF%BF%BD"},                          // cut-off sequence
      {"\xc0\x80", "%EF%BF%BD%EF%BF%BD"},                            // overlong
      {"\xed\xa0\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD"},               // surrogate
      {"\xf4\x90\x80\x80", "%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // above U+10FFFF
      {std::string("\0x", 2), "%00x"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeZarnMessage(c.in), c.want) << c.in;
  // Called directly because encodeZarnMessage returns clean text like this without entering the
  // unchecked walk.
  EXPECT_EQ(encodeZarnMessageUnchecked("plain"), "plain");
}

TEST(ZarnMessageTest, DecodeTable) {
  struct Case {
    const char* in;
    std::string want;
  };
  // A "%" without two hex digits after it is copied and the scan moves on by one character only.
  // In "%%41" the first "%" is followed by "%4" and stays, then "%41" becomes "A", giving "%A".
  // "100%" and "%4" have no "%" with two characters after it and come back unchanged.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%41%4", "A%4"},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"%%41", "%A"},
      {"%00", std::string("\0", 1)},
      {"%EF%BF%BD", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeZarnMessage(c.in), c.want) << c.in;
  // decodeZarnMessage returns this input early, so only a direct call shows that the unchecked
  // walk does not read past the end after a final "%".
  EXPECT_EQ(decodeZarnMessageUnchecked("%"), "%");
}

// The property holds only for valid UTF-8, because invalid bytes are encoded as replacement
// characters and cannot be restored.
TEST(ZarnMessageTest, ValidUtf8RoundTrips) {
  // "%25 stays" looks encoded already. It must be sent as "%2525 stays", or the receiver would
  // turn it into "% stays".
  for (std::string s : {std::string("rpc error: \"x\"\r\n\t100%"), std::string("\xe6\x97\xa5 ok"),
                        std::string("%25 stays"), std::string("\x01\x1f\x7f")}) {
    EXPECT_EQ(decodeZarnMessage(encodeZarnMessage(s)), s);
  }
}

// ---- content type and reserved names ----

TEST(ContentTypeHeaderTest, BuildAndParse) {
  EXPECT_EQ(contentType(""), "application/zarn");
  EXPECT_EQ(contentType("proto"), "application/zarn+proto");

  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // An empty string and nullopt mean different things: the first is a valid RPC content type
  // without a subtype, the second is not an RPC content type and sends decodeHeader to its plain
  // HTTP fallback.
  const Case cases[] = {
      {"application/zarn", ""},
      {"application/zarn+proto", "proto"},
      {"application/zarn;charset=utf-8", "charset=utf-8"},
      {"application/zarn+", ""},
      {"application/zarn;", ""},
      {"application/zarnx", std::nullopt},
      {"Application/zarn", std::nullopt},
      {"application/ZARN", std::nullopt},
      {"application/json", std::nullopt},
      {"text/html", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseContentType(c.in), c.want) << c.in;
}

TEST(ReservedHeaderTest, Table) {
  // The bare ":" shows that the first character decides for pseudo-headers, with no list of known
  // names.
  for (const char* h : {":method", ":path", ":authority", ":status", ":", "content-type",
                        "user-agent", "zarn-message-type", "zarn-encoding", "zarn-message",
                        "zarn-status", "zarn-timeout", "zarn-status-details-bin", "te"}) {
    EXPECT_TRUE(isReservedHeader(h)) << h;
  }
  // Names outside the ":" rule must match in full and in lower case: "tea" is not caught by "te",
  // nor "Content-Type" by "content-type". Sharing the "zarn-" prefix does not reserve a name
  // either, so the tags and trace fields stay in the metadata.
  for (const char* h : {"zarn-previous-rpc-attempts", "zarn-tags-bin", "zarn-trace-bin", "custom",
                        "content-length", "tea", "", "Content-Type"}) {
    EXPECT_FALSE(isReservedHeader(h)) << h;
  }
}

// ---- conversion tables ----

TEST(ConvTabTest, Http2ErrorToStatus) {
  const std::pair<uint32_t, Code> want[] = {
      {0, Code::Internal},          {1, Code::Internal},    {2, Code::Internal},
      {3, Code::ResourceExhausted}, {4, Code::Internal},    {5, Code::Internal},
      {6, Code::Internal},          {7, Code::Unavailable}, {8, Code::Canceled},
      {9, Code::Internal},          {10, Code::Internal},   {11, Code::ResourceExhausted},
      {12, Code::PermissionDenied}, {13, Code::Internal},
  };
  for (auto [h2, code] : want) {
    EXPECT_EQ(http2ErrConvTab(static_cast<ErrCode>(h2)), code) << h2;
  }
  // The code is a 32-bit number chosen by the peer, so values beyond the table must give nullopt
  // and not index past its end. 14 is the first such value and 0xFFFFFFFF the largest.
  for (uint32_t h2 : {14u, 255u, 0xFFFFFFFFu}) {
    EXPECT_EQ(http2ErrConvTab(static_cast<ErrCode>(h2)), std::nullopt) << h2;
  }
}

TEST(ConvTabTest, StatusToHttp2Error) {
  // The loop goes through _maxCode + 1, so the lookup is also tried with numbers at and past that
  // bound.
  for (uint32_t c = 0; c < codes::_maxCode + 2; c++) {
    Code code = static_cast<Code>(c);
    // Stays nullopt unless a case below sets it, so a code newly added to the table fails here
    // until this switch lists it. The five pairs also agree with the opposite table:
    // kRefusedStream is HTTP/2 code 7, which http2ErrConvTab maps back to Unavailable.
    std::optional<ErrCode> want;
    switch (code) {
      case Code::Internal:
        want = ErrCode::kInternal;
        break;
      case Code::Canceled:
        want = ErrCode::kCancel;
        break;
      case Code::Unavailable:
        want = ErrCode::kRefusedStream;
        break;
      case Code::ResourceExhausted:
        want = ErrCode::kEnhanceYourCalm;
        break;
      case Code::PermissionDenied:
        want = ErrCode::kInadequateSecurity;
        break;
      default:
        break;
    }
    EXPECT_EQ(statusCodeConvTab(code), want) << c;
  }
}

TEST(ConvTabTest, HttpStatusToStatus) {
  // nullopt is not success: decodeHeader reports Unknown for such a status, 200 included, when the
  // block is not an RPC block.
  const std::pair<int, std::optional<Code>> want[] = {
      {400, Code::Internal},      {401, Code::Unauthenticated}, {403, Code::PermissionDenied},
      {404, Code::Unimplemented}, {429, Code::Unavailable},     {502, Code::Unavailable},
      {503, Code::Unavailable},   {504, Code::Unavailable},     {200, std::nullopt},
      {418, std::nullopt},        {500, std::nullopt},          {-1, std::nullopt},
  };
  for (auto [http, code] : want) EXPECT_EQ(HTTPStatusConvTab(http), code) << http;
  EXPECT_EQ(httpStatusText(503), "Service Unavailable");
  EXPECT_EQ(httpStatusText(299), "");
}

// ---- decodeHeader ----

// Parses one block; `afterHeader` is the client's note that a header block came earlier.
struct Decoded {
  // The whole parser is returned with the error, so a test can read what was stored in st.data
  // even after a failed parse.
  decodeState st;
  Error err;
};
Decoded Decode(std::vector<HeaderField> fields, bool serverSide, bool afterHeader = false,
               bool truncated = false) {
  Decoded d;
  d.st.serverSide = serverSide;
  // Must be set before decodeHeader runs, since it decides whether a block without a content type
  // is parsed as trailers or rejected as a plain HTTP answer.
  d.st.data.isZARN = afterHeader;
  d.err = d.st.decodeHeader(fields, truncated);
  return d;
}

// A failed ASSERT_TRUE returns from this helper only; the calling test goes on. Both code and text
// are compared, because several failures share Code::Internal and differ only in their message.
void ExpectStatusError(const Error& err, Code code, const std::string& msg) {
  ASSERT_TRUE(err) << "want " << codes::ToString(code) << " " << msg;
  status::Status st = status::Convert(err);
  EXPECT_EQ(st.Code(), code) << st.Message();
  EXPECT_EQ(st.Message(), msg);
}

// Returns a pointer into d's map, valid only while d is alive and unchanged, or nullptr when the
// key is absent.
const std::vector<std::string>* Values(const parsedHeaderData& d, const std::string& key) {
  auto it = d.mdata.map().find(key);
  return it == d.mdata.map().end() ? nullptr : &it->second;
}

TEST(DecodeHeaderTest, TruncatedBlockFailsWhateverItHolds) {
  auto d = Decode({{":status", "200"}, {"content-type", "application/zarn"}}, false, false, true);
  ExpectStatusError(d.err, Code::Internal, "peer header list size exceeded limit");
  // An empty block would also fail with Internal for its missing status, so the message is what
  // proves that truncation is reported first.
  d = Decode({}, true, false, true);
  ExpectStatusError(d.err, Code::Internal, "peer header list size exceeded limit");
}

TEST(DecodeHeaderTest, ServerRequestFieldByField) {
  auto d = Decode(
      {
          {":method", "POST"},
          {":scheme", "http"},
          {":path", "/zarn.testing.TestService/UnaryCall"},
          {":authority", "localhost:1234"},
          {"content-type", "application/zarn+proto"},
          {"user-agent", "zarn-c++/1.0"},
          {"te", "trailers"},
          {"zarn-encoding", "gzip"},
          {"zarn-message-type", "foo"},
          {"zarn-timeout", "1S"},
          {"zarn-tags-bin", "AAE"},
          {"zarn-previous-rpc-attempts", "1"},
          {"custom", "v1"},
          {"custom-bin", "AP8="},
          {"custom", "v2"},
      },
      true);
  ASSERT_FALSE(d.err) << d.err.Text();
  const parsedHeaderData& p = d.st.data;
  EXPECT_TRUE(p.isZARN);
  EXPECT_EQ(p.method, "/zarn.testing.TestService/UnaryCall");
  EXPECT_EQ(p.encoding, "gzip");
  EXPECT_EQ(p.contentSubtype, "proto");
  EXPECT_TRUE(p.timeoutSet);
  EXPECT_EQ(p.timeout, 1s);
  // "AAE" holds the six-bit groups 0, 0, 4, which are the bytes 00 01. The explicit length keeps
  // the leading NUL from ending the expected string.
  EXPECT_EQ(p.statsTags, std::string("\x00\x01", 2));
  // nullopt tells a field that was not sent apart from one sent with an empty value.
  EXPECT_EQ(p.statsTrace, std::nullopt);
  EXPECT_FALSE(p.rawStatusCode) << "the server side does not default the status";

  // Comparing the full map also catches a field that should have been left out, such as ":path",
  // "te" or "zarn-timeout". "zarn-tags-bin" appears both here and in statsTags. The two "custom"
  // values keep their order although another field stood between them.
  metadata::MD::Map want = {
      {":authority", {"localhost:1234"}},
      {"content-type", {"application/zarn+proto"}},
      {"user-agent", {"zarn-c++/1.0"}},
      {"zarn-tags-bin", {std::string("\x00\x01", 2)}},
      {"zarn-previous-rpc-attempts", {"1"}},
      {"custom", {"v1", "v2"}},
      {"custom-bin", {std::string("\x00\xff", 2)}},
  };
  EXPECT_EQ(p.mdata.map(), want);
}

TEST(DecodeHeaderTest, ContentSubtypeAfterSemicolon) {
  auto d = Decode({{":path", "/s/m"}, {"content-type", "application/zarn;charset=utf-8"}}, true);
  ASSERT_FALSE(d.err);
  EXPECT_TRUE(d.st.data.isZARN);
  EXPECT_EQ(d.st.data.contentSubtype, "charset=utf-8");
}

TEST(DecodeHeaderTest, ClientHeaderAndTrailers) {
  // Response header: RPC block without a status; the default matters only if it ended the stream.
  auto h = Decode({{":status", "200"}, {"content-type", "application/zarn"}, {"k", "v"}}, false);
  ASSERT_FALSE(h.err);
  EXPECT_EQ(h.st.data.httpStatus, 200);
  // This is the client's default for a missing "zarn-status", not something the peer sent.
  EXPECT_EQ(h.st.data.rawStatusCode, 2u);
  EXPECT_EQ(*Values(h.st.data, "k"), std::vector<std::string>{"v"});

  // Trailers after a header block need no content type; a missing zarn-status means Unknown.
  auto t = Decode({{"t", "1"}}, false, true);
  ASSERT_FALSE(t.err);
  EXPECT_EQ(t.st.data.rawStatusCode, static_cast<uint32_t>(Code::Unknown));
  EXPECT_EQ(t.st.data.rawStatusMsg, "");

  auto t2 = Decode({{"zarn-status", "5"}, {"zarn-message", "not%20here"}}, false, true);
  ASSERT_FALSE(t2.err);
  EXPECT_EQ(t2.st.data.rawStatusCode, 5u);
  // The stored message is already percent-decoded, so users of rawStatusMsg must not decode it
  // again.
  EXPECT_EQ(t2.st.data.rawStatusMsg, "not here");
  EXPECT_EQ(Values(t2.st.data, "zarn-status"), nullptr) << "reserved names are not metadata";
}

TEST(DecodeHeaderTest, StatusDetailsBecomeTheStatus) {
  vantle::rpc::Status proto;
  proto.set_code(static_cast<int32_t>(Code::NotFound));
  proto.set_message("no such thing");
  // A detail entry makes the message more than a code and text, so the test can see that the
  // details survive the trip.
  proto.add_details()->set_type_url("type.example/x");
  std::string bytes;
  ASSERT_TRUE(proto.SerializeToString(&bytes));
  auto d = Decode({{"zarn-status", "5"}, {"zarn-status-details-bin", encodeBinHeader(bytes)}},
                  false, true);
  ASSERT_FALSE(d.err) << d.err.Text();
  ASSERT_TRUE(d.st.data.statusGen);
  EXPECT_EQ(d.st.data.statusGen->Code(), Code::NotFound);
  EXPECT_EQ(d.st.data.statusGen->Message(), "no such thing");
  ASSERT_TRUE(d.st.data.statusGen->Proto());
  EXPECT_EQ(d.st.data.statusGen->Proto()->details_size(), 1);

  // Details alone also count as a status: no Unknown default.
  auto d2 = Decode({{"zarn-status-details-bin", encodeBinHeader(bytes)}}, false, true);
  ASSERT_FALSE(d2.err);
  // Contrast with the trailers that carry neither field, where the client fills in 2. Here
  // statusGen already gives the outcome, so rawStatusCode stays empty.
  EXPECT_FALSE(d2.st.data.rawStatusCode);
}

TEST(DecodeHeaderTest, MalformedProtocolHeadersFailAnRpcBlock) {
  struct Case {
    HeaderField field;
    const char* msg;
  };
  // The status is parsed as an unsigned 32-bit number: "-1" is a syntax error because of its sign,
  // and 4294967296 is 2^32, one past the largest value. The encoded 0xFF is valid base64 but not a
  // valid message, since it announces a continuation byte that never comes, so it reaches the
  // protobuf error instead of the base64 one.
  const Case cases[] = {
      {{"zarn-timeout", "10x"},
       "transport: malformed time-out: transport: timeout unit is not recognized: \"10x\""},
      {{"zarn-timeout", "1"},
       "transport: malformed time-out: transport: timeout string is too "
       "short: \"1\""},
      {{"zarn-status", "abc"}, "transport: malformed zarn-status: parsing \"abc\": invalid syntax"},
      {{"zarn-status", "-1"}, "transport: malformed zarn-status: parsing \"-1\": invalid syntax"},
      {{"zarn-status", "4294967296"},
       "transport: malformed zarn-status: parsing \"4294967296\": value out of range"},
      {{"zarn-tags-bin", "A"},
       "transport: malformed zarn-tags-bin: illegal base64 data at input byte 0"},
      {{"zarn-trace-bin", "AA!A"},
       "transport: malformed zarn-trace-bin: illegal base64 data at input byte 2"},
      {{"zarn-status-details-bin", "A"},
       "transport: malformed zarn-status-details-bin: illegal base64 data at input byte 0"},
      {{"zarn-status-details-bin", encodeBinHeader("\xff")},
       "transport: malformed zarn-status-details-bin: proto: cannot parse invalid wire-format "
       "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field.name + "=" + c.field.value);
    for (bool server : {true, false}) {
      // The content type is needed to make this an RPC block; without it the plain HTTP error
      // would be returned in place of the malformed header's.
      auto d = Decode({{"content-type", "application/zarn"}, c.field}, server);
      ExpectStatusError(d.err, Code::Internal, c.msg);
    }
  }
  auto d = Decode({{"content-type", "application/zarn"}, {"zarn-timeout", "x"}}, true);
  // timeoutSet records that the header was present, even when its text is malformed, so it must
  // not be taken as proof of a usable timeout.
  EXPECT_TRUE(d.st.data.timeoutSet);
  EXPECT_EQ(d.st.data.timeout, Duration(0));
}

TEST(DecodeHeaderTest, UndecodableMetadataIsDroppedAndTheBlockSucceeds) {
  const std::vector<HeaderField> fields = {
      {"content-type", "application/zarn"}, {"k-bin", "A"}, {"k", "ok"}};
  {
    // The inner braces end this capture before the verbose one below starts, so the two do not
    // overlap.
    zarnlog::LogCapture quiet(0);
    auto d = Decode(fields, true);
    ASSERT_FALSE(d.err);
    EXPECT_EQ(Values(d.st.data, "k-bin"), nullptr);
    EXPECT_EQ(*Values(d.st.data, "k"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(quiet.Messages().empty()) << "transport lines need verbosity 2";
  }
  zarnlog::LogCapture verbose(2);
  ASSERT_FALSE(Decode(fields, true).err);
  // Exactly one line is expected for the one dropped field, and it quotes the value as received,
  // not decoded.
  EXPECT_EQ(verbose.Messages(),
            std::vector<std::string>{"ERROR: Failed to decode metadata header (\"k-bin\", \"A\"): "
                                     "illegal base64 data at input byte 0"});
}

TEST(DecodeHeaderTest, LaterFieldsOverrideEarlierOnes) {
  auto d = Decode({{"content-type", "application/zarn"},
                   {"zarn-encoding", "gzip"},
                   {"zarn-encoding", "identity"},
                   {"zarn-timeout", "1S"},
                   {"zarn-timeout", "2m"},
                   {":path", "/a/b"},
                   {":path", "/c/d"}},
                  true);
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.st.data.encoding, "identity");
  // The unit is case-sensitive: "m" is milliseconds and "M" is minutes.
  EXPECT_EQ(d.st.data.timeout, 2ms);
  EXPECT_EQ(d.st.data.method, "/c/d");
}

TEST(DecodeHeaderTest, PlainHttpAnswers) {
  struct Case {
    const char* name;
    std::vector<HeaderField> fields;
    Code code;
    const char* msg;
  };
  // A status missing from the table gives Unknown, while a missing ":status" gives Internal. A
  // malformed ":status" is reported alone, without the content-type complaint, although
  // "text/plain" is also unexpected. In the last row the bad timeout is ignored because the block
  // never proved to be an RPC block.
  const Case cases[] = {
      {"503 html",
       {{":status", "503"}, {"content-type", "text/html"}},
       Code::Unavailable,
       "Service Unavailable: HTTP status code 503; transport: received the unexpected "
       "content-type \"text/html\""},
      {"404 without content type",
       {{":status", "404"}},
       Code::Unimplemented,
       "Not Found: HTTP status code 404; transport: missing content-type field"},
      {"418",
       {{":status", "418"}},
       Code::Unknown,
       "I'm a teapot: HTTP status code 418; transport: missing content-type field"},
      {"status without phrase",
       {{":status", "299"}},
       Code::Unknown,
       ": HTTP status code 299; transport: missing content-type field"},
      {"200 with the wrong case of content type",
       {{":status", "200"}, {"content-type", "Application/zarn"}},
       Code::Unknown,
       "OK: HTTP status code 200; transport: received the unexpected content-type "
       "\"Application/zarn\""},
      {"no status, no content type",
       {{"x", "y"}},
       Code::Internal,
       "malformed header: missing HTTP status; transport: missing content-type field"},
      {"malformed status",
       {{":status", "abc"}, {"content-type", "text/plain"}},
       Code::Internal,
       "transport: malformed http-status: parsing \"abc\": invalid syntax"},
      {"protocol errors do not count outside the protocol",
       {{":status", "502"}, {"zarn-timeout", "bad"}},
       Code::Unavailable,
       "Bad Gateway: HTTP status code 502; transport: missing content-type field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Decode(c.fields, false);
    ExpectStatusError(d.err, c.code, c.msg);
  }
  // The server side applies the same rule to a request that is not an RPC.
  auto s = Decode({{":path", "/a/b"}}, true);
  // A request carries no ":status", so on the server a block without a valid content type ends in
  // the missing-status text.
  ExpectStatusError(s.err, Code::Internal,
                    "malformed header: missing HTTP status; transport: missing content-type field");
}

}  // namespace
}  // namespace zarn::internal::transport
