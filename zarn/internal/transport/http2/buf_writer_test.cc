// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http2/buf_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zarn/internal/transport/http2/test_util.h"

namespace zarn::internal::transport::http2 {
namespace {

using testing::MemWriter;

TEST(BufWriterTest, BatchesUntilTheBatchSizeOrFlush) {
  MemWriter conn;
  bufWriter w(conn, 10);
  int flushes = 0;
  w.set_on_flush([&flushes] { ++flushes; });
  EXPECT_EQ(w.Write("abc", 3).first, 3u);
  EXPECT_EQ(w.Write("def", 3).first, 3u);
  EXPECT_EQ(conn.calls, 0);
  EXPECT_EQ(w.buffered(), 6u);
  // Reaching the batch size flushes everything buffered in one write.
  EXPECT_EQ(w.Write("ghijk", 5).first, 5u);
  EXPECT_EQ(conn.calls, 1);
  EXPECT_EQ(conn.out, "abcdefghijk");
  EXPECT_EQ(w.buffered(), 0u);
  EXPECT_EQ(flushes, 1);
  // Nothing buffered: Flush writes nothing.
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(conn.calls, 1);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(w.Write("x", 1).first, 1u);
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(conn.calls, 2);
  EXPECT_EQ(conn.out, "abcdefghijkx");
}

TEST(BufWriterTest, LargeWriteLeavesInBatchesOfAtMostTwice) {
  MemWriter conn;
  bufWriter w(conn, 4);
  std::string big = "0123456789abcdefghij";  // 20 bytes
  auto [n, err] = w.Write(big.data(), big.size());
  EXPECT_EQ(n, big.size());
  EXPECT_FALSE(err);
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(conn.out, big);
  // Each write to the connection carried between one and two batches.
  EXPECT_EQ(conn.calls, 3);
}

TEST(BufWriterTest, WriteErrorSticks) {
  MemWriter conn;
  conn.fail_at = 0;
  bufWriter w(conn, 8);
  EXPECT_EQ(w.Write("1234", 4).first, 4u);
  Error err = w.Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "broken pipe");
  EXPECT_EQ(w.err(), err);
  auto [n, err2] = w.Write("5678", 4);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err2, err);
  EXPECT_EQ(w.Flush(), err);
  EXPECT_EQ(conn.calls, 1);  // the connection is not touched again
}

TEST(BufWriterTest, FailedAutoFlushReportsBytesTaken) {
  MemWriter conn;
  conn.fail_at = 0;
  bufWriter w(conn, 4);
  auto [n, err] = w.Write("0123456789abcdef", 16);
  EXPECT_TRUE(err);
  EXPECT_EQ(n, 8u);  // the first batch (twice the batch size fits) was taken, then the flush failed
}

TEST(BufWriterTest, HeldPiecesKeepWireOrderAndLiveUntilWritten) {
  MemWriter conn;
  bufWriter w(conn, 1024);
  auto a = std::make_shared<const std::string>(bufWriter::kMinHeld, 'a');
  auto b = std::make_shared<const std::string>(bufWriter::kMinHeld + 1, 'b');
  std::weak_ptr<const std::string> wa = a, wb = b;
  // Copied bytes before, between and after held pieces; a short piece is copied at once.
  EXPECT_EQ(w.Write("h1", 2).first, 2u);
  EXPECT_EQ(w.WriteHeld(a->data(), a->size(), a).first, a->size());
  EXPECT_EQ(w.Write("h2", 2).first, 2u);
  EXPECT_EQ(w.WriteHeld(b->data(), b->size(), b).first, b->size());
  EXPECT_EQ(w.WriteHeld("tiny", 4, nullptr).first, 4u);
  std::string expect = "h1" + *a + "h2" + *b + "tiny";
  a.reset();
  b.reset();
  EXPECT_FALSE(wa.expired());  // held, not written yet
  EXPECT_EQ(w.buffered(), expect.size());
  EXPECT_EQ(conn.calls, 0);
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(conn.calls, 1);  // one gathered write
  EXPECT_EQ(conn.out, expect);
  EXPECT_TRUE(wa.expired());
  EXPECT_TRUE(wb.expired());
  EXPECT_EQ(w.buffered(), 0u);
  // The buffer is reused from its start after the flush.
  EXPECT_EQ(w.Write("z", 1).first, 1u);
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(conn.out, expect + "z");
}

TEST(BufWriterTest, HeldPiecesFlushOnTheirOwnAndGoOnAFailure) {
  MemWriter conn;
  bufWriter w(conn, 1024);
  auto big = std::make_shared<const std::string>(64 * 1024, 'x');
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(w.WriteHeld(big->data(), big->size(), big).first, big->size());
  EXPECT_EQ(conn.calls, 1);  // 256 KiB held: written without waiting for Flush
  EXPECT_EQ(big.use_count(), 1);
  EXPECT_EQ(conn.out.size(), 4 * big->size());

  conn.fail_at = 1;
  EXPECT_EQ(w.WriteHeld(big->data(), big->size(), big).first, big->size());
  EXPECT_EQ(big.use_count(), 2);
  EXPECT_TRUE(w.Flush());
  EXPECT_EQ(big.use_count(), 1);  // a failed write lets go of what it held
  EXPECT_TRUE(w.WriteHeld(big->data(), big->size(), big).second);
  EXPECT_EQ(big.use_count(), 1);
}

TEST(BufWriterTest, ZeroBatchSizeWritesThrough) {
  MemWriter conn;
  bufWriter w(conn, 0);
  EXPECT_EQ(w.Write("ab", 2).first, 2u);
  EXPECT_EQ(w.Write("cd", 2).first, 2u);
  EXPECT_EQ(conn.calls, 2);
  EXPECT_EQ(conn.out, "abcd");
  conn.fail_at = 2;
  EXPECT_TRUE(w.Write("ef", 2).second);
  EXPECT_TRUE(w.Write("gh", 2).second);
  EXPECT_EQ(conn.calls, 3);
  bufWriter negative(conn, -5);
  EXPECT_EQ(negative.buffered(), 0u);
}

}  // namespace
}  // namespace zarn::internal::transport::http2
