// SPDX-License-Identifier: Apache-2.0
// The channel end to end over the DNS resolver: dnsmasq answers for names of backends that are
// real servers on loopback addresses, and the calls show which backend each one reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/e2e_balancing/e2e_peers.h"
#include "zarn/balancer/roundrobin/round_robin.h"
#include "zarn/call_options.h"
#include "zarn/resolver/dns/dns_resolver.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr char kRoundRobin[] = R"({"loadBalancingPolicy":"round_robin"})";

// The names dnsmasq answers for. Command-line record values are taken as they are, so the
// documents hold no comma (a comma would start the record's next character-string).
constexpr char kHosts[] =
    "127.0.0.2 svc.test\n"
    "127.0.0.2 rr.test\n127.0.0.3 rr.test\n127.0.0.4 rr.test\n"
    "127.0.0.2 pf.test\n127.0.0.3 pf.test\n127.0.0.4 pf.test\n"
    "127.0.0.2 lbsvc.test\n127.0.0.3 lbsvc.test\n"
    "127.0.0.5 balancer.test\n";

std::vector<std::string> Records(const std::string& balancerPort) {
  return {"--txt-record=_zarn_config.rr.test,zarn_config=[{\"serviceConfig\":" +
              std::string(kRoundRobin) + "}]",
          "--srv-host=_zarnlb._tcp.lbsvc.test,balancer.test," + balancerPort};
}

// Waits (bounded, polling the collected log) until `needle` is in at least n lines.
bool WaitForCount(testing::PeerProcess& log, const std::string& needle, size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (log.Matching(needle).size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class DnsBalancingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitChannel();
    resolver::dns::Init();
    balancer::roundrobin::Init();
  }
  void SetUp() override {
    // Re-resolution requests (a backend going away) are served at once instead of after the
    // 30-second pause.
    prevRate_ = resolver::dns::SetMinDNSResRate(20ms);
  }
  void TearDown() override {
    for (auto& cc : channels_) cc->Close();
    resolver::dns::SetMinDNSResRate(prevRate_);
    if (prevDefault_) resolver::dns::SetDefaultResolver(prevDefault_);
  }

  // A channel to `endpoint` whose queries go to `dns`.
  std::shared_ptr<ClientConn> DialThrough(Dnsmasq& dns, const std::string& endpoint) {
    auto [cc, err] = Dial("dns://" + dns.addr() + "/" + endpoint, {WithInsecure()});
    EXPECT_FALSE(err) << err.Text();
    if (cc) channels_.push_back(cc);
    return cc;
  }

  // Makes n wait-for-ready calls; every one must succeed. Answering backend -> count.
  std::map<std::string, int> Calls(const std::shared_ptr<ClientConn>& cc, int n) {
    std::map<std::string, int> by;
    for (int i = 0; i < n; ++i) {
      auto [who, err] = CallOnce(cc, {WaitForReady(true)});
      EXPECT_FALSE(err) << "call " << i << ": " << err.Text();
      if (err) break;
      by[who]++;
    }
    return by;
  }

  Duration prevRate_{};
  std::shared_ptr<resolver::dns::netResolver> prevDefault_;
  std::vector<std::shared_ptr<ClientConn>> channels_;
};

// A named DNS server as authority: the resolver asks it for the balancer (SRV), address (A and
// AAAA) and service-config (TXT) records, and the call reaches the backend it named.
TEST_F(DnsBalancingTest, NamedServerIsAskedForEveryRecordKindAndCallsReachTheBackend) {
  auto backends = StartBackendsOnOnePort({"127.0.0.2"});
  ASSERT_EQ(backends.size(), 1u);
  std::string port = PortOf(backends[0]->addr());
  Dnsmasq dns(kHosts, Records("1"));
  ASSERT_TRUE(dns.ok()) << "dnsmasq did not start:\n" << dns.log().Output();

  auto cc = DialThrough(dns, "svc.test:" + port);
  ASSERT_TRUE(cc);
  auto [who, err] = CallOnce(cc, {WaitForReady(true)});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(who, "127.0.0.2:" + port);
  EXPECT_EQ(backends[0]->calls(), 1);
  for (const char* q : {"query[SRV] _zarnlb._tcp.svc.test", "query[A] svc.test",
                        "query[AAAA] svc.test", "query[TXT] _zarn_config.svc.test"}) {
    EXPECT_TRUE(dns.log().WaitForLine(q)) << q << "\n" << dns.log().Output();
  }
}

// An IP-literal host is used as it is: no query reaches the DNS server, whether the target
// names it as authority or it is the lookup service of targets without one.
TEST_F(DnsBalancingTest, IPLiteralTargetSendsNoQuery) {
  auto backend = StartBackend("127.0.0.1");
  ASSERT_TRUE(backend);
  Dnsmasq dns(kHosts, Records("1"));
  ASSERT_TRUE(dns.ok()) << "dnsmasq did not start:\n" << dns.log().Output();
  prevDefault_ = resolver::dns::SetDefaultResolver(resolver::dns::NewServerResolver(dns.addr()));

  std::vector<std::shared_ptr<ClientConn>> ccs;
  auto [noAuthority, err] = Dial("dns:///" + backend->addr(), {WithInsecure()});
  ASSERT_FALSE(err) << err.Text();
  channels_.push_back(noAuthority);
  ccs.push_back(noAuthority);
  ccs.push_back(DialThrough(dns, backend->addr()));
  for (auto& cc : ccs) {
    auto [who, cerr] = CallOnce(cc, {WaitForReady(true)});
    EXPECT_FALSE(cerr) << cerr.Text();
    EXPECT_EQ(who, backend->addr());
    cc->resolveNow({});
  }
  EXPECT_EQ(backend->calls(), 2);
  // A lookup made afterwards is the first query the server sees.
  resolver::dns::defaultResolver()->LookupHost(Background(), "sentinel.test");
  // Both of its queries, since a line can be logged after the lookup returned.
  EXPECT_TRUE(dns.log().WaitForLine("query[A] sentinel.test")) << dns.log().Output();
  EXPECT_TRUE(dns.log().WaitForLine("query[AAAA] sentinel.test")) << dns.log().Output();
  EXPECT_THAT(dns.log().Matching("query["),
              UnorderedElementsAre(HasSubstr("query[A] sentinel.test"),
                                   HasSubstr("query[AAAA] sentinel.test")))
      << dns.log().Output();
}

// With SRV records but no "zarnlb" policy registered, the channel falls back to pick-first,
// which never sees the balancer addresses: the calls go to a backend, never to the balancer
// (a counting server too, listed first by the resolver).
TEST_F(DnsBalancingTest, BalancerAddressesWithoutTheirPolicyFallBackToPickFirst) {
  auto backends = StartBackendsOnOnePort({"127.0.0.2", "127.0.0.3", "127.0.0.5"});
  ASSERT_EQ(backends.size(), 3u);
  std::string port = PortOf(backends[0]->addr());
  Dnsmasq dns(kHosts, Records(port));
  ASSERT_TRUE(dns.ok()) << "dnsmasq did not start:\n" << dns.log().Output();
  zarnlog::LogCapture logs;

  auto cc = DialThrough(dns, "lbsvc.test:" + port);
  ASSERT_TRUE(cc);
  auto by = Calls(cc, 5);
  ASSERT_EQ(by.size(), 1u);
  EXPECT_NE(by.begin()->first, backends[2]->addr());
  EXPECT_EQ(by.begin()->second, 5);
  EXPECT_EQ(backends[2]->calls(), 0);
  EXPECT_TRUE(dns.log().WaitForLine("query[SRV] _zarnlb._tcp.lbsvc.test"));
  EXPECT_TRUE(dns.log().WaitForLine("query[A] balancer.test")) << dns.log().Output();
  EXPECT_TRUE(AnyLineHas(logs.Messages(),
                         {"failed to get balancer builder for: zarnlb, using pick_first instead"}));
}

class ThreeBackendsTest : public DnsBalancingTest {
 protected:
  void SetUp() override {
    DnsBalancingTest::SetUp();
    backends_ = StartBackendsOnOnePort({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
    ASSERT_EQ(backends_.size(), 3u) << "no port free on all three addresses";
    port_ = PortOf(backends_[0]->addr());
    dns_ = std::make_unique<Dnsmasq>(kHosts, Records("1"));
    ASSERT_TRUE(dns_->ok()) << "dnsmasq did not start:\n" << dns_->log().Output();
  }
  std::vector<int> Counts() const {
    std::vector<int> out;
    for (const auto& b : backends_) out.push_back(b->calls());
    return out;
  }
  static std::vector<int> Minus(std::vector<int> a, const std::vector<int>& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] -= b[i];
    return a;
  }

  std::vector<std::unique_ptr<CountingBackend>> backends_;
  std::string port_;
  std::unique_ptr<Dnsmasq> dns_;
};

// The TXT record chooses round-robin: once every subchannel is Ready the calls rotate evenly;
// with one backend stopped, waiting calls go on over the other two.
TEST_F(ThreeBackendsTest, RoundRobinFromTheTxtRecordSpreadsCallsEvenly) {
  auto cc = DialThrough(*dns_, "rr.test:" + port_);
  ASSERT_TRUE(cc);
  // Each backend answering once means each subchannel has become Ready; nothing rebuilds the
  // picker after the last of them did, so the rotation below is over all three.
  for (int i = 0; i < 300; ++i) {
    std::vector<int> c = Counts();
    if (c[0] > 0 && c[1] > 0 && c[2] > 0) break;
    auto [who, err] = CallOnce(cc, {WaitForReady(true)});
    ASSERT_FALSE(err) << err.Text();
  }
  std::vector<int> before = Counts();
  ASSERT_THAT(before, ::testing::Each(::testing::Gt(0)));
  EXPECT_EQ(cc->GetState(), connectivity::State::Ready);

  Calls(cc, 30);
  EXPECT_THAT(Minus(Counts(), before), ElementsAre(10, 10, 10));

  // A call written on the stopped backend's connection before the channel saw it end fails
  // (its request may have reached the server), so the calls start once the channel noticed:
  // the subchannel's reconnect asks for a re-resolution, which reaches the DNS server.
  ASSERT_TRUE(dns_->log().WaitForLine("query[A] rr.test"));
  size_t resolutions = dns_->log().Matching("query[A] rr.test").size();
  backends_[1]->Stop();
  ASSERT_TRUE(WaitForCount(dns_->log(), "query[A] rr.test", resolutions + 1))
      << dns_->log().Output();
  before = Counts();
  Calls(cc, 30);
  std::vector<int> got = Minus(Counts(), before);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(got[0] + got[2], 30);
  // Both survivors keep taking turns (one or two calls may have used the picker from before
  // the stop, which skips the stopped backend by waiting for the next picker).
  EXPECT_GE(got[0], 13);
  EXPECT_GE(got[2], 13);
}

// Without a service config the channel uses pick-first: one backend answers everything.
TEST_F(ThreeBackendsTest, WithoutTxtRecordPickFirstUsesOneBackend) {
  auto cc = DialThrough(*dns_, "pf.test:" + port_);
  ASSERT_TRUE(cc);
  auto by = Calls(cc, 30);
  ASSERT_EQ(by.size(), 1u);
  EXPECT_EQ(by.begin()->second, 30);
  std::vector<int> c = Counts();
  std::sort(c.begin(), c.end());
  EXPECT_THAT(c, ElementsAre(0, 0, 30));
  EXPECT_TRUE(dns_->log().WaitForLine("query[TXT] _zarn_config.pf.test"));
}

}  // namespace
}  // namespace zarn::e2e
