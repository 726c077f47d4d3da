// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/oauth2/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zarn/base/event.h"
#include "zarn/base/loop.h"
#include "zarn/internal/oauth2/oauth2_testing.h"
#include "zarn/internal/oauth2/settings.h"

namespace zarn::internal::oauth2 {
namespace {

using namespace std::chrono_literals;
using testing::FakeEndpoint;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ScopedEnv;

// Restores the settings a test changed.
class HTTPTest : public ::testing::Test {
 protected:
  void TearDown() override { SetSettingsForTesting(Settings{}); }
};

TEST_F(HTTPTest, DefaultBounds) {
  Settings s;
  EXPECT_EQ(s.connect_timeout, 10s);
  EXPECT_EQ(s.total_timeout, 30s);
  EXPECT_EQ(s.max_answer_bytes, 64u * 1024);
}

TEST_F(HTTPTest, TokenAnswers) {
  const auto now = WallClock::now();
  struct Case {
    const char* name;
    long status;
    std::string body;
    const char* error;  // a part of the error text; null when the answer is good
  };
  const Case cases[] = {
      {"good", 200, R"({"access_token":"t","token_type":"Bearer","expires_in":60})", nullptr},
      {"no type, no expiry", 200, R"({"access_token":"t"})", nullptr},
      {"no access token", 200, R"({"token_type":"Bearer"})", "\"access_token\""},
      {"empty access token", 200, R"({"access_token":""})", "\"access_token\""},
      {"CR LF in the token", 200, "{\"access_token\":\"t\\r\\nx: y\"}", "0x20-0x7E"},
      {"NUL in the type", 200, R"({"access_token":"t","token_type":"Bearer\u0000"})", "0x20-0x7E"},
      {"non-ASCII token", 200, "{\"access_token\":\"t\xc3\xa9\"}", "0x20-0x7E"},
      {"expires_in a text", 200, R"({"access_token":"t","expires_in":"60"})", "\"expires_in\""},
      {"broken JSON", 200, R"({"access_token":"secret-tok)", "syntax error at byte"},
      {"refused", 400, R"({"error":"invalid_grant","error_description":"assertion secret-tok"})",
       "status 400, error \"invalid_grant\""},
      {"refused without JSON", 401, "secret-tok", "status 401"},
      {"redirect", 302, "", "status 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [token, err] = TokenFromResponse({c.status, c.body}, now);
    if (c.error == nullptr) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(token.access_token, "t");
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("secret-tok"), std::string::npos) << err.Text();
  }
}

TEST_F(HTTPTest, ExpiryAndExtra) {
  const auto now = WallClock::now();
  auto [t, err] =
      TokenFromResponse({200, R"({"access_token":"t","expires_in":60,"id_token":"x","n":1})"}, now);
  ASSERT_FALSE(err);
  EXPECT_EQ(t.expiry, now + 60s);
  EXPECT_EQ(t.extra, (std::map<std::string, std::string>{{"id_token", "\"x\""}, {"n", "1"}}));
  for (const char* body : {R"({"access_token":"t"})", R"({"access_token":"t","expires_in":0})"}) {
    auto [never, nerr] = TokenFromResponse({200, body}, now);
    ASSERT_FALSE(nerr);
    EXPECT_EQ(never.expiry, WallClock::time_point{}) << body;
  }
}

TEST_F(HTTPTest, ASilentPeerFailsTheRequestWithinTheBound) {
  Settings s;
  s.total_timeout = 300ms;
  SetSettingsForTesting(s);
  FakeEndpoint ep([](const FakeRequest&) -> std::optional<FakeResponse> { return std::nullopt; });
  const auto start = std::chrono::steady_clock::now();
  auto [resp, err] = DoRequest(Background(), {ep.URL("/token"), "a=b", {}, false});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(ep.URL("/token")), std::string::npos) << err.Text();
  EXPECT_EQ(ep.Count(), 1);
  // Generous: only a request that ignores its bound altogether takes this long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(HTTPTest, TheContextEndsARequest) {
  FakeEndpoint ep([](const FakeRequest&) -> std::optional<FakeResponse> { return std::nullopt; });
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::pair<HTTPResponse, Error> result;
    std::thread t([&, ctx = ctx] { result = DoRequest(ctx, {ep.URL("/a"), "", {}, false}); });
    ASSERT_TRUE(ep.WaitForCount(1, 10'000));
    cancel();
    t.join();
    EXPECT_EQ(result.second, ErrCanceled());
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), 200ms);
    auto [resp, err] = DoRequest(ctx, {ep.URL("/b"), "", {}, false});
    EXPECT_EQ(err, ErrDeadlineExceeded());
    cancel();
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    auto [resp, err] = DoRequest(ctx, {ep.URL("/c"), "", {}, false});
    EXPECT_EQ(err, ErrCanceled());
  }
}

