// SPDX-License-Identifier: Apache-2.0
// HTTP CONNECT proxy dialing through a real tinyproxy on a free loopback port, to a TCP server
// that greets each connection and then echoes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/dns/peer_process.h"
#include "zarn/base/net.h"
#include "zarn/proxy.h"

namespace zarn {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kGreeting[] = "HELLO";

// Greets every connection, then echoes what it reads; serves until destroyed.
class GreetingServer {
 public:
  GreetingServer() {
    auto [l, err] = ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    listener_ = std::move(l);
    thread_ = std::thread([this] {
      while (true) {
        auto [c, err] = listener_->Accept();
        if (err) break;
        conns_.emplace_back([c = std::move(c)] {
          c->SetDeadline(Clock::now() + seconds(20));
          c->Write(kGreeting, sizeof kGreeting - 1);
          char buf[1024];
          while (true) {
            auto [n, rerr] = c->Read(buf, sizeof buf);
            if (n > 0) c->Write(buf, n);
            if (rerr) break;
          }
          c->Close();
        });
      }
    });
  }
  ~GreetingServer() {
    listener_->Close();
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string addr() const { return listener_->ListenAddr().address; }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by thread_ only, then joined by the destructor
};

// tinyproxy on a free loopback port, optionally asking for basic authentication.
class Tinyproxy {
 public:
  explicit Tinyproxy(bool basic_auth) {
    char tmpl[] = "/tmp/zarn-proxy-XXXXXX";
    dir_ = mkdtemp(tmpl);
    conf_ = dir_ + "/tinyproxy.conf";
    for (int attempt = 0; attempt < 5 && port_.empty(); ++attempt) {
      std::string port;
      {
        auto [l, err] = ListenTCP("127.0.0.1:0");
        if (err) continue;
        port = SplitHostPort(l->ListenAddr().address).first.second;
      }
      std::ofstream(conf_) << "Port " << port << "\nListen 127.0.0.1\nTimeout 20\n"
                           << "LogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                           << (basic_auth ? "BasicAuth user pass\n" : "");
      proc_ = std::make_unique<testing::PeerProcess>();
      if (!proc_->Start({"tinyproxy", "-d", "-c", conf_})) continue;
      if (proc_->WaitForLine("Accepting connections")) port_ = port;
    }
  }
  ~Tinyproxy() { Stop(); }
  // Stops the proxy and removes its files.
  void Stop() {
    proc_.reset();
    unlink(conf_.c_str());
    rmdir(dir_.c_str());
  }
  bool ok() const { return !port_.empty(); }
  std::string addr() const { return "127.0.0.1:" + port_; }
  testing::PeerProcess& log() { return *proc_; }

 private:
  std::string dir_, conf_, port_;
  std::unique_ptr<testing::PeerProcess> proc_;
};

ProxyURL URL(const std::string& text) {
  auto [u, err] = parseProxyURL(text);
  EXPECT_FALSE(err) << err.Text();
  return u;
}

// Checks the greeting and one echo over a connection to the greeting server.
void ExpectGreetingAndEcho(Conn& c) {
  char buf[16] = {0};
  ASSERT_FALSE(ReadFull(c, buf, sizeof kGreeting - 1).second);
  EXPECT_EQ(std::string(buf, sizeof kGreeting - 1), kGreeting);
  ASSERT_FALSE(c.Write("ping", 4).second);
  ASSERT_FALSE(ReadFull(c, buf, 4).second);
  EXPECT_EQ(std::string(buf, 4), "ping");
}

class ProxyPeerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (replaced_) SetHTTPProxyFromEnvironment(prev_);
  }
  // Every address goes through `url` (the environment's chooser would not proxy loopback).
  void ProxyEverything(const std::string& url) {
    ProxyURL u = URL(url);
    auto prev = SetHTTPProxyFromEnvironment(
        [u](const httpRequest&) { return std::make_pair(std::optional<ProxyURL>(u), Error()); });
    if (!replaced_) prev_ = prev;
    replaced_ = true;
  }

  GreetingServer backend_;
  bool replaced_ = false;
  ProxyFunc prev_;
};

TEST_F(ProxyPeerTest, TunnelsThroughTinyproxy) {
  Tinyproxy proxy(false);
  ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start:\n" << proxy.log().Output();
  ProxyEverything("http://" + proxy.addr());
  auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
  auto [conn, err] = newProxyDialer(DialTCP)(ctx, backend_.addr());
  cancel();
  ASSERT_FALSE(err) << err.Text();
  // The greeting may arrive with the proxy's response head; it is the first thing read.
  ExpectGreetingAndEcho(*conn);
  conn->Close();
  EXPECT_TRUE(proxy.log().WaitForLine("CONNECT " + backend_.addr() + " HTTP/1.1"))
      << proxy.log().Output();
}

TEST_F(ProxyPeerTest, ProxyAuthorizationFromTheURL) {
  Tinyproxy proxy(true);
  ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start:\n" << proxy.log().Output();

  ProxyEverything("http://" + proxy.addr());
  auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
  auto [none, err] = newProxyDialer(DialTCP)(ctx, backend_.addr());
  EXPECT_EQ(none, nullptr);
  EXPECT_THAT(err.Text(), StartsWith("failed to do connect handshake, response: \"HTTP/1.0 407 "
                                     "Proxy Authentication Required\\r\\n"));
  EXPECT_THAT(err.Text(), HasSubstr("Proxy-Authenticate: Basic realm=\\\"Tinyproxy\\\""));

  ProxyEverything("http://user:pass@" + proxy.addr());
  auto [conn, err2] = newProxyDialer(DialTCP)(ctx, backend_.addr());
  cancel();
  ASSERT_FALSE(err2) << err2.Text();
  ExpectGreetingAndEcho(*conn);
  conn->Close();
}

// With HTTPS_PROXY naming tinyproxy, a loopback target is still dialled directly. The chooser
// reads the environment once per process, so this runs in a process of its own (which starts its
// own proxy and backend), and checks there that the proxy saw only the sentinel CONNECT sent
// after the dial.
int DialLoopbackWithProxyEnvironment(Tinyproxy& proxy, const std::string& backend) {
  setenv("HTTPS_PROXY", ("http://" + proxy.addr()).c_str(), 1);
  auto [conn, err] = newProxyDialer(DialTCP)(Background(), backend);
  if (err) return 3;
  char buf[8];
  if (ReadFull(*conn, buf, sizeof kGreeting - 1).second) return 4;
  conn->Close();
  auto [raw, rerr] = DialTCP(Background(), proxy.addr());
  if (rerr) return 5;
  doHTTPConnectHandshake(Background(), raw, "127.0.0.1:1", URL("http://" + proxy.addr()));
  if (!proxy.log().WaitForLine("CONNECT 127.0.0.1:1 ")) return 6;
  for (const auto& line : proxy.log().Matching("Request")) {
    if (line.find("CONNECT 127.0.0.1:1 ") == std::string::npos) return 7;
  }
  return 0;
}

// Ends the process of the death test; the proxy goes first, since it holds the test's pipes.
[[noreturn]] void ExitWith(Tinyproxy& proxy, int code) {
  proxy.Stop();
  std::_Exit(code);
}

TEST_F(ProxyPeerTest, LoopbackIsNeverProxied) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Tinyproxy proxy(false);
  ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start:\n" << proxy.log().Output();
  EXPECT_EXIT(ExitWith(proxy, DialLoopbackWithProxyEnvironment(proxy, backend_.addr())),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarn
