// SPDX-License-Identifier: Apache-2.0
// The DNS resolver against a real DNS server: dnsmasq on a free loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/dns/peer_process.h"
#include "zarn/base/context.h"
#include "zarn/resolver/dns/dns_resolver.h"

namespace zarn::resolver::dns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A port free for both UDP and TCP on 127.0.0.1, or 0.
int FreeDualPort() {
  // Each attempt lets the kernel choose a UDP port and then tries the same number for TCP. A
  // number already taken on the TCP side costs one attempt, and 0 comes back after twenty
  // failures.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in sa is still 0 here, so bind picks a free one and getsockname writes it back into
    // sa, where the TCP bind below finds it.
    if (bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(u, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      close(u);
      continue;
    }
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The UDP socket stays open during this check, so the number cannot change hands on that side.
    // Both are closed before returning, so a caller must cope with the port being taken again;
    // Dnsmasq does so by retrying.
    bool ok = bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(t);
    close(u);
    if (ok) return ntohs(sa.sin_port);
  }
  return 0;
}

constexpr char kConfig[] = R"({"loadBalancingPolicy":"round_robin"})";

// dnsmasq serving a few names from a hosts file, an SRV record and TXT records.
class Dnsmasq {
 public:
  Dnsmasq() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array. It
    // creates the directory with mode 0700, hence the chmod that follows.
    char tmpl[] = "/tmp/zarn-dns-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);  // dnsmasq reads the file after dropping privileges
    hosts_ = dir_ + "/hosts";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before dnsmasq is started on it.
    std::ofstream(hosts_) << "127.0.0.2 svc.test\n127.0.0.3 svc.test\n127.0.0.4 svc.test\n"
                             "127.0.0.5 lb.test\n::ffff:127.0.0.6 mapped.test\n"
                             "127.0.0.7 long.test\n";
    chmod(hosts_.c_str(), 0644);
    // port_ stays 0 until a dnsmasq is known to be up, and ok() relies on that. If the process
    // exits early, WaitForLine returns without its full timeout and the next round tries another
    // port; assigning proc_ stops the previous process.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = FreeDualPort();
      if (port == 0) continue;
      proc_ = std::make_unique<testing::PeerProcess>();
      // Command-line values are taken as they are (no quoting), so the documents hold no comma:
      // a comma would start the record's next character-string.
      if (!proc_->Start({"dnsmasq", "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                         "--bind-interfaces", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                         "--pid-file=", "--local=/test/", "--addn-hosts=" + hosts_,
                         "--srv-host=_zarnlb._tcp.svc.test,lb.test,1234",
                         "--srv-host=_zarnlb._tcp.nolb.test,missing.test,99",
                         "--txt-record=_zarn_config.svc.test,zarn_config=[{\"serviceConfig\":" +
                             std::string(kConfig) + "}]",
                         "--txt-record=_zarn_config.long.test,zarn_config=[{\"serviceConfig\":" +
                             LongConfig() + "}]",
                         "--log-queries", "--keep-in-foreground", "--log-facility=-"})) {
        continue;
      }
      // Readiness is read from the log and not probed with a query, because IPLiteralSendsNoQuery
      // needs a query log that holds nothing but its own lookups.
      if (proc_->WaitForLine("read " + hosts_)) port_ = port;
    }
  }
  ~Dnsmasq() {
    // The process is stopped and reaped before its hosts file goes away, and the file is removed
    // first because rmdir only takes an empty directory.
    proc_.reset();
    unlink(hosts_.c_str());
    rmdir(dir_.c_str());
  }

  bool ok() const { return port_ != 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  testing::PeerProcess& log() { return *proc_; }

  // The raw service config of long.test: longer than one 255-byte character-string.
  static std::string LongConfig() {
    // The document has 51 + 300 + 6 = 357 bytes, so even without the wrapping added in the TXT
    // record it needs a second character-string. Like kConfig it must stay free of commas.
    return R"({"methodConfig":[{"name":[{"service":"zarn.testing.)" + std::string(300, 'x') +
           R"("}]}]})";
  }

 private:
  std::string dir_, hosts_;
  int port_ = 0;
  std::unique_ptr<testing::PeerProcess> proc_;
};

