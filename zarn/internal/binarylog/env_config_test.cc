// SPDX-License-Identifier: Apache-2.0
// The binary-log filter: which methods a filter text selects, with what limits, and every error.
#include "zarn/internal/binarylog/env_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zarn/zarnlog/log_capture.h"

namespace zarn::internal::binarylog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs filter texts through NewLoggerFromConfigString and checks what comes out. One table pairs a
// filter and a method name with the limits of the resulting method logger, another pairs a bad
// filter with its single warning, and the separate tests cover empty text, malformed method names,
// name splitting and call ids. The log is captured wherever silence or an exact message is part of
// the expectation, so changing an error text in the parser breaks these tests.
struct Limits {
  uint64_t hdr, msg;
  friend bool operator==(const Limits&, const Limits&) = default;
};
// Lets a failed comparison print the two numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Limits& l) {
  return os << "{hdr " << l.hdr << ", msg " << l.msg << "}";
}

// The limits of the method logger that `l` gives for `method`, or none.
std::optional<Limits> LimitsFor(const Logger& l, const std::string& method) {
  auto ml = l.getMethodLogger(method);
  if (!ml) return std::nullopt;
  return Limits{ml->headerMaxLen(), ml->messageMaxLen()};
}

// A filter that spells out 18446744073709551615 gives this same value, so it cannot be told apart
// from having no limit.
constexpr uint64_t kAll = maxUInt;

// An empty want means that the filter is valid but does not select the method.
struct Selection {
  std::string filter;
  std::string method;
  std::optional<Limits> want;
};

class FilterSelectsTest : public ::testing::TestWithParam<Selection> {};

