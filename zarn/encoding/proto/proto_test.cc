// SPDX-License-Identifier: Apache-2.0
#include "zarn/encoding/proto/proto.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zarn/encoding/proto/testdata/required_message.pb.h"
#include "zarn/encoding/proto/testdata/test_message.pb.h"

namespace zarn::encoding::proto {
namespace {

using testdata::RequiredMessage;
using testdata::TestMessage;

// A message whose encoding is exactly `n` bytes (n >= 2): field 1 with n - 2 bytes of text.
TestMessage OfSize(size_t n) {
  TestMessage m;
  m.set_name(std::string(n - 2, 'x'));
  return m;
}

TEST(ProtoCodecTest, RecordReservesTheLastEncodedLength) {
  cachedProtoBuffer cb;
  EXPECT_EQ(cb.lastMarshaledSize, 16u);

  // A fresh record reserves 16 bytes even for a tiny message (a 3-byte string alone would fit
  // the string's inline buffer of 15).
  auto [tiny, err] = marshal(OfSize(3), &cb);
  ASSERT_FALSE(err);
  EXPECT_EQ(tiny.size(), 3u);
  EXPECT_GE(tiny.capacity(), 16u);
  EXPECT_EQ(cb.lastMarshaledSize, 3u);

  auto [twenty, err2] = marshal(OfSize(20), &cb);
  ASSERT_FALSE(err2);
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(cb.lastMarshaledSize, 20u);
  const std::string twenty_copy = twenty;

  // The next encoding starts from 20 bytes of room, and leaves the earlier result alone.
  auto [small, err3] = marshal(OfSize(3), &cb);
  ASSERT_FALSE(err3);
  EXPECT_GE(small.capacity(), 20u);
  EXPECT_EQ(twenty, twenty_copy);
  EXPECT_NE(static_cast<const void*>(twenty.data()), static_cast<const void*>(small.data()));

  TestMessage back;
  ASSERT_FALSE(codec().Unmarshal(twenty, &back));
  EXPECT_EQ(back.name(), std::string(18, 'x'));
}

TEST(ProtoCodecTest, LastSizeIsCappedAtInt32Max) {
  struct Case {
    size_t n;
    uint32_t want;
  };
  const Case cases[] = {{0, 0},
                        {20, 20},
                        {2147483646u, 2147483646u},
                        {2147483647u, 2147483647u},
                        {2147483648u, 2147483647u},
                        {size_t{1} << 40, 2147483647u}};
  for (const Case& c : cases) EXPECT_EQ(capMarshaledSize(c.n), c.want) << c.n;
}

TEST(ProtoCodecTest, UnmarshalReplacesInsteadOfMerging) {
  TestMessage src;
  src.set_id(7);
  src.add_items("a");
  auto [bytes, err] = codec().Marshal(src);
  ASSERT_FALSE(err);

  TestMessage dst;
  dst.set_name("stale");
  dst.add_items("stale");
  ASSERT_FALSE(codec().Unmarshal(bytes, &dst));
  EXPECT_EQ(dst.name(), "");
  EXPECT_EQ(dst.id(), 7);
  ASSERT_EQ(dst.items_size(), 1);
  EXPECT_EQ(dst.items(0), "a");

  // Empty bytes decode to the empty message.
  ASSERT_FALSE(codec().Unmarshal("", &dst));
  EXPECT_EQ(dst.ByteSizeLong(), 0u);
}

TEST(ProtoCodecTest, ErrorsOfTheRuntime) {
  TestMessage m;
  zarn::Error bad = codec().Unmarshal(std::string("\x0a\x05"
                                                  "ab",
                                                  4),
                                      &m);  // truncated field
  EXPECT_EQ(bad.Text(), "proto: cannot parse invalid wire-format data");

  RequiredMessage missing;
  missing.set_note("n");
  auto [bytes, err] = codec().Marshal(missing);
  EXPECT_EQ(err.Text(), "proto: required fields not set: id");
  EXPECT_TRUE(bytes.empty());

  RequiredMessage into;
  EXPECT_EQ(codec().Unmarshal(std::string("\x12\x01n", 3), &into).Text(),
            "proto: required fields not set: id");
}

// Decoding from pieces gives what decoding the whole does, whether the message comes in one
// piece (decoded from it directly) or in several, and a bad or incomplete message fails alike.
TEST(ProtoCodecTest, UnmarshalFromPiecesMatchesUnmarshal) {
  TestMessage src;
  src.set_name(std::string(40, 'n'));
  src.set_id(9);
  src.add_items("first");
  src.add_items(std::string(100, 'i'));
  auto [bytes, err] = codec().Marshal(src);
  ASSERT_FALSE(err);
  const std::string truncated = bytes.substr(0, bytes.size() - 3);
  const int whole = static_cast<int>(bytes.size());

  struct Case {
    const std::string* data;
    int piece;
    bool ok;
  };
  const std::vector<Case> cases = {
      {&bytes, whole, true},  {&bytes, whole + 10, true}, {&bytes, 1, true},
      {&bytes, 7, true},      {&bytes, whole - 1, true},  {&truncated, whole, false},
      {&truncated, 5, false},
  };
  for (const Case& c : cases) {
    google::protobuf::io::ArrayInputStream in(c.data->data(), static_cast<int>(c.data->size()),
                                              c.piece);
    TestMessage dst;
    dst.set_name("stale");
    zarn::Error uerr = codec().UnmarshalFrom(&in, c.data->size(), &dst);
    SCOPED_TRACE(c.piece);
    if (!c.ok) {
      EXPECT_EQ(uerr.Text(), "proto: cannot parse invalid wire-format data");
      continue;
    }
    ASSERT_FALSE(uerr) << uerr.Text();
    EXPECT_EQ(dst.SerializeAsString(), bytes);
  }

  // No bytes at all: the empty message, stale fields gone.
  google::protobuf::io::ArrayInputStream none("", 0);
  TestMessage dst;
  dst.set_id(3);
  ASSERT_FALSE(codec().UnmarshalFrom(&none, 0, &dst));
  EXPECT_EQ(dst.ByteSizeLong(), 0u);

  // A missing required field is found on either path.
  std::string req("\x12\x01n", 3);
  for (int piece : {3, 1}) {
    google::protobuf::io::ArrayInputStream in(req.data(), 3, piece);
    RequiredMessage into;
    EXPECT_EQ(codec().UnmarshalFrom(&in, 3, &into).Text(), "proto: required fields not set: id");
  }
}

TEST(ProtoCodecTest, ConcurrentMarshalsFromManyThreads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 1; i < 200; ++i) {
        TestMessage m = OfSize(2 + (i * (t + 1)) % 100);
        m.set_id(i);
        auto [bytes, err] = codec().Marshal(m);
        ASSERT_FALSE(err);
        TestMessage back;
        ASSERT_FALSE(codec().Unmarshal(bytes, &back));
        ASSERT_EQ(back.id(), i);
        ASSERT_EQ(back.name(), m.name());
      }
    });
  }
  for (auto& t : ts) t.join();
}

TEST(ProtoCodecTest, InitRegistersExactlyProto) {
  Init();
  Init();
  const Codec* c = GetCodec("proto");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Name(), "proto");
  EXPECT_EQ(GetCodec("PROTO"), nullptr);
  EXPECT_EQ(GetCompressor("proto"), nullptr);
}

}  // namespace
}  // namespace zarn::encoding::proto
