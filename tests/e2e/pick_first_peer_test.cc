// SPDX-License-Identifier: Apache-2.0
// pick_first_unary in-process against three fixture services on 127.0.0.2-4 that dnsmasq
// serves under one name: pick-first sends every call to one of them, and a round_robin service
// config makes the case fail (death tests: the case ends the process, as it must).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cred_fixture/fixture_service.h"
#include "tests/e2e_balancing/e2e_peers.h"
#include "zarn/balancer/roundrobin/round_robin.h"
#include "zarn/base/net.h"
#include "zarn/clientconn.h"
#include "zarn/dialoptions.h"
#include "zarn/interop/test_cases.h"
#include "zarn/interop/zarn_testing/test_client.h"
#include "zarn/resolver/dns/dns_resolver.h"
#include "zarn/server.h"

namespace zarn::e2e {
namespace {

namespace zt = interop::zarn_testing;

constexpr char kHosts[] =
    "127.0.0.2 pf.test\n127.0.0.3 pf.test\n127.0.0.4 pf.test\n"
    "127.0.0.2 rr.test\n127.0.0.3 rr.test\n127.0.0.4 rr.test\n";
// Command-line record values are taken as they are: the document holds no comma.
const std::vector<std::string> kRecords = {
    "--txt-record=_zarn_config.rr.test,zarn_config=[{\"serviceConfig\":"
    "{\"loadBalancingPolicy\":\"round_robin\"}}]"};

// A fixture service with its own server id on one listener, until destruction.
class fixtureBackend {
 public:
  fixtureBackend(std::unique_ptr<Listener> lis, std::string id) : server_(NewServer()) {
    zt::RegisterTestServiceServer(
        server_.get(),
        std::make_shared<FixtureService>(std::move(id), std::make_shared<Issuer>(), nullptr));
    std::shared_ptr<Listener> l = std::move(lis);
    thread_ = std::thread([s = server_, l] { (void)s->Serve(l); });
  }
  ~fixtureBackend() {
    server_->Stop();
    thread_.join();
  }
  fixtureBackend(const fixtureBackend&) = delete;
  fixtureBackend& operator=(const fixtureBackend&) = delete;

 private:
  const std::shared_ptr<Server> server_;
  std::thread thread_;
};

class PickFirstUnaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InitChannel();
    resolver::dns::Init();
    balancer::roundrobin::Init();
  }

  // Three backends on one free port of 127.0.0.2-4 and dnsmasq; skips where either cannot run.
  void SetUp() override {
    const std::vector<std::string> hosts = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    for (int attempt = 0; attempt < 20 && backends_.empty(); ++attempt) {
      auto [first, err] = ListenTCP(hosts[0] + ":0");
      if (err) GTEST_SKIP() << "cannot listen on 127.0.0.2: " << err.Text();
      port_ = PortOf(first->ListenAddr().address);
      std::vector<std::unique_ptr<Listener>> ls;
      ls.push_back(std::move(first));
      for (size_t i = 1; i < hosts.size(); ++i) {
        auto [l, lerr] = ListenTCP(hosts[i] + ":" + port_);
        if (lerr) break;
        ls.push_back(std::move(l));
      }
      if (ls.size() != hosts.size()) continue;
      for (size_t i = 0; i < ls.size(); ++i) {
        backends_.push_back(std::make_unique<fixtureBackend>(std::move(ls[i]), "fx-" + hosts[i]));
      }
    }
    if (backends_.empty()) GTEST_SKIP() << "no port free on all of 127.0.0.2-4";
    dns_ = std::make_unique<Dnsmasq>(kHosts, kRecords);
    if (!dns_->ok()) GTEST_SKIP() << "dnsmasq did not start:\n" << dns_->log().Output();
  }
  void TearDown() override {
    for (auto& cc : channels_) (void)cc->Close();
  }

  std::shared_ptr<zt::TestServiceClient> Stub(const std::string& name) {
    auto [cc, err] =
        Dial("dns://" + dns_->addr() + "/" + name + ":" + port_, {WithInsecure(), WithBlock()});
    EXPECT_FALSE(err) << err.Text();
    if (!cc) return nullptr;
    channels_.push_back(cc);
    return zt::NewTestServiceClient(cc);
  }

  std::string port_;
  std::vector<std::unique_ptr<fixtureBackend>> backends_;
  std::unique_ptr<Dnsmasq> dns_;
  std::vector<std::shared_ptr<ClientConn>> channels_;
};

TEST_F(PickFirstUnaryTest, ThreeServersUnderOneNamePass) {
  auto tc = Stub("pf.test");
  ASSERT_TRUE(tc);
  interop::DoPickFirstUnary(tc.get());
  EXPECT_TRUE(dns_->log().WaitForLine("query[TXT] _zarn_config.pf.test"));
}

TEST_F(PickFirstUnaryTest, RoundRobinConfigGetsDifferentServerIds) {
  EXPECT_EXIT(
      {
        auto tc = Stub("rr.test");
        if (tc) interop::DoPickFirstUnary(tc.get());
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "iteration [0-9]+, got different server ids: \"fx-127");
}

}  // namespace
}  // namespace zarn::e2e
