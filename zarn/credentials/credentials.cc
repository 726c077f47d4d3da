// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/credentials.h"

#include <arpa/inet.h>

#include <algorithm>

namespace zarn::credentials {

// Supplies the credential pieces that run no handshake themselves: printed protocol information, a
// shared error value, and what a TLS connection reports about itself. TLSInfo turns the connection
// state it holds into an introspection value by looking its cipher suite up in a fixed table. Two
// string helpers complete a protocol list and derive the name to verify from an authority. The
// error and the table are built on first use and then shared by all callers.
std::string ProtocolInfo::String() const {
  return "{" + ProtocolVersion + " " + SecurityProtocol + " " + SecurityVersion + " " + ServerName +
         "}";
}

const Error& ErrConnDispatched() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error* e =
      new Error(Error::New("credentials: rawConn is dispatched out of Zarn").Lasting());
  return *e;
}

const std::map<uint16_t, std::string>& cipherSuiteLookup() {
  static const auto* table = new std::map<uint16_t, std::string>{
      {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
      {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
      {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
      {0xc007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"},
      {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
      {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
      {0xc011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
      {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
      {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {0x5600, "TLS_FALLBACK_SCSV"},
      {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
      {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
      {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
      {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305"},
      {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305"},
  };
  return *table;
}

std::string TLSInfo::AuthType() const { return "tls"; }

std::shared_ptr<ChannelzSecurityValue> TLSInfo::GetSecurityValue() const {
  auto v = std::make_shared<TLSChannelzSecurityValue>();
  const auto& table = cipherSuiteLookup();
  auto it = table.find(State.CipherSuite);
  // A suite missing from the table, such as 0x1301, leaves StandardName empty rather than failing.
  if (it != table.end()) v->StandardName = it->second;
  if (!State.PeerCertificates.empty()) v->RemoteCertificate = State.PeerCertificates[0];
  return v;
}

std::vector<std::string> appendH2ToNextProtos(const std::vector<std::string>& ps) {
  std::vector<std::string> out = ps;
  // The whole list is searched, so an h2 already present keeps its place in the preference order.
  if (std::find(out.begin(), out.end(), "h2") == out.end()) out.push_back("h2");
  return out;
}

std::string ServerNameFromAuthority(const std::string& authority) {
  // A bare IPv6 literal has colons but no port to cut.
  unsigned char buf[sizeof(struct in6_addr)];
  // inet_pton rejects a zone suffix, so fe80::1%eth0 is tested as fe80::1 but returned whole, zone
  // included.
  std::string unzoned = authority.substr(0, authority.find('%'));
  if (inet_pton(AF_INET6, unzoned.c_str(), buf) == 1) return authority;
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return authority;
  size_t bracket = authority.rfind(']');
  // In [::1] the last colon is at index 2 and the bracket at 4, so nothing is cut; in [::1]:443
  // the colon at 5 follows the bracket and the port goes.
  if (bracket != std::string::npos && colon < bracket) return authority;
  return authority.substr(0, colon);
}

}  // namespace zarn::credentials
