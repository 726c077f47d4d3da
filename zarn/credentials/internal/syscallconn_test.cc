// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/internal/syscallconn.h"

#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace zarn::credentials::internal {
namespace {

// A connection without a socket that records what reaches it.
class FakeConn final : public Conn {
 public:
  IOResult Read(void*, size_t) override {
    ++reads;
    return {0, ErrEOF()};
  }
  // Claims the whole buffer as written, so the byte totals in the forwarding test are predictable.
  IOResult Write(const void*, size_t n) override {
    ++writes;
    return {n, Error()};
  }
  Error Close() override {
    ++closes;
    return Error();
  }
  zarn::Addr LocalAddr() const override { return {"tcp", "local:1"}; }
  zarn::Addr RemoteAddr() const override { return {"tcp", "remote:2"}; }
  Error SetDeadline(std::optional<TimePoint>) override {
    ++deadlines;
    return Error();
  }
  // Both narrower setters go through SetDeadline, so one counter sees all three kinds.
  Error SetReadDeadline(std::optional<TimePoint>) override { return SetDeadline({}); }
  Error SetWriteDeadline(std::optional<TimePoint>) override { return SetDeadline({}); }

  int reads = 0, writes = 0, closes = 0, deadlines = 0;
};

TEST(WrapSyscallConnTest, WithoutASocketTheSecuredConnIsReturned) {
  auto raw = std::make_shared<FakeConn>();
  auto secured = std::make_shared<FakeConn>();
  EXPECT_EQ(WrapSyscallConn(raw, secured), secured);
}

TEST(WrapSyscallConnTest, ForwardsToSecuredAndTheSocketToRaw) {
  auto lr = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lr.second);
  Listener* l = lr.first.get();
  std::pair<ConnPtr, Error> accepted;
  // Accept blocks until a peer connects, so it runs on its own thread while this one dials. The
  // join below must come before anything reads accepted.
  std::thread t([&] { accepted = l->Accept(); });
  auto [raw, derr] = DialTCP(Background(), l->ListenAddr().address);
  t.join();
  ASSERT_FALSE(derr);
  auto secured = std::make_shared<FakeConn>();
  ConnPtr w = WrapSyscallConn(raw, secured);
  ASSERT_NE(w, secured);
  EXPECT_EQ(w->SyscallFd(), raw->SyscallFd());
  char b;
  EXPECT_EQ(w->Read(&b, 1).second, ErrEOF());
  EXPECT_EQ(w->Write("ab", 2).first, 2u);
  const struct iovec iov[2] = {{const_cast<char*>("a"), 1}, {const_cast<char*>("b"), 1}};
  EXPECT_EQ(w->Writev(iov, 2).first, 2u);
  w->SetDeadline(std::nullopt);
  w->SetReadDeadline(std::nullopt);
  w->SetWriteDeadline(std::nullopt);
  EXPECT_EQ(w->LocalAddr().address, "local:1");
  EXPECT_EQ(w->RemoteAddr().address, "remote:2");
  w->Close();
  EXPECT_EQ(secured->reads, 1);
  // FakeConn does not override Writev, and the inherited one reaches Write once per segment: one
  // direct Write plus two segments gives 3.
  EXPECT_EQ(secured->writes, 3);
  EXPECT_EQ(secured->deadlines, 3);
  EXPECT_EQ(secured->closes, 1);
  // The fake secured connection knows nothing of raw, so closing the wrapper did not close the
  // real socket; the test does that itself.
  raw->Close();
}

}  // namespace
}  // namespace zarn::credentials::internal
