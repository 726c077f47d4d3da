// SPDX-License-Identifier: Apache-2.0
#include "zarn/service_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "zarn/balancer/balancer.h"
#include "zarn/base/loop.h"
#include "zarn/internal/internal.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Checks how parseServiceConfig turns JSON text into a ServiceConfig, or into an error and, for
// some failures, a logged warning. The fixture's Parse and Fail check the shape of the result
// before handing back the config or the error text, and a LogCapture shows what was logged on the
// way. Stub policies go into the balancer registry before a fixture test runs, because
// loadBalancingConfig entries are matched against registered names. The last tests call
// parseDuration, convertRetryPolicy and the installed hook without the fixture. This plain stub
// has no config parser, so choosing it leaves the parsed policy config null.
class PlainBuilder : public balancer::Builder {
 public:
  explicit PlainBuilder(std::string name) : name_(std::move(name)) {}
  std::shared_ptr<balancer::Balancer> Build(std::shared_ptr<balancer::ClientConn>,
                                            const balancer::BuildOptions&) override {
    // Parsing a service config looks a builder up by name and may ask it to parse, but these tests
    // build no balancer from it.
    return nullptr;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// Carries the text given to ParseConfig out through the opaque base pointer, so that a test can
// cast back and compare it byte for byte.
struct ParsedLBConfig final : serviceconfig::LoadBalancingConfig {
  explicit ParsedLBConfig(std::string r) : raw(std::move(r)) {}
  std::string raw;

 private:
  // The base declares this marker pure and private; overriding it is what makes the struct
  // concrete, and it needs no body.
  void isLoadBalancingConfig() const override {}
};

// A policy that parses its config: it keeps the raw text it was given, and refuses "false".
class ParsingBuilder final : public PlainBuilder, public balancer::ConfigParser {
 public:
  ParsingBuilder() : PlainBuilder("parsing_policy") {}
  std::pair<std::shared_ptr<const serviceconfig::LoadBalancingConfig>, Error> ParseConfig(
      std::string_view json) override {
    // The comparison is on exact text, which works because the parser is handed the value without
    // the white space around it.
    if (json == "false") return {nullptr, Error::New("bad config")};
    return {std::make_shared<ParsedLBConfig>(std::string(json)), Error()};
  }
};

// Puts the stub policies in the registry that parsing consults. The names "no_such_policy" and
// "two" must stay unregistered here, since tests rely on the lookup passing over them.
void registerTestPolicies() {
  // A function-local static is initialized once per process, so the registration runs for the
  // first test and is skipped for later ones.
  static const bool once = [] {
    balancer::Register(std::make_shared<PlainBuilder>("round_robin"));
    balancer::Register(std::make_shared<PlainBuilder>("pick_first"));
    balancer::Register(std::make_shared<ParsingBuilder>());
    return true;
  }();
  (void)once;
}

class ServiceConfigTest : public ::testing::Test {
 protected:
  // Registration has to come before a document is parsed, or the loadBalancingConfig entries would
  // find none of the stub policies.
  void SetUp() override { registerTestPolicies(); }

  // Parses js, expecting success.
  std::shared_ptr<const ServiceConfig> Parse(const std::string& js) {
    auto [sc, err] = parseServiceConfig(js);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_NE(sc, nullptr);
    // After a failed expectation the test goes on, so a null result is replaced by an empty config
    // that callers can dereference without crashing.
    return sc ? sc : std::make_shared<ServiceConfig>();
  }
  // Parses js, expecting failure; the error's text.
  std::string Fail(const std::string& js) {
    auto [sc, err] = parseServiceConfig(js);
    EXPECT_TRUE(err);
    // A failure must not hand back a half-filled config along with the error.
    EXPECT_EQ(sc, nullptr);
    return err.Text();
  }
  // Picks the warnings out of the fixture's capture, in logged order, and strips their prefix so
  // that tests compare the bare message.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const std::string& m : log_.Messages()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // 9 is the length of "WARNING: ".
      if (m.rfind("WARNING: ", 0) == 0) out.push_back(m.substr(9));
    }
    return out;
  }

  // Lives as long as the test, so it gathers messages across several parses. Tests that judge one
  // parse at a time make a local LogCapture instead.
  zarnlog::LogCapture log_;
};

// --- Balancing policy ------------------------------------------------------------------------

TEST_F(ServiceConfigTest, FirstRegisteredPolicyIsChosenAndLaterEntriesAreNotExamined) {
  // The third entry has two pairs, which would fail the document if it were looked at. Success
  // shows that the search stops at round_robin, after passing over the unregistered first name
  // without a warning.
  auto sc = Parse(R"({"loadBalancingConfig": [{"no_such_policy": {}}, {"round_robin": {}},
                      {"two": {}, "members": {}}]})");
  ASSERT_TRUE(sc->lbConfig);
  EXPECT_EQ(sc->lbConfig->name, "round_robin");
  // The chosen builder is no ConfigParser, so there is no parsed config to hold, and the literal
  // text {} raises no warning about that.
  EXPECT_EQ(sc->lbConfig->cfg, nullptr);
  EXPECT_FALSE(sc->LB);
  EXPECT_THAT(Warnings(), IsEmpty());
}

TEST_F(ServiceConfigTest, PolicyNameIsLookedUpIgnoringCaseAndKeptAsWritten) {
  auto sc = Parse(R"({"loadBalancingConfig": [{"ROUND_Robin": {}}]})");
  ASSERT_TRUE(sc->lbConfig);
  // The registry holds "round_robin", but the config keeps the document's spelling, so code that
  // compares this name must allow for case.
  EXPECT_EQ(sc->lbConfig->name, "ROUND_Robin");
}

TEST_F(ServiceConfigTest, NonEmptyConfigOfAPolicyWithoutParserWarnsOnRawTextOnly) {
  // The text is compared, not its meaning: {} counts as empty, while { } with a space inside
  // counts as non-empty and warns. Either way the policy is still chosen.
  Parse(R"({"loadBalancingConfig": [{"round_robin":{}}]})");
  EXPECT_THAT(Warnings(), IsEmpty());
  auto sc = Parse(R"({"loadBalancingConfig": [{"round_robin": { }}]})");
  ASSERT_TRUE(sc->lbConfig);
  EXPECT_EQ(sc->lbConfig->name, "round_robin");
  EXPECT_THAT(Warnings(), ElementsAre("non-empty balancer configuration \"{ }\", but balancer "
                                      "does not implement ParseConfig"));
}

TEST_F(ServiceConfigTest, ParserGetsTheRawValueTextAndItsResultOrError) {
  auto sc =
      Parse(R"({"loadBalancingConfig":[{"parsing_policy" :  {"b" : [1, 2.50, "\u0041"]} }]})");
  ASSERT_TRUE(sc->lbConfig);
  // The config is held through its const base type, so the cast also proves that the object came
  // from ParsingBuilder.
  auto* cfg = dynamic_cast<const ParsedLBConfig*>(sc->lbConfig->cfg.get());
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->raw, R"({"b" : [1, 2.50, "\u0041"]})");

  // The stub refuses the text "false". Its error fails the whole document, wrapped with the
  // policy's name, and the search does not carry on as it does for an unknown policy.
  EXPECT_EQ(Fail(R"({"loadBalancingConfig":[{"parsing_policy":false}]})"),
            "error parsing loadBalancingConfig for policy \"parsing_policy\": bad config");
}

