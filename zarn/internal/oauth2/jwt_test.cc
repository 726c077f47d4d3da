// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/oauth2/jwt.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zarn/base/context.h"
#include "zarn/credentials/openssl_exit_testing.h"
#include "zarn/internal/oauth2/http.h"
#include "zarn/internal/oauth2/oauth2_testing.h"
#include "zarn/internal/oauth2/settings.h"

namespace zarn::internal::oauth2 {
namespace {

using json = nlohmann::json;
using testing::DecodeJWT;
using testing::FakeEndpoint;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ReadTestKey;
using testing::ServiceAccountJSON;

// A line of the key's body: what an error text must never show.
std::string KeyBodyLine(const std::string& pem) {
  size_t start = pem.find('\n') + 1;
  return pem.substr(start, 40);
}

TEST(Base64URLTest, NoPaddingURLAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},
      {"\xff\xff\xfe", "___-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64URLEncode(in), want);
}

TEST(ServiceAccountKeyTest, BothRSAFormsParseAndSignVerifiably) {
  const std::string pub = ReadTestKey("rsa_pub.pem");
  for (const char* file : {"rsa_pkcs8.pem", "rsa_pkcs1.pem"}) {
    SCOPED_TRACE(file);
    const std::string pem = ReadTestKey(file);
    ASSERT_FALSE(pem.empty()) << "test keys missing";
    auto [config, err] = JWTConfigFromJSON(
        ServiceAccountJSON(pem, "sa@test.example", "http://127.0.0.1:1/token"), {"a", "b"});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(config->email, "sa@test.example");
    EXPECT_EQ(config->private_key_id, "kid-1");
    EXPECT_EQ(config->token_url, "http://127.0.0.1:1/token");
    EXPECT_EQ(config->scopes, (std::vector<std::string>{"a", "b"}));
    auto [jwt, serr] = SignJWT(*config->private_key, R"({"alg":"RS256"})", R"({"x":1})");
    ASSERT_FALSE(serr);
    EXPECT_TRUE(DecodeJWT(jwt, pub).signature_ok);
  }
}

TEST(ServiceAccountKeyTest, ADefaultTokenEndpointWhenTheKeyNamesNone) {
  auto [config, err] = JWTConfigFromJSON(
      ServiceAccountJSON(ReadTestKey("rsa_pkcs8.pem"), "sa@test.example", ""), {});
  ASSERT_FALSE(err);
  EXPECT_EQ(config->token_url, kDefaultTokenURL);
}

TEST(ServiceAccountKeyTest, BadKeysFailWithoutQuotingThem) {
  const std::string rsa = ReadTestKey("rsa_pkcs8.pem");
  const std::string ec = ReadTestKey("ec_pkcs8.pem");
  std::string good = ServiceAccountJSON(rsa, "sa@test.example", "http://x/token");
  struct Case {
    const char* name;
    std::string json;
    const char* want;  // a part of the error text
  };
  const Case cases[] = {
      {"EC key", ServiceAccountJSON(ec, "sa@test.example", "http://x/token"), "not an RSA key"},
      {"wrong type", ServiceAccountJSON(rsa, "sa@test.example", "", "k", "authorized_user"),
       "\"type\""},
      {"no type", ServiceAccountJSON(rsa, "sa@test.example", "", "k", ""), "\"type\""},
      {"no client_email", ServiceAccountJSON(rsa, "", "http://x/token"), "\"client_email\""},
      {"no private_key", ServiceAccountJSON("", "sa@test.example", "http://x/token"),
       "\"private_key\""},
      {"garbage key",
       ServiceAccountJSON("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                          "sa@test.example", ""),
       "PKCS"},
      {"broken JSON", good.substr(0, good.size() / 2), "syntax error at byte"},
      {"not an object", "[1,2]", "not a JSON object"},
      {"email not a text", R"({"type":"service_account","client_email":5})", "\"client_email\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [config, err] = JWTConfigFromJSON(c.json, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(config, nullptr);
    const std::string text = err.Text();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_EQ(text.find(KeyBodyLine(rsa)), std::string::npos) << text;
    EXPECT_EQ(text.find(KeyBodyLine(ec)), std::string::npos) << text;
    EXPECT_EQ(text.find("BEGIN"), std::string::npos) << text;
    // JWTAccessTokenFromJSON reports the same failure.
    auto [token, terr] = JWTAccessTokenFromJSON(c.json, "https://aud");
    EXPECT_TRUE(terr);
  }
}

TEST(ServiceAccountKeyTest, DERKeysParseToo) {
  // The PEM body, decoded: the same key without its armour.
  const std::string pem = ReadTestKey("rsa_pkcs8.pem");
  std::string b64;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-----", 0) != 0) b64 += line;
  }
  std::string std_b64 = b64;
  for (char& c : std_b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!std_b64.empty() && std_b64.back() == '=') std_b64.pop_back();
  auto der = testing::Base64URLDecode(std_b64);
  ASSERT_TRUE(der);
  auto [key, err] = ParseRSAPrivateKey(*der);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_NE(key, nullptr);
}

TEST(JWTAccessTest, HoldsExactlyTheHeaderAndClaims) {
  const std::string pub = ReadTestKey("rsa_pub.pem");
  const std::string key = ServiceAccountJSON(ReadTestKey("rsa_pkcs1.pem"), "sa@test.example", "");
  const long long before =
      std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
  auto [token, err] = JWTAccessTokenFromJSON(key, "https://svc.test/zarn.testing.TestService");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(token.Type(), "Bearer");
  auto d = DecodeJWT(token.access_token, pub);
  ASSERT_TRUE(d.error.empty()) << d.error;
  EXPECT_TRUE(d.signature_ok);
  EXPECT_EQ(json::parse(d.header), json::parse(R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})"));
  json claims = json::parse(d.claims);
  ASSERT_TRUE(claims["iat"].is_number_integer());
  ASSERT_TRUE(claims["exp"].is_number_integer());
  const long long iat = claims["iat"].get<long long>();
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, before + 60);
  EXPECT_EQ(claims, (json{{"iss", "sa@test.example"},
                          {"sub", "sa@test.example"},
                          {"aud", "https://svc.test/zarn.testing.TestService"},
                          {"iat", iat},
                          {"exp", iat + 3600}}));
  EXPECT_EQ(token.expiry, WallClock::time_point(std::chrono::seconds(iat + 3600)));
}

TEST(JWTBearerTest, PostsTheGrantAndReadsTheAnswer) {
  FakeEndpoint ep([](const FakeRequest&) -> std::optional<FakeResponse> {
    return testing::TokenAnswer("issued-1", "bearer", 3600);
  });
  const std::string url = ep.URL("/token");
  auto [config, err] = JWTConfigFromJSON(
      ServiceAccountJSON(ReadTestKey("rsa_pkcs8.pem"), "sa@test.example", url), {"s1", "s2"});
  ASSERT_FALSE(err);
  auto [token, ferr] = config->TokenSource()->Token();
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(token.access_token, "issued-1");
  EXPECT_EQ(token.Type(), "Bearer");
  EXPECT_GT(token.expiry, WallClock::now() + std::chrono::seconds(3500));

  auto reqs = ep.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/token");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(
      reqs[0].body.rfind("grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=", 0),
      0u);
  auto form = reqs[0].Form();
  EXPECT_EQ(form.size(), 2u);
  auto d = DecodeJWT(form["assertion"], ReadTestKey("rsa_pub.pem"));
  ASSERT_TRUE(d.error.empty()) << d.error;
  EXPECT_TRUE(d.signature_ok);
  EXPECT_EQ(json::parse(d.header), json::parse(R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})"));
  json claims = json::parse(d.claims);
  const long long iat = claims["iat"].get<long long>();
  EXPECT_EQ(claims, (json{{"iss", "sa@test.example"},
                          {"sub", "sa@test.example"},
                          {"aud", url},
                          {"scope", "s1 s2"},
                          {"iat", iat},
                          {"exp", iat + 3600}}));

  // The source reuses the token.
  auto src = config->TokenSource();
  (void)src->Token();
  (void)src->Token();
  EXPECT_EQ(ep.Count(), 2);
}

TEST(OAuthExitDeathTest, OpenSSLIsNotCleanedUpAtTheExitOfAProgramThatUsedOAuth) {
  struct Case {
    const char* name;
    std::function<void()> use;
  } cases[] = {
      {"a key parsed", [] { (void)ParseRSAPrivateKey(ReadTestKey("rsa_pkcs8.pem")); }},
      {"a request made (libcurl set up)",
       [] {
         HTTPRequest req;
         req.url = "http://127.0.0.1:1/token";  // refused at once
         req.no_proxy = true;
         (void)DoRequest(Background(), req);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials::testing::ExpectOpenSSLUpAtExitAfter(c.use);
  }
}

}  // namespace
}  // namespace zarn::internal::oauth2
