// SPDX-License-Identifier: Apache-2.0
// The TLS configuration record and its parts: certificate pools, key pairs and the state of a
// connection after its handshake. Everything here wraps OpenSSL handles so that no caller frees
// one by hand.
//
// Thread safety: a TLSConfig is a plain value; copies share the (immutable) certificates and keys
// they hold. A CertPool may be shared by many configurations and handshakes at once, but must not
// be changed once it is in use.
#ifndef ZARN_CREDENTIALS_TLS_CONFIG_H_
#define ZARN_CREDENTIALS_TLS_CONFIG_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/error.h"

namespace zarn::credentials {

// Deleter for the OpenSSL handles of unique_ptr/shared_ptr.
template <typename T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using UniqueX509Store = std::unique_ptr<X509_STORE, OpenSSLDeleter<X509_STORE, X509_STORE_free>>;

// Initialises OpenSSL once, without its clean-up at process exit: a handshake thread that is still
// running when the process ends must not find the library torn down under it. Every entry point
// of this package calls it; other users of OpenSSL in the process should call it before their
// first OpenSSL call. Thread-safe and idempotent.
void InitOpenSSL();

// Shares a certificate or key, taking over the caller's reference.
std::shared_ptr<X509> AdoptX509(X509* x);
std::shared_ptr<EVP_PKEY> AdoptPrivateKey(EVP_PKEY* k);

// A set of trusted root certificates.
class CertPool {
 public:
  CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every PEM "CERTIFICATE" block of pem; true when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);
  void AddCert(const std::shared_ptr<X509>& cert);
  // How many certificates were added.
  size_t Len() const { return count_; }
  // The store handshakes verify against; owned by the pool (handshakes take their own reference).
  X509_STORE* store() const { return store_.get(); }

 private:
  UniqueX509Store store_;
  size_t count_ = 0;
};

// A certificate chain (leaf first) with the leaf's private key.
struct Certificate {
  std::vector<std::shared_ptr<X509>> Chain;
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

// Parses a key pair from PEM data: every certificate of cert_pem (leaf first) and the first
// private key of key_pem, which must match the leaf. Errors: "tls: no certificate found in the
// certificate data", "tls: no private key found in the key data", "tls: private key does not
// match the certificate".
std::pair<Certificate, Error> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
// The same from two files; a file that cannot be read gives "open <path>: <reason>".
std::pair<Certificate, Error> LoadX509KeyPair(const std::string& cert_file,
                                              const std::string& key_file);

// The TLS configuration the TLS credentials own.
struct TLSConfig {
  // The name the client verifies the server's certificate against, and sends as SNI. Empty: the
  // authority of the connection decides. An IP literal is verified as an IP address.
  std::string ServerName;
  // The trusted roots for verifying the peer; null means the system's trust store.
  std::shared_ptr<CertPool> RootCAs;
  // The application protocols offered (client) or accepted in preference order (server), ALPN.
  std::vector<std::string> NextProtos;
  // The key pairs presented to the peer; the server uses the first.
  std::vector<Certificate> Certificates;
};

// What a completed handshake established.
struct ConnectionState {
  uint16_t Version = 0;  // protocol version on the wire: 0x0303 for TLS 1.2, 0x0304 for 1.3
  bool HandshakeComplete = false;
  uint16_t CipherSuite = 0;        // the IANA id of the negotiated suite
  std::string NegotiatedProtocol;  // ALPN result; empty when none was agreed
  // Client: the name verified against. Server: the name the client sent (SNI), or empty.
  std::string ServerName;
  // DER of every certificate the peer sent, leaf first.
  std::vector<std::string> PeerCertificates;
};

}  // namespace zarn::credentials

#endif  // ZARN_CREDENTIALS_TLS_CONFIG_H_