TEST_F(ServiceConfigTest, PolicyConfigIsItsTextAsWrittenOfAnyKindAndLength) {
  struct Case {
    std::string entry;  // an entry of loadBalancingConfig
    std::string want;   // the text the policy's parser gets
  } cases[] = {
      {R"({"parsing_policy":  [ 1 ,{"x" : [ ]}, [[]] ]  })", R"([ 1 ,{"x" : [ ]}, [[]] ])"},
      {"{\"parsing_policy\":{\"a\":{\"b\":{}}}\n\t}", R"({"a":{"b":{}}})"},
      {R"({"parsing_policy":[1]})", "[1]"},
      {R"({"parsing_policy": "s\u0041" })", R"("s\u0041")"},
      {R"({"parsing_policy": -1.5e3 })", "-1.5e3"},
      {R"({"parsing_policy": 1e400})", "1e400"},
      {R"({"parsing_policy": true })", "true"},
      {R"({"parsing_policy":null})", "null"},
      // The name is decoded.
      {R"({"parsing\u005fpolicy": {}})", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Putting an unregistered policy first makes the reader skip a foreign value, [ ], before it
    // has to find the exact bounds of the next one. For the entry holding " -1.5e3 " the parser
    // must get "-1.5e3", with neither blank.
    auto sc = Parse(R"({"loadBalancingConfig": [{"no_such_policy": [ ]} , )" + c.entry + " ]}");
    ASSERT_TRUE(sc->lbConfig);
    EXPECT_EQ(sc->lbConfig->name, "parsing_policy");
    auto* cfg = dynamic_cast<const ParsedLBConfig*>(sc->lbConfig->cfg.get());
    ASSERT_NE(cfg, nullptr);
    // 1e400 fits no double, yet it arrives untouched, because the value is passed on as text and
    // not as a number.
    EXPECT_EQ(cfg->raw, c.want);
  }
}

// An entry must hold one policy name with its config. A null entry counts as an empty map, and the
// index in the message starts at 0: null after one well-formed entry is entry 1. Names in the
// printed map are sorted, so "b", "a" in the document prints as "a", "b".
TEST_F(ServiceConfigTest, EntryWithoutExactlyOnePairFailsAndWarns) {
  struct Case {
    std::string lbc;
    std::string want;
  } cases[] = {
      {R"([{"b": 1, "a": {}}])",
       R"(invalid loadBalancingConfig: entry 0 does not contain exactly 1 policy/config pair: map["a":"{}" "b":"1"])"},
      {R"([{"no_such_policy": {}}, null])",
       "invalid loadBalancingConfig: entry 1 does not contain exactly 1 policy/config pair: map[]"},
      {R"([{}])",
       "invalid loadBalancingConfig: entry 0 does not contain exactly 1 policy/config pair: map[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lbc);
    // A capture per case keeps the messages of earlier cases out of the ElementsAre check below.
    zarnlog::LogCapture log;
    EXPECT_EQ(Fail(R"({"loadBalancingConfig": )" + c.lbc + "}"), c.want);
    // The warning carries the same text as the returned error, with no mention of the document,
    // unlike the warning for unreadable JSON.
    EXPECT_THAT(log.Messages(), ElementsAre("WARNING: " + c.want));
  }
  // One name given twice is one pair, as in a map.
  auto sc = Parse(R"({"loadBalancingConfig": [{"round_robin": 1, "round_robin": {}}]})");
  // Pairs are counted after equal names collapse, so the two round_robin members pass the one-pair
  // rule.
  ASSERT_TRUE(sc->lbConfig);
  EXPECT_EQ(sc->lbConfig->name, "round_robin");
}

// --- Reading rules ---------------------------------------------------------------------------

TEST_F(ServiceConfigTest, MemberNamesMatchInAnyCaseAndSnakeCaseMatchesNothing) {
  // Each member here is spelled in a case other than the usual camelCase, at several depths, so a
  // case-sensitive match anywhere would leave one of the checked fields unset.
  auto sc = Parse(R"({
    "LOADBALANCINGPOLICY": "round_robin",
    "methodconfig": [{
      "NAME": [{"SERVICE": "svc", "mEtHoD": "m"}],
      "WaitForReady": true, "TIMEOUT": "1.5s",
      "maxrequestmessagebytes": 1024, "MaxResponseMessageBytes": 2048,
      "RETRYPOLICY": {"MAXATTEMPTS": 3, "initialbackoff": "1s", "MaxBackoff": "2s",
                      "backoffmultiplier": 2, "RetryableStatusCodes": ["UNAVAILABLE"]}
    }],
    "healthcheckconfig": {"SERVICENAME": "hc"}
  })");
  EXPECT_EQ(sc->LB, "round_robin");
  ASSERT_EQ(sc->Methods.size(), 1u);
  // Methods is keyed by path, "/" + service + "/" + method, so service "svc" and method "m" give
  // "/svc/m".
  const MethodConfig& mc = sc->Methods.at("/svc/m");
  EXPECT_EQ(mc.WaitForReady, true);
  EXPECT_EQ(mc.Timeout, milliseconds(1500));
  EXPECT_EQ(mc.MaxReqSize, 1024);
  EXPECT_EQ(mc.MaxRespSize, 2048);
  ASSERT_TRUE(mc.retryPolicy);
  EXPECT_EQ(mc.retryPolicy->maxAttempts, 3);
  ASSERT_TRUE(sc->healthCheckConfig);
  EXPECT_EQ(sc->healthCheckConfig->ServiceName, "hc");

  // A second capture separates the messages of the parse below from those of the first document.
  zarnlog::LogCapture log;
  // Underscored names are treated as unknown members and ignored without an error, so
  // "method_config" neither replaces nor clashes with the real "methodConfig".
  sc = Parse(R"({"load_balancing_policy": "round_robin", "method_config": [{}],
                 "methodConfig": [{"name": [{"service": "s"}], "wait_for_ready": true,
                   "retryPolicy": {"max_attempts": 3, "initialBackoff": "1s",
                     "maxBackoff": "2s", "backoffMultiplier": 2,
                     "retryableStatusCodes": ["UNAVAILABLE"]}}]})");
  EXPECT_FALSE(sc->LB);
  // With no method given, the path ends in the slash: "/s/" stands for the service as a whole.
  ASSERT_EQ(sc->Methods.count("/s/"), 1u);
  EXPECT_FALSE(sc->Methods.at("/s/").WaitForReady);
  // Without maxAttempts the policy is illegal and dropped.
  EXPECT_FALSE(sc->Methods.at("/s/").retryPolicy);
  EXPECT_THAT(log.Messages(),
              ElementsAre(HasSubstr("zarn: ignoring retry policy {MaxAttempts:0 ")));
}

TEST_F(ServiceConfigTest, LaterDuplicateWinsAndNullUnsets) {
  auto sc = Parse(R"({"loadBalancingPolicy": "a", "LoadBalancingPolicy": "b",
    "methodConfig": [{"name": [{"service": "s"}], "timeout": "1s", "Timeout": "2s",
                      "waitForReady": true, "waitForReady": null,
                      "maxRequestMessageBytes": 5, "maxRequestMessageBytes": 6}]})");
  // Duplicates are matched after case is ignored, so the two spellings are one member and "b"
  // wins. No stub policy is called "b": loadBalancingPolicy is stored as given, without a registry
  // lookup.
  EXPECT_EQ(sc->LB, "b");
  const MethodConfig& mc = sc->Methods.at("/s/");
  EXPECT_EQ(mc.Timeout, seconds(2));
  // The later null takes back the earlier true, leaving the field unset, which is not the same as
  // false.
  EXPECT_FALSE(mc.WaitForReady);
  EXPECT_EQ(mc.MaxReqSize, 6);

  // Objects are replaced whole, not merged.
  sc = Parse(R"({"retryThrottling": {"maxTokens": 10, "tokenRatio": 0.5},
                 "retryThrottling": {"tokenRatio": 0.25}})");
  ASSERT_TRUE(sc->retryThrottling);
  // The 10 from the first object does not survive, so maxTokens falls back to 0. That passes only
  // because the document has no methodConfig list to turn the range check on.
  EXPECT_EQ(sc->retryThrottling->MaxTokens, 0);
  EXPECT_EQ(sc->retryThrottling->TokenRatio, 0.25);
}

