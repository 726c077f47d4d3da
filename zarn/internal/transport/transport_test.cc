// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "zarn/codes/codes.h"

namespace zarn::internal::transport {
namespace {

using codes::Code;
using namespace std::chrono_literals;

// A client-style stream over a context; closeStream puts the context's error behind what is
// queued, as the client transport does.
struct StreamFixture {
  explicit StreamFixture(ContextPtr ctx) {
    s = std::make_shared<Stream>();
    s->ctx = ctx;
    s->headerChan.emplace();
    Stream* raw = s.get();
    s->trReader.emplace(
        [raw](const Error& err) {
          raw->write(recvMsg{std::string(), err});
        },
        ctx, &s->buf, [this](std::string) { freed++; }, [this](size_t n) { read += n; });
  }
  StreamPtr s;
  int freed = 0;
  size_t read = 0;
};

TEST(RecvBufferTest, EntriesComeOutInOrderWhateverTheInterleaving) {
  // Puts and takes interleaved so entries pass through the inline slots and the overflow (and
  // its compaction) in every order; each take must return the oldest entry left.
  recvBuffer b;
  int next = 0, want = 0;
  uint32_t rng = 12345;
  for (int step = 0; step < 20000; ++step) {
    rng = rng * 1103515245 + 12345;
    int puts = static_cast<int>((rng >> 16) % 4);
    int takes = static_cast<int>((rng >> 20) % 4);
    for (int i = 0; i < puts; ++i) b.put(recvMsg{std::to_string(next++), Error()});
    for (int i = 0; i < takes; ++i) {
      recvMsg m, ahead;
      bool hasAhead = false;
      // Every other step the consumer takes the entry behind the head too, as a stream's
      // reader does.
      bool got = step % 2 ? b.tryGet(&m, &ahead, &hasAhead) : b.tryGet(&m);
      EXPECT_EQ(got, want < next);
      if (!got) break;
      ASSERT_EQ(m.buffer, std::to_string(want++));
      EXPECT_EQ(hasAhead, step % 2 == 1 && want < next);
      if (hasAhead) {
        ASSERT_EQ(ahead.buffer, std::to_string(want++));
      }
    }
    EXPECT_EQ(b.TryTake(), want < next);
  }
  recvMsg m;
  while (b.tryGet(&m)) ASSERT_EQ(m.buffer, std::to_string(want++));
  EXPECT_EQ(want, next);
  // Nothing is taken ahead of an error entry's successor (there is none) nor past the end.
  {
    recvBuffer e;
    e.put(recvMsg{std::string(), ErrEOF()});
    recvMsg a;
    bool hasAhead = false;
    ASSERT_TRUE(e.tryGet(&m, &a, &hasAhead));
    EXPECT_EQ(m.err, ErrEOF());
    EXPECT_FALSE(hasAhead);
  }
  // After an error nothing more is accepted, and the error comes after what was queued.
  b.put(recvMsg{"x", Error()});
  b.put(recvMsg{std::string(), ErrEOF()});
  b.put(recvMsg{"late", Error()});
  ASSERT_TRUE(b.tryGet(&m));
  EXPECT_EQ(m.buffer, "x");
  ASSERT_TRUE(b.tryGet(&m));
  EXPECT_EQ(m.err, ErrEOF());
  EXPECT_FALSE(b.tryGet(&m));
}

TEST(StreamTest, QueuedDataComesBeforeTheContextError) {
  auto [ctx, cancel] = WithCancel(Background());
  StreamFixture f(ctx);
  // Two entries: the second is taken together with the first, and must still come before the
  // error the cancel queues behind them.
  f.s->write(recvMsg{"hello", Error()});
  f.s->write(recvMsg{"world", Error()});
  cancel();
  char buf[5];
  for (const char* want : {"hello", "world"}) {
    auto [n, err] = f.s->Read(buf, 5);
    EXPECT_EQ(n, 5u);
    EXPECT_FALSE(err);
    EXPECT_EQ(std::string(buf, 5), want);
  }
  auto [n2, err2] = f.s->Read(buf, 1);
  EXPECT_EQ(n2, 0u);
  EXPECT_EQ(status::CodeOf(err2), Code::Canceled);
  EXPECT_EQ(status::Convert(err2).Message(), "context canceled");
  // Sticky: the next read returns it without asking for window.
  auto [n3, err3] = f.s->Read(buf, 1);
  EXPECT_EQ(status::CodeOf(err3), Code::Canceled);
}

TEST(StreamTest, ReadFillsWholeBufferAcrossEntriesOrReportsUnexpectedEnd) {
  StreamFixture f(Background());
  f.s->write(recvMsg{"ab", Error()});
  f.s->write(recvMsg{"cdefg", Error()});
  char buf[4];
  auto [n, err] = f.s->Read(buf, 4);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::string(buf, n), "abcd");
  EXPECT_EQ(f.freed, 1);  // "ab" went back once; "cdefg" still partly unread
  f.s->write(recvMsg{std::string(), ErrEOF()});
  auto [n2, err2] = f.s->Read(buf, 4);
  EXPECT_EQ(n2, 3u);
  EXPECT_TRUE(err2 == ErrUnexpectedEOF());
  EXPECT_EQ(f.freed, 2);
  EXPECT_EQ(f.read, 7u);
}

TEST(StreamTest, ReadAppendAndReadShareOnePosition) {
  StreamFixture f(Background());
  f.s->write(recvMsg{"ab", Error()});
  f.s->write(recvMsg{"cdefg", Error()});
  std::string out = "x";
  auto [n, err] = f.s->ReadAppend(&out, 4);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(out, "xabcd");
  EXPECT_EQ(f.freed, 1);
  char buf[2];
  auto [n2, err2] = f.s->Read(buf, 2);
  ASSERT_FALSE(err2);
  EXPECT_EQ(std::string(buf, n2), "ef");
  auto [n3, err3] = f.s->ReadAppend(&out, 1);
  ASSERT_FALSE(err3);
  EXPECT_EQ(n3, 1u);
  EXPECT_EQ(out, "xabcdg");
  EXPECT_EQ(f.freed, 2);
  f.s->write(recvMsg{"h", Error()});
  f.s->write(recvMsg{std::string(), ErrEOF()});
  // Bytes before the end stay appended; the end inside the read is unexpected.
  auto [n4, err4] = f.s->ReadAppend(&out, 3);
  EXPECT_EQ(n4, 1u);
  EXPECT_TRUE(err4 == ErrUnexpectedEOF());
  EXPECT_EQ(out, "xabcdgh");
  EXPECT_EQ(f.read, 8u);
}

TEST(StreamTest, CleanEndBeforeAnyByteIsEOF) {
  StreamFixture f(Background());
  f.s->write(recvMsg{std::string(), ErrEOF()});
  f.s->write(recvMsg{"late", Error()});  // dropped after the error
  char buf[4];
  auto [n, err] = f.s->Read(buf, 4);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err == ErrEOF());
}