// One callback from the resolver; is_sc tells whether sc or addrs is the meaningful field. Keeping
// both kinds in one list preserves their relative order, which ResolveOnce checks.
struct Report {
  bool is_sc = false;
  std::string sc;
  std::vector<Address> addrs;
};

class RecordingClientConn final : public resolver::ClientConn {
 public:
  void NewAddress(const std::vector<Address>& a) override { Add({false, "", a}); }
  void NewServiceConfig(const std::string& js) override { Add({true, js, {}}); }
  void UpdateState(const State&) override { ADD_FAILURE() << "UpdateState is never used"; }
  // Counts reports since construction, not since the last wait: after one report has been seen,
  // the next one is awaited with n = 2. Returns false after 20 seconds.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, seconds(20), [&] { return reports_.size() >= n; });
  }
  // Returns a copy, so the test can inspect it without the lock while more reports arrive.
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

 private:
  void Add(Report r) {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

std::vector<std::string> Texts(const std::vector<Address>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// Each test gets its own fixture object and so its own dnsmasq, which keeps one test's queries out
// of another's log.
class DnsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dns_.ok()) << "dnsmasq did not start:\n" << dns_.log().Output();
    // Pins the host name so that results do not depend on the machine. The replaced function is
    // kept for TearDown; it stays empty if the assertion above fails, and then nothing is
    // restored.
    prev_host_ = SetHostnameFunc([] { return std::make_pair(std::string("peer-host"), Error()); });
  }
  void TearDown() override {
    if (prev_host_) SetHostnameFunc(prev_host_);
  }

  // One resolution of the endpoint through dnsmasq: the service config and the addresses.
  std::pair<std::string, std::vector<Address>> ResolveOnce(const std::string& endpoint) {
    auto cc = std::make_shared<RecordingClientConn>();
    auto [r, err] = NewBuilder()->Build(Target{"dns", dns_.addr(), endpoint}, cc, {});
    EXPECT_FALSE(err) << err.Text();
    if (err) return {};
    // Two reports are expected even for a name without a TXT record: the service config first,
    // possibly empty, then the addresses. Only these two are used, so a later resolution cannot
    // alter the result.
    EXPECT_TRUE(cc->WaitFor(2));
    r->Close();
    auto reps = cc->reports();
    if (reps.size() < 2) return {};
    EXPECT_TRUE(reps[0].is_sc);
    return {reps[0].sc, reps[1].addrs};
  }

  Dnsmasq dns_;
  HostnameFunc prev_host_;
};

TEST_F(DnsPeerTest, ResolvesBalancersBackendsAndServiceConfig) {
  auto [sc, addrs] = ResolveOnce("svc.test:50051");
  EXPECT_EQ(sc, kConfig);
  ASSERT_EQ(addrs.size(), 4u);
  // The balancer comes first and takes its port from the SRV record (1234), while the backends
  // below take theirs from the endpoint (50051). Backend order is left open, as a DNS server may
  // rotate its answers.
  EXPECT_EQ(addrs[0].String(), "{127.0.0.5:1234 1 lb.test <nil>}");
  EXPECT_THAT(Texts({addrs.begin() + 1, addrs.end()}),
              UnorderedElementsAre("{127.0.0.2:50051 0  <nil>}", "{127.0.0.3:50051 0  <nil>}",
                                   "{127.0.0.4:50051 0  <nil>}"));
  for (const char* q : {"query[SRV] _zarnlb._tcp.svc.test", "query[A] lb.test", "query[A] svc.test",
                        "query[AAAA] svc.test", "query[TXT] _zarn_config.svc.test"}) {
    // The log arrives through a pipe read by another thread and can lag behind the DNS answers, so
    // the test waits for each line.
    EXPECT_TRUE(dns_.log().WaitForLine(q)) << q << "\n" << dns_.log().Output();
  }
}

TEST_F(DnsPeerTest, IPLiteralSendsNoQuery) {
  auto cc = std::make_shared<RecordingClientConn>();
  auto [r, err] = NewBuilder()->Build(Target{"dns", dns_.addr(), "127.0.0.1:50051"}, cc, {});
  ASSERT_FALSE(err);
  // No wait is needed: the single report, addresses without a service config, must already be
  // there when Build returns.
  ASSERT_EQ(cc->reports().size(), 1u);
  EXPECT_THAT(Texts(cc->reports()[0].addrs), ElementsAre("{127.0.0.1:50051 0  <nil>}"));
  r->ResolveNow({});
  ASSERT_TRUE(cc->WaitFor(2));
  r->Close();
  // A query made after it is the first the server sees.
  auto [addrs, lerr] = NewServerResolver(dns_.addr())->LookupHost(Background(), "sentinel.test");
  // Both the A and the AAAA query of the sentinel, which may be logged a moment apart.
  EXPECT_TRUE(dns_.log().WaitForCount("query[", 2));
  // The log keeps arrival order and the match is exact, so a query caused by Build or ResolveNow
  // would show up as an extra line and fail here.
  EXPECT_THAT(dns_.log().Matching("query["), ElementsAre(::testing::HasSubstr("sentinel.test"),
                                                         ::testing::HasSubstr("sentinel.test")));
}

TEST_F(DnsPeerTest, LongTxtRecordStillParses) {
  auto [sc, addrs] = ResolveOnce("long.test:1");
  // Comparing the whole document catches a resolver that keeps only the first 255 bytes.
  EXPECT_EQ(sc, Dnsmasq::LongConfig());
  ASSERT_GT(Dnsmasq::LongConfig().size(), 255u);
  auto [texts, err] =
      NewServerResolver(dns_.addr())->LookupTXT(Background(), "_zarn_config.long.test");
  ASSERT_FALSE(err);
  EXPECT_EQ(texts.size(), 1u);  // one record, several character-strings joined
}

TEST_F(DnsPeerTest, MappedIPv6AnswerIsPrintedDotted) {
  auto [sc, addrs] = ResolveOnce("mapped.test:7");
  EXPECT_EQ(sc, "");
  EXPECT_THAT(Texts(addrs), ElementsAre("{127.0.0.6:7 0  <nil>}"));
}

TEST_F(DnsPeerTest, SrvTargetWithoutAddressIsSkipped) {
  // The SRV record points to missing.test, which has no address, and nolb.test has none of its
  // own. ResolveOnce still insists on both reports, so the empty list is a reported result and not
  // a timeout.
  auto [sc, addrs] = ResolveOnce("nolb.test:7");
  EXPECT_THAT(addrs, IsEmpty());
}

TEST_F(DnsPeerTest, LookupErrors) {
  auto net = NewServerResolver(dns_.addr());
  // With --local=/test/ dnsmasq answers for this domain itself, so an unknown name fails at once
  // instead of being forwarded.
  auto [a, aerr] = net->LookupHost(Background(), "nope.test");
  EXPECT_EQ(aerr.Text(), "lookup nope.test: no such host");
  auto [cname, srvs, serr] = net->LookupSRV(Background(), "zarnlb", "tcp", "svc.test");
  ASSERT_FALSE(serr);
  // The two zeros are priority and weight, which the --srv-host option leaves out.
  EXPECT_EQ(srvs, std::vector<SRV>({{"lb.test", 1234, 0, 0}}));
  EXPECT_EQ(cname, "_zarnlb._tcp.svc.test");
}

// Without an authority, host names are looked up in the hosts file first (no query is sent for
// a name found there).
TEST(DnsLookup, SystemLookupReadsTheHostsFile) {
  auto [addrs, err] = NewSystemResolver()->LookupHost(Background(), "localhost");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(addrs, ::testing::Contains("127.0.0.1"));
}

// A DNS server that never answers: the lookup ends with its context.
TEST(DnsLookup, BoundedByTheContext) {
  // The socket is bound but never read, so queries queue up unanswered. It must stay open until
  // the lookup ends, or the kernel could report the port as unreachable and the lookup would fail
  // for another reason.
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(u, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  auto net = NewServerResolver("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(200));
  auto start = Clock::now();
  auto [addrs, err] = net->LookupHost(ctx, "silent.test");
  cancel();
  EXPECT_EQ(err.Text(), "lookup silent.test: context deadline exceeded");
  // The limit is far above the 200 ms deadline, to leave room for a slow machine.
  EXPECT_LT(Clock::now() - start, seconds(3));
  close(u);
}

}  // namespace
}  // namespace zarn::resolver::dns