TEST_F(HTTPTest, ARequestOnATaskLeavesItsLoopFree) {
  // The endpoint never answers; the request made on a task must not hold the loop's thread, so
  // another task of that loop keeps running until the request is cancelled.
  FakeEndpoint ep([](const FakeRequest&) -> std::optional<FakeResponse> { return std::nullopt; });
  LoopGroup group(1);
  auto [ctx, cancel] = WithCancel(Background());
  Event requestDone, tickerDone;
  std::atomic<int> ticks{0};
  std::atomic<bool> stop{false};
  Error err;
  ASSERT_TRUE(group.At(0)->Go([&, ctx = ctx] {
    err = DoRequest(ctx, {ep.URL("/silent"), "", {}, false}).second;
    requestDone.Fire();
  }));
  ASSERT_TRUE(group.At(0)->Go([&] {
    while (!stop.load()) {
      ticks.fetch_add(1);
      SleepFor(1ms);
    }
    tickerDone.Fire();
  }));
  ASSERT_TRUE(ep.WaitForCount(1, 10'000));
  const int before = ticks.load();
  for (int i = 0; i < 1000 && ticks.load() < before + 20; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ticks.load(), before + 20) << "the loop stalled behind the request";
  cancel();
  EXPECT_TRUE(requestDone.Wait(Clock::now() + 10s));
  EXPECT_EQ(err, ErrCanceled());
  stop.store(true);
  EXPECT_TRUE(tickerDone.Wait(Clock::now() + 10s));
}

TEST_F(HTTPTest, AnswersAreBoundedAndRedirectsNotFollowed) {
  FakeEndpoint ep([](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.target == "/big") return FakeResponse{200, std::string(64 * 1024 + 1, 'x'), {}};
    if (r.target == "/limit") return FakeResponse{200, std::string(64 * 1024, 'x'), {}};
    return FakeResponse{302, "", {"Location: /elsewhere"}};
  });
  auto [big, berr] = DoRequest(Background(), {ep.URL("/big"), "", {}, false});
  ASSERT_TRUE(berr);
  EXPECT_NE(berr.Text().find("exceeds"), std::string::npos) << berr.Text();
  auto [limit, lerr] = DoRequest(Background(), {ep.URL("/limit"), "", {}, false});
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_EQ(limit.body.size(), 64u * 1024);
  auto [moved, merr] = DoRequest(Background(), {ep.URL("/moved"), "", {}, false});
  ASSERT_FALSE(merr);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(ep.Count(), 3);
}

TEST_F(HTTPTest, OnlyHTTPAndHTTPS) {
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "gopher://127.0.0.1/"}) {
    auto [resp, err] = DoRequest(Background(), {url, "", {}, false});
    EXPECT_TRUE(err) << url;
  }
}

TEST_F(HTTPTest, HTTPSIsVerifiedAgainstTheTrustStore) {
  const std::string dir =
      std::getenv("ZARN_TESTDATA_DIR") ? std::getenv("ZARN_TESTDATA_DIR") : ZARN_TESTDATA_DIR;
  FakeEndpoint ep(
      [](const FakeRequest&) -> std::optional<FakeResponse> {
        return testing::TokenAnswer("over-tls");
      },
      dir + "/server1.pem", dir + "/server1.key");
  ASSERT_EQ(ep.URL("/t").rfind("https://127.0.0.1:", 0), 0u);
  {
    ScopedEnv store("SSL_CERT_FILE", (dir + "/ca.pem").c_str());
    auto [resp, err] = DoRequest(Background(), {ep.URL("/t"), "", {}, false});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(resp.status, 200);
  }
  {
    // Signed by an authority the store does not hold.
    ScopedEnv store("SSL_CERT_FILE", (dir + "/other_ca.pem").c_str());
    auto [resp, err] = DoRequest(Background(), {ep.URL("/t"), "", {}, false});
    EXPECT_TRUE(err);
  }
  EXPECT_EQ(ep.Count(), 1);
}

TEST_F(HTTPTest, PercentEncode) {
  EXPECT_EQ(PercentEncode("a b+c/d:e,f~"), "a%20b%2Bc%2Fd%3Ae%2Cf~");
  EXPECT_EQ(PercentEncode("https://x/y,z", ":/"), "https://x/y%2Cz");
}

}  // namespace
}  // namespace zarn::internal::oauth2
