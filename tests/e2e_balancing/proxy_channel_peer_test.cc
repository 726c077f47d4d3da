// SPDX-License-Identifier: Apache-2.0
// The channel end to end through an HTTP CONNECT proxy: tinyproxy, and a small proxy of the
// test's own that records the request and hands the server's first bytes over together with
// its response head.
//
// Every address here is a loopback one, which the environment's chooser never proxies (that
// rule has its own test, tests/proxy); so each test replaces the chooser with one that proxies
// every address.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "tests/e2e_balancing/e2e_peers.h"
#include "zarn/call_options.h"
#include "zarn/proxy.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A CONNECT proxy that records each request head, dials the address it names, waits for the
// backend's first bytes (the server's SETTINGS) and writes them in the same write as its 200
// response head, then relays both ways. A silent one never answers: it holds each connection
// open until the client closes it. Serves until destroyed.
class GluingProxy {
 public:
  explicit GluingProxy(bool silent = false) : silent_(silent) {
    auto [l, err] = ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    listener_ = std::move(l);
    acceptor_ = std::thread([this] {
      while (true) {
        auto [c, err] = listener_->Accept();
        if (err) break;
        track(c);
        conns_.emplace_back([this, c = std::move(c)] { serve(c); });
      }
    });
  }
  ~GluingProxy() {
    listener_->Close();
    acceptor_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
      for (auto& c : open_) c->Close();
    }
    for (auto& t : conns_) t.join();
  }
  std::string addr() const { return listener_->ListenAddr().address; }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

 private:
  void track(const ConnPtr& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) c->Close();
    open_.push_back(c);
  }
  void serve(const ConnPtr& client) {
    client->SetDeadline(Clock::now() + 20s);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      auto [n, err] = client->Read(buf, sizeof buf);
      head.append(buf, n);
      if (err) return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      heads_.push_back(head);
    }
    if (silent_) {
      while (!client->Read(buf, sizeof buf).second) {
      }
      return;
    }
    // "CONNECT host:port HTTP/1.1\r\n..."
    size_t sp = head.find(' ');
    std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    ConnPtr backend;
    Error derr;
    std::tie(backend, derr) = DialTCP(ctx, target);
    cancel();
    if (derr) return;
    track(backend);
    backend->SetDeadline(Clock::now() + 20s);
    auto [n, rerr] = backend->Read(buf, sizeof buf);
    if (rerr) return;
    std::string reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(buf, n);
    if (client->Write(reply.data(), reply.size()).second) return;
    std::thread up([&] { relay(*client, *backend); });
    relay(*backend, *client);
    up.join();
  }
  static void relay(Conn& from, Conn& to) {
    char buf[16384];
    while (true) {
      auto [n, err] = from.Read(buf, sizeof buf);
      if (n > 0 && to.Write(buf, n).second) break;
      if (err) break;
    }
    from.Close();
    to.Close();
  }

  const bool silent_;
  std::unique_ptr<Listener> listener_;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by acceptor_ only, then joined by the destructor
  std::mutex mu_;
  bool closed_ = false;             // guarded by mu_
  std::vector<ConnPtr> open_;       // guarded by mu_
  std::vector<std::string> heads_;  // guarded by mu_
};

class ProxyChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitChannel(); }
  void SetUp() override {
    backend_ = StartBackend("127.0.0.1");
    ASSERT_TRUE(backend_);
  }
  void TearDown() override {
    for (auto& cc : channels_) cc->Close();
    if (replaced_) SetHTTPProxyFromEnvironment(prev_);
  }

  // Every address goes through `url`.
  void ProxyEverything(const std::string& url) {
    ProxyURL u;
    Error err;
    std::tie(u, err) = parseProxyURL(url);
    ASSERT_FALSE(err) << err.Text();
    auto prev = SetHTTPProxyFromEnvironment(
        [u](const httpRequest&) { return std::make_pair(std::optional<ProxyURL>(u), Error()); });
    if (!replaced_) prev_ = prev;
    replaced_ = true;
  }

  std::shared_ptr<ClientConn> DialBackend() {
    auto [cc, err] = Dial("passthrough:///" + backend_->addr(), {WithInsecure()});
    EXPECT_FALSE(err) << err.Text();
    if (cc) channels_.push_back(cc);
    return cc;
  }

  std::unique_ptr<CountingBackend> backend_;
  std::vector<std::shared_ptr<ClientConn>> channels_;
  bool replaced_ = false;
  ProxyFunc prev_;
};

