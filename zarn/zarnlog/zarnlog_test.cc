// SPDX-License-Identifier: Apache-2.0
#include "zarn/zarnlog/zarnlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "zarn/zarnlog/log_capture.h"

namespace zarn::zarnlog {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The expected lines pin down how each form joins its values. The plain form puts a blank only
// between two neighbours that are both non-strings, so "a", 1, 2 gives "a1 2" and 1, "e", 2, 3
// gives "1e2 3", while the ln form separates all values.
TEST(ZarnlogTest, PackageFunctionsForwardToTheInstalledLogger) {
  LogCapture cap;
  Info("a", 1, 2);
  Infoln("a", 1, 2);
  Infof("%v after %v", zarn::Error::New("boom"), 1500ms);
  Warning("w");
  Warningln("w", "x");
  Warningf("%q", "w");
  Error(1, "e", 2, 3);
  Errorln("e", 1);
  Errorf("%d%%", 50);
  EXPECT_EQ(cap.Messages(),
            (Lines{"INFO: a1 2", "INFO: a 1 2", "INFO: boom after 1.5s", "WARNING: w",
                   "WARNING: w x", "WARNING: \"w\"", "ERROR: 1e2 3", "ERROR: e 1", "ERROR: 50%"}));
}

TEST(ZarnlogTest, CaptureRestoresThePreviousLoggerAndVerbosity) {
  // Kept as an address, so the last check proves that the very same logger object is back, not
  // merely an equal one.
  LoggerV2* before = &Logger();
  {
    LogCapture outer(2);
    EXPECT_TRUE(V(2));
    EXPECT_FALSE(V(3));
    {
      LogCapture inner;
      // The inner capture brings its own verbosity, below 1, instead of inheriting the outer 2.
      EXPECT_FALSE(V(1));
      Info("inner");
      EXPECT_EQ(inner.Messages(), Lines{"INFO: inner"});
    }
    EXPECT_TRUE(V(2));
    Info("outer");
    EXPECT_EQ(outer.Messages(), Lines{"INFO: outer"});
  }
  EXPECT_EQ(&Logger(), before);
}

TEST(ZarnlogTest, LoggingWhileLoggersAreSwapped) {
  // Threads keep logging through whichever logger is installed while captures come and go: no
  // line is torn or lost to a logger being switched under it.
  LogCapture outer;
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&stop, t] {
      // The count bounds the output of each thread should stop be set late.
      for (int i = 0; i < 20000 && !stop.load(); ++i) Warningf("thread %d line %d", t, i);
    });
  }
  size_t inner_lines = 0;
  for (int round = 0; round < 50; ++round) {
    LogCapture inner;
    Error("swap");
    // The threads may still add lines between this call and Messages(), so the two results can
    // differ in length.
    inner_lines += inner.Lines().size();
    for (const std::string& m : inner.Messages()) {
      ASSERT_TRUE(m == "ERROR: swap" || m.rfind("WARNING: thread ", 0) == 0) << m;
    }
  }
  stop = true;
  for (auto& t : loggers) t.join();
  // Each of the 50 rounds logs "swap" from this thread before counting, so 50 holds even if no
  // other thread got a line in.
  EXPECT_GE(inner_lines, 50u);
  // Read after the joins, so the list no longer grows. A "swap" line here would mean an error
  // reached outer while inner was installed.
  for (const std::string& m : outer.Messages()) {
    ASSERT_EQ(m.rfind("WARNING: thread ", 0), 0u) << m;
  }
}

TEST(ZarnlogDeathTest, FatalEndsTheProcessEvenIfTheLoggerReturns) {
  // A logger whose fatal forms return: the package functions must still end the process.
  class Returning final : public LoggerV2 {
   public:
    void Error(const std::vector<FmtArg>&) override {}
    void Errorf(std::string_view, const std::vector<FmtArg>&) override {}
    void Errorln(const std::vector<FmtArg>&) override {}
    void Fatal(const std::vector<FmtArg>&) override {}
    void Fatalf(std::string_view, const std::vector<FmtArg>&) override {}
    void Fatalln(const std::vector<FmtArg>&) override {}
    void Info(const std::vector<FmtArg>&) override {}
    void Infof(std::string_view, const std::vector<FmtArg>&) override {}
    void Infoln(const std::vector<FmtArg>&) override {}
    bool V(int) const override { return false; }
    void Warning(const std::vector<FmtArg>&) override {}
    void Warningf(std::string_view, const std::vector<FmtArg>&) override {}
    void Warningln(const std::vector<FmtArg>&) override {}
  };
  // The statement runs in a child process, so the logger installed there does not affect later
  // tests. Returning::Fatal does nothing, so status 1 must come from the _Exit call after it.
  EXPECT_EXIT(
      {
        SetLoggerV2(std::make_shared<Returning>());
        Fatal("x");
      },
      testing::ExitedWithCode(1), "");
  // Fatalf has its own _Exit call and so needs its own check.
  EXPECT_EXIT(
      {
        SetLoggerV2(std::make_shared<Returning>());
        Fatalf("%d", 1);
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace zarn::zarnlog
