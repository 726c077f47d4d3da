// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/syscall/syscall.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zarn/zarnlog/log_capture.h"

namespace zarn::internal::syscall {
namespace {

using namespace std::chrono_literals;

// Four threads call SetTCPUserTimeout ten times each on one connection, and the captured log must
// then hold exactly one line. The stub has no socket behind it: reads report end of file, writes
// claim the full length and the other operations succeed.
class NoSocketConn final : public Conn {
 public:
  IOResult Read(void*, size_t) override { return {0, ErrEOF()}; }
  IOResult Write(const void*, size_t n) override { return {n, zarn::Error()}; }
  zarn::Error Close() override { return zarn::Error(); }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  zarn::Error SetDeadline(std::optional<TimePoint>) override { return zarn::Error(); }
  zarn::Error SetReadDeadline(std::optional<TimePoint>) override { return zarn::Error(); }
  zarn::Error SetWriteDeadline(std::optional<TimePoint>) override { return zarn::Error(); }
};

// The log line is once per process, so this is the only test that calls SetTCPUserTimeout.
TEST(SyscallTest, ManyCallsLogOneInfoLineAndSucceed) {
  // Must exist before the first call, because the line is not logged again.
  zarnlog::LogCapture cap;
  NoSocketConn conn;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_FALSE(SetTCPUserTimeout(conn, 20s));
    });
  }
  // Joining first ensures that all 40 calls are done before the messages are compared.
  for (auto& t : ts) t.join();
  EXPECT_EQ(cap.Messages(),
            std::vector<std::string>{"INFO: CPU time info is unavailable on non-linux or velmor "
                                     "environment."});
}

}  // namespace
}  // namespace zarn::internal::syscall
