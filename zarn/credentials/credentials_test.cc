// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/credentials.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace zarn::credentials {
namespace {

// Checks the credential helpers and the TLS credential constructors without running a handshake.
// The pure helpers are driven by tables of inputs and wanted results, while the constructors are
// judged by the Info they report or by the exact error text. Certificates and keys come from a
// test data directory fixed at build time, whose path also appears in the expected messages for
// absent files. The tests share no mutable state of their own, so their order does not matter.
std::string TestData(const std::string& name) {
  return std::string(ZARN_TESTDATA_DIR) + "/" + name;
}

TEST(AppendH2Test, AddsH2OnlyWhenAbsentAndLeavesTheArgument) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{}, {"h2"}},
      {{"h2"}, {"h2"}},
      {{"http/1.1"}, {"http/1.1", "h2"}},
      {{"h2", "http/1.1"}, {"h2", "http/1.1"}},
      {{"http/1.1", "h2"}, {"http/1.1", "h2"}},
  };
  for (const auto& c : cases) {
    // The call gets its own copy, so the second check can tell whether the function changed its
    // caller's list.
    std::vector<std::string> arg = c.in;
    EXPECT_EQ(appendH2ToNextProtos(arg), c.want);
    EXPECT_EQ(arg, c.in);
  }
}

TEST(ServerNameFromAuthorityTest, CutsThePortOnlyOutsideBrackets) {
  struct Case {
    std::string authority, want;
  };
  // The less obvious rows: a:b:c is no IPv6 literal, so only its last part is cut; host: loses its
  // colon although the port is empty; the bracketed zone address has colons only inside the
  // brackets.
  const Case cases[] = {
      {"foo.example:443", "foo.example"},
      {"foo.example", "foo.example"},
      {"127.0.0.1:50051", "127.0.0.1"},
      {"[::1]:443", "[::1]"},
      {"[::1]", "[::1]"},
      {"[fe80::1%eth0]", "[fe80::1%eth0]"},
      {"::1", "::1"},
      {"2001:db8::7", "2001:db8::7"},
      {"a:b:c", "a:b"},
      {"host:", "host"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerNameFromAuthority(c.authority), c.want) << c.authority;
  }
}

