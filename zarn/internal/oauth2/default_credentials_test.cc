// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/oauth2/default_credentials.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "zarn/internal/oauth2/oauth2_testing.h"
#include "zarn/internal/oauth2/settings.h"

namespace zarn::internal::oauth2 {
namespace {

using testing::FakeEndpoint;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ScopedEnv;
using testing::ServiceAccountJSON;
using testing::TempDir;

// An empty token_uri leaves the key out of the JSON, so the source made from it must use the
// default token endpoint setting. The secret holds a space and an ampersand on purpose: sent
// without form encoding, it would break the body that RefreshGrant compares.
std::string RefreshJSON(const std::string& token_uri) {
  nlohmann::json j = {{"type", "authorized_user"},
                      {"client_id", "cid"},
                      {"client_secret", "c s&cret"},
                      {"refresh_token", "rt-1"}};
  if (!token_uri.empty()) j["token_uri"] = token_uri;
  return j.dump();
}

// One fake serving both a token endpoint (/token) and the metadata server, so that each case
// shows which way discovery went by the path it asked for.
class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest()
      : ep_([](const FakeRequest& r) -> std::optional<FakeResponse> {
          // Tests for a prefix, not a substring. "/token", "/token-default" and "/token-named" all
          // match, while "/metadata/v1/service-accounts/default/token" has "/token" only at its
          // end and gets the metadata answer.
          if (r.target.rfind("/token", 0) == 0) return testing::TokenAnswer("from-endpoint");
          return testing::TokenAnswer("from-metadata");
        }),
        home_env_("HOME", home_.path().c_str()),
        creds_env_(kCredentialsEnvVar, nullptr),
        metadata_env_(kMetadataHostEnvVar, nullptr) {
    Settings s;
    s.token_url = ep_.URL("/token-default");
    // Not the platform unless a case says so.
    s.product_name_path = home_.path() + "/product_name";
    // The setting points at the fake even while the variable is unset, so a source chosen by
    // product name alone still sends its request here.
    s.metadata_host = ep_.HostPort();
    SetSettingsForTesting(s);
  }
  // Runs before the members are destroyed, so the settings stop naming the fake endpoint while it
  // still exists.
  ~DiscoveryTest() override { SetSettingsForTesting(Settings{}); }

  // Its token_uri is "/token", whereas RefreshJSON("") leads to "/token-default"; the requested
  // path therefore tells which kind of file was used.
  std::string SAKey() const {
    return ServiceAccountJSON(testing::ReadTestKey("rsa_pkcs8.pem"), "sa@test.example",
                              ep_.URL("/token"));
  }

