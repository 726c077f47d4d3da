// SPDX-License-Identifier: Apache-2.0
#include "zarn/proxy.h"

#include <cstdlib>
#include <map>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "zarn/base/format.h"
#include "zarn/base/timer.h"

namespace zarn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::optional<std::string> Lookup(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

TEST(ProxyChooser, Table) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string host;  // the request's host:port
    std::string want;  // the proxy's Host, or "" for none
  };
  const std::map<std::string, std::string> https = {{"HTTPS_PROXY", "http://p.test:1"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto e = https;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  const Case cases[] = {
      {"nothing set", {}, "backend.test:443", ""},
      {"HTTPS_PROXY", https, "backend.test:443", "p.test:1"},
      {"https_proxy", {{"https_proxy", "http://q.test:2"}}, "backend.test:443", "q.test:2"},
      {"upper case first",
       {{"HTTPS_PROXY", "http://p.test:1"}, {"https_proxy", "http://q.test:2"}},
       "backend.test:443",
       "p.test:1"},
      {"HTTP_PROXY when no HTTPS one",
       {{"HTTP_PROXY", "http://h.test:3"}},
       "backend.test:443",
       "h.test:3"},
      {"http_proxy", {{"http_proxy", "http://h.test:4"}}, "backend.test:443", "h.test:4"},
      {"HTTPS before HTTP", with({{"HTTP_PROXY", "http://h.test:3"}}), "backend.test:443",
       "p.test:1"},
      {"HTTP_PROXY unused in CGI",
       {{"HTTP_PROXY", "http://h.test:3"}, {"REQUEST_METHOD", "GET"}},
       "backend.test:443",
       ""},
      {"no scheme reads as http",
       {{"HTTPS_PROXY", "127.0.0.9:3128"}},
       "backend.test:443",
       "127.0.0.9:3128"},
      {"no port", {{"HTTPS_PROXY", "http://p.test"}}, "backend.test:443", "p.test"},
      {"IPv6 proxy",
       {{"HTTPS_PROXY", "http://[2001:db8::5]:8080"}},
       "backend.test:443",
       "[2001:db8::5]:8080"},
      {"loopback IPv4", https, "127.0.0.1:50051", ""},
      {"loopback IPv4 block", https, "127.5.6.7:1", ""},
      {"loopback IPv6", https, "[::1]:1", ""},
      {"localhost", https, "localhost:1", ""},
      {"NO_PROXY names the host", with({{"NO_PROXY", "backend.test"}}), "backend.test:443", ""},
      {"no_proxy", with({{"no_proxy", "backend.test"}}), "backend.test:443", ""},
      {"NO_PROXY domain covers subdomains", with({{"NO_PROXY", "test"}}), "backend.test:443", ""},
      {"NO_PROXY leading dot", with({{"NO_PROXY", ".backend.test"}}), "backend.test:443",
       "p.test:1"},
      {"NO_PROXY leading dot, subdomain", with({{"NO_PROXY", ".backend.test"}}),
       "a.backend.test:443", ""},
      {"NO_PROXY star dot", with({{"NO_PROXY", "*.test"}}), "backend.test:443", ""},
      {"NO_PROXY other host", with({{"NO_PROXY", "other.test,ackend.test"}}), "backend.test:443",
       "p.test:1"},
      {"NO_PROXY trims and folds case", with({{"NO_PROXY", " x.test , Backend.TEST "}}),
       "backend.test:443", ""},
      {"NO_PROXY star", with({{"NO_PROXY", "*"}}), "backend.test:443", ""},
      {"NO_PROXY port matches", with({{"NO_PROXY", "backend.test:443"}}), "backend.test:443", ""},
      {"NO_PROXY other port", with({{"NO_PROXY", "backend.test:80"}}), "backend.test:443",
       "p.test:1"},
      {"NO_PROXY IP", with({{"NO_PROXY", "192.0.2.1"}}), "192.0.2.1:50051", ""},
      {"NO_PROXY other IP", with({{"NO_PROXY", "192.0.2.2"}}), "192.0.2.1:50051", "p.test:1"},
      {"NO_PROXY CIDR", with({{"NO_PROXY", "192.0.2.0/24"}}), "192.0.2.77:1", ""},
      {"NO_PROXY other CIDR", with({{"NO_PROXY", "198.51.100.0/24"}}), "192.0.2.77:1", "p.test:1"},
      {"NO_PROXY IPv6 with port", with({{"NO_PROXY", "[2001:db8::7]:443"}}), "[2001:db8::7]:443",
       ""},
      {"NO_PROXY IPv6 CIDR", with({{"NO_PROXY", "2001:db8::/32"}}), "[2001:db8::7]:443", ""},
      {"request without port", https, "backend.test", "p.test:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyConfig cfg = proxyConfigFromEnv([&](const char* n) { return Lookup(c.env, n); });
    auto [url, err] = proxyForRequest(cfg, httpRequest{"https", c.host});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(url ? url->Host : "", c.want);
  }
}

TEST(ProxyChooser, BadSettingIsAnError) {
  ProxyConfig cfg;
  cfg.HTTPSProxy = "http://pro xy.test:1";
  auto [url, err] = proxyForRequest(cfg, httpRequest{"https", "backend.test:443"});
  EXPECT_FALSE(url);
  EXPECT_THAT(err.Text(), StartsWith("invalid proxy address \"http://pro xy.test:1\": "));
}

TEST(ProxyURL, UserInformation) {
  auto [u, err] = parseProxyURL("http://us%20er:p%3Ass@proxy.test:3128");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.Scheme, "http");
  EXPECT_EQ(u.Host, "proxy.test:3128");
  EXPECT_TRUE(u.HasUser);
  EXPECT_EQ(u.Username, "us er");
  EXPECT_EQ(u.Password, "p:ss");
  auto [v, err2] = parseProxyURL("http://user@proxy.test:3128");
  ASSERT_FALSE(err2);
  EXPECT_TRUE(v.HasUser);
  EXPECT_FALSE(v.HasPassword);
  auto [w, err3] = parseProxyURL("https://proxy.test:3128");
  ASSERT_FALSE(err3);
  EXPECT_FALSE(w.HasUser);
  EXPECT_EQ(w.String(), "https://proxy.test:3128");
}

TEST(BasicAuth, StandardBase64WithPadding) {
  EXPECT_EQ(basicAuth("user", "pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(basicAuth("user", ""), "dXNlcjo=");
  EXPECT_EQ(basicAuth("", ""), "Og==");
  EXPECT_EQ(basicAuth("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

// A scripted proxy on a loopback port: takes one connection, reads the request head, sends
// `reply`, then does what its mode says.
class FakeProxy {
 public:
  enum class Mode {
    kEcho,    // echo everything until the client closes
    kHold,    // read until the client closes (records that it did)
    kClose,   // close at once
    kStream,  // keep sending `fill` until the client goes away
  };

  FakeProxy(std::string reply, Mode mode, char fill = 'a')
      : reply_(std::move(reply)), mode_(mode), fill_(fill) {
    auto [l, err] = ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    listener_ = std::move(l);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeProxy() {
    listener_->Close();
    thread_.join();
  }

  std::string addr() const { return listener_->ListenAddr().address; }
  // The request head as received (waits for the connection to end).
  std::string request() {
    done_.Wait(Clock::now() + seconds(10));
    return request_;
  }
  // Whether the client closed its connection (waits, bounded).
  bool ClientClosed() {
    done_.Wait(Clock::now() + seconds(10));
    return client_closed_;
  }
  ConnPtr Dial(const ContextPtr& ctx) {
    auto [c, err] = DialTCP(ctx, addr());
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

 private:
  void Serve() {
    auto [c, err] = listener_->Accept();
    if (err) {
      done_.Fire();
      return;
    }
    c->SetDeadline(Clock::now() + seconds(10));
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos) {
      auto [n, rerr] = c->Read(buf, sizeof buf);
      request_.append(buf, n);
      if (rerr) break;
    }
    c->Write(reply_.data(), reply_.size());
    switch (mode_) {
      case Mode::kEcho:
      case Mode::kHold:
        while (true) {
          auto [n, rerr] = c->Read(buf, sizeof buf);
          if (n > 0 && mode_ == Mode::kEcho) c->Write(buf, n);
          if (rerr) {
            client_closed_ = rerr == ErrEOF();
            break;
          }
        }
        break;
      case Mode::kClose:
        break;
      case Mode::kStream: {
        std::string chunk(4096, fill_);
        for (int i = 0; i < 10000; ++i) {
          if (c->Write(chunk.data(), chunk.size()).second) break;
        }
        break;
      }
    }
    c->Close();
    done_.Fire();
  }

  const std::string reply_;
  const Mode mode_;
  const char fill_;
  std::unique_ptr<Listener> listener_;
  std::string request_;         // written by the thread before done_ fires
  bool client_closed_ = false;  // likewise
  Event done_;
  std::thread thread_;
};

ProxyURL URL(const std::string& text) {
  auto [u, err] = parseProxyURL(text);
  EXPECT_FALSE(err);
  return u;
}

TEST(ProxyHandshake, RequestBytes) {
  struct Case {
    std::string url, auth;
  };
  for (const Case& c :
       {Case{"http://p.test:1", ""},
        Case{"http://user:pass@p.test:1", "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
        Case{"http://user@p.test:1", "Proxy-Authorization: Basic dXNlcjo=\r\n"}}) {
    SCOPED_TRACE(c.url);
    FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", FakeProxy::Mode::kHold);
    auto [tunnel, err] = doHTTPConnectHandshake(Background(), proxy.Dial(Background()),
                                                "backend.test:443", URL(c.url));
    ASSERT_FALSE(err) << err.Text();
    tunnel->Close();
    EXPECT_EQ(proxy.request(),
              "CONNECT backend.test:443 HTTP/1.1\r\nHost: backend.test:443\r\n"
              "User-Agent: zarnix/1.24.0-dev\r\n" +
                  c.auth + "\r\n");
  }
}

TEST(ProxyHandshake, BytesAfterTheHeadReachTheTunnelFirst) {
  for (const char* reply : {"HTTP/1.1 200 Connection established\r\n\r\nEARLY",
                            // A 200 head is read with no body, whatever it says.
                            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEARLY"}) {
    SCOPED_TRACE(reply);
    FakeProxy proxy(reply, FakeProxy::Mode::kEcho);
    auto [tunnel, err] = doHTTPConnectHandshake(Background(), proxy.Dial(Background()),
                                                "backend.test:443", URL("http://p.test:1"));
    ASSERT_FALSE(err) << err.Text();
    char buf[16] = {0};
    ASSERT_FALSE(ReadFull(*tunnel, buf, 5).second);
    EXPECT_EQ(std::string(buf, 5), "EARLY");
    ASSERT_FALSE(tunnel->Write("ping", 4).second);
    ASSERT_FALSE(ReadFull(*tunnel, buf, 4).second);
    EXPECT_EQ(std::string(buf, 4), "ping");
    tunnel->Close();
    EXPECT_TRUE(proxy.ClientClosed());
  }
}

TEST(ProxyHandshake, AnyStatusButOKFailsAndClosesTheConnection) {
  struct Case {
    std::string reply;
    FakeProxy::Mode mode;
    std::string err;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\ndeny",
       FakeProxy::Mode::kHold,
       R"(failed to do connect handshake, response: "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\ndeny")"},
      {"HTTP/1.1 204 No Content\r\n\r\n", FakeProxy::Mode::kHold,
       R"(failed to do connect handshake, response: "HTTP/1.1 204 No Content\r\n\r\n")"},
      {"HTTP/1.0 403 Forbidden\r\ncontent-type: text/plain\r\n\r\nno", FakeProxy::Mode::kClose,
       R"(failed to do connect handshake, response: "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nno")"},
      {"HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       FakeProxy::Mode::kHold,
       R"(failed to do connect handshake, response: "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\nabc")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeProxy proxy(c.reply, c.mode);
    auto [tunnel, err] = doHTTPConnectHandshake(Background(), proxy.Dial(Background()),
                                                "backend.test:443", URL("http://p.test:1"));
    EXPECT_EQ(tunnel, nullptr);
    EXPECT_EQ(err.Text(), c.err);
    if (c.mode == FakeProxy::Mode::kHold) {
      EXPECT_TRUE(proxy.ClientClosed());
    }
  }
}

TEST(ProxyHandshake, MalformedResponses) {
  struct Case {
    std::string reply, err;
  };
  const Case cases[] = {
      {"garbage\r\n\r\n", R"(reading server HTTP response: malformed HTTP response "garbage")"},
      {"HTTP/1.1 20 OK\r\n\r\n",
       R"(reading server HTTP response: malformed HTTP status code "20")"},
      {"HTTQ/1.1 200 OK\r\n\r\n",
       R"(reading server HTTP response: malformed HTTP version "HTTQ/1.1")"},
      {"HTTP/1.1 200 OK\r\nbad header\r\n\r\n",
       R"(reading server HTTP response: malformed MIME header line: "bad header")"},
      {"", "reading server HTTP response: EOF"},
      {"HTTP/1.1 200 OK\r\nX-A: b\r\n", "reading server HTTP response: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeProxy proxy(c.reply, FakeProxy::Mode::kClose);
    auto [tunnel, err] = doHTTPConnectHandshake(Background(), proxy.Dial(Background()),
                                                "backend.test:443", URL("http://p.test:1"));
    EXPECT_EQ(tunnel, nullptr);
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(ProxyHandshake, AStalledProxyIsBoundedByTheContext) {
  {
    FakeProxy proxy("", FakeProxy::Mode::kHold);
    auto [ctx, cancel] = WithTimeout(Background(), milliseconds(100));
    auto [tunnel, err] =
        doHTTPConnectHandshake(ctx, proxy.Dial(Background()), "b:1", URL("http://p.test:1"));
    cancel();
    EXPECT_EQ(err.Text(), "reading server HTTP response: context deadline exceeded");
    EXPECT_TRUE(proxy.ClientClosed());
  }
  {
    FakeProxy proxy("", FakeProxy::Mode::kHold);
    auto [ctx, cancel] = WithCancel(Background());
    auto t = AfterFunc(milliseconds(50), cancel);
    auto [tunnel, err] =
        doHTTPConnectHandshake(ctx, proxy.Dial(Background()), "b:1", URL("http://p.test:1"));
    EXPECT_EQ(err.Text(), "reading server HTTP response: context canceled");
  }
  {
    // An error response whose body stalls: the status text stands in for the response.
    FakeProxy proxy(
        "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 100\r\n\r\nshort",
        FakeProxy::Mode::kHold);
    auto [ctx, cancel] = WithTimeout(Background(), milliseconds(100));
    auto [tunnel, err] =
        doHTTPConnectHandshake(ctx, proxy.Dial(Background()), "b:1", URL("http://p.test:1"));
    cancel();
    EXPECT_EQ(err.Text(),
              "failed to do connect handshake, status code: 407 Proxy Authentication Required");
  }
}

TEST(ProxyHandshake, AnEndlessProxyIsBoundedInSize) {
  {
    FakeProxy proxy("HTTP/1.1 200 OK\r\nX-Long: ", FakeProxy::Mode::kStream);
    auto [tunnel, err] = doHTTPConnectHandshake(Background(), proxy.Dial(Background()), "b:1",
                                                URL("http://p.test:1"));
    EXPECT_EQ(err.Text(), "reading server HTTP response: response head too large");
  }
  {
    FakeProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", FakeProxy::Mode::kStream,
                    'b');
    auto [tunnel, err] = doHTTPConnectHandshake(Background(), proxy.Dial(Background()), "b:1",
                                                URL("http://p.test:1"));
    EXPECT_THAT(err.Text(), StartsWith("failed to do connect handshake, response: \"HTTP/1.1 407 "
                                       "Proxy Authentication Required\\r\\n\\r\\nbbbb"));
    EXPECT_THAT(err.Text(), HasSubstr(std::string(kMaxQuotedBody, 'b') + "\""));
    EXPECT_LT(err.Text().size(), kMaxQuotedBody + 200);
  }
}

class ProxyDialerTest : public ::testing::Test {
 protected:
  void TearDown() override { SetHTTPProxyFromEnvironment(prev_); }
  void Choose(std::optional<ProxyURL> url, Error err = Error()) {
    SetHTTPProxyFromEnvironment([this, url, err](const httpRequest& req) {
      asked_.push_back(req.Scheme + "://" + req.Host);
      return std::make_pair(url, err);
    });
  }
  ContextDialer Recording() {
    return [this](const ContextPtr&, const std::string& addr) -> std::pair<ConnPtr, Error> {
      dialled_.push_back(addr);
      return {nullptr, Error::New("dial " + addr + ": refused")};
    };
  }

  ProxyFunc prev_ = SetHTTPProxyFromEnvironment(nullptr);
  std::vector<std::string> asked_, dialled_;
};

TEST_F(ProxyDialerTest, NoProxyDialsTheAddress) {
  Choose(std::nullopt);
  auto [c, err] = newProxyDialer(Recording())(Background(), "backend.test:443");
  EXPECT_EQ(err.Text(), "dial backend.test:443: refused");
  EXPECT_EQ(asked_, std::vector<std::string>({"https://backend.test:443"}));
  EXPECT_EQ(dialled_, std::vector<std::string>({"backend.test:443"}));
  auto [u, merr] = mapAddress(Background(), "backend.test:443");
  EXPECT_TRUE(merr == errDisabled());
  EXPECT_EQ(merr.Text(), "proxy is disabled for the address");
}

TEST_F(ProxyDialerTest, ChooserErrorFailsBeforeDialling) {
  Choose(std::nullopt, Error::New("invalid proxy address \"x\": bad"));
  auto [c, err] = newProxyDialer(Recording())(Background(), "backend.test:443");
  EXPECT_EQ(err.Text(), "invalid proxy address \"x\": bad");
  EXPECT_TRUE(dialled_.empty());
}

TEST_F(ProxyDialerTest, ProxyIsDialledAndTunnelled) {
  Choose(URL("http://p.test:3128"));
  auto [c, err] = newProxyDialer(Recording())(Background(), "backend.test:443");
  EXPECT_EQ(err.Text(), "dial p.test:3128: refused");  // the base dialer's error, unchanged

  FakeProxy proxy("HTTP/1.1 200 OK\r\n\r\n", FakeProxy::Mode::kEcho);
  Choose(URL("http://" + proxy.addr()));
  auto [t, terr] = newProxyDialer(DialTCP)(Background(), "backend.test:443");
  ASSERT_FALSE(terr) << terr.Text();
  ASSERT_FALSE(t->Write("x", 1).second);
  char b = 0;
  ASSERT_FALSE(ReadFull(*t, &b, 1).second);
  EXPECT_EQ(b, 'x');
  t->Close();
  EXPECT_THAT(proxy.request(), StartsWith("CONNECT backend.test:443 HTTP/1.1\r\n"));
}

// The default chooser reads the environment of the process once, on first use: run in a fresh
// process of its own.
[[noreturn]] void CheckEnvironmentReadOnce() {
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("NO_PROXY", "skip.test", 1);
  auto [a, aerr] = mapAddress(Background(), "backend.test:443");
  auto [b, berr] = mapAddress(Background(), "skip.test:443");
  auto [c, cerr] = mapAddress(Background(), "127.0.0.1:443");
  unsetenv("HTTPS_PROXY");
  auto [d, derr] = mapAddress(Background(), "backend.test:443");
  bool ok = a && a->Host == "127.0.0.1:9" && berr == errDisabled() && cerr == errDisabled() && d &&
            d->Host == "127.0.0.1:9";
  std::_Exit(ok ? 0 : 3);
}

TEST(ProxyChooserDeathTest, EnvironmentIsReadOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckEnvironmentReadOnce(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarn
