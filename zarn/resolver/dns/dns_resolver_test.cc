// SPDX-License-Identifier: Apache-2.0
#include "zarn/resolver/dns/dns_resolver.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::resolver::dns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The longest a test waits for another thread. Waits end as soon as their condition holds, so the
// full ten seconds pass only in a run that fails anyway.
constexpr auto kWait = seconds(10);

// One report the resolver made.
struct Report {
  // Tells the two kinds apart: an empty service config and an empty address list would otherwise
  // look the same, since sc and addrs are both empty then.
  bool is_sc = false;
  std::string sc;
  std::vector<std::string> addrs;  // Address::String() of each
};

// Records the reports; a test may hold reports in a gate to act while the resolver is inside one.
class FakeClientConn final : public resolver::ClientConn {
 public:
  // Runs on the resolver's thread, or on the caller's thread inside Build for an IP literal. It
  // keeps the printed forms, so that tests can compare whole lists as strings.
  void NewAddress(const std::vector<Address>& addresses) override {
    Report r;
    for (const auto& a : addresses) r.addrs.push_back(a.String());
    Add(std::move(r));
  }
  void NewServiceConfig(const std::string& js) override {
    Report r;
    r.is_sc = true;
    r.sc = js;
    Add(std::move(r));
  }
  // The resolver reports through the two older calls only, so a call here fails the test at once
  // instead of being lost.
  void UpdateState(const State&) override { ADD_FAILURE() << "UpdateState is never used"; }

  // Blocks until at least n reports have been made; false on timeout.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate looks at the total so far, so reports made before the wait began count too and
    // no wake-up can be missed.
    return cv_.wait_for(lock, kWait, [&] { return reports_.size() >= n; });
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_.size();
  }
  // Called (on the resolver's thread) after each report is recorded.
  std::function<void(size_t n)> on_report;

 private:
  // The single path for both kinds of report, which keeps them in one list in the order they were
  // made; tests rely on that order.
  void Add(Report r) {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back(std::move(r));
      // Taken under the lock, so the number handed to on_report belongs to this very report even
      // if another one follows at once.
      n = reports_.size();
    }
    // Waiters wake before on_report runs, so a test may go on while the callback is still at work.
    // State the callback uses must outlive it.
    cv_.notify_all();
    // Called with mu_ released, so the callback may call back into this object or into the
    // resolver. The member itself has no lock: set it before Build starts the thread.
    if (on_report) on_report(n);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

// A lookup service answering from tables; a name missing from a table fails "no such host".
class FakeNet final : public netResolver {
 public:
  // The tables have no lock, because the resolver's thread reads them during lookups. Fill them
  // before Build, or after Close of a host resolver has ended that thread.
  std::map<std::string, std::vector<std::string>> hosts;
  // Keyed by the full query name, such as "_zarnlb._tcp.svc.test", not by the bare host.
  std::map<std::string, std::vector<SRV>> srvs;
  std::map<std::string, std::vector<std::string>> txts;
  // When set, LookupHost of the main host blocks until the context ends.
  bool block_host = false;

  std::pair<std::vector<std::string>, Error> LookupHost(const ContextPtr& ctx,
                                                        const std::string& host) override {
    Log("A " + host);
    // The query is logged and entered_ notified before the wait, so a test returning from
    // WaitEntered knows the lookup is under way. The wait is bounded by kWait, so a cancellation
    // that never comes cannot hang the run.
    if (block_host) {
      entered_.Notify();
      ctx->Done().Wait(Clock::now() + kWait);
      return {{}, Error::New("lookup " + host + ": " + ctx->Err().Text())};
    }
    auto it = hosts.find(host);
    if (it == hosts.end()) return {{}, Error::New("lookup " + host + ": no such host")};
    return {it->second, Error()};
  }
  std::tuple<std::string, std::vector<SRV>, Error> LookupSRV(const ContextPtr&,
                                                             const std::string& service,
                                                             const std::string& proto,
                                                             const std::string& name) override {
    // Builds the same name as the real service does: "zarnlb", "tcp" and "svc.test" give
    // "_zarnlb._tcp.svc.test".
    std::string q = "_" + service + "._" + proto + "." + name;
    Log("SRV " + q);
    auto it = srvs.find(q);
    if (it == srvs.end()) return {"", {}, Error::New("lookup " + q + ": no such host")};
    return {q, it->second, Error()};
  }
  std::pair<std::vector<std::string>, Error> LookupTXT(const ContextPtr&,
                                                       const std::string& name) override {
    Log("TXT " + name);
    auto it = txts.find(name);
    if (it == txts.end()) return {{}, Error::New("lookup " + name + ": no such host")};
    return {it->second, Error()};
  }

  std::vector<std::string> queries() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }
  bool WaitEntered() { return entered_.Wait(Clock::now() + kWait); }

 private:
  // Lookups log on the resolver's thread while the test reads queries() on its own, hence the lock
  // and the copy returned there.
  void Log(std::string q) {
    std::lock_guard<std::mutex> lock(mu_);
    queries_.push_back(std::move(q));
  }
  std::mutex mu_;
  std::vector<std::string> queries_;
  Notifier entered_;
};

// Installs a fake default lookup service, a fixed host name and no pause; restores on exit.
class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_ = std::make_shared<FakeNet>();
    prev_net_ = SetDefaultResolver(net_);
    // Reads hostname_ at each call, so a test can change the name after SetUp. The lambda holds
    // `this`, which is why TearDown must put the old function back before the fixture goes away.
    prev_host_ = SetHostnameFunc([this] { return hostname_; });
    // Without this a second resolution would come 30 seconds after the first, longer than kWait
    // allows.
    prev_rate_ = SetMinDNSResRate(Duration::zero());
  }
  void TearDown() override {
    SetDefaultResolver(prev_net_);
    SetHostnameFunc(prev_host_);
    SetMinDNSResRate(prev_rate_);
  }

  // Builds against the current cc_ with an empty authority, which selects the fake service
  // installed by SetUp. A test that wants fresh counts replaces cc_ first.
  std::shared_ptr<resolver::Resolver> Build(const std::string& endpoint, BuildOption opt = {},
                                            Duration freq = defaultFreq) {
    auto [r, err] = NewBuilder(freq)->Build(Target{"dns", "", endpoint}, cc_, opt);
    EXPECT_FALSE(err) << err.Text();
    return r;
  }

  std::shared_ptr<FakeNet> net_;
  std::shared_ptr<FakeClientConn> cc_ = std::make_shared<FakeClientConn>();
  std::pair<std::string, Error> hostname_{"client-host", Error()};

 private:
  std::shared_ptr<netResolver> prev_net_;
  HostnameFunc prev_host_;
  Duration prev_rate_;
};

// "::1" is taken whole as an address although it contains colons, while "a:b:c" is no literal and
// fails. The 443 in its error text shows that the default port had been appended before the second
// attempt at splitting.
TEST(ParseTarget, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", "443", ""},
      {"::1", "::1", "443", ""},
      {"[::1]:50051", "::1", "50051", ""},
      {"[::1]", "::1", "443", ""},
      {"host", "host", "443", ""},
      {"host:80", "host", "80", ""},
      {":8080", "localhost", "8080", ""},
      {"", "", "", "dns resolver: missing address"},
      {"host:", "", "", "dns resolver: missing port after port-separator colon"},
      {"a:b:c", "", "",
       "invalid target address a:b:c, error info: address a:b:c:443: too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [host, port, err] = parseTarget(c.in, "443");
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  // Checks that the shared error values themselves come back, not merely errors with the same
  // text.
  EXPECT_TRUE(std::get<2>(parseTarget("", "443")) == errMissingAddr());
  EXPECT_TRUE(std::get<2>(parseTarget("x:", "443")) == errEndsWithColon());
}

TEST(FormatIP, Table) {
  EXPECT_EQ(formatIP("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(formatIP("::1"), "[::1]");
  EXPECT_EQ(formatIP("2001:db8::1"), "[2001:db8::1]");
  // An IPv4-mapped answer stays a valid host:port once joined.
  EXPECT_EQ(formatIP("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(formatIP("example.com"), std::nullopt);
  // A zone suffix makes the text no plain IP literal, so it is refused just like a host name.
  EXPECT_EQ(formatIP("fe80::1%eth0"), std::nullopt);
  EXPECT_EQ(formatIP(""), std::nullopt);
}

TEST_F(DnsTest, IPLiteralReportsInsideBuildAndOnResolveNowWithoutQueries) {
  struct Case {
    std::string endpoint, addr;
  };
  for (const Case& c : {Case{"10.0.0.1", "10.0.0.1:443"}, Case{"[::1]:50051", "[::1]:50051"},
                        Case{"::1", "[::1]:443"}}) {
    SCOPED_TRACE(c.endpoint);
    // A new connection for each endpoint, so that the counts below start from zero.
    cc_ = std::make_shared<FakeClientConn>();
    auto r = Build(c.endpoint);
    // No wait is needed: the first report is made on this thread inside Build. Only the one after
    // ResolveNow comes from another thread.
    ASSERT_EQ(cc_->count(), 1u);  // before Build returned
    r->ResolveNow({});
    ASSERT_TRUE(cc_->WaitFor(2));
    r->Close();
    for (const Report& rep : cc_->reports()) {
      EXPECT_FALSE(rep.is_sc);
      EXPECT_THAT(rep.addrs, ElementsAre("{" + c.addr + " 0  <nil>}"));
    }
    // A request after Close has to return without doing harm; the reports were already checked
    // above.
    r->ResolveNow({});
  }
  // Checked after all three endpoints, so none of them may have reached the lookup service.
  EXPECT_TRUE(net_->queries().empty());
}

// The first three cases fail on the endpoint. The last has a good endpoint and a bad authority,
// which shows that the authority is parsed by the same rules and also fails Build.
TEST_F(DnsTest, BuildErrors) {
  struct Case {
    std::string authority, endpoint, err;
  };
  const Case cases[] = {
      {"", "", "dns resolver: missing address"},
      {"", "host:", "dns resolver: missing port after port-separator colon"},
      {"", "a:b:c",
       "invalid target address a:b:c, error info: address a:b:c:443: too many colons in address"},
      {"127.0.0.1:", "host", "dns resolver: missing port after port-separator colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto [r, err] = NewBuilder()->Build(Target{"dns", c.authority, c.endpoint}, cc_, {});
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err.Text(), c.err);
  }
  // A failed Build must not have reported anything to the connection it was given.
  EXPECT_EQ(cc_->count(), 0u);
}

TEST_F(DnsTest, AuthorityChoosesTheLookupService) {
  std::vector<std::string> seen;
  auto prev = SetCustomAuthorityResolver([&](const std::string& authority) {
    // The function is called while Build runs, on this thread, so the vector needs no lock.
    seen.push_back(authority);
    return std::pair<std::shared_ptr<netResolver>, Error>(net_, Error());
  });
  net_->hosts["svc.test"] = {"192.0.2.1"};
  auto [r, err] = NewBuilder()->Build(Target{"dns", "[2001:db8::1]:5353", "svc.test:1"}, cc_, {});
  ASSERT_FALSE(err);
  ASSERT_TRUE(cc_->WaitFor(2));
  r->Close();
  // Must happen before `seen` goes out of scope, as the lambda refers to it, and before the checks
  // below, which call the built-in function.
  SetCustomAuthorityResolver(prev);
  EXPECT_THAT(seen, ElementsAre("[2001:db8::1]:5353"));
  // The built-in one refuses what target parsing refuses.
  EXPECT_EQ(customAuthorityResolver()("").second.Text(), "dns resolver: missing address");
  // A server without a port is accepted. Only the error is looked at; no query is sent.
  EXPECT_FALSE(customAuthorityResolver()("192.0.2.53").second);
}

TEST_F(DnsTest, ResolutionReportsConfigThenBalancersThenBackends) {
  zarnlog::LogCapture logs;
  // gone.test has no entry in the hosts table, so its lookup fails. That must cost only this one
  // target: lb1 and lb2 are still reported, in SRV order.
  net_->srvs["_zarnlb._tcp.svc.test"] = {
      {"lb1.test", 1234, 0, 0}, {"gone.test", 99, 0, 0}, {"lb2.test", 4321, 0, 0}};
  net_->hosts["lb1.test"] = {"192.0.2.10", "::ffff:192.0.2.11"};
  // The second answer is no IP address, so it is dropped with an error line while the first is
  // kept.
  net_->hosts["lb2.test"] = {"2001:db8::2", "not-an-ip"};
  net_->hosts["svc.test"] = {"192.0.2.1", "2001:db8::1"};
  // The config is split over two texts. Joined they read
  // zarn_config=[{"serviceConfig":{"loadBalancingPolicy":"round_robin"}}], and neither half is
  // valid JSON by itself.
  net_->txts["_zarn_config.svc.test"] = {"zarn_config=[{\"serviceConfig\":",
                                         "{\"loadBalancingPolicy\":\"round_robin\"}}]"};
  auto r = Build("svc.test:8080");
  ASSERT_TRUE(cc_->WaitFor(2));
  // Closing first ends the resolver's thread, so the reports, queries and log lines read below can
  // no longer change.
  r->Close();

  auto reps = cc_->reports();
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_TRUE(reps[0].is_sc);
  EXPECT_EQ(reps[0].sc, "{\"loadBalancingPolicy\":\"round_robin\"}");
  // Balancers carry the port of their SRV record (1234, 4321), backends the port of the target
  // (8080). The balancers come first.
  EXPECT_THAT(
      reps[1].addrs,
      ElementsAre("{192.0.2.10:1234 1 lb1.test <nil>}", "{192.0.2.11:1234 1 lb1.test <nil>}",
                  "{[2001:db8::2]:4321 1 lb2.test <nil>}", "{192.0.2.1:8080 0  <nil>}",
                  "{[2001:db8::1]:8080 0  <nil>}"));
  // The TXT query goes out last although the config is reported first: both reports wait until
  // every lookup is done.
  EXPECT_THAT(net_->queries(),
              ElementsAre("SRV _zarnlb._tcp.svc.test", "A lb1.test", "A gone.test", "A lb2.test",
                          "A svc.test", "TXT _zarn_config.svc.test"));
  EXPECT_THAT(logs.Messages(),
              ElementsAre("INFO: zarn: failed load balancer address dns lookup due to lookup "
                          "gone.test: no such host.",
                          "ERROR: zarn: failed IP parsing due to \"not-an-ip\" is not an IP "
                          "address."));
}

TEST_F(DnsTest, FailedLookupsAreLoggedAndAnEmptyResultIsStillReported) {
  zarnlog::LogCapture logs;
  auto r = Build("nothing.test");
  ASSERT_TRUE(cc_->WaitFor(2));
  r->Close();
  auto reps = cc_->reports();
  // At least two, not exactly two: after an empty result the back-off is short, so another
  // resolution may have run before Close. The same holds for the log lines below.
  ASSERT_GE(reps.size(), 2u);
  EXPECT_TRUE(reps[0].is_sc);
  EXPECT_EQ(reps[0].sc, "");
  EXPECT_FALSE(reps[1].is_sc);
  EXPECT_TRUE(reps[1].addrs.empty());
  auto msgs = logs.Messages();
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0],
            "INFO: zarn: failed dns SRV record lookup due to lookup _zarnlb._tcp.nothing.test: no "
            "such host.");
  // Only the missing host record is a warning. Missing SRV and TXT records are logged as mere
  // information.
  EXPECT_EQ(msgs[1],
            "WARNING: zarn: failed dns A record lookup due to lookup nothing.test: no such host.");
  EXPECT_EQ(msgs[2],
            "INFO: zarn: failed dns TXT record lookup due to lookup _zarn_config.nothing.test: no "
            "such host.");
}

TEST_F(DnsTest, TxtWithoutPrefixIsIgnoredAndDisabledConfigMakesNoTxtQuery) {
  zarnlog::LogCapture logs;
  net_->hosts["svc.test"] = {"192.0.2.1"};
  net_->txts["_zarn_config.svc.test"] = {"other=1"};
  auto r = Build("svc.test");
  ASSERT_TRUE(cc_->WaitFor(2));
  r->Close();
  // The record is found but lacks the "zarn_config=" prefix, so the config reported is empty, as
  // if there were no record.
  EXPECT_EQ(cc_->reports()[0].sc, "");
  EXPECT_THAT(logs.Messages(),
              ::testing::Contains("WARNING: zarn: TXT record other=1 missing zarn_config= "
                                  "attribute"));

  cc_ = std::make_shared<FakeClientConn>();
  BuildOption opt;
  opt.DisableServiceConfig = true;
  // The fake service is shared by both resolvers, so the second one's queries are those after this
  // position.
  auto before = net_->queries().size();
  r = Build("svc.test", opt);
  ASSERT_TRUE(cc_->WaitFor(2));
  r->Close();
  auto q = net_->queries();
  EXPECT_THAT(std::vector<std::string>(q.begin() + before, q.end()),
              ElementsAre("SRV _zarnlb._tcp.svc.test", "A svc.test"));
  // Even with the service config disabled an empty one is reported, so a resolution still makes
  // two reports.
  EXPECT_TRUE(cc_->reports()[0].is_sc);
  EXPECT_EQ(cc_->reports()[0].sc, "");
}

// Calls canaryingSC directly, with no resolver or thread; the host name is the "client-host" of
// the fixture.
TEST_F(DnsTest, ChoiceRules) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  const std::string sc1 = R"({"loadBalancingPolicy":"round_robin"})";
  // The odd spacing is deliberate: a config that was parsed and printed again would not match this
  // text.
  const std::string sc2 = R"({ "methodConfig" : [ ] })";
  // The percentages are those whose outcome does not depend on chance: 0 and below never pass, 100
  // and above always do. A member that is present but empty, such as an empty language list,
  // matches nothing, whereas an absent or null member sets no condition.
  const Case cases[] = {
      {"empty document", "", ""},
      {"null document", "null", ""},
      {"empty array", "[]", ""},
      {"first passing choice", "[{\"serviceConfig\":" + sc1 + "},{\"serviceConfig\":" + sc2 + "}]",
       sc1},
      {"raw text kept exactly", "[ {\"serviceConfig\" : " + sc2 + " } ]", sc2},
      {"other language, then none",
       "[{\"clientLanguage\":[\"GO\"],\"serviceConfig\":" + sc1 + "},{\"serviceConfig\":" + sc2 +
           "}]",
       sc2},
      {"our language", "[{\"clientLanguage\":[\"GO\",\"CPP\"],\"serviceConfig\":" + sc1 + "}]",
       sc1},
      {"language compared exactly",
       "[{\"clientLanguage\":[\"cpp\"],\"serviceConfig\":" + sc1 + "}]", ""},
      {"empty language list", "[{\"clientLanguage\":[],\"serviceConfig\":" + sc1 + "}]", ""},
      {"percentage 0", "[{\"percentage\":0,\"serviceConfig\":" + sc1 + "}]", ""},
      {"percentage -5", "[{\"percentage\":-5,\"serviceConfig\":" + sc1 + "}]", ""},
      {"percentage 100", "[{\"percentage\":100,\"serviceConfig\":" + sc1 + "}]", sc1},
      {"percentage 1000", "[{\"percentage\":1000,\"serviceConfig\":" + sc1 + "}]", sc1},
      {"host name",
       "[{\"clientHostName\":[\"other\",\"client-host\"],\"serviceConfig\":" + sc1 + "}]", sc1},
      {"other host", "[{\"clientHostName\":[\"Client-Host\"],\"serviceConfig\":" + sc1 + "}]", ""},
      {"keys ignore case", "[{\"CLIENTHOSTNAME\":[\"nope\"],\"ServiceConfig\":" + sc1 + "}]", ""},
      {"keys ignore case, passing",
       "[{\"clienthostname\":[\"client-host\"],\"SERVICECONFIG\":" + sc1 + "}]", sc1},
      {"later duplicate wins", "[{\"serviceConfig\":" + sc2 + ",\"serviceconfig\":" + sc1 + "}]",
       sc1},
      {"null serviceConfig passes over",
       "[{\"serviceConfig\":null},{\"serviceConfig\":" + sc1 + "}]", sc1},
      {"null member unsets",
       "[{\"clientLanguage\":[\"GO\"],\"clientLanguage\":null,"
       "\"serviceConfig\":" +
           sc1 + "}]",
       sc1},
      {"null choice", "[null,{\"serviceConfig\":" + sc1 + "}]", sc1},
      {"unknown members ignored", "[{\"extra\":{\"a\":[1,2]},\"serviceConfig\":" + sc1 + "}]", sc1},
      {"no serviceConfig", "[{\"clientLanguage\":[\"CPP\"]}]", ""},
      {"scalar serviceConfig kept", "[{\"serviceConfig\":\"x\" }]", "\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canaryingSC(c.doc), c.want);
  }
}

// One bad value spoils the whole document. 1.0 is refused although it equals an integer, and
// broken JSON is noticed even inside a member that is otherwise ignored.
TEST_F(DnsTest, InvalidChoiceDocumentsGiveNoConfigAndAWarning) {
  const char* docs[] = {
      "{}",                                                   // not an array
      "[1]",                                                  // a choice that is no object
      "[{\"percentage\":1.0,\"serviceConfig\":{}}]",          // not an integer
      "[{\"percentage\":\"5\",\"serviceConfig\":{}}]",        // not a number
      "[{\"clientLanguage\":\"CPP\",\"serviceConfig\":{}}]",  // not a list
      "[{\"clientHostName\":[1],\"serviceConfig\":{}}]",      // not a list of strings
      "[{\"serviceConfig\":{}}",                              // not JSON
      "[{\"other\":tru,\"serviceConfig\":{}}]",               // bad JSON in an ignored member
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    // One capture for each document, so that exactly one line can be demanded of each.
    zarnlog::LogCapture logs;
    EXPECT_EQ(canaryingSC(doc), "");
    auto msgs = logs.Messages();
    ASSERT_EQ(msgs.size(), 1u);
    // Only the beginning is compared, because the reason after it differs from document to
    // document.
    EXPECT_THAT(msgs[0],
                HasSubstr("WARNING: zarn: failed to parse service config json string due to "));
  }
}

TEST_F(DnsTest, NoHostNameMeansNoServiceConfig) {
  hostname_ = {"", Error::New("hostname: no host name is set")};
  zarnlog::LogCapture logs;
  // The choice sets no host-name condition, and still nothing is chosen: without a host name no
  // choice is considered.
  EXPECT_EQ(canaryingSC("[{\"serviceConfig\":{}}]"), "");
  EXPECT_THAT(logs.Messages(),
              ElementsAre("WARNING: zarn: failed to get client hostname due to hostname: no host "
                          "name is set."));
}

TEST_F(DnsTest, ResolveNowRequestsMerge) {
  net_->hosts["svc.test"] = {"192.0.2.1"};
  std::shared_ptr<resolver::Resolver> r;
  std::mutex mu;
  // Inside the first report, ask three times; the resolver owes one more resolution only.
  cc_->on_report = [&](size_t n) {
    // Each resolution makes two reports, config then addresses, so report 2 is the end of the
    // first resolution.
    if (n == 2) {
      // The thread may get here before Build has returned and r is assigned. The test holds mu
      // across that assignment, so this lock waits for it.
      std::lock_guard<std::mutex> lock(mu);
      r->ResolveNow({});
      r->ResolveNow({});
      r->ResolveNow({});
    }
  };
  {
    std::lock_guard<std::mutex> lock(mu);
    r = Build("svc.test");
  }
  // Reports 3 and 4 are the one resolution owed for the three requests. The next request adds 5
  // and 6.
  ASSERT_TRUE(cc_->WaitFor(4));
  r->ResolveNow({});
  ASSERT_TRUE(cc_->WaitFor(6));
  r->Close();
  // Requests that did not merge would bring further resolutions and could push the count beyond 6.
  EXPECT_EQ(cc_->count(), 6u);
}

TEST_F(DnsTest, ResolutionsArePausedAfterEachOther) {
  SetMinDNSResRate(milliseconds(200));
  net_->hosts["svc.test"] = {"192.0.2.1"};
  auto r = Build("svc.test");
  ASSERT_TRUE(cc_->WaitFor(2));
  // Taken only after the reports were seen, so the pause may have begun slightly earlier. The
  // check below therefore allows 190 ms instead of the full 200.
  auto first = Clock::now();
  r->ResolveNow({});
  ASSERT_TRUE(cc_->WaitFor(4));
  EXPECT_GE(Clock::now() - first, milliseconds(190));
  r->Close();
}

TEST_F(DnsTest, PollsAgainWithoutBeingAsked) {
  // With a short period both the back-off after an empty result and the polling after a full one
  // bring a new resolution without ResolveNow.
  auto r = Build("nothing.test", {}, milliseconds(5));
  // Six reports are three resolutions. The 5 ms period is also the ceiling of the back-off, so the
  // empty results do not slow the test down to waits of a second or more.
  ASSERT_TRUE(cc_->WaitFor(6));
  r->Close();
  // The table may be changed here because Close has ended the thread that reads it.
  net_->hosts["svc.test"] = {"192.0.2.1"};
  cc_ = std::make_shared<FakeClientConn>();
  r = Build("svc.test", {}, milliseconds(5));
  ASSERT_TRUE(cc_->WaitFor(6));
  r->Close();
}

TEST_F(DnsTest, CloseWaitsForTheResolutionUnderWayWhichIsStillReported) {
  net_->block_host = true;
  auto r = Build("svc.test");
  // Makes sure Close meets a lookup that is really in progress, rather than a thread that has not
  // started it.
  ASSERT_TRUE(net_->WaitEntered());
  r->Close();  // cancels the blocked lookup and returns once the thread has ended
  auto reps = cc_->reports();
  // The cancelled lookup counts as finding nothing, so the resolution runs to its end and reports
  // an empty config and an empty address list before Close returns.
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_TRUE(reps[1].addrs.empty());
  r->ResolveNow({});
  r.reset();
  // Neither the late request nor dropping the resolver brought another report.
  EXPECT_EQ(cc_->count(), 2u);
}

TEST_F(DnsTest, CloseFromInsideAReportDoesNotWaitForItself) {
  net_->hosts["svc.test"] = {"192.0.2.1"};
  // Shared with the resolver's thread, which goes on after the test has seen the Close.
  struct Shared {
    // Guards r: the callback takes it before using r, and the test holds it until Build's result
    // is stored.
    std::mutex mu;
    std::shared_ptr<resolver::Resolver> r;
    Notifier closed;
  };
  auto shared = std::make_shared<Shared>();
  cc_->on_report = [shared](size_t n) {
    // Report 1 is the service config, so Close falls between the two reports of one resolution.
    if (n == 1) {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->r->Close();
      shared->closed.Notify();
    }
  };
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->r = Build("svc.test");
  }
  ASSERT_TRUE(shared->closed.Wait(Clock::now() + kWait));
  // The service config went out before Close; no address report follows it.
  std::lock_guard<std::mutex> lock(shared->mu);
  // A repeated Close, now from the test's own thread, must return as well. The count then shows
  // that the address report was suppressed.
  shared->r->Close();
  EXPECT_EQ(cc_->count(), 1u);
}

}  // namespace
}  // namespace zarn::resolver::dns