TEST(CipherSuiteTest, TableNames) {
  const auto& t = cipherSuiteLookup();
  // Pinning the size catches an entry added or dropped outside the sample below.
  EXPECT_EQ(t.size(), 23u);
  struct Case {
    uint16_t id;
    const char* name;
  };
  const Case cases[] = {
      {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
      {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0x5600, "TLS_FALLBACK_SCSV"},
      {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"},
      {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305"},
  };
  for (const auto& c : cases) {
    auto it = t.find(c.id);
    // Stops the test here on a missing id, because the next line would otherwise dereference the
    // end iterator.
    ASSERT_NE(it, t.end()) << c.id;
    EXPECT_EQ(it->second, c.name);
  }
  // TLS 1.3 suites are not in the table.
  EXPECT_EQ(t.count(0x1301), 0u);
}

TEST(TLSInfoTest, SecurityValue) {
  TLSInfo info;
  EXPECT_EQ(info.AuthType(), "tls");
  info.State.CipherSuite = 0x1301;  // not in the table
  // GetSecurityValue returns the base type, so the cast both proves the concrete type and gives
  // access to its fields.
  auto v = std::dynamic_pointer_cast<TLSChannelzSecurityValue>(info.GetSecurityValue());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->StandardName, "");
  EXPECT_EQ(v->RemoteCertificate, "");
  EXPECT_EQ(v->LocalCertificate, "");

  info.State.CipherSuite = 0xc02f;
  // With two certificates present, only the first may appear in the result.
  info.State.PeerCertificates = {"leaf-der", "intermediate-der"};
  v = std::dynamic_pointer_cast<TLSChannelzSecurityValue>(info.GetSecurityValue());
  EXPECT_EQ(v->StandardName, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(v->RemoteCertificate, "leaf-der");
}

TEST(TLSCredsTest, InfoAndOverrideServerNameOnAClone) {
  auto creds = NewClientTLSFromCert(nullptr, "override.example");
  EXPECT_EQ(creds->Info(), (ProtocolInfo{"", "tls", "1.2", "override.example"}));
  // The space after the brace comes from the empty ProtocolVersion, whose separator is still
  // printed.
  EXPECT_EQ(creds->Info().String(), "{ tls 1.2 override.example}");
  auto clone = creds->Clone();
  // Different pointers alone would not prove independence; the checks after the override show that
  // the original keeps its own name.
  ASSERT_NE(clone, creds);
  EXPECT_FALSE(clone->OverrideServerName("balancer.example"));
  EXPECT_EQ(clone->Info().ServerName, "balancer.example");
  EXPECT_EQ(creds->Info().ServerName, "override.example");
  EXPECT_EQ(NewTLS()->Info().ServerName, "");
}

TEST(TLSCredsTest, ErrConnDispatchedText) {
  EXPECT_EQ(ErrConnDispatched().Text(), "credentials: rawConn is dispatched out of Zarn");
  EXPECT_EQ(ErrConnDispatched(), ErrConnDispatched());
}

TEST(TLSCredsTest, NewClientTLSFromFileErrors) {
  auto [c1, e1] = NewClientTLSFromFile(TestData("no-such-file.pem"), "");
  EXPECT_EQ(c1, nullptr);
  EXPECT_EQ(e1.Text(), "open " + TestData("no-such-file.pem") + ": no such file or directory");
  // A key file holds PEM, but no certificate.
  auto [c2, e2] = NewClientTLSFromFile(TestData("ca.key"), "");
  EXPECT_EQ(c2, nullptr);
  EXPECT_EQ(e2.Text(), "credentials: failed to append certificates");
  auto [c3, e3] = NewClientTLSFromFile(TestData("ca.pem"), "x.example");
  // A set error tests as true, so this stops the test before c3 is dereferenced after a failed
  // load.
  ASSERT_FALSE(e3) << e3.Text();
  EXPECT_EQ(c3->Info().ServerName, "x.example");
}

TEST(TLSCredsTest, KeyPairLoading) {
  auto [ok, err] = LoadX509KeyPair(TestData("server1.pem"), TestData("server1.key"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ok.Chain.size(), 1u);
  EXPECT_NE(ok.PrivateKey, nullptr);

  struct Case {
    std::string cert, key, want;
  };
  // Each row breaks one thing: a key from another pair, a key file where the certificate belongs,
  // a certificate file where the key belongs, and a key file that does not exist.
  const Case cases[] = {
      {"server1.pem", "ca.key", "tls: private key does not match the certificate"},
      {"server1.key", "server1.key", "tls: no certificate found in the certificate data"},
      {"server1.pem", "server1.pem", "tls: no private key found in the key data"},
      {"server1.pem", "absent.key",
       "open " + TestData("absent.key") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto [creds, e] = NewServerTLSFromFile(TestData(c.cert), TestData(c.key));
    EXPECT_EQ(creds, nullptr);
    EXPECT_EQ(e.Text(), c.want) << c.cert << " " << c.key;
  }
}

TEST(CertPoolTest, AppendsEveryCertificateOfThePEM) {
  auto [ca, e1] = ReadFile(TestData("ca.pem"));
  auto [other, e2] = ReadFile(TestData("other_ca.pem"));
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  CertPool pool;
  EXPECT_FALSE(pool.AppendCertsFromPEM("not pem at all"));
  // Text before the first PEM block must be skipped, and the count of 2 below shows that reading
  // goes on past the first certificate.
  EXPECT_TRUE(pool.AppendCertsFromPEM("junk before\n" + ca + "\n" + other));
  EXPECT_EQ(pool.Len(), 2u);
}

}  // namespace
}  // namespace zarn::credentials