TEST_P(FilterSelectsTest, Lookup) {
  const Selection& s = GetParam();
  // Created before the filter is parsed, so that it sees messages from both the parsing and the
  // lookup. A method that is not selected must be as silent as one that is.
  zarnlog::LogCapture log;
  std::unique_ptr<Logger> l = NewLoggerFromConfigString(s.filter);
  ASSERT_NE(l, nullptr) << s.filter;
  EXPECT_EQ(LimitsFor(*l, s.method), s.want) << s.filter << " for " << s.method;
  EXPECT_THAT(log.Messages(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FilterSelectsTest,
    ::testing::Values(Selection{"*", "/zarn.testing.TestService/UnaryCall", Limits{kAll, kAll}},
                      Selection{"*{h:256;m:1024}", "/a/b", Limits{256, 1024}},
                      Selection{"pkg.Svc/*,-pkg.Svc/Get", "/pkg.Svc/Get", std::nullopt},
                      Selection{"pkg.Svc/*,-pkg.Svc/Get", "/pkg.Svc/Put", Limits{kAll, kAll}},
                      Selection{"pkg.Svc/*,-pkg.Svc/Get", "/other.Svc/Put", std::nullopt},
                      Selection{"-pkg.Svc/Get", "/pkg.Svc/Get", std::nullopt},
                      Selection{"-pkg.Svc/Get", "/pkg.Svc/Put", std::nullopt},
                      Selection{"pkg.Svc/Get{m:10},pkg.Svc/*{h}", "/pkg.Svc/Get", Limits{0, 10}},
                      Selection{"pkg.Svc/Get{m:10},pkg.Svc/*{h}", "/pkg.Svc/Put", Limits{kAll, 0}},
                      // The method rule beats the exclusion's neighbours; the exclusion beats
                      // service and global rules.
                      Selection{"*{m},a/*,-a/x,a/y{h:1}", "/a/y", Limits{1, 0}},
                      Selection{"*{m},a/*,-a/x,a/y{h:1}", "/a/x", std::nullopt},
                      Selection{"*{m},a/*,-a/x,a/y{h:1}", "/a/z", Limits{kAll, kAll}},
                      Selection{"*{m},a/*,-a/x,a/y{h:1}", "/b/z", Limits{0, kAll}},
                      // The service part is greedy and may hold slashes.
                      Selection{"a.b/c/d", "/a.b/c/d", Limits{kAll, kAll}},
                      Selection{"a.b/c/d", "/a.b/c", std::nullopt},
                      Selection{"s_1.v2/*", "/s_1.v2/M", Limits{kAll, kAll}},
                      // Suffix forms.
                      Selection{"a/b{h}", "/a/b", Limits{kAll, 0}},
                      Selection{"a/b{h:5}", "/a/b", Limits{5, 0}},
                      Selection{"a/b{m}", "/a/b", Limits{0, kAll}},
                      Selection{"a/b{m:7}", "/a/b", Limits{0, 7}},
                      Selection{"a/b{h;m}", "/a/b", Limits{kAll, kAll}},
                      Selection{"a/b{h:3;m}", "/a/b", Limits{3, kAll}},
                      Selection{"a/b{h;m:4}", "/a/b", Limits{kAll, 4}},
                      Selection{"a/b{h:3;m:4}", "/a/b", Limits{3, 4}},
                      Selection{"a/b{h:007}", "/a/b", Limits{7, 0}},
                      Selection{"a/b{h:18446744073709551615}", "/a/b", Limits{kAll, 0}},
                      Selection{"*{h:0;m:0}", "/a/b", Limits{0, 0}}));

// The error text is compared in full, so it includes the wrapping added around the inner error.
struct BadFilter {
  std::string filter;
  std::string error;  // after "failed to parse binary log config: "
};

class BadFilterTest : public ::testing::TestWithParam<BadFilter> {};

TEST_P(BadFilterTest, WholeFilterDroppedWithOneWarning) {
  const BadFilter& b = GetParam();
  zarnlog::LogCapture log;
  // The null result and the single warning belong together: the caller gets no error value, so the
  // log line is the only trace of the reason.
  EXPECT_EQ(NewLoggerFromConfigString(b.filter), nullptr);
  EXPECT_THAT(log.Messages(),
              ElementsAre("WARNING: failed to parse binary log config: " + b.error));
}

// The wrapping depends on where a rule fails. A conflict names only the method or service, a bad
// limit on a method rule quotes just the suffix, and a bad limit on a global rule quotes the whole
// rule. Blanks are not trimmed, so the second rule of "a/b, c/d" starts with a space and does not
// match. "{m:10;h:5}" fails because the header limit has to come first, and 18446744073709551616
// is one more than 64 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Errors, BadFilterTest,
    ::testing::Values(
        BadFilter{"*,*", "invalid config: conflicting global rules found"},
        BadFilter{"a/b,a/b", "invalid config: conflicting rules for method a/b found"},
        BadFilter{"-a/b,a/b", "invalid config: conflicting rules for method a/b found"},
        BadFilter{"a/b,-a/b", "invalid config: conflicting rules for method a/b found"},
        BadFilter{"-a/b,-a/b", "invalid config: conflicting rules for method a/b found"},
        BadFilter{"a/*,a/*", "invalid config: conflicting rules for service a found"},
        BadFilter{"a/b, c/d", R"(invalid config: " c/d", " c/d" contains invalid substring)"},
        BadFilter{"a/b,", "empty string is not a valid method binary logging config"},
        BadFilter{",a/b", "empty string is not a valid method binary logging config"},
        BadFilter{"-a/*", R"(invalid config: "-a/*", * not allowd in blacklist config)"},
        BadFilter{
            "-a/b{h}",
            R"(invalid config: "-a/b{h}", header/message limit not allowed in blacklist config)"},
        BadFilter{"-", R"(invalid config: "-", "" contains invalid substring)"},
        BadFilter{
            "a/b{m:10;h:5}",
            R"(invalid header/message length config: "{m:10;h:5}", "{m:10;h:5}" contains invalid substring)"},
        BadFilter{
            "a/b{x}",
            R"(invalid header/message length config: "{x}", "{x}" contains invalid substring)"},
        BadFilter{
            "a/b{h: 5}",
            R"(invalid header/message length config: "{h: 5}", "{h: 5}" contains invalid substring)"},
        BadFilter{
            "a/b{h:-5}",
            R"(invalid header/message length config: "{h:-5}", "{h:-5}" contains invalid substring)"},
        BadFilter{"a/b{h",
                  R"(invalid header/message length config: "{h", "{h" contains invalid substring)"},
        BadFilter{
            "a/b{h:18446744073709551616}",
            R"(invalid header/message length config: "{h:18446744073709551616}", failed to convert "18446744073709551616" to uint)"},
        BadFilter{
            "*{m:99999999999999999999}",
            R"(invalid config: "*{m:99999999999999999999}", failed to convert "99999999999999999999" to uint)"},
        BadFilter{"pkg.Svc/Get-x",
                  R"(invalid header/message length config: "-x", "-x" contains invalid substring)"},
        BadFilter{"**", R"(invalid config: "**", "*" contains invalid substring)"},
        BadFilter{"*x", R"(invalid config: "*x", "x" contains invalid substring)"},
        BadFilter{"a", R"(invalid config: "a", "a" contains invalid substring)"},
        BadFilter{"a/b\n", R"(invalid config: "a/b\n", "a/b\n" contains invalid substring)"},
        // Rules after the bad one are never looked at.
        BadFilter{"a/b,x,*,*", R"(invalid config: "x", "x" contains invalid substring)"}));

// Unlike "a/b,", where an empty rule next to a comma is an error, a wholly empty text counts as no
// filter.
TEST(FilterTest, EmptyTextMeansNoFilterAndNoMessage) {
  zarnlog::LogCapture log;
  EXPECT_EQ(NewLoggerFromConfigString(""), nullptr);
  EXPECT_THAT(log.Messages(), IsEmpty());
}

TEST(FilterTest, MalformedMethodNamesAreNeverLogged) {
  zarnlog::LogCapture log;
  // The global rule selects every well-formed name, so a null below can only come from parsing the
  // name.
  auto l = NewLoggerFromConfigString("*");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->getMethodLogger("a/b"), nullptr);
  EXPECT_EQ(l->getMethodLogger("/ab"), nullptr);
  EXPECT_EQ(l->getMethodLogger(""), nullptr);
  // Each malformed name costs one info line per lookup, in call order.
  EXPECT_THAT(
      log.Messages(),
      ElementsAre(
          R"(INFO: binarylogging: failed to parse "a/b": invalid method name: should start with /)",
          R"(INFO: binarylogging: failed to parse "/ab": invalid method name: suffix /method is missing)",
          R"(INFO: binarylogging: failed to parse "": invalid method name: should start with /)"));
  // Service and method may be empty, and the service may hold slashes.
  EXPECT_NE(l->getMethodLogger("//"), nullptr);
}

// Splitting at the first slash instead would give service "a" and method "b/c", which no rule key
// could match.
TEST(FilterTest, ParseMethodNameSplitsAtTheLastSlash) {
  auto [sm, err] = parseMethodName("/a/b/c");
  ASSERT_FALSE(err);
  EXPECT_EQ(sm.first, "a/b");
  EXPECT_EQ(sm.second, "c");
}

// Ids are compared with the first one rather than with fixed numbers, because other tests in the
// same process may already have taken some. The lookup of "/b/x" between the two logged calls
// shows that an unselected method leaves no gap.
TEST(FilterTest, EachLoggedCallTakesTheNextCallIdAndOthersTakeNone) {
  auto l = NewLoggerFromConfigString("a/*");
  ASSERT_NE(l, nullptr);
  auto first = l->getMethodLogger("/a/x");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(l->getMethodLogger("/b/x"), nullptr);
  auto second = l->getMethodLogger("/a/y");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->callID(), first->callID() + 1);
  // A different filter object continues the same sequence, so ids are unique across filters and
  // not just within one.
  auto other = AllLogger().getMethodLogger("/z/z");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->callID(), second->callID() + 1);
}

}  // namespace
}  // namespace zarn::internal::binarylog