  // Declaration order matters: home_env_ reads home_.path() while it is constructed, so home_ must
  // come before it.
  FakeEndpoint ep_;
  TempDir home_;
  // Holds the files that the variable names, outside HOME, so that the well-known lookup cannot
  // find them.
  TempDir other_;
  ScopedEnv home_env_;
  ScopedEnv creds_env_;
  ScopedEnv metadata_env_;
};

TEST_F(DiscoveryTest, Order) {
  enum class WellKnown { kAbsent, kServiceAccount, kRefresh, kBroken };
  struct Case {
    const char* name;
    const char* env;  // "key", "refresh", "missing", "broken", "" (set but empty), or null
    WellKnown well_known;
    // True points the variable at the fake, which also makes OnPlatform() true. In the rows that
    // expect failure, a wrong fallback would then yield a source instead of an error.
    bool metadata_env;
    // The match is on the whole trimmed text: " Vantle Nimbrel\n" counts as the platform, "Vantle
    // Nimbrel Plus" does not.
    const char* product_name;  // null: no file
    const char* want_path;     // the request the source makes; null when discovery fails
  };
  // Rows offer several sources at once with different paths. In the first, the key gives "/token",
  // the well-known file would give "/token-default" and the metadata server its own path, so only
  // the right order passes.
  const Case cases[] = {
      {"variable first", "key", WellKnown::kRefresh, true, "Vantle", "/token"},
      {"variable, refresh credentials", "refresh", WellKnown::kAbsent, false, nullptr,
       "/token-default"},
      {"variable names a missing file: no fallback", "missing", WellKnown::kServiceAccount, true,
       nullptr, nullptr},
      {"variable names a bad file: no fallback", "broken", WellKnown::kServiceAccount, true,
       nullptr, nullptr},
      {"empty variable counts as unset", "", WellKnown::kServiceAccount, false, nullptr, "/token"},
      {"well-known file", nullptr, WellKnown::kServiceAccount, true, nullptr, "/token"},
      {"well-known refresh credentials", nullptr, WellKnown::kRefresh, false, nullptr,
       "/token-default"},
      {"bad well-known file is final", nullptr, WellKnown::kBroken, true, "Vantle", nullptr},
      {"metadata by variable", nullptr, WellKnown::kAbsent, true, nullptr,
       "/metadata/v1/service-accounts/default/token"},
      {"metadata by product name", nullptr, WellKnown::kAbsent, false, " Vantle Nimbrel\n",
       "/metadata/v1/service-accounts/default/token"},
      {"another product", nullptr, WellKnown::kAbsent, false, "Vantle Nimbrel Plus", nullptr},
      {"nothing", nullptr, WellKnown::kAbsent, false, nullptr, nullptr},
  };
  const std::string well_known = home_.path() + "/" + kWellKnownFile;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share home_, so what an earlier row wrote must go first. Removing a file that is
    // absent is not an error.
    std::filesystem::remove(well_known);
    std::filesystem::remove(home_.path() + "/product_name");
    // Stays empty for the kind "", which makes the variable set but empty rather than unset.
    std::string env_value;
    if (c.env != nullptr) {
      std::string kind = c.env;
      if (kind == "key") env_value = other_.Write("key.json", SAKey());
      if (kind == "refresh") env_value = other_.Write("refresh.json", RefreshJSON(""));
      if (kind == "missing") env_value = other_.path() + "/missing.json";
      if (kind == "broken") env_value = other_.Write("broken.json", "{\"type\": ");
    }
    switch (c.well_known) {
      case WellKnown::kAbsent:
        break;
      case WellKnown::kServiceAccount:
        home_.Write(kWellKnownFile, SAKey());
        break;
      case WellKnown::kRefresh:
        home_.Write(kWellKnownFile, RefreshJSON(""));
        break;
      case WellKnown::kBroken:
        // Well-formed JSON that is not an object, unlike the truncated text of the "broken"
        // variable file.
        home_.Write(kWellKnownFile, "[]");
        break;
    }
    if (c.product_name != nullptr) home_.Write("product_name", c.product_name);
    ScopedEnv env(kCredentialsEnvVar, c.env == nullptr ? nullptr : env_value.c_str());
    // Must live until the fetch below, not just through discovery, because the metadata source
    // looks up its host at each fetch.
    ScopedEnv md(kMetadataHostEnvVar, c.metadata_env ? ep_.HostPort().c_str() : nullptr);

    // The fake keeps counting across rows, so the checks are relative: a row that starts at 3 must
    // still see 3 after discovery and 4 after the fetch.
    const int before = ep_.Count();
    auto [src, err] = FindDefaultTokenSource(Background(), {});
    // Discovery never fetches.
    EXPECT_EQ(ep_.Count(), before);
    if (c.want_path == nullptr) {
      EXPECT_TRUE(err);
      EXPECT_EQ(src, nullptr);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    auto [token, ferr] = src->Token();
    ASSERT_FALSE(ferr) << ferr.Text();
    auto reqs = ep_.Requests();
    ASSERT_EQ(static_cast<int>(reqs.size()), before + 1);
    EXPECT_EQ(reqs.back().target, c.want_path);
  }
}

TEST_F(DiscoveryTest, NoHomeVariableMeansTheUserDatabasesHome) {
  ScopedEnv unset("HOME", nullptr);
  // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  // A missing entry is not a failure here: the call returns 0 and leaves found null, hence the
  // separate skip.
  ASSERT_EQ(getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found), 0);
  if (found == nullptr) GTEST_SKIP() << "this user has no entry in the user database";
  std::string home = found->pw_dir;
  // "/home/u" becomes "/home/u/", while a home of "/" stays as it is, so no double slash appears.
  if (home.back() != '/') home.push_back('/');
  EXPECT_EQ(WellKnownFilePath(), home + kWellKnownFile);
  ScopedEnv empty("HOME", "");
  EXPECT_EQ(WellKnownFilePath(), home + kWellKnownFile);
}

