// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/conn/record_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zarn::credentials::dwex::conn {
namespace {

// A frame with message length `length` and `length` bytes behind the field (their values do not
// matter to the parser).
std::vector<uint8_t> Frame(uint32_t length, uint8_t fill) {
  // The field's four bytes get `fill` too, until StoreU32LE overwrites them. Frame(20, 0xaa) is 24
  // bytes: 14 00 00 00, then twenty times 0xaa.
  std::vector<uint8_t> b(MsgLenFieldSize + length, fill);
  StoreU32LE(b.data(), length);
  return b;
}

// The frames take 24 and 9 bytes, so the prefixes run from 0 to 33. Below 24 nothing is found.
// From 24 on the first frame is found and the rest has len - 24 bytes, even at 33, where a second
// whole frame waits: one call parses one frame.
TEST(dwexParseFramedMsgTest, EveryPrefixOfTwoFrames) {
  std::vector<uint8_t> first = Frame(20, 0xaa);
  std::vector<uint8_t> bytes = first;
  std::vector<uint8_t> second = Frame(5, 0xbb);
  bytes.insert(bytes.end(), second.begin(), second.end());
  for (size_t len = 0; len <= bytes.size(); ++len) {
    SCOPED_TRACE(len);
    std::span<const uint8_t> in(bytes.data(), len);
    FramedMsg m = ParseFramedMsg(in, dwexRecordLengthLimit);
    ASSERT_FALSE(m.err);
    if (len < first.size()) {
      EXPECT_TRUE(m.frame.empty());
      // Comparing pointers, not contents, checks that the result views the caller's bytes instead
      // of a copy.
      EXPECT_EQ(m.rest.data(), in.data());
      EXPECT_EQ(m.rest.size(), len);
      continue;
    }
    EXPECT_EQ(m.frame.data(), bytes.data());
    EXPECT_EQ(m.frame.size(), first.size());
    EXPECT_EQ(m.rest.data(), bytes.data() + first.size());
    EXPECT_EQ(m.rest.size(), len - first.size());
  }
}

TEST(dwexParseFramedMsgTest, LengthAgainstTheLimit) {
  struct Case {
    uint32_t length;
    uint32_t limit;
    const char* err;  // nullptr: a frame, once its bytes are there
  } cases[] = {
      {0, dwexRecordLengthLimit, nullptr},
      {3, dwexRecordLengthLimit, nullptr},
      {dwexRecordLengthLimit, dwexRecordLengthLimit, nullptr},
      {dwexRecordLengthLimit + 1, dwexRecordLengthLimit,
       "received the frame length 1048577 larger than the limit 1048576"},
      {UINT32_MAX, dwexRecordLengthLimit,
       "received the frame length 4294967295 larger than the limit 1048576"},
      {UINT32_MAX, UINT32_MAX, nullptr},
      {11, 10, "received the frame length 11 larger than the limit 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The limit is decided from the 4 length bytes alone.
    uint8_t field[MsgLenFieldSize];
    StoreU32LE(field, c.length);
    FramedMsg head = ParseFramedMsg(field, c.limit);
    if (c.err != nullptr) {
      EXPECT_EQ(head.err.Text(), c.err);
      EXPECT_TRUE(head.frame.empty());
      continue;
    }
    EXPECT_FALSE(head.err);
    // With just the field present, length 0 is already a whole frame of 4 bytes. For UINT32_MAX
    // under an equal limit the size needed is 4294967299; if the sum wrapped to 3, these 4 bytes
    // would wrongly pass for a frame.
    EXPECT_EQ(head.frame.empty(), c.length > 0);
    if (c.length > dwexRecordLengthLimit) continue;  // too large to build
    std::vector<uint8_t> whole = Frame(c.length, 0);
    FramedMsg m = ParseFramedMsg(whole, c.limit);
    EXPECT_FALSE(m.err);
    EXPECT_EQ(m.frame.size(), whole.size());
    EXPECT_TRUE(m.rest.empty());
  }
}

// Length 2 makes a 6-byte frame and leaves 0xcc behind it. Read as big-endian the field would be
// 33554432, which is above the limit, so the parse would fail.
TEST(dwexParseFramedMsgTest, LengthIsLittleEndian) {
  const uint8_t b[] = {0x02, 0x00, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
  FramedMsg m = ParseFramedMsg(b, dwexRecordLengthLimit);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.frame.size(), 6u);
  EXPECT_EQ(m.rest.size(), 1u);
  EXPECT_EQ(LoadU32LE(b), 2u);
}

}  // namespace
}  // namespace zarn::credentials::dwex::conn
