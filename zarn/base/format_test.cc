// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zarn {
namespace {

using namespace std::chrono_literals;

// FmtArg's constructor tries the String() member before any ToString, so Rec{5} is stored as the
// text "{5}".
struct Rec {
  int a;
  std::string String() const { return "{" + std::to_string(a) + "}"; }
};
enum class Color : uint32_t { kRed = 3 };
// Found by argument-dependent lookup, so it must stay in Color's namespace. Without it FmtArg
// falls back to the enum's number and %v would print "3"; %d prints 3 either way, from the integer
// kept beside the text.
std::string ToString(Color) { return "RED"; }

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error err = Error::New("boom");
  std::vector<std::string> list = {"a", "b\"c"};
  // Width counts the sign, so -7 under %03d gets one zero: "-07". The double nearest 1.005 lies
  // just below it, hence "1.00".
  Case cases[] = {
      {Sprintf("%v|%s|%d", "x", std::string("y"), 42), "x|y|42"},
      {Sprintf("%q", "a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""},
      {Sprintf("%q", std::string("\xff")), "\"\\xff\""},
      {Sprintf("%q", "h\xc3\xa9"), "\"h\xc3\xa9\""},
      {Sprintf("%v", err), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%q", list), "[\"a\" \"b\\\"c\"]"},
      {Sprintf("%v", list), "[a b\"c]"},
      {Sprintf("%x %X", 255, 255u), "ff FF"},
      {Sprintf("%x", "ab"), "6162"},
      {Sprintf("%5d|%-3d|%03d", 7, 7, -7), "    7|7  |-07"},
      {Sprintf("%v %v", Rec{5}, Color::kRed), "{5} RED"},
      {Sprintf("%d", Color::kRed), "3"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("%T %T", 1, "s"), "int string"},
      {Sprintf("%p", static_cast<int*>(nullptr)), "0x0"},
      {Sprintf("%.2f", 1.005), "1.00"},
      {Sprintf("%v", 1.5), "1.5"},
  };
  // EXPECT_EQ does not stop the test, so one mismatch leaves the later cases checked.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},     {1500ns, "1.5\xc2\xb5s"},
      {10ms, "10ms"},     {1500ms, "1.5s"}, {90s, "1m30s"},
      {3600s, "1h0m0s"},  {-2s, "-2s"},     {2h + 45min + 500ms, "2h45m0.5s"},
      {1001ms, "1.001s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Takes the path through FmtArg's duration constructor, which must agree with the direct call.
    EXPECT_EQ(Sprintf("%v", c.d), c.want);
  }
  // The constructor converts to nanoseconds first, so 10ms counts as 10 * 1000000.
  EXPECT_EQ(Sprintf("%d", 10ms), "10000000");
}

TEST(FormatTest, SprintSpacing) {
  // A blank only between two neighbours of which neither is a string.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3), "a1 2bc3");
  // Unlike Sprint, strings get blanks around them too.
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(Sprint(), "");
}

}  // namespace
}  // namespace zarn