TEST_F(ServiceConfigTest, NullMembersAreUnset) {
  auto sc = Parse(R"({"loadBalancingPolicy": null, "loadBalancingConfig": null,
                      "methodConfig": null, "healthCheckConfig": null,
                      "retryThrottling": {"maxTokens": 0, "tokenRatio": null}})");
  EXPECT_FALSE(sc->LB);
  EXPECT_FALSE(sc->lbConfig);
  EXPECT_FALSE(sc->healthCheckConfig);
  // No methodConfig list: the throttling is taken as read.
  ASSERT_TRUE(sc->retryThrottling);
  // Zero lies outside the range that is enforced beside a methodConfig list, so accepting it shows
  // that a null list counts as no list.
  EXPECT_EQ(sc->retryThrottling->MaxTokens, 0);

  // A null list element reads as an empty object. The null method config has no names, and the
  // null name has no service, so neither adds a path and only "/s/" remains.
  sc = Parse(R"({"methodConfig": [null, {"name": [null, {"service": "s", "method": null}],
                 "timeout": null, "retryPolicy": null, "maxResponseMessageBytes": null}]})");
  ASSERT_EQ(sc->Methods.size(), 1u);
  // Comparing with a default MethodConfig checks at once that none of the null members left a
  // value behind.
  EXPECT_EQ(sc->Methods.at("/s/"), MethodConfig());
}

TEST_F(ServiceConfigTest, NullDocumentIsAnEmptyConfig) {
  auto sc = Parse("null");
  EXPECT_FALSE(sc->LB);
  EXPECT_TRUE(sc->Methods.empty());
  // The raw text is kept even when the document sets nothing.
  EXPECT_EQ(sc->rawJSONString, "null");
}

TEST_F(ServiceConfigTest, RawDocumentTextIsKept) {
  // The blanks at either end are part of the expected text, so the copy must be taken from the
  // input and not rebuilt from what was parsed.
  const std::string js = "  {\"loadBalancingPolicy\" : \"pick_first\"}\n";
  EXPECT_EQ(Parse(js)->rawJSONString, js);
}

TEST_F(ServiceConfigTest, StringsAreDecoded) {
  // Covers a two-byte character, a surrogate pair that joins into one four-byte character, an
  // escaped slash and a tab.
  auto sc = Parse(R"({"methodConfig": [{"name": [{"service": "caf\u00e9\ud83d\ude00\/x",
                                                  "method": "tab\there"}]}]})");
  EXPECT_EQ(sc->Methods.count("/caf\xc3\xa9\xf0\x9f\x98\x80/x/tab\there"), 1u);
}

// --- Failures --------------------------------------------------------------------------------

TEST_F(ServiceConfigTest, EmptyDocumentFailsWithoutWarning) {
  // Empty input is turned away with an error of its own, and unlike the unreadable documents below
  // it is not logged.
  EXPECT_EQ(Fail(""), "no JSON service config provided");
  EXPECT_THAT(Warnings(), IsEmpty());
}

// Syntax errors and type mismatches share one route: the reader's text is returned as the error,
// and one warning quotes the whole document followed by that same text.
TEST_F(ServiceConfigTest, InvalidJSONOrWrongTypesFailWithTheReadersErrorAndWarn) {
  const char* docs[] = {
      R"({"loadBalancingPolicy": )",
      R"({"ignored": tru})",  // ignored members are checked too
      R"({"ignored": [1 2]})",
      R"({"ignored": "a\qb"})",
      "{\"ignored\": \"a\x01\"}",  // raw control byte in a string
      R"({"ignored": 01})",
      R"({"ignored": -})",
      R"({"ignored": 1.})",
      R"({"ignored": [1x]})",
      R"({"ignored": nullx})",
      R"({"ignored": nul})",
      R"({"ignored": trve})",
      "{\"ignored\": \"\xff\"}",  // not UTF-8
      "{\"\xc3\": 1}",
      R"({"ignored": "\ud800"})",  // unpaired surrogate escapes
      R"({"ignored": "\ud800\u0041"})",
      R"({"ignored": "\udc00"})",
      R"({"\ud800": 1})",
      R"({} {})",
      R"({"a": 1}})",
      R"(null null)",
      R"({"a": 1,})",
      R"([])",  // the document must be an object
      R"("text")",
      R"({"loadBalancingPolicy": 1})",
      R"({"loadBalancingConfig": {"round_robin": {}}})",
      R"({"loadBalancingConfig": [["round_robin"]]})",
      R"({"methodConfig": [{"name": {"service": "s"}}]})",
      R"({"methodConfig": [{"waitForReady": "true"}]})",
      R"({"methodConfig": [{"timeout": 1}]})",
      R"({"methodConfig": [{"maxRequestMessageBytes": 1.0}]})",
      R"({"methodConfig": [{"maxRequestMessageBytes": 1e2}]})",
      R"({"methodConfig": [{"maxRequestMessageBytes": 9223372036854775808}]})",
      R"({"methodConfig": [{"maxResponseMessageBytes": "5"}]})",
      R"({"methodConfig": [{"retryPolicy": {"maxAttempts": 2.0}}]})",
      R"({"methodConfig": [{"retryPolicy": {"backoffMultiplier": 1e400}}]})",
      R"({"methodConfig": [{"retryPolicy": {"retryableStatusCodes": "UNAVAILABLE"}}]})",
      R"({"methodConfig": [{"retryPolicy": {"retryableStatusCodes": ["BOGUS"]}}]})",
      R"({"methodConfig": [{"retryPolicy": {"retryableStatusCodes": [17]}}]})",
      R"({"methodConfig": [{"retryPolicy": {"retryableStatusCodes": ["unavailable"]}}]})",
      R"({"retryThrottling": {"maxTokens": "10"}})",
      R"({"healthCheckConfig": {"serviceName": 1}})",
  };
  for (const char* js : docs) {
    SCOPED_TRACE(js);
    zarnlog::LogCapture log;
    // The exact wording is left open here; it only has to be non-empty and equal to what the
    // warning repeats.
    std::string text = Fail(js);
    EXPECT_FALSE(text.empty());
    EXPECT_THAT(log.Messages(),
                ElementsAre("WARNING: zarn: parseServiceConfig error unmarshaling " +
                            std::string(js) + " due to " + text));
  }
}

