// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/vantle/vantle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "zarn/credentials/dwex/dwex.h"
#include "zarn/credentials/oauth/oauth.h"
#include "zarn/internal/oauth2/oauth2_testing.h"
#include "zarn/zarnlog/log_capture.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::credentials::vantle {
namespace {

namespace oauth2 = ::zarn::internal::oauth2;
using oauth2::testing::ScopedEnv;
using oauth2::testing::TempDir;

// The warning lines a capture recorded, without their severity prefix.
std::vector<std::string> Warnings(const zarnlog::LogCapture& cap) {
  std::vector<std::string> out;
  for (const std::string& m : cap.Messages()) {
    // "WARNING: " is 9 characters long, so substr(9) turns "WARNING: x" into "x". Messages of
    // other severities are dropped.
    if (m.rfind("WARNING: ", 0) == 0) out.push_back(m.substr(9));
  }
  return out;
}

class VantleTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Set in a single test, these overrides could
  // come after another test had already triggered the platform check.
  static void SetUpTestSuite() {
    // The dwex platform check runs once, at the first dwex credential: make it find the
    // platform without reading this machine.
    dwex::setRunningOSForTesting("linux");
    dwex::setManufacturerReaderForTesting(
        [] { return std::pair<std::optional<std::string>, Error>("Vantle", Error()); });
  }

  // A bundle whose factory counts its calls and makes a fresh credential each time.
  std::shared_ptr<creds> Counting() {
    // Derived bundles copy this lambda and with it the fixture pointer, so calls made through any
    // of them land in the same counter. The fixture outlives the bundles, which are locals of the
    // test bodies.
    auto b = std::make_shared<creds>("", [this] {
      factory_calls_.fetch_add(1);
      return oauth::NewOauthAccess(oauth2::Token{});
    });
    return b;
  }

  std::atomic<int> factory_calls_{0};
};

// Tells "tls" from "dwex" by what the credentials report, without a handshake.
std::string Protocol(Bundle& b) { return b.TransportCredentials()->Info().SecurityProtocol; }

TEST_F(VantleTest, Modes) {
  auto seed = Counting();
  auto [fallback, ferr] = seed->NewWithMode("fallback");
  ASSERT_FALSE(ferr);
  EXPECT_EQ(Protocol(*fallback), "tls");
  EXPECT_NE(fallback->PerRPCCredentials(), nullptr);
  EXPECT_EQ(factory_calls_.load(), 1);

  // Each bundle here is derived from the one before and not from the seed, which shows that the
  // factory is handed on. The count goes 1, 1, 2: "balancer" skips the factory, yet the bundle
  // derived from it calls it again.
  auto [balancer, berr] = fallback->NewWithMode("balancer");
  ASSERT_FALSE(berr);
  EXPECT_EQ(Protocol(*balancer), "dwex");
  EXPECT_EQ(balancer->PerRPCCredentials(), nullptr);
  EXPECT_EQ(factory_calls_.load(), 1);  // not called for "balancer"

  auto [backend, kerr] = balancer->NewWithMode("backend-from-balancer");
  ASSERT_FALSE(kerr);
  EXPECT_EQ(Protocol(*backend), "dwex");
  EXPECT_NE(backend->TransportCredentials(), balancer->TransportCredentials());
  EXPECT_EQ(factory_calls_.load(), 2);
  ASSERT_NE(backend->PerRPCCredentials(), nullptr);
  EXPECT_NE(backend->PerRPCCredentials(), fallback->PerRPCCredentials());
  // A cast to a reference throws if the bundle is of another type, so no null check is needed.
  EXPECT_EQ(dynamic_cast<creds&>(*backend).mode, "backend-from-balancer");
  // Deriving left the bundles it started from as they were.
  EXPECT_EQ(balancer->PerRPCCredentials(), nullptr);
  EXPECT_EQ(dynamic_cast<creds&>(*fallback).mode, "fallback");
  EXPECT_EQ(dwex::DefaultClientOptions().HandshakerServiceAddress,
            std::string(oauth2::kDefaultMetadataHost) + ":8080");
}

