// SPDX-License-Identifier: Apache-2.0
// Credentials: the contracts of connection security and per-call credentials, and the TLS
// transport credentials.
//
// Transport credentials run a security handshake over a freshly dialled (client) or accepted
// (server) connection and report what they learned about the peer as an AuthInfo. Per-call
// credentials produce header pairs for each call. A bundle holds one of each and derives variants.
//
// Ownership: credentials are shared (shared_ptr) by the channel or server that uses them and by
// every handshake in flight. A handshake never closes the raw connection it was given, not even
// on failure: the caller does. On success the returned connection owns the raw one (closing it
// closes the raw connection) and holds it alive.
//
// Thread safety: handshakes of one credential may run at once on many threads. Clone and Info may
// be called at any time; OverrideServerName affects only handshakes that start afterwards.
#ifndef ZARN_CREDENTIALS_CREDENTIALS_H_
#define ZARN_CREDENTIALS_CREDENTIALS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/net.h"
#include "zarn/credentials/tls_config.h"

namespace zarn::credentials {

// What a set of transport credentials is, as the channel reads it when it dials.
struct ProtocolInfo {
  std::string ProtocolVersion;   // the framework's protocol version; empty for TLS
  std::string SecurityProtocol;  // "tls", "dwex"
  std::string SecurityVersion;
  // The name the credentials verify; when not empty the channel uses it as its authority.
  std::string ServerName;
  // "{ProtocolVersion SecurityProtocol SecurityVersion ServerName}", as %v prints a record.
  std::string String() const;
  friend bool operator==(const ProtocolInfo&, const ProtocolInfo&) = default;
};

// What a handshake learned about the peer.
class AuthInfo {
 public:
  virtual ~AuthInfo() = default;
  // The name of the security protocol ("tls").
  virtual std::string AuthType() const = 0;
};

// The security details of one connection as introspection shows them.
class ChannelzSecurityValue {
 public:
  virtual ~ChannelzSecurityValue() = default;

 private:
  // Marks the implementations; nothing calls it.
  virtual void isChannelzSecurityValue() const = 0;
};

// An AuthInfo that also offers the introspection security value of its connection.
class ChannelzSecurityInfo {
 public:
  virtual ~ChannelzSecurityInfo() = default;
  virtual std::shared_ptr<ChannelzSecurityValue> GetSecurityValue() const = 0;
};

// The outcome of a handshake: on success the secured connection and the AuthInfo; on failure only
// the error (the raw connection stays the caller's).
struct HandshakeResult {
  ConnPtr conn;
  std::shared_ptr<AuthInfo> auth_info;
  Error err;
};

class TransportCredentials {
 public:
  virtual ~TransportCredentials() = default;
  // Secures a client connection to authority ("host:port") over raw, bounded by ctx: when ctx
  // ends first its error (ErrCanceled/ErrDeadlineExceeded) is returned at once.
  virtual HandshakeResult ClientHandshake(const ContextPtr& ctx, const std::string& authority,
                                          ConnPtr raw) = 0;
  // An independent copy: changing one's server name leaves the other unchanged.
  virtual std::shared_ptr<TransportCredentials> Clone() const = 0;
  virtual ProtocolInfo Info() const = 0;
  // Changes the server name used for verification and reported by Info.
  virtual Error OverrideServerName(const std::string& name) = 0;
  // Secures an accepted connection on the calling thread. The caller bounds it in time with a
  // deadline on raw.
  virtual HandshakeResult ServerHandshake(ConnPtr raw) = 0;
};

class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  // The header pairs to send with one call; uris holds the call's audience.
  virtual std::pair<std::map<std::string, std::string>, Error> GetRequestMetadata(
      const ContextPtr& ctx, std::vector<std::string> uris) = 0;
  // Whether these credentials may travel only over a secured connection.
  virtual bool RequireTransportSecurity() const = 0;
};

class Bundle {
 public:
  virtual ~Bundle() = default;
  // A variant of the bundle for a use ("fallback", "balancer", "backend-from-balancer"); this
  // bundle is not changed.
  virtual std::pair<std::shared_ptr<Bundle>, Error> NewWithMode(const std::string& mode) = 0;
  // The bundle's credentials of each kind; either may be null.
  virtual std::shared_ptr<credentials::PerRPCCredentials> PerRPCCredentials() = 0;
  virtual std::shared_ptr<credentials::TransportCredentials> TransportCredentials() = 0;
};

// "credentials: rawConn is dispatched out of Zarn": a server handshake that handed the raw
// connection to another owner returns it; the server then leaves the connection alone.
const Error& ErrConnDispatched();

// The TLS cipher-suite names that introspection shows, by IANA id.
const std::map<uint16_t, std::string>& cipherSuiteLookup();

// The AuthInfo of a TLS connection.
class TLSInfo final : public AuthInfo, public ChannelzSecurityInfo {
 public:
  TLSInfo() = default;
  explicit TLSInfo(ConnectionState state) : State(std::move(state)) {}
  // "tls".
  std::string AuthType() const override;
  // A TLSChannelzSecurityValue: the suite's name from cipherSuiteLookup (empty when absent) and
  // the DER of the peer's first certificate (empty when it sent none).
  std::shared_ptr<ChannelzSecurityValue> GetSecurityValue() const override;

  ConnectionState State;
};

class TLSChannelzSecurityValue final : public ChannelzSecurityValue {
 public:
  std::string StandardName;
  std::string LocalCertificate;   // never filled
  std::string RemoteCertificate;  // DER

 private:
  void isChannelzSecurityValue() const override {}
};

// The protocol list with "h2" appended unless it already holds it; the argument is not changed.
std::vector<std::string> appendH2ToNextProtos(const std::vector<std::string>& ps);

// The name a client verifies when its configuration names none: the authority up to its last
// ':', where a ':' inside "[...]" never counts ("[::1]:443" gives "[::1]", "[::1]" stays whole),
// and a bare IPv6 literal ("::1") is kept whole.
std::string ServerNameFromAuthority(const std::string& authority);

// TLS transport credentials over a copy of config, with "h2" added to its NextProtos. Never
// fails. With an empty configuration the system trust store verifies the server.
//
// Verification: the client verifies the server's chain against RootCAs and the server name
// (ServerName, else ServerNameFromAuthority of the authority) against the certificate: an IP
// literal ("127.0.0.1", "::1", "[::1]", "[::1]:443") as an IP address without SNI, any other name
// as a DNS name sent as SNI. The server presents its first certificate and asks for none.
// Handshake errors are "tls: ..." texts, or the raw connection's own error (ErrDeadline(),
// ErrClosed(), ErrEOF()) when the connection failed under the handshake.
std::shared_ptr<TransportCredentials> NewTLS(const TLSConfig& config = {});
// Client credentials trusting pool (null: the system trust store), verifying server_name_override
// when not empty.
std::shared_ptr<TransportCredentials> NewClientTLSFromCert(std::shared_ptr<CertPool> pool,
                                                           const std::string& server_name_override);
// Client credentials trusting exactly the PEM certificates of cert_file. Errors: the read error
// unchanged, or "credentials: failed to append certificates" when the file holds none.
std::pair<std::shared_ptr<TransportCredentials>, Error> NewClientTLSFromFile(
    const std::string& cert_file, const std::string& server_name_override);
// Server credentials presenting the key pair of the two PEM files; a load failure (unreadable
// file, no certificate, no key, a key of another certificate) is returned unchanged.
std::pair<std::shared_ptr<TransportCredentials>, Error> NewServerTLSFromFile(
    const std::string& cert_file, const std::string& key_file);

}  // namespace zarn::credentials

#endif  // ZARN_CREDENTIALS_CREDENTIALS_H_