TEST_F(ServiceConfigTest, ReaderErrorsNameTheProblem) {
  // Integer fields go by the literal's form, not its value: 1.0 is whole but has a fraction part,
  // so it is refused and quoted as written.
  EXPECT_EQ(Fail(R"({"methodConfig": [{"maxRequestMessageBytes": 1.0}]})"),
            "json: cannot unmarshal number 1.0 into field MethodConfig.MaxRequestMessageBytes "
            "of type int64");
  // The message quotes the JSON token, its own quotation marks included, which is why they appear
  // escaped inside the outer pair.
  EXPECT_EQ(Fail(R"({"methodConfig": [{"retryPolicy": {"retryableStatusCodes": ["BOGUS"]}}]})"),
            R"(invalid code: "\"BOGUS\"")");
  EXPECT_EQ(Fail("{"), "unexpected end of JSON input");
}

TEST_F(ServiceConfigTest, DeepNestingIsRefusedNotOverflowed) {
  // At 100000 levels an unbounded recursive reader would risk running out of stack, so the limit
  // must act during reading, even inside an ignored member.
  std::string deep = R"({"ignored": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_THAT(Fail(deep), HasSubstr("exceeded max depth"));
}

TEST_F(ServiceConfigTest, NestingUpToTheBoundIsReadOnATaskStack) {
  // The reader recurses once per level; the deepest document it takes must fit the stack of a
  // task, where configs may be parsed.
  constexpr int kMaxDepth = 128;
  // Wraps a 0 in levels - 1 containers, arrays and objects in turn, then adds the outer object.
  // For 3 levels the result is {"ignored": {"k": [0]}}.
  auto nested = [](int levels) {  // containers in all, the document's object the outermost
    std::string inner = "0";
    for (int i = 1; i < levels; ++i) inner = i % 2 ? "[" + inner + "]" : R"({"k": )" + inner + "}";
    return R"({"ignored": )" + inner + "}";
  };
  struct Case {
    int levels;
    std::string want;  // empty: accepted
  } cases[] = {
      {kMaxDepth, ""},
      {kMaxDepth + 1, "exceeded max depth 128"},
  };
  // The two cases sit on either side of the bound: 128 containers are read and 129 are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::string js = nested(c.levels);
    std::promise<std::string> result;
    // The parse runs in a task so that it uses a task's stack. The assertion must stop the test if
    // Go reports failure, since get() below would wait forever on a promise that is never set.
    ASSERT_TRUE(Go([&] {
      auto [sc, err] = parseServiceConfig(js);
      result.set_value(err ? err.Text() : "");
    }));
    // Blocks until the task has stored its text, so js outlives the parse that reads it by
    // reference.
    EXPECT_EQ(result.get_future().get(), c.want);
  }
}

TEST_F(ServiceConfigTest, DocumentsCutShortAreRefusedAsEndingEarly) {
  const std::string full =
      R"({"methodConfig": [{"name": [{"service": "s"}], "timeout": "1s", )"
      R"("maxRequestMessageBytes": 5, "waitForReady": true, "retryPolicy": null}]})";
  Parse(full);
  // Starts at 1 because a cut at 0 gives the empty document, which has its own error. A shorter
  // prefix always lacks the final brace, so it can never be complete.
  for (size_t n = 1; n < full.size(); ++n) {
    SCOPED_TRACE(full.substr(0, n));
    // Only failure is required here. A cut may fall inside a literal such as true, where the
    // wording is not fixed.
    Fail(full.substr(0, n));
  }
  // Cut between tokens or inside a string, the document says it ended early.
  const char* cuts[] = {
      "{",
      " {\n",
      "   ",
      R"({"methodConfig")",
      R"({"methodConfig": )",
      R"({"methodConfig": [)",
      R"({"methodConfig": [{"name": [{"service": "s"}],)",
      R"({"methodConfig": [{"timeout": "1)",
      R"({"methodConfig": [{"maxRequestMessageBytes": 5)",
      R"({"methodConfig": [{"waitForReady": true)",
      R"({"methodConfig": [{"retryPolicy": null )",
  };
  for (const char* js : cuts) {
    SCOPED_TRACE(js);
    // White space alone belongs here too: it is not empty input, but it ends before a value
    // begins. A number or literal that looks finished does not help while its object is still
    // open.
    EXPECT_EQ(Fail(js), "unexpected end of JSON input");
  }
}

