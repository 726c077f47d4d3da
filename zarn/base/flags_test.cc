// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/flags.h"

#include <gtest/gtest.h>

#include <climits>

namespace zarn {
namespace {

// A set with one flag of each kind, as the interop programs register them.
struct Flags {
  // Must stay the first member: the initializers below call it, and members are initialized in
  // declaration order. It also owns the values the pointers refer to.
  FlagSet fs{"prog"};
  bool* tls = fs.Bool("use_tls", false, "Connection uses TLS if true");
  std::string* host = fs.String("server_host", "localhost", "The server host name");
  int* port = fs.Int("server_port", 10000, "The server port number");
  std::string* ca = fs.String("ca_file", "", "The CA file");
};

// Each row is checked against the three typed values and the leftovers, so a flag that wrongly
// takes its neighbour shows up in one or the other. The row with --use_tls=true and then
// -use_tls=false expects false: the later setting wins.
TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool tls;
    std::string host;
    int port;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "localhost", 10000, {}},
      {{"-use_tls"}, true, "localhost", 10000, {}},
      {{"--use_tls=true", "-use_tls=false"}, false, "localhost", 10000, {}},
      {{"-use_tls=1"}, true, "localhost", 10000, {}},
      {{"-server_host=::1", "--server_port", "8080"}, false, "::1", 8080, {}},
      {{"-server_host", "-weird-"}, false, "-weird-", 10000, {}},
      {{"-server_host="}, false, "", 10000, {}},
      {{"-server_port=-1"}, false, "localhost", -1, {}},
      {{"-server_port=0x10"}, false, "localhost", 16, {}},
      {{"-server_host=a=b"}, false, "a=b", 10000, {}},
      // Flags end at the first argument, at "-" and after "--".
      {{"-use_tls", "x", "-server_port=1"}, true, "localhost", 10000, {"x", "-server_port=1"}},
      {{"-", "-use_tls"}, false, "localhost", 10000, {"-", "-use_tls"}},
      {{"--", "-use_tls"}, false, "localhost", 10000, {"-use_tls"}},
      // A boolean never takes the next word: "true" ends the flags here.
      {{"-use_tls", "true", "-server_port=1"},
       true,
       "localhost",
       10000,
       {"true", "-server_port=1"}},
  };
  for (const Case& c : cases) {
    // A fresh set for each row, since values set by one Parse would otherwise become the starting
    // values of the next.
    Flags f;
    ASSERT_TRUE(f.fs.Parse(c.args).ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.tls, c.tls) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.host, c.host) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*f.port, c.port) << ::testing::PrintToString(c.args);
    EXPECT_EQ(f.fs.Args(), c.rest) << ::testing::PrintToString(c.args);
  }
}

// Messages are compared whole. They name the flag with one dash however it was typed, so --nope=1
// reports -nope, while a syntax error repeats the argument as given. 2147483648 is one above the
// int maximum and the long run of nines does not fit in 64 bits; both must come out as out of
// range, not as malformed.
TEST(FlagSetTest, RejectedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"---use_tls"}, "bad flag syntax: ---use_tls"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-server_port"}, "flag needs an argument: -server_port"},
      {{"-server_port=ten"}, "invalid value \"ten\" for flag -server_port: parse error"},
      {{"-server_port="}, "invalid value \"\" for flag -server_port: parse error"},
      {{"-server_port=0x"}, "invalid value \"0x\" for flag -server_port: parse error"},
      {{"-server_port=2147483648"},
       "invalid value \"2147483648\" for flag -server_port: value out of range"},
      {{"-server_port=99999999999999999999999"},
       "invalid value \"99999999999999999999999\" for flag -server_port: value out of range"},
      {{"-use_tls=yes"}, "invalid boolean value \"yes\" for -use_tls: parse error"},
  };
  for (const Case& c : cases) {
    Flags f;
    Error err = f.fs.Parse(c.args);
    // An Error is true when it holds an error, the opposite sense of ok() above.
    ASSERT_TRUE(err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.Text(), c.err);
  }
}

