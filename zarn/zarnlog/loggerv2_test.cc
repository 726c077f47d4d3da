// SPDX-License-Identifier: Apache-2.0
#include "zarn/zarnlog/loggerv2.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace zarn::zarnlog {
namespace {

// Records each Write as one entry, tagged with the destination's name, into a shared journal so
// that the order across destinations is visible too.
class Journal {
 public:
  // Being nested, it may use the journal's private lock and entries. It holds a plain pointer, so
  // the Journal must outlive each logger that writes to it; the tests declare the journal first
  // for that reason.
  class Dest final : public Writer {
   public:
    Dest(Journal* j, std::string name) : j_(j), name_(std::move(name)) {}
    IOResult Write(const void* buf, size_t n) override {
      std::lock_guard<std::mutex> lock(j_->mu_);
      // One entry per Write call, so a line split over two writes would show up as two entries.
      j_->entries_.push_back(name_ + "|" + std::string(static_cast<const char*>(buf), n));
      return {n, zarn::Error()};
    }

   private:
    Journal* j_;
    std::string name_;
  };

  std::shared_ptr<Writer> Make(std::string name) {
    return std::make_shared<Dest>(this, std::move(name));
  }
  // Entries with the date and time cut out: "dest|SEVERITY: text\n".
  std::vector<std::string> Stripped() const {
    // The captured group keeps the destination and severity, and replacing the match with it drops
    // just the stamp. An entry that doesn't match stays unchanged, so a malformed stamp makes the
    // comparison fail.
    static const std::regex kStamp(R"(^([a-z]+\|[A-Z]+: )\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : entries_) out.push_back(std::regex_replace(e, kStamp, "$1"));
    return out;
  }
  std::vector<std::string> Raw() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

using Lines = std::vector<std::string>;

TEST(LoggerV2Test, LineLayoutAndForms) {
  Journal j;
  auto l = NewLoggerV2WithVerbosity(j.Make("i"), nullptr, nullptr, 0);
  // Expected as "a1 2b3": the one blank falls between 1 and 2, the only neighbours of which
  // neither is a string.
  l->Info({"a", 1, 2, "b", 3});
  l->Infoln({"a", 1, 2, "b"});
  l->Infof("%d-%q", {7, "x"});
  // The text brings its own newline, so a second one must not be added.
  l->Infof("ends with newline\n", {});
  // No arguments still produce a line, made of prefix, stamp and newline.
  l->Info({});

  Lines raw = j.Raw();
  // ASSERT rather than EXPECT, because raw[0] is read next.
  ASSERT_EQ(raw.size(), 5u);
  EXPECT_TRUE(
      std::regex_match(raw[0], std::regex(R"(i\|INFO: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d a1 2b3\n)")))
      << raw[0];
  EXPECT_EQ(j.Stripped(), (Lines{"i|INFO: a1 2b3\n", "i|INFO: a 1 2 b\n", "i|INFO: 7-\"x\"\n",
                                 "i|INFO: ends with newline\n", "i|INFO: \n"}));
}

TEST(LoggerV2Test, EachSeverityFansOutToItsOwnAndLowerDestinationsInOrder) {
  Journal j;
  auto l = NewLoggerV2WithVerbosity(j.Make("i"), j.Make("w"), j.Make("e"), 0);
  // Three distinct destinations give 1 + 2 + 3 = 6 entries. The shared journal also proves that
  // info is written before warning, and warning before error.
  l->Info({"1"});
  l->Warningln({"2"});
  l->Errorf("%s", {"3"});
  EXPECT_EQ(j.Stripped(), (Lines{"i|INFO: 1\n", "i|WARNING: 2\n", "w|WARNING: 2\n", "i|ERROR: 3\n",
                                 "w|ERROR: 3\n", "e|ERROR: 3\n"}));
}

TEST(LoggerV2Test, SeverityVariableChoosesWhatReachesStandardError) {
  struct Case {
    const char* severity;
    Lines want;
  };
  const Lines errors = {"s|ERROR: e\n"};
  const Lines warnings = {"s|WARNING: w\n", "s|ERROR: e\n"};
  const Lines all = {"s|INFO: i\n", "s|WARNING: w\n", "s|ERROR: e\n"};
  // Matching is exact: only the all-upper and all-lower spellings count, so "Info" and " error"
  // silence everything.
  const Case cases[] = {
      {nullptr, errors},     {"", errors},          {"ERROR", errors}, {"error", errors},
      {"WARNING", warnings}, {"warning", warnings}, {"INFO", all},     {"info", all},
      {"Info", {}},          {"Error", {}},         {"debug", {}},     {" error", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity ? c.severity : "(unset)");
    // A fresh journal for each case keeps earlier lines out of the comparison.
    Journal j;
    auto l = newLoggerV2From(c.severity, nullptr, j.Make("s"));
    l->Info({"i"});
    l->Warning({"w"});
    l->Error({"e"});
    EXPECT_EQ(j.Stripped(), c.want);
  }
}

TEST(LoggerV2Test, VerbosityParsing) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // "007" is read as decimal, not octal. The last two rows sit on either side of the 64-bit limit:
  // the largest value is kept, one more gives 0.
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"2", 2},
      {"+2", 2},
      {"-3", -3},
      {"007", 7},
      {"abc", 0},
      {" 2", 0},
      {"2 ", 0},
      {"+-1", 0},
      {"--1", 0},
      {"+", 0},
      {"-", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseVerbosity(c.text), c.want) << (c.text ? c.text : "(null)");
  }
  // V depends on the verbosity alone, so it answers true even though the logger discards its
  // lines.
  auto l = newLoggerV2From(nullptr, "2", Discard());
  EXPECT_TRUE(l->V(2));
  EXPECT_TRUE(l->V(-1));
  EXPECT_FALSE(l->V(3));
  // Text that isn't a number falls back to 0, which still enables level 0 but not level 1.
  auto word = newLoggerV2From(nullptr, "lots", Discard());
  EXPECT_TRUE(word->V(0));
  EXPECT_FALSE(word->V(1));
}

TEST(LoggerV2Test, MultiWriterWritesEveryDestinationInOrder) {
  Journal j;
  auto m = MultiWriter({j.Make("a"), Discard(), j.Make("b")});
  // The count stays 2 although three destinations took the bytes. Raw is compared because a bare
  // Write adds no stamp.
  IOResult r = m->Write("xy", 2);
  EXPECT_EQ(r.first, 2u);
  EXPECT_FALSE(r.second);
  EXPECT_EQ(j.Raw(), (Lines{"a|xy", "b|xy"}));
}

TEST(LoggerV2DeathTest, FatalFormsWriteTheirLineThenExitWithStatusOne) {
  // EXPECT_EXIT runs its statement in a child process and matches that child's standard error. A
  // Journal filled there would be lost with it, so the line has to go to the real Stderr().
  // Passing it as the error destination is enough, since fatal lines reach that one too.
  auto make = [] { return NewLoggerV2WithVerbosity(nullptr, nullptr, Stderr(), 0); };
  EXPECT_EXIT(make()->Fatal({"bye", 1}), testing::ExitedWithCode(1),
              "^FATAL: [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} bye1\n$");
  EXPECT_EXIT(make()->Fatalf("n=%d", {3}), testing::ExitedWithCode(1), "FATAL: .* n=3\n$");
  EXPECT_EXIT(make()->Fatalln({"a", "b"}), testing::ExitedWithCode(1), "FATAL: .* a b\n$");
}

}  // namespace
}  // namespace zarn::zarnlog