// A document with no container at its top must still be checked to its end. A well-formed scalar
// gives a type error naming jsonSC, null is accepted, and trailing text or a bad escape is a
// syntax error.
TEST_F(ServiceConfigTest, ScalarDocumentsReachTheDecoderAlone) {
  struct Case {
    std::string js;
    std::string want;  // empty: accepted; "invalid JSON": any reader error
  } cases[] = {
      {"null", ""},
      {" null\n", ""},
      {"12", "json: cannot unmarshal number 12 into value of type jsonSC"},
      {"1e400 ", "json: cannot unmarshal number 1e400 into value of type jsonSC"},
      {"\"s\"", "json: cannot unmarshal string into value of type jsonSC"},
      {"false\t", "json: cannot unmarshal bool into value of type jsonSC"},
      {"nullx", "invalid JSON"},
      {"null x", "invalid JSON"},
      {"12 13", "invalid JSON"},
      {"1e400 1", "invalid JSON"},
      {"\"a\" \"b\"", "invalid JSON"},
      {"true {}", "invalid JSON"},
      {"\"\\ud800\"", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.js);
    if (c.want.empty()) {
      Parse(c.js);
    } else if (c.want == "invalid JSON") {
      // Only the prefix is compared, since the detail after it differs from case to case.
      EXPECT_THAT(Fail(c.js), StartsWith("invalid JSON: "));
    } else {
      // "1e400 " gives the type error and not a range error, so the literal is never converted;
      // the trailing blank is left out of the quoted number.
      EXPECT_EQ(Fail(c.js), c.want);
    }
  }
}

TEST_F(ServiceConfigTest, NumbersBeyondMachineRangesAreValidAndLeftToTheFields) {
  // JSON sets numbers no range: an ignored member may hold any, and a field judges its own.
  Parse(R"({"ignored": [1e400, -1E+400, 1e-400, 18446744073709551616, -9223372036854775809,
                        123456789012345678901234567890.5]})");
  // The literal is 1 followed by 23 zeros, which a double field can hold as 1e23. Its size passes
  // because no methodConfig list is present.
  auto sc = Parse(R"({"retryThrottling": {"maxTokens": 100000000000000000000000}})");
  ASSERT_TRUE(sc->retryThrottling);
  EXPECT_EQ(sc->retryThrottling->MaxTokens, 1e23);
  EXPECT_EQ(Fail(R"({"retryThrottling": {"maxTokens": -1e400}})"),
            "json: cannot unmarshal number -1e400 into field RetryThrottling.MaxTokens of type "
            "float64");
  // This is 2 to the power 64, valid as JSON but too large for an int64 field. The same literal
  // passes above in an ignored member.
  EXPECT_EQ(Fail(R"({"methodConfig": [{"maxResponseMessageBytes": 18446744073709551616}]})"),
            "json: cannot unmarshal number 18446744073709551616 into field "
            "MethodConfig.MaxResponseMessageBytes of type int64");
}

TEST_F(ServiceConfigTest, IntegersTakeAnyInt64Literal) {
  // The largest int64 must come through exactly, which a detour through double would not allow.
  // One more, 9223372036854775808, is among the refused documents above.
  auto sc = Parse(R"({"methodConfig": [{"name": [{"service": "s"}],
      "maxRequestMessageBytes": 9223372036854775807, "maxResponseMessageBytes": -0}]})");
  EXPECT_EQ(sc->Methods.at("/s/").MaxReqSize, INT64_MAX);
  EXPECT_EQ(sc->Methods.at("/s/").MaxRespSize, 0);
}

// The valid ranges are 0 < maxTokens <= 1000 and tokenRatio > 0, so 1000 passes while 1000.5 and a
// ratio of 0 do not. maxTokens is judged first: with -3 and -1 the error names maxTokens.
TEST_F(ServiceConfigTest, RetryThrottlingRangesAreCheckedOnlyWithAMethodConfigList) {
  struct Case {
    std::string throttling;
    std::string want;  // empty: accepted
  } cases[] = {
      {R"({"maxTokens": 0, "tokenRatio": 1})",
       "invalid retry throttling config: maxTokens (0) out of range (0, 1000]"},
      {R"({"maxTokens": 1000.5, "tokenRatio": 1})",
       "invalid retry throttling config: maxTokens (1000.5) out of range (0, 1000]"},
      {R"({"maxTokens": -3, "tokenRatio": -1})",
       "invalid retry throttling config: maxTokens (-3) out of range (0, 1000]"},
      {R"({"maxTokens": 1000, "tokenRatio": 0})",
       "invalid retry throttling config: tokenRatio (0) may not be negative"},
      {R"({"maxTokens": 10, "tokenRatio": -0.5})",
       "invalid retry throttling config: tokenRatio (-0.5) may not be negative"},
      {R"({"maxTokens": 1000, "tokenRatio": 0.1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throttling);
    zarnlog::LogCapture log;
    // Accepted without a methodConfig list, whatever the values.
    auto without = Parse(R"({"retryThrottling": )" + c.throttling + "}");
    EXPECT_TRUE(without->retryThrottling);
    // An empty list is enough to switch the checks on; it is the presence of methodConfig that
    // counts, not its contents.
    const std::string with = R"({"methodConfig": [], "retryThrottling": )" + c.throttling + "}";
    if (c.want.empty()) {
      Parse(with);
    } else {
      EXPECT_EQ(Fail(with), c.want);
    }
    // A range failure is returned but not logged, unlike a failure to read the document.
    EXPECT_THAT(log.Messages(), IsEmpty());
  }
}

// --- Method configs --------------------------------------------------------------------------

TEST_F(ServiceConfigTest, MethodPathsAndTheirOverrides) {
  // Four method configs that leave two paths. The name with no service is skipped, and a config
  // without names is passed over before its "bad" timeout is looked at, or the document would
  // fail.
  auto sc = Parse(R"({"methodConfig": [
      {"name": [{"service": "s", "method": "m"}, {"method": "orphan"}, {"service": "t"}],
       "timeout": "1s"},
      {"name": [{"service": "s", "method": "m"}], "timeout": "2s"},
      {"timeout": "bad", "retryPolicy": {}},
      {"name": [], "timeout": "3s"}
  ]})");
  EXPECT_EQ(sc->Methods.size(), 2u);
  // Both the first and the second config name "/s/m"; the later one replaces the earlier, so 1s
  // becomes 2s.
  EXPECT_EQ(sc->Methods.at("/s/m").Timeout, seconds(2));
  EXPECT_EQ(sc->Methods.at("/t/").Timeout, seconds(1));
}