// The fixture defines neither help nor h, so the lookup fails and the names fall through to the
// help result. Equality with ErrHelp() is what ParseOrExit relies on to leave out the error line.
TEST(FlagSetTest, HelpIsItsOwnError) {
  for (const char* h : {"-help", "--help", "-h"}) {
    Flags f;
    EXPECT_EQ(f.fs.Parse({h}), ErrHelp()) << h;
  }
}

// Calls ParseInt directly to see its two results apart: ok with overflow means well-formed but out
// of range. The negative side reaches one further than the positive, so -2147483648 fits and
// -2147483649 does not.
TEST(FlagSetTest, IntRangeEdges) {
  struct Case {
    const char* in;
    bool ok;
    bool overflow;
    int64_t v;
  } cases[] = {
      {"2147483647", true, false, INT_MAX},
      {"-2147483648", true, false, INT_MIN},
      {"-2147483649", true, true, 0},
      {"+7", true, false, 7},
      {"0b101", true, false, 5},
      {"0o17", true, false, 15},
      {"0777", true, false, 777},
      {"1_000", false, false, 0},
      {"0b2", false, false, 0},
      {" 1", false, false, 0},
  };
  for (const Case& c : cases) {
    int64_t v = 0;
    bool overflow = false;
    EXPECT_EQ(ParseInt(c.in, INT_MIN, INT_MAX, &v, &overflow), c.ok) << c.in;
    EXPECT_EQ(overflow, c.overflow) << c.in;
    // Otherwise ParseInt has not written v, and there is nothing to compare.
    if (c.ok && !c.overflow) {
      EXPECT_EQ(v, c.v) << c.in;
    }
  }
}

// The flags are registered out of name order, so the expected text holds only if Usage sorts them.
// The defaults false and "" are zero values and print nothing, while 10000 and large_unary are
// shown.
TEST(FlagSetTest, UsageListsFlagsSortedWithDefaults) {
  FlagSet fs("client");
  fs.Bool("use_tls", false, "Connection uses TLS if true");
  fs.Int("server_port", 10000, "The server port number");
  // The newline inside the help checks that the second line is indented too; the spaces after it
  // belong to the text and are kept.
  fs.String("test_case", "large_unary", "Valid options are:\n        empty_unary;");
  fs.String("ca_file", "", "The CA file");
  EXPECT_EQ(fs.Usage(),
            "Usage of client:\n"
            "  -ca_file string\n"
            "    \tThe CA file\n"
            "  -server_port int\n"
            "    \tThe server port number (default 10000)\n"
            "  -test_case string\n"
            "    \tValid options are:\n"
            "    \t        empty_unary; (default \"large_unary\")\n"
            "  -use_tls\n"
            "    \tConnection uses TLS if true\n");
}

// ParseOrExit ends its process, so EXPECT_EXIT runs each case in a child and matches the pattern
// against what the child wrote to standard error.
TEST(FlagSetDeathTest, ParseOrExitExitsTwo) {
  struct Case {
    std::vector<const char*> argv;
    const char* stderrMatch;
  } cases[] = {
      {{"prog", "-nope"}, "flag provided but not defined: -nope"},
      {{"prog", "-help"}, "Usage of prog:"},
      {{"prog", "stray"}, "unexpected argument \"stray\""},
  };
  for (Case& c : cases) {
    EXPECT_EXIT(
        {
          Flags f;
          f.fs.ParseOrExit(static_cast<int>(c.argv.size()), const_cast<char**>(c.argv.data()));
        },
        ::testing::ExitedWithCode(2), c.stderrMatch);
  }
}

// The status is 1, not the 2 of a bad command line, because add ends through FatalExit. The two
// kinds differ, which shows that the name alone decides.
TEST(FlagSetDeathTest, RedefinitionIsFatal) {
  EXPECT_EXIT(
      {
        FlagSet fs("prog");
        fs.Bool("x", false, "");
        fs.Int("x", 0, "");
      },
      ::testing::ExitedWithCode(1), "flag redefined: x");
}

}  // namespace
}  // namespace zarn
