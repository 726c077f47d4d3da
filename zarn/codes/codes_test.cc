// SPDX-License-Identifier: Apache-2.0
#include "zarn/codes/codes.h"

#include <gtest/gtest.h>

#include "zarn/base/format.h"

namespace zarn::codes {
namespace {

// Checks both directions of the code conversion against hand-written tables: number to printed
// name, and raw JSON to Code. The parsing tests preset the destination to a value the input would
// not produce, so they can tell a write from an untouched variable. Refused input must leave that
// preset in place.
TEST(CodeTest, PrintedNames) {
  const char* want[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  for (uint32_t i = 0; i < _maxCode; ++i) {
    EXPECT_EQ(ToString(static_cast<Code>(i)), want[i]) << i;
  }
  EXPECT_EQ(ToString(static_cast<Code>(17)), "Code(17)");
  // The largest uint32_t value checks that the number is printed unsigned, not as -1.
  EXPECT_EQ(ToString(static_cast<Code>(4294967295u)), "Code(4294967295)");
  // The formatter finds the name through ADL and the number under %d.
  EXPECT_EQ(Sprintf("%v %s %d", Code::NotFound, Code::Canceled, Code::Unavailable),
            "NotFound Canceled 14");
}

TEST(CodeTest, UnmarshalJSONAccepts) {
  struct Case {
    std::string_view raw;
    Code want;
  } cases[] = {
      {"0", Code::OK},
      {"14", Code::Unavailable},
      {"16", Code::Unauthenticated},
      {"014", Code::Unavailable},
      {R"("UNAVAILABLE")", Code::Unavailable},
      {R"("CANCELLED")", Code::Canceled},
      {R"("OK")", Code::OK},
      {R"("UNAUTHENTICATED")", Code::Unauthenticated},
  };
  for (const auto& c : cases) {
    // DataLoss is not expected by any row, so a parse that reports success without writing would
    // fail the comparison.
    Code got = Code::DataLoss;
    Error err = UnmarshalJSON(c.raw, &got);
    EXPECT_FALSE(err) << c.raw << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.raw;
  }
}

TEST(CodeTest, UnmarshalJSONRefuses) {
  struct Case {
    std::string_view raw;
    std::string want;
  } cases[] = {
      {"17", R"(invalid code: "17")"},
      {"-1", R"(invalid code: "-1")"},
      {"4294967296", R"(invalid code: "4294967296")"},
      {R"("14")", R"(invalid code: "\"14\"")"},
      {R"("CANCELED")", R"(invalid code: "\"CANCELED\"")"},
      {R"("unavailable")", R"(invalid code: "\"unavailable\"")"},
      {"UNAVAILABLE", R"(invalid code: "UNAVAILABLE")"},
      {"+3", R"(invalid code: "+3")"},
      {" 3", R"(invalid code: " 3")"},
      {"", R"(invalid code: "")"},
  };
  // The rows cover each way to fail: 17 is just past the range, 4294967296 overflows 32 bits, "14"
  // in quotes is looked up as a name, and UNAVAILABLE without quotes matches no key. %q escapes
  // the inner quotes in the expected text.
  for (const auto& c : cases) {
    Code got = Code::DataLoss;
    Error err = UnmarshalJSON(c.raw, &got);
    ASSERT_TRUE(err) << c.raw;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(got, Code::DataLoss) << "destination changed on error for " << c.raw;
  }
}

TEST(CodeTest, UnmarshalJSONNullAndNilReceiver) {
  // Aborted is preset so that the check below can show null left it alone.
  Code got = Code::Aborted;
  EXPECT_FALSE(UnmarshalJSON("null", &got));
  EXPECT_EQ(got, Code::Aborted);
  // null is checked before the destination.
  EXPECT_FALSE(UnmarshalJSON("null", nullptr));
  // A valid number is used so that the null destination is the only possible cause of the error.
  Error err = UnmarshalJSON("3", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "nil receiver passed to UnmarshalJSON");
}

}  // namespace
}  // namespace zarn::codes