TEST(StreamTest, WaitOnHeaderPrefersHeaderOverContextEnd) {
  auto [ctx, cancel] = WithCancel(Background());
  StreamFixture f(ctx);
  f.s->recvHeader = std::make_shared<const metadata::MD>(metadata::Pairs({"k", "v"}));
  f.s->closeHeaderChan();
  cancel();
  auto [md, err] = f.s->Header();
  EXPECT_FALSE(err);
  EXPECT_EQ(md.Get("k"), std::vector<std::string>{"v"});

  auto [ctx2, cancel2] = WithCancel(Background());
  StreamFixture g(ctx2);
  cancel2();
  auto [md2, err2] = g.s->Header();
  EXPECT_EQ(status::CodeOf(err2), Code::Canceled);
  EXPECT_EQ(md2.Len(), 0u);
}

TEST(StreamTest, SetHeaderAndTrailerRules) {
  StreamFixture f(Background());
  EXPECT_FALSE(f.s->SetHeader(metadata::MD()));
  f.s->headerSent.store(1);
  EXPECT_FALSE(f.s->SetHeader(metadata::MD()));  // empty is fine even after sending
  EXPECT_TRUE(f.s->SetHeader(metadata::Pairs({"a", "1"})) == ErrIllegalHeaderWrite());
  EXPECT_FALSE(f.s->SetTrailer(metadata::Pairs({"t", "1"})));
  EXPECT_FALSE(f.s->SetTrailer(metadata::Pairs({"t", "2"})));
  EXPECT_EQ(f.s->Trailer().Get("t"), (std::vector<std::string>{"1", "2"}));
  f.s->swapState(streamState::streamDone);
  EXPECT_TRUE(f.s->SetTrailer(metadata::Pairs({"t", "3"})) == ErrIllegalHeaderWrite());
}

TEST(TransportErrorsTest, ContextErrAndConnectionError) {
  EXPECT_EQ(status::CodeOf(ContextErr(ErrDeadlineExceeded())), Code::DeadlineExceeded);
  EXPECT_EQ(status::CodeOf(ContextErr(ErrCanceled())), Code::Canceled);
  Error other = ContextErr(Error::New("boom"));
  EXPECT_EQ(status::CodeOf(other), Code::Internal);
  EXPECT_EQ(status::Convert(other).Message(), "Unexpected error from context packet: boom");
  EXPECT_EQ(ErrConnClosing().Text(), "connection error: desc = \"transport is closing\"");
  EXPECT_TRUE(ErrConnClosing().As<ConnectionError>()->Origin(ErrConnClosing()) == ErrConnClosing());
  EXPECT_EQ(ErrConnClosing().Temporary(), std::optional<bool>(true));
  Error same = connectionErrorf(true, Error(), "transport is closing");
  EXPECT_TRUE(IsErrConnClosing(same));
  EXPECT_FALSE(IsErrConnClosing(connectionErrorf(false, Error(), "transport is closing")));
}

}  // namespace
}  // namespace zarn::internal::transport
