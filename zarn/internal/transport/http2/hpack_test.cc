// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http2/hpack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zarn/internal/transport/http2/test_util.h"

namespace zarn::internal::transport::http2 {
namespace {

class Collect final : public HpackDecoder::Sink {
 public:
  void OnHeaderField(std::string_view name, std::string_view value) override {
    fields.push_back({std::string(name), std::string(value)});
  }
  std::vector<HeaderField> fields;
};

std::vector<HeaderField> Sample() {
  return {{":method", "POST"},
          {":path", "/zarn.testing.TestService/UnaryCall"},
          {"content-type", "application/zarn"},
          {"x-bin", std::string("\x00\x01\xff\x7f", 4)},
          {"x-empty", ""},
          {"authorization", "Bearer secret", true}};
}

TEST(HpackTest, RoundTripsAcrossBlocksAtEveryFragmentSplit) {
  HpackEncoder enc;
  std::vector<uint8_t> b1, b2;
  ASSERT_FALSE(enc.Encode(Sample(), &b1));
  ASSERT_FALSE(enc.Encode(Sample(), &b2));  // refers to the table b1 filled
  EXPECT_LT(b2.size(), b1.size());
  for (size_t split = 0; split <= b1.size(); ++split) {
    SCOPED_TRACE(split);
    HpackDecoder dec;
    Collect c;
    ASSERT_FALSE(dec.Decode(std::span(b1).first(split), false, c));
    ASSERT_FALSE(dec.Decode(std::span(b1).subspan(split), true, c));
    ASSERT_FALSE(dec.Decode(b2, true, c));
    std::vector<HeaderField> want = Sample();
    std::vector<HeaderField> again = Sample();
    want.insert(want.end(), again.begin(), again.end());
    EXPECT_EQ(c.fields, want);
  }
}

TEST(HpackTest, FieldByFieldMatchesWholeBlock) {
  HpackEncoder whole, each;
  std::vector<uint8_t> a, b;
  ASSERT_FALSE(whole.Encode(Sample(), &a));
  for (const HeaderField& f : Sample()) ASSERT_FALSE(each.EncodeField(f, &b));
  EXPECT_EQ(a, b);
}

// The answer's leading ":status: 200" is written without the library; the bytes must stay those
// the library writes, and a table-size update must still open its block.
TEST(HpackTest, StatusFieldWrittenAheadMatchesTheLibrary) {
  const std::vector<HeaderField> answer = {{":status", "200"},
                                           {"content-type", "application/zarn"}};
  HpackEncoder fast, each;
  HpackDecoder dec;
  Collect c;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      ASSERT_FALSE(fast.SetMaxDynamicTableSize(0));
      ASSERT_FALSE(each.SetMaxDynamicTableSize(0));
    }
    std::vector<uint8_t> a, b;
    ASSERT_FALSE(fast.Encode(answer, &a));
    for (const HeaderField& f : answer) ASSERT_FALSE(each.EncodeField(f, &b));
    EXPECT_EQ(a, b);
    if (round == 2) {
      EXPECT_EQ(a.at(0), 0x20);  // the update to size 0, then the status
    }
    ASSERT_FALSE(dec.Decode(a, true, c));
  }
  std::vector<HeaderField> want;
  for (int i = 0; i < 4; ++i) want.insert(want.end(), answer.begin(), answer.end());
  EXPECT_EQ(c.fields, want);
}

