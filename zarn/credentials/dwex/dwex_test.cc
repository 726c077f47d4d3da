// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/dwex.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "zarn/credentials/dwex/internal/conn/aeadrekey.h"
#include "zarn/credentials/openssl_exit_testing.h"

namespace zarn::credentials::dwex {
namespace {

// Exercises the platform check and the dwex credentials through the test seams of dwex.h. The
// operating system name and the manufacturer reader are process-wide and nothing here restores
// them, so a test sets the values it depends on before it asks for the platform or makes a
// credential. Failures that end the process are matched by exit code and error output. The last
// test covers how OpenSSL is left at the exit of a program that has used dwex.
TEST(DwexPlatformTest, ManufacturerTextsByOperatingSystem) {
  struct Case {
    const char* os;
    const char* text;
    bool platform;
  };
  // White space around the text is ignored, then the whole text must match, case included: "
  // Vantle Nimbrel " passes on Linux, "Vantle Nimbrel X" does not. Windows accepts the short name
  // but not "Vantle Nimbrel".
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
    // The expected answer changes from round to round, so isRunningOnTVC has to call the reader
    // set here and not reuse an earlier answer.
    setManufacturerReaderForTesting(
        [text] { return std::pair<std::optional<std::string>, Error>(text, Error()); });
    EXPECT_EQ(isRunningOnTVC(), c.platform);
  }
}

TEST(DwexPlatformTest, AnUnreadableManufacturerEndsTheProcess) {
  setRunningOSForTesting("linux");
  // Neither a text nor an error: the check must treat this as a failed read, not as an empty name.
  setManufacturerReaderForTesting(
      [] { return std::pair<std::optional<std::string>, Error>(std::nullopt, Error()); });
  EXPECT_EXIT(isRunningOnTVC(), ::testing::ExitedWithCode(1),
              "failure to read manufacturer information: got nil reader");
  // An empty function drops the reader set above, so the next failure comes from the operating
  // system name.
  setManufacturerReaderForTesting(nullptr);
  setRunningOSForTesting("darwin");
  // Anchored at both ends: the error output is this one stamped line and nothing else.
  EXPECT_EXIT(isRunningOnTVC(), ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ failure to read manufacturer information: darwin is not "
              "supported\n$");
}

TEST(DwexCredentialsTest, InfoCloneAndDefaults) {
  // Set before NewClientCreds, whose platform check could otherwise read the real machine and end
  // the test process.
  setRunningOSForTesting("linux");
  setManufacturerReaderForTesting(
      [] { return std::pair<std::optional<std::string>, Error>("Vantle", Error()); });
  EXPECT_EQ(DefaultClientOptions().HandshakerServiceAddress, defaultHandshakerAddress());
  EXPECT_EQ(DefaultServerOptions().HandshakerServiceAddress, defaultHandshakerAddress());
  // Only the port is pinned, as the last five characters; the host may be configured.
  EXPECT_EQ(defaultHandshakerAddress().substr(defaultHandshakerAddress().size() - 5), ":8080");
  auto creds = NewClientCreds(ClientOptions{});
  EXPECT_EQ(creds->Info(), (ProtocolInfo{"", "dwex", "1.0", ""}));
  // Cloned before the override, so the two names below show that the copies share no state.
  auto clone = creds->Clone();
  EXPECT_FALSE(creds->OverrideServerName("svc.test"));
  EXPECT_EQ(creds->Info().ServerName, "svc.test");
  EXPECT_EQ(clone->Info().ServerName, "");
  EXPECT_EQ(NewServerCreds(ServerOptions{})->Info().SecurityProtocol, "dwex");
}

TEST(DwexCredentialsDeathTest, OpenSSLIsNotCleanedUpAtTheExitOfAProgramThatUsesDwex) {
  struct Case {
    const char* name;
    std::function<void()> use;
  } cases[] = {
      {"credentials, then any OpenSSL call",
       [] {
         // Set inside the callback, so this use does not depend on what earlier tests left behind.
         setRunningOSForTesting("linux");
         setManufacturerReaderForTesting(
             [] { return std::pair<std::optional<std::string>, Error>("Vantle", Error()); });
         (void)NewClientCreds(ClientOptions{});
         unsigned char md[EVP_MAX_MD_SIZE];
         unsigned int n = 0;
         (void)EVP_Digest("x", 1, md, &n, EVP_sha256(), nullptr);
       }},
      {"the record layer on its own",
       [] {
         std::array<uint8_t, conn::kdfKeyLen + conn::nonceLen> key{};
         conn::rekeyAEAD aead(key);
         std::array<uint8_t, conn::nonceLen> nonce{};
         // Four plaintext bytes and a 16-byte tag: Seal works in place on these 20 bytes.
         std::array<uint8_t, 4 + conn::GcmTagSize> buf{};
         (void)aead.Seal(buf, nonce, std::span<const uint8_t>(buf.data(), 4), {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    credentials::testing::ExpectOpenSSLUpAtExitAfter(c.use);
  }
}

}  // namespace
}  // namespace zarn::credentials::dwex