// A malformed duration is fatal, whereas an illegal retry policy is merely dropped. Durations are
// converted first: the last case has no maxAttempts, yet it fails on "xs". A missing
// initialBackoff reads as empty text, which is malformed.
TEST_F(ServiceConfigTest, BadDurationsFailTheWholeDocument) {
  struct Case {
    std::string mc;
    std::string want;
  } cases[] = {
      {R"({"name": [{"service": "s"}], "timeout": "1"})", R"(malformed duration "1")"},
      {R"({"name": [{"service": "s"}], "timeout": "1.5m"})", R"(malformed duration "1.5m")"},
      {R"({"name": [{"service": "s"}], "retryPolicy": {"maxAttempts": 2, "maxBackoff": "1s",
          "backoffMultiplier": 2, "retryableStatusCodes": [14]}})",
       R"(malformed duration "")"},
      {R"({"name": [{"service": "s"}], "retryPolicy": {"initialBackoff": "1s",
          "maxBackoff": "xs"}})",
       R"(malformed duration "xs": parsing "x": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mc);
    zarnlog::LogCapture log;
    const std::string js = R"({"methodConfig": [)" + c.mc + "]}";
    EXPECT_EQ(Fail(js), c.want);
    EXPECT_THAT(log.Messages(),
                ElementsAre("WARNING: zarn: parseServiceConfig error unmarshaling " + js +
                            " due to " + c.want));
  }
}

TEST_F(ServiceConfigTest, RetryPolicies) {
  auto sc = Parse(R"({"methodConfig": [{"name": [{"service": "s"}],
      "retryPolicy": {"maxAttempts": 10, "initialBackoff": "0.1s", "maxBackoff": "1s",
                      "backoffMultiplier": 1.5,
                      "retryableStatusCodes": ["UNAVAILABLE", 4, "UNAVAILABLE"]}}]})");
  retryPolicy want;
  // The document asks for 10 attempts, but the value is capped at 5.
  want.maxAttempts = 5;
  want.initialBackoff = milliseconds(100);
  want.maxBackoff = seconds(1);
  want.backoffMultiplier = 1.5;
  // Codes may be given by name or by number, 4 being DeadlineExceeded, and the repeated
  // UNAVAILABLE adds nothing.
  want.retryableStatusCodes = {codes::Code::Unavailable, codes::Code::DeadlineExceeded};
  EXPECT_EQ(sc->Methods.at("/s/").retryPolicy, want);

  // Each illegal policy is dropped with a warning; the rest of the document stands.
  const char* illegal[] = {
      R"({"maxAttempts": 1, "initialBackoff": "1s", "maxBackoff": "1s",
          "backoffMultiplier": 1, "retryableStatusCodes": [14]})",
      R"({"maxAttempts": 2, "initialBackoff": "0s", "maxBackoff": "1s",
          "backoffMultiplier": 1, "retryableStatusCodes": [14]})",
      R"({"maxAttempts": 2, "initialBackoff": "1s", "maxBackoff": "-1s",
          "backoffMultiplier": 1, "retryableStatusCodes": [14]})",
      R"({"maxAttempts": 2, "initialBackoff": "1s", "maxBackoff": "1s",
          "backoffMultiplier": 0, "retryableStatusCodes": [14]})",
      R"({"maxAttempts": 2, "initialBackoff": "1s", "maxBackoff": "1s",
          "backoffMultiplier": 1, "retryableStatusCodes": []})",
  };
  // A policy is dropped for a single attempt, a zero first backoff, a negative maximum backoff, a
  // zero multiplier or an empty code list.
  for (const char* rp : illegal) {
    SCOPED_TRACE(rp);
    zarnlog::LogCapture log;
    sc = Parse(std::string(R"({"methodConfig": [{"name": [{"service": "s"}], "timeout": "1s",
                                                  "retryPolicy": )") +
               rp + "}]}");
    EXPECT_FALSE(sc->Methods.at("/s/").retryPolicy);
    // The timeout from the same method config survives, so dropping the policy does not discard
    // its neighbours.
    EXPECT_EQ(sc->Methods.at("/s/").Timeout, seconds(1));
    EXPECT_THAT(log.Messages(), ElementsAre(AllOf(StartsWith("WARNING: zarn: ignoring retry "
                                                             "policy {MaxAttempts:"),
                                                  HasSubstr("due to illegal configuration"))));
  }

  zarnlog::LogCapture log;
  Parse(R"({"methodConfig": [{"name": [{"service": "s"}], "retryPolicy": {"maxAttempts": 1,
      "initialBackoff": "1s", "maxBackoff": "2.5s", "backoffMultiplier": 2,
      "retryableStatusCodes": ["UNAVAILABLE", "CANCELLED"]}}]})");
  // Pins the whole message once. Durations and codes are printed from their converted values, so
  // "CANCELLED" appears as Canceled, and the attempts are those the document gave.
  EXPECT_THAT(log.Messages(),
              ElementsAre("WARNING: zarn: ignoring retry policy {MaxAttempts:1 "
                          "InitialBackoff:1s MaxBackoff:2.5s BackoffMultiplier:2 "
                          "RetryableStatusCodes:[Unavailable Canceled]} due to illegal "
                          "configuration"));
}

