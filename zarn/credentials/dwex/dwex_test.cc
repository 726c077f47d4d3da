// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/dwex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarn::credentials::dwex {
namespace {

TEST(DwexPlatformTest, ManufacturerTextsByOperatingSystem) {
  struct Case {
    const char* os;
    const char* text;
    bool platform;
  };
  const Case cases[] = {
      {"linux", "Vantle\n", true},
      {"linux", " Vantle Nimbrel ", true},
      {"linux", "vantle", false},
      {"linux", "Vantle Nimbrel X", false},
      {"linux", "Vantle Nimbrel Plus", false},
      {"windows", " Vantle\r", true},
      {"windows", "Vantle Nimbrel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + ": " + c.text);
    setRunningOSForTesting(c.os);
    std::string text = c.text;
    setManufacturerReaderForTesting(
        [text] { return std::pair<std::optional<std::string>, Error>(text, Error()); });
    EXPECT_EQ(isRunningOnTVC(), c.platform);
  }
}

TEST(DwexPlatformTest, AnUnreadableManufacturerEndsTheProcess) {
  setRunningOSForTesting("linux");
  setManufacturerReaderForTesting(
      [] { return std::pair<std::optional<std::string>, Error>(std::nullopt, Error()); });
  EXPECT_EXIT(isRunningOnTVC(), ::testing::ExitedWithCode(1),
              "failure to read manufacturer information: got nil reader");
  setManufacturerReaderForTesting(nullptr);
  setRunningOSForTesting("darwin");
  EXPECT_EXIT(isRunningOnTVC(), ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ failure to read manufacturer information: darwin is not "
              "supported\n$");
}

TEST(DwexCredentialsTest, InfoCloneAndDefaults) {
  setRunningOSForTesting("linux");
  setManufacturerReaderForTesting(
      [] { return std::pair<std::optional<std::string>, Error>("Vantle", Error()); });
  EXPECT_EQ(DefaultClientOptions().HandshakerServiceAddress, defaultHandshakerAddress());
  EXPECT_EQ(DefaultServerOptions().HandshakerServiceAddress, defaultHandshakerAddress());
  EXPECT_EQ(defaultHandshakerAddress().substr(defaultHandshakerAddress().size() - 5), ":8080");
  auto creds = NewClientCreds(ClientOptions{});
  EXPECT_EQ(creds->Info(), (ProtocolInfo{"", "dwex", "1.0", ""}));
  auto clone = creds->Clone();
  EXPECT_FALSE(creds->OverrideServerName("svc.test"));
  EXPECT_EQ(creds->Info().ServerName, "svc.test");
  EXPECT_EQ(clone->Info().ServerName, "");
  EXPECT_EQ(NewServerCreds(ServerOptions{})->Info().SecurityProtocol, "dwex");
}

}  // namespace
}  // namespace zarn::credentials::dwex