// Blocks that repeat are written from the bytes of their last encoding while the table stays
// as it was. Mixed with blocks that add to the table (and evict from a small one), sensitive
// fields and size changes, every block must still be what the library writes field by field.
TEST(HpackTest, RepeatedBlocksMatchTheLibraryAsTheTableMoves) {
  const std::vector<std::vector<HeaderField>> common = {
      {{":status", "200"}, {"content-type", "application/zarn"}},
      {{"zarn-status", "0"}, {"zarn-message", ""}},
      {{":method", "POST"}, {":path", "/zarn.testing.TestService/UnaryCall"}, {"te", "trailers"}},
      {{":status", "200"}, {"authorization", "Bearer x", true}},
  };
  HpackEncoder cached, plain;
  HpackDecoder dec;
  ASSERT_FALSE(cached.SetMaxDynamicTableSize(256));
  ASSERT_FALSE(plain.SetMaxDynamicTableSize(256));
  std::mt19937 rng(7);
  Collect c;
  std::vector<HeaderField> want;
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    std::vector<HeaderField> block = common[rng() % common.size()];
    switch (rng() % 8) {
      case 0:  // a field never seen: enters the table, may evict the common ones
        block.push_back({"x-n", std::to_string(i)});
        break;
      case 1:
        if (rng() % 16 == 0) {
          uint32_t size = (rng() % 2) ? 0 : 256;
          ASSERT_FALSE(cached.SetMaxDynamicTableSize(size));
          ASSERT_FALSE(plain.SetMaxDynamicTableSize(size));
        }
        break;
      default:
        break;
    }
    std::vector<uint8_t> a, b;
    ASSERT_FALSE(cached.Encode(block, &a));
    for (const HeaderField& f : block) ASSERT_FALSE(plain.EncodeField(f, &b));
    ASSERT_EQ(a, b);
    ASSERT_FALSE(dec.Decode(a, true, c));
    want.insert(want.end(), block.begin(), block.end());
  }
  EXPECT_EQ(c.fields, want);
}

TEST(HpackTest, SensitiveFieldsStayOutOfTheTable) {
  HpackEncoder enc;
  std::vector<uint8_t> out;
  ASSERT_FALSE(enc.Encode({{"authorization", "Bearer x", true}}, &out));
  HpackDecoder dec;
  Collect c;
  ASSERT_FALSE(dec.Decode(out, true, c));
  EXPECT_EQ(dec.DynamicTableSize(), 0u);
  out.clear();
  ASSERT_FALSE(enc.Encode({{"x-plain", "v"}}, &out));
  ASSERT_FALSE(dec.Decode(out, true, c));
  EXPECT_EQ(dec.DynamicTableSize(), 7u + 1 + 32);
}

TEST(HpackTest, EncoderTableFollowsPeerSetting) {
  HpackEncoder enc;
  HpackDecoder dec;
  Collect c;
  std::vector<uint8_t> out;
  ASSERT_FALSE(enc.Encode({{"x-a", "1"}}, &out));
  ASSERT_FALSE(dec.Decode(out, true, c));
  EXPECT_GT(dec.DynamicTableSize(), 0u);
  // The peer shrinks its table to 0: the next block starts with a size update that empties it.
  ASSERT_FALSE(enc.SetMaxDynamicTableSize(0));
  EXPECT_EQ(enc.MaxDynamicTableSize(), 0u);
  out.clear();
  ASSERT_FALSE(enc.Encode({{"x-a", "1"}}, &out));
  ASSERT_FALSE(dec.Decode(out, true, c));
  EXPECT_EQ(dec.DynamicTableSize(), 0u);
  // A larger table than we built the encoder for is capped.
  ASSERT_FALSE(enc.SetMaxDynamicTableSize(1 << 20));
  EXPECT_EQ(enc.MaxDynamicTableSize(), kInitialHeaderTableSize);
  out.clear();
  ASSERT_FALSE(enc.Encode({{"x-a", "1"}}, &out));
  ASSERT_FALSE(dec.Decode(out, true, c));
  EXPECT_EQ(c.fields.size(), 3u);
}

TEST(HpackTest, MalformedInputFails) {
  for (std::string bad : {std::string("\x80"), std::string("\xbf"),
                          std::string("\x00\x05"
                                      "ab",
                                      4)}) {
    HpackDecoder dec;
    Collect c;
    const auto* p = reinterpret_cast<const uint8_t*>(bad.data());
    EXPECT_TRUE(dec.Decode(Bytes(p, bad.size()), true, c)) << bad.size();
  }
}

}  // namespace
}  // namespace zarn::internal::transport::http2