// --- Durations -------------------------------------------------------------------------------

TEST(ParseDurationTest, Grammar) {
  // Text must end in a lower-case s. Either side of the dot may be empty but not both, the
  // fraction has at most nine digits, and the seconds must fit in 32 signed bits, so 2147483647
  // passes and 2147483648 is out of range.
  struct Case {
    std::string text;
    std::optional<nanoseconds> want;  // nullopt: malformed
    std::string err = "";             // the error's text, when it is not the plain one
  } cases[] = {
      {"1s", seconds(1)},
      {"0s", nanoseconds(0)},
      {"+2s", seconds(2)},
      {"007s", seconds(7)},
      {"0.1s", milliseconds(100)},
      {"0.000000001s", nanoseconds(1)},
      {"0.123456789s", nanoseconds(123456789)},
      {"1.s", seconds(1)},
      {".5s", milliseconds(500)},
      {"2147483647s", seconds(2147483647)},
      {"-2147483648s", seconds(-2147483648LL)},
      // Both parts carry their own sign and are added.
      {"-1.5s", milliseconds(-500)},
      {"1.-5s", milliseconds(950)},
      {"0.0000000001s", std::nullopt},  // ten fraction digits
      {"1.2.3s", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"1S", std::nullopt},
      {"xs", std::nullopt, R"(malformed duration "xs": parsing "x": invalid syntax)"},
      {" 1s", std::nullopt, R"(malformed duration " 1s": parsing " 1": invalid syntax)"},
      {"-s", std::nullopt, R"(malformed duration "-s": parsing "-": invalid syntax)"},
      {"1.5e3s", std::nullopt, R"(malformed duration "1.5e3s": parsing "5e3": invalid syntax)"},
      {"2147483648s", std::nullopt,
       R"(malformed duration "2147483648s": parsing "2147483648": value out of range)"},
      {"99999999999999999999999s", std::nullopt,
       R"(malformed duration "99999999999999999999999s": parsing "99999999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [d, err] = parseDuration(c.text);
    if (c.want) {
      EXPECT_FALSE(err) << err.Text();
      // The fraction is scaled by the length of its text, sign included. In "1.-5s" the part "-5"
      // is two characters, so it means -5 hundredths: 1000 ms - 50 ms = 950 ms.
      EXPECT_EQ(d, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_FALSE(d);
      // Where a part fails as a number, the message adds which part and why; otherwise it just
      // quotes the whole text.
      EXPECT_EQ(err.Text(), c.err.empty() ? "malformed duration " + Quote(c.text) : c.err);
    }
  }
  // Absent text gives neither a value nor an error, which sets an unset timeout apart from an
  // empty string, a malformed one.
  auto [none, err] = parseDuration(std::nullopt);
  EXPECT_FALSE(none);
  EXPECT_FALSE(err);
}

TEST(ConvertRetryPolicyTest, NoPolicyAndFirstBackoffErrorWins) {
  // No policy in the document is not an error, so callers must test the policy itself as well as
  // the error.
  auto [none, err] = convertRetryPolicy(std::nullopt);
  EXPECT_FALSE(none);
  EXPECT_FALSE(err);

  jsonRetryPolicy jrp;
  // Both texts lack the final s, so either could fail. Getting "a" in the message shows that
  // InitialBackoff is converted before MaxBackoff.
  jrp.InitialBackoff = "a";
  jrp.MaxBackoff = "b";
  auto [rp, err2] = convertRetryPolicy(jrp);
  EXPECT_FALSE(rp);
  EXPECT_EQ(err2.Text(), R"(malformed duration "a")");
}

TEST(ServiceConfigHookTest, InstalledHookParses) {
  // The hook has to be installed before it is fetched, since the next lines take it from the
  // internal slot and call it.
  installParseServiceConfigHook();
  auto hook = internal::ParseServiceConfig().Get();
  ASSERT_TRUE(hook);
  auto [cfg, err] = hook(R"({"loadBalancingPolicy": "pick_first"})");
  ASSERT_FALSE(err) << err.Text();
  // The hook returns the config through a base type, so its users must cast down to reach the
  // fields.
  auto* sc = dynamic_cast<const ServiceConfig*>(cfg.get());
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->LB, "pick_first");
  // The hook passes the parser's error through unchanged, with a null config beside it.
  auto [bad, err2] = hook("");
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(err2.Text(), "no JSON service config provided");
}

}  // namespace
}  // namespace zarn
