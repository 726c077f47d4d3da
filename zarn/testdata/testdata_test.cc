// SPDX-License-Identifier: Apache-2.0
#include "zarn/testdata/testdata.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zarn::testdata {
namespace {

TEST(CleanTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b", "a/b"},
      {"a//b///c/", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(PathTest, AbsoluteNameUnchanged) {
  EXPECT_EQ(Path("/etc//ssl/./ca.pem"), "/etc//ssl/./ca.pem");
}

TEST(PathTest, RelativeNamesJoinTheTestDataDirectory) {
  const std::string& base = basepath();
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(Path("ca.pem"), base + "/ca.pem");
  EXPECT_EQ(Path("sub//server1.pem/"), base + "/sub/server1.pem");
  EXPECT_EQ(Path(""), base);
  // Lexical only: ".." leaves the directory without looking at the file system.
  EXPECT_EQ(Path("../x.pem"), Clean(base + "/..") + "/x.pem");
}

TEST(PathTest, EnvironmentOverridesTheBuildDefault) {
  // zarn_test runs every test with ZARN_TESTDATA_DIR set to the build's test-data directory.
  const char* env = std::getenv("ZARN_TESTDATA_DIR");
  if (env == nullptr || *env == '\0') GTEST_SKIP() << "ZARN_TESTDATA_DIR not set";
  EXPECT_EQ(basepath(), Clean(env));
}

}  // namespace
}  // namespace zarn::testdata