TEST_F(VantleTest, UnsupportedModes) {
  auto seed = Counting();
  // Modes must match exactly: other case, a mere prefix and the empty text are refused. The empty
  // text is the seed's own mode, so a seed cannot be derived again as itself.
  for (const char* mode : {"Fallback", "", "BALANCER", "backend"}) {
    auto [b, err] = seed->NewWithMode(mode);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(err.Text(), std::string("unsupported mode: ") + mode);
  }
  // The mode is checked before the factory runs, so four refusals leave the count at zero.
  EXPECT_EQ(factory_calls_.load(), 0);
}

TEST_F(VantleTest, EachDerivationHasItsOwnCredentials) {
  auto seed = Counting();
  auto [a, aerr] = seed->NewWithMode("fallback");
  auto [b, berr] = seed->NewWithMode("fallback");
  ASSERT_FALSE(aerr);
  ASSERT_FALSE(berr);
  // Both bundles are still alive here, so different addresses do mean different objects.
  EXPECT_NE(a->TransportCredentials(), b->TransportCredentials());
  EXPECT_NE(a->PerRPCCredentials(), b->PerRPCCredentials());
}

TEST_F(VantleTest, DefaultCredentialsWithoutDefaultsWarnOnce) {
  // Declared before the ScopedEnv objects, so it is destroyed after them and HOME does not outlast
  // the directory it names.
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv creds_env(oauth2::kCredentialsEnvVar, nullptr);
  ScopedEnv md(oauth2::kMetadataHostEnvVar, nullptr);
  oauth2::Settings s;
  // Nothing creates this file in the fresh directory, so the lookup does not depend on the machine
  // running the test.
  s.product_name_path = home.path() + "/no-product-name";
  oauth2::SetSettingsForTesting(s);
  std::shared_ptr<Bundle> bundle;
  std::vector<std::string> warnings;
  {
    zarnlog::LogCapture cap;
    bundle = NewDefaultCredentials();
    // Copied out while the capture is alive; the block ends it before the checks run.
    warnings = Warnings(cap);
  }
  // Put back before the first ASSERT, because a failing ASSERT returns at once and would leave the
  // changed settings to later tests.
  oauth2::SetSettingsForTesting(oauth2::Settings{});
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(dynamic_cast<creds&>(*bundle).mode, "fallback");
  EXPECT_EQ(Protocol(*bundle), "tls");
  EXPECT_EQ(bundle->PerRPCCredentials(), nullptr);
  // Counts every warning logged during the call, so an additional one from a lower layer would
  // fail the test too.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "vantle default creds: failed to create application oauth: oauth2: could not find "
            "default credentials");
}

TEST_F(VantleTest, DefaultAndNimbrelBundlesCarryPerCallCredentials) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().c_str());
  // The key file names a token address on loopback port 1. The test only builds the credentials
  // and asks about transport security, so it needs no token server.
  ScopedEnv creds_env(oauth2::kCredentialsEnvVar,
                      home.Write("key.json", oauth2::testing::ServiceAccountJSON(
                                                 oauth2::testing::ReadTestKey("rsa_pkcs8.pem"),
                                                 "sa@test.example", "http://127.0.0.1:1/token"))
                          .c_str());
  auto def = NewDefaultCredentials();
  EXPECT_EQ(Protocol(*def), "tls");
  ASSERT_NE(def->PerRPCCredentials(), nullptr);
  EXPECT_TRUE(def->PerRPCCredentials()->RequireTransportSecurity());

  auto nimbrel = NewNimbrelCredentials();
  EXPECT_EQ(Protocol(*nimbrel), "tls");
  EXPECT_NE(nimbrel->PerRPCCredentials(), nullptr);
  EXPECT_EQ(dynamic_cast<creds&>(*nimbrel).mode, "fallback");
}

}  // namespace
}  // namespace zarn::credentials::vantle
