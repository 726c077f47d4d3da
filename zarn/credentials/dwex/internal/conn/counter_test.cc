// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/conn/counter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zarn::credentials::dwex::conn {
namespace {

using internal::ClientSide;
using internal::ServerSide;

// Checks the counter that supplies frame nonces: which side and direction carry the sender's
// marker, how the little-endian count carries, and how it ends. Counters come from the two factory
// functions and are stepped with Inc or placed with SetCount. Value is then compared as a full
// 12-byte array, so a stray change to a marker byte shows up too.
Counter::Bytes ValueOf(const Counter& c) {
  auto [v, err] = c.Value();
  EXPECT_FALSE(err);
  return v;
}

TEST(dwexCounterTest, MarkerBySideAndDirection) {
  // Frames a server sends carry 0x80 in byte 11; frames a client sends carry 0.
  struct Case {
    const char* name;
    Counter counter;
    uint8_t marker;
  } cases[] = {
      {"client in", NewInCounter(ClientSide, 8), 0x80},
      {"client out", NewOutCounter(ClientSide, 8), 0},
      {"server in", NewInCounter(ServerSide, 8), 0},
      {"server out", NewOutCounter(ServerSide, 8), 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh counter stands at 0, so every byte except the marker must be zero.
    Counter::Bytes want{};
    want[11] = c.marker;
    EXPECT_EQ(ValueOf(c.counter), want);
  }
}

TEST(dwexCounterTest, CountsLittleEndianWithCarry) {
  Counter c = NewOutCounter(ServerSide, 8);
  // The 256th step wraps byte 0 from 0xff to 0 and carries 1 into byte 1.
  for (int i = 0; i < 256; ++i) c.Inc();
  Counter::Bytes want{};
  want[1] = 1;
  want[11] = 0x80;
  EXPECT_EQ(ValueOf(c), want);

  // A carry that runs through seven bytes, and leaves the marker bytes alone.
  CounterInternal::SetCount(c, 0x00ffffffffffffffull);
  c.Inc();
  want = {};
  want[7] = 1;
  want[11] = 0x80;
  EXPECT_EQ(ValueOf(c), want);
}

TEST(dwexCounterTest, WrapMakesItInvalidForGood) {
  for (internal::Side side : {ClientSide, ServerSide}) {
    SCOPED_TRACE(side);
    Counter c = NewInCounter(side, 8);
    CounterInternal::SetCount(c, UINT64_MAX);
    auto [last, err] = c.Value();
    ASSERT_FALSE(err);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(last[i], 0xff);
    c.Inc();
    // The all-0xff value was still served above; only the Inc after it ends the counter.
    EXPECT_EQ(c.Value().second, errInvalidCounter());
    EXPECT_EQ(c.Value().second.Text(), "invalid counter");
    // Counting on does not bring it back through zero.
    for (int i = 0; i < 3; ++i) c.Inc();
    EXPECT_EQ(c.Value().second, errInvalidCounter());
  }
}

TEST(dwexCounterTest, OverflowLenBoundsTheCount) {
  // With two counting bytes, 65535 steps reach ff ff, which is still valid, and one more wraps
  // both.
  Counter c = NewOutCounter(ClientSide, 2);
  for (int i = 0; i < 65535; ++i) c.Inc();
  EXPECT_FALSE(c.Value().second);
  c.Inc();
  EXPECT_EQ(c.Value().second, errInvalidCounter());
}

}  // namespace
}  // namespace zarn::credentials::dwex::conn
