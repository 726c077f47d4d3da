// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/oauth/oauth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "zarn/internal/oauth2/oauth2_testing.h"

namespace zarn::credentials::oauth {
namespace {

using namespace std::chrono_literals;
using oauth2::testing::FakeEndpoint;
using oauth2::testing::FakeRequest;
using oauth2::testing::FakeResponse;
using oauth2::testing::ReadTestKey;
using oauth2::testing::ScopedEnv;
using oauth2::testing::ServiceAccountJSON;
using oauth2::testing::TempDir;

// Passed on every call made through Authorization, but only jwtAccess reads it, as the JWT's
// audience.
const std::vector<std::string> kAudience = {"https://svc.test/zarn.testing.TestService"};

// Folds the result into one string, either the header value or "error: " plus the text, so a test
// can compare or prefix-match it in one step. It also checks that a success carries exactly one
// header.
std::string Authorization(PerRPCCredentials& c, const ContextPtr& ctx = Background()) {
  auto [md, err] = c.GetRequestMetadata(ctx, kAudience);
  if (err) return "error: " + err.Text();
  EXPECT_EQ(md.size(), 1u);
  return md["authorization"];
}

class OauthTest : public ::testing::Test {
 protected:
  // The settings outlive a single test, so they are put back to the defaults even after a test
  // that shortened a time-out or changed a path.
  ~OauthTest() override { oauth2::SetSettingsForTesting(oauth2::Settings{}); }
  // The key itself names the token address, which is how a test steers the service account's
  // fetches to its own FakeEndpoint.
  std::string Key(const std::string& token_uri) {
    return ServiceAccountJSON(ReadTestKey("rsa_pkcs8.pem"), "sa@test.example", token_uri);
  }
};

TEST_F(OauthTest, HeaderFromTheTokenType) {
  // Known schemes get their usual capitals whatever the input case, a missing type counts as
  // Bearer, and an unknown one passes through as written.
  const std::pair<const char*, const char*> cases[] = {
      {"BEARER", "Bearer tok"}, {"Mac", "MAC tok"}, {"", "Bearer tok"}, {"Custom", "Custom tok"}};
  for (const auto& [type, want] : cases) {
    oauth2::Token t;
    t.access_token = "tok";
    t.token_type = type;
    // Expired long ago: oauthAccess sends it all the same.
    t.expiry = oauth2::WallClock::now() - 1h;
    EXPECT_EQ(Authorization(*NewOauthAccess(t)), want) << type;
  }
}

TEST_F(OauthTest, EveryKindRequiresTransportSecurity) {
  // Nothing needs to listen on this address: building the credentials makes no request, and the
  // test never asks for metadata.
  auto [sa, err] = NewServiceAccountFromKey(Key("http://127.0.0.1:1/token"), {});
  ASSERT_FALSE(err);
  // "{}" is no usable key, yet it works here because jwtAccess parses its key only when a call
  // asks for metadata.
  for (const auto& c :
       {NewJWTAccessFromKey("{}"), NewOauthAccess(oauth2::Token{}), NewNimbrel(), sa}) {
    EXPECT_TRUE(c->RequireTransportSecurity());
  }
}

TEST_F(OauthTest, JWTAccessSignsForTheCallsAudience) {
  TempDir dir;
  auto [creds, err] = NewJWTAccessFromFile(dir.Write("key.json", Key("")));
  ASSERT_FALSE(err);
  std::string header = Authorization(*creds);
  ASSERT_EQ(header.rfind("Bearer ", 0), 0u) << header;
  // substr(7) drops "Bearer ", six letters and a blank, leaving only the JWT to verify against the
  // public half of the signing key.
  auto d = oauth2::testing::DecodeJWT(header.substr(7), ReadTestKey("rsa_pub.pem"));
  EXPECT_TRUE(d.signature_ok);
  EXPECT_EQ(nlohmann::json::parse(d.claims)["aud"], kAudience[0]);
  // Signed anew for every call... but within one second the same claims give the same JWT, so
  // only show that no call fails.
  EXPECT_EQ(Authorization(*creds).rfind("Bearer ", 0), 0u);
  // With no URI the call fails before the key is even parsed.
  auto [md, nerr] = creds->GetRequestMetadata(Background(), {});
  EXPECT_TRUE(nerr);
}

TEST_F(OauthTest, KeyFilesThatAreNotKeysFailAtEachCallOrAtConstruction) {
  TempDir dir;
  const std::string not_key = dir.Write("notkey.json", "just some text\n");
  auto [jwt, err] = NewJWTAccessFromFile(not_key);
  ASSERT_FALSE(err);
  // Asked twice because the key is parsed at each call, so the failure has to repeat.
  EXPECT_EQ(Authorization(*jwt).rfind("error: ", 0), 0u);
  EXPECT_EQ(Authorization(*jwt).rfind("error: ", 0), 0u);
  auto [sa, serr] = NewServiceAccountFromFile(not_key, {});
  EXPECT_TRUE(serr);
  auto [ec, eerr] = NewServiceAccountFromKey(
      ServiceAccountJSON(ReadTestKey("ec_pkcs8.pem"), "sa@test.example", ""), {});
  ASSERT_TRUE(eerr);
  // "BEGIN" opens a PEM block, so finding it would mean that the error quotes key material.
  EXPECT_EQ(eerr.Text().find("BEGIN"), std::string::npos);

  const std::string missing = dir.path() + "/missing.json";
  for (auto result : {NewJWTAccessFromFile(missing), NewServiceAccountFromFile(missing, {})}) {
    ASSERT_TRUE(result.second);
    EXPECT_EQ(result.second.Text(),
              "credentials: failed to read the service account key file: open " + missing +
                  ": no such file or directory");
  }
}

TEST_F(OauthTest, ServiceAccountReusesItsTokenAcrossConcurrentCalls) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeEndpoint ep([&](const FakeRequest&) -> std::optional<FakeResponse> {
    // Holds the first answer back until every caller has started.
    std::unique_lock<std::mutex> l(mu);
    // The 10 s limit keeps the handler from blocking for good if the test stops before setting
    // release.
    cv.wait_for(l, 10s, [&] { return release; });
    return oauth2::testing::TokenAnswer("sa-token");
  });
  auto [creds, err] = NewServiceAccountFromKey(Key(ep.URL("/token")), {"scope-a"});
  ASSERT_FALSE(err);
  std::vector<std::string> headers(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop goes on changing it. creds is a structured binding, which C++17
    // lambdas cannot capture directly, hence c = creds. Each thread writes its own element of
    // headers, so no lock is needed.
    threads.emplace_back([&, i, c = creds] { headers[i] = Authorization(*c); });
  }
  // Makes sure that a fetch is in flight before the answer is released. A thread that gets going
  // only later finds the cached token, so the count stays at 1 either way.
  ASSERT_TRUE(ep.WaitForCount(1, 10'000));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  for (const std::string& h : headers) EXPECT_EQ(h, "Bearer sa-token");
  EXPECT_EQ(ep.Count(), 1);
  // A ninth call, made after the fetch has finished, must come from the cache and leave the count
  // unchanged.
  EXPECT_EQ(Authorization(*creds), "Bearer sa-token");
  EXPECT_EQ(ep.Count(), 1);
  EXPECT_EQ(ep.Requests()[0].Form()["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
}

TEST_F(OauthTest, ServiceAccountCachedTokenExpiry) {
  FakeEndpoint ep([](const FakeRequest&) -> std::optional<FakeResponse> {
    return oauth2::testing::TokenAnswer("fresh");
  });
  auto [config, err] = oauth2::JWTConfigFromJSON(Key(ep.URL("/token")), {});
  ASSERT_FALSE(err);
  struct Case {
    const char* name;
    std::chrono::seconds expires_in;  // 0: the zero time, never
    const char* want;
  };
  // The cache replaces a token from 10 s before expiry: 5 s left is inside that margin and forces
  // a fetch, while 20 s left is outside it and the token is kept.
  const Case cases[] = {{"expires in 5 s", 5s, "Bearer fresh"},
                        {"expires in 20 s", 20s, "Bearer cached"},
                        {"never expires", 0s, "Bearer cached"}};
  for (const Case& c : cases) {
    oauth2::Token t;
    t.access_token = "cached";
    if (c.expires_in != 0s) t.expiry = oauth2::WallClock::now() + c.expires_in;
    // A new object for each case, so a token fetched in one cannot serve the next.
    serviceAccount sa(config, t);
    EXPECT_EQ(Authorization(sa), c.want) << c.name;
    EXPECT_EQ(Authorization(sa), c.want) << c.name;
  }
  // Only the 5 s case fetches, and only on its first call; its second call reuses "fresh".
  EXPECT_EQ(ep.Count(), 1);
}

TEST_F(OauthTest, ServiceAccountFailedFetchIsRetriedOnTheNextCall) {
  std::atomic<int> calls{0};
  FakeEndpoint ep([&](const FakeRequest&) -> std::optional<FakeResponse> {
    // fetch_add returns the value before the increment, so only the first request sees 0 and is
    // refused.
    if (calls.fetch_add(1) == 0) {
      return FakeResponse{400, R"({"error":"invalid_grant","error_description":"x"})", {}};
    }
    return oauth2::testing::TokenAnswer("second");
  });
  auto [creds, err] = NewServiceAccountFromKey(Key(ep.URL("/token")), {});
  ASSERT_FALSE(err);
  auto [md, ferr] = creds->GetRequestMetadata(Background(), kAudience);
  ASSERT_TRUE(ferr);
  EXPECT_NE(ferr.Text().find("status 400, error \"invalid_grant\""), std::string::npos)
      << ferr.Text();
  EXPECT_TRUE(md.empty());
  EXPECT_EQ(Authorization(*creds), "Bearer second");
  // One request per call: the refusal was not retried within the first call, and it was not
  // remembered for the second.
  EXPECT_EQ(ep.Count(), 2);
}

TEST_F(OauthTest, ServiceAccountFetchIsBoundedAndWaitersKeepTheirDeadlines) {
  oauth2::Settings s;
  // Cuts the default 30 s bound so that the stuck fetch ends within the test's patience, yet well
  // after the waiter's 100 ms deadline.
  s.total_timeout = 2s;
  oauth2::SetSettingsForTesting(s);
  FakeEndpoint ep([](const FakeRequest&) -> std::optional<FakeResponse> { return std::nullopt; });
  auto [creds, err] = NewServiceAccountFromKey(Key(ep.URL("/token")), {});
  ASSERT_FALSE(err);
  // One caller without a deadline is stuck in the fetch, bounded by the request bound.
  std::pair<std::map<std::string, std::string>, Error> stuck;
  std::thread first([&, c = creds] { stuck = c->GetRequestMetadata(Background(), kAudience); });
  // The first thread must own the fetch before the second caller arrives; otherwise the short
  // deadline could end the fetch itself instead of a wait for it.
  ASSERT_TRUE(ep.WaitForCount(1, 10'000));
  // A caller with a short deadline leaves when it passes, not when the fetch ends.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto [md, werr] = creds->GetRequestMetadata(ctx, kAudience);
  cancel();
  EXPECT_EQ(werr, ErrDeadlineExceeded());
  first.join();
  ASSERT_TRUE(stuck.second);
  EXPECT_NE(stuck.second.Text().find(ep.URL("/token")), std::string::npos) << stuck.second.Text();
  // The waiter gave up without sending a request of its own.
  EXPECT_EQ(ep.Count(), 1);
}

TEST_F(OauthTest, ServiceAccountFetchHonoursTheCallsDeadline) {
  FakeEndpoint ep([](const FakeRequest&) -> std::optional<FakeResponse> { return std::nullopt; });
  auto [creds, err] = NewServiceAccountFromKey(Key(ep.URL("/token")), {});
  ASSERT_FALSE(err);
  auto [ctx, cancel] = WithTimeout(Background(), 1s);
  const auto start = std::chrono::steady_clock::now();
  // Here the caller runs the fetch itself, so its context has to reach the HTTP request through
  // the cache and bearerFetch, not merely end a wait.
  auto [md, ferr] = creds->GetRequestMetadata(ctx, kAudience);
  cancel();
  EXPECT_EQ(ferr, ErrDeadlineExceeded());
  // The default bound is 30 s; the call's deadline ends the fetch long before.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(OauthTest, TokenSourceKinds) {
  FakeEndpoint ep([](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Requests without this header are refused, so receiving "vm-token" also proves that the
    // header was sent.
    if (r.headers.count("nbx-metadata-request") == 0) return FakeResponse{403, "", {}};
    return oauth2::testing::TokenAnswer("vm-token", "bearer");
  });
  ScopedEnv md(oauth2::kMetadataHostEnvVar, ep.HostPort().c_str());
  auto nimbrel = NewNimbrel();
  EXPECT_EQ(ep.Count(), 0);  // nothing is fetched before the first call
  EXPECT_EQ(Authorization(*nimbrel), "Bearer vm-token");
  EXPECT_EQ(Authorization(*nimbrel), "Bearer vm-token");
  EXPECT_EQ(ep.Count(), 1);
  // The cast holds because NewNimbrel builds a TokenSource. Token() is not part of
  // PerRPCCredentials, so the base pointer cannot reach it.
  auto [token, terr] = static_cast<TokenSource&>(*nimbrel).Token();
  EXPECT_EQ(token.access_token, "vm-token");

  // Application defaults: NBX_METADATA_HOST puts the process on the platform.
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  // With HOME pointing at an empty directory and this variable cleared, discovery cannot pick up
  // credentials from the machine running the test.
  ScopedEnv creds_env(oauth2::kCredentialsEnvVar, nullptr);
  auto [adc, aerr] = NewApplicationDefault(Background(), {});
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(Authorization(*adc), "Bearer vm-token");
  ScopedEnv off(oauth2::kMetadataHostEnvVar, nullptr);
  oauth2::Settings s;
  // Clearing the host variable is not enough on a machine that belongs to the platform; a
  // product-name path that does not exist removes that sign too, so discovery has to fail.
  s.product_name_path = home.path() + "/no-product-name";
  oauth2::SetSettingsForTesting(s);
  auto [none, nerr] = NewApplicationDefault(Background(), {});
  EXPECT_TRUE(nerr);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace zarn::credentials::oauth