TEST_F(DiscoveryTest, RefreshGrant) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "token_uri in the file" : "default endpoint");
    auto [src, err] = CredentialsFromJSON(RefreshJSON(named ? ep_.URL("/token-named") : ""), {});
    ASSERT_FALSE(err) << err.Text();
    auto [token, ferr] = src->Token();
    ASSERT_FALSE(ferr) << ferr.Text();
    EXPECT_EQ(token.access_token, "from-endpoint");
    EXPECT_EQ(token.refresh_token, "rt-1");
    FakeRequest r = ep_.Requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, named ? "/token-named" : "/token-default");
    // Compares the whole form, so a missing or an additional field fails too.
    EXPECT_EQ(r.Form(), (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                            {"refresh_token", "rt-1"},
                                                            {"client_id", "cid"},
                                                            {"client_secret", "c s&cret"}}));
  }
}

TEST_F(DiscoveryTest, BadCredentialsFiles) {
  // Each row pairs a bad file with text its error must contain: the quoted field at fault, or the
  // syntax error's position.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"authorized_user","client_id":"c","client_secret":"s"})", "\"refresh_token\""},
      {R"({"type":"authorized_user","client_secret":"s","refresh_token":"r"})", "\"client_id\""},
      {R"({"type":"external"})", "\"type\""},
      {R"({"client_id":"c"})", "\"type\""},
      {R"({"type":"authorized_user","refresh_token":"secret-rt",)", "syntax error at byte"},
  };
  for (const auto& [json, want] : cases) {
    auto [src, err] = CredentialsFromJSON(json, {});
    ASSERT_TRUE(err) << json;
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
    // Matters for the truncated last row, which carries "secret-rt": an error that quoted its
    // input would leak the refresh token.
    EXPECT_EQ(err.Text().find("secret-rt"), std::string::npos) << err.Text();
  }
}

TEST_F(DiscoveryTest, MetadataRequest) {
  // A proxy that does not exist: the metadata server must be reached without it.
  ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  // libcurl reads http_proxy in lower case only; both spellings are set so that neither can divert
  // the request.
  ScopedEnv proxy_upper("HTTP_PROXY", "http://127.0.0.1:1");
  ScopedEnv md(kMetadataHostEnvVar, ep_.HostPort().c_str());
  EXPECT_EQ(MetadataHost(), ep_.HostPort());
  auto [token, err] = MetadataTokenSource({"https://x.test/a", "b"})->Token();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(token.access_token, "from-metadata");
  FakeRequest r = ep_.Requests().back();
  EXPECT_EQ(r.method, "GET");
  // Scopes are joined by a comma, and the colon and slashes inside them stay unescaped.
  EXPECT_EQ(r.target, "/metadata/v1/service-accounts/default/token?scopes=https://x.test/a,b");
  EXPECT_EQ(r.headers["nbx-metadata-request"], "1");
  (void)MetadataTokenSource({})->Token();
  // Without scopes the query is left out altogether, question mark included. This is a new source,
  // so the earlier token is not reused.
  EXPECT_EQ(ep_.Requests().back().target, "/metadata/v1/service-accounts/default/token");
}

TEST_F(DiscoveryTest, MetadataHostSetting) {
  EXPECT_EQ(MetadataHost(), ep_.HostPort());  // the setting, as the variable is unset
  ScopedEnv empty(kMetadataHostEnvVar, "");
  EXPECT_EQ(MetadataHost(), ep_.HostPort());
  // A metadata host in the settings does not mark the platform; only a non-empty variable or the
  // product-name file does, and this test writes no such file.
  EXPECT_FALSE(OnPlatform());
  // Checks a fresh Settings, since the fixture has replaced the host in the current ones.
  EXPECT_EQ(std::string(Settings{}.metadata_host), kDefaultMetadataHost);
}

}  // namespace
}  // namespace zarn::internal::oauth2