TEST_F(ProxyChannelTest, ChannelTunnelsThroughTinyproxy) {
  Tinyproxy proxy(false);
  ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start:\n" << proxy.log().Output();
  ProxyEverything("http://" + proxy.addr());

  auto cc = DialBackend();
  ASSERT_TRUE(cc);
  auto [who, err] = CallOnce(cc, {WaitForReady(true)});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(who, backend_->addr());
  EXPECT_EQ(cc->GetState(), connectivity::State::Ready);
  EXPECT_EQ(backend_->calls(), 1);
  EXPECT_TRUE(proxy.log().WaitForLine("CONNECT " + backend_->addr() + " HTTP/1.1"))
      << proxy.log().Output();
}

// tinyproxy asking for credentials: without user information the proxy's 407 fails each
// connection attempt (the subchannel's warning quotes the response); with it the call succeeds.
TEST_F(ProxyChannelTest, ProxyCredentialsFromTheURL) {
  Tinyproxy proxy(true);
  ASSERT_TRUE(proxy.ok()) << "tinyproxy did not start:\n" << proxy.log().Output();
  {
    zarnlog::LogCapture logs;
    ProxyEverything("http://" + proxy.addr());
    auto cc = DialBackend();
    ASSERT_TRUE(cc);
    // Fail-fast: returns once the first connection attempt has failed.
    auto [who, err] = CallOnce(cc, {});
    EXPECT_EQ(status::CodeOf(err), codes::Code::Unavailable);
    EXPECT_THAT(status::Convert(err).Message(),
                AllOf(HasSubstr("failed to do connect handshake, response: "),
                      HasSubstr("HTTP/1.0 407 Proxy Authentication Required")));
    EXPECT_TRUE(AnyLineHas(
        logs.Messages(),
        {"WARNING: zarn: addrConn.createTransport failed to connect to {" + backend_->addr(),
         "failed to do connect handshake, response: ", "407 Proxy Authentication Required"}));
    cc->Close();
  }
  EXPECT_EQ(backend_->calls(), 0);

  ProxyEverything("http://user:pass@" + proxy.addr());
  auto cc = DialBackend();
  ASSERT_TRUE(cc);
  auto [who, err] = CallOnce(cc, {WaitForReady(true)});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(backend_->calls(), 1);
}

// The request is exactly the CONNECT head with the framework's user agent and the URL's
// credentials; the server's SETTINGS, which arrive in the same read as the proxy's response
// head, are not lost: the channel becomes Ready and the call succeeds.
TEST_F(ProxyChannelTest, RequestHeadAndBytesAfterTheResponseHead) {
  GluingProxy proxy;
  ProxyEverything("http://user:pass@" + proxy.addr());
  auto cc = DialBackend();
  ASSERT_TRUE(cc);
  auto [who, err] = CallOnce(cc, {WaitForReady(true)}, 10s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cc->GetState(), connectivity::State::Ready);
  EXPECT_EQ(backend_->calls(), 1);
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0], "CONNECT " + backend_->addr() + " HTTP/1.1\r\nHost: " + backend_->addr() +
                          "\r\nUser-Agent: zarnix/1.24.0-dev\r\n"
                          "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
}

// A proxy that never answers the CONNECT request: the attempt ends with the subchannel's connect
// deadline, and the subchannel tries again.
TEST_F(ProxyChannelTest, StalledProxyEndsWithTheConnectDeadline) {
  GluingProxy proxy(/*silent=*/true);
  ProxyEverything("http://" + proxy.addr());
  zarnlog::LogCapture logs;
  // The connect time is the larger of this floor and the back-off (1 s at first).
  DialOption shortConnect([](dialOptions* o) { o->minConnectTimeout = [] { return 300ms; }; });
  auto [cc, err] = Dial("passthrough:///" + backend_->addr(), {WithInsecure(), shortConnect});
  ASSERT_FALSE(err) << err.Text();
  channels_.push_back(cc);
  auto [who, cerr] = CallOnce(cc, {WaitForReady(true)}, 4s);
  EXPECT_EQ(status::CodeOf(cerr), codes::Code::DeadlineExceeded) << cerr.Text();
  EXPECT_EQ(backend_->calls(), 0);
  EXPECT_GE(proxy.heads().size(), 2u);  // it tried again after the first attempt ran out
  EXPECT_TRUE(AnyLineHas(
      logs.Messages(),
      {"WARNING: zarn: addrConn.createTransport failed to connect to {" + backend_->addr(),
       "reading server HTTP response: context deadline exceeded"}));
}

}  // namespace
}  // namespace zarn::e2e
