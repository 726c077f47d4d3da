// SPDX-License-Identifier: Apache-2.0
// The TLS transport credentials.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "zarn/credentials/credentials.h"
#include "zarn/credentials/internal/syscallconn.h"
#include "zarn/credentials/tls_conn.h"

namespace zarn::credentials {
namespace {

// How a client checks the server's certificate against a name.
struct VerifyTarget {
  std::string value;  // a DNS name, or the IP address in text without brackets
  bool is_ip = false;
};

// An IPv4 literal, or an IPv6 literal bare, in brackets, or in brackets with a port, is verified
// as an IP address; anything else as a DNS name.
VerifyTarget ClassifyServerName(const std::string& name) {
  std::string candidate = name;
  if (!candidate.empty() && candidate[0] == '[') {
    size_t end = candidate.find(']');
    if (end != std::string::npos && (end + 1 == candidate.size() || candidate[end + 1] == ':')) {
      candidate = candidate.substr(1, end - 1);
    }
  }
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, candidate.c_str(), buf) == 1) return {candidate, true};
  // A zone ("fe80::1%eth0") names an interface of ours, not anything a certificate holds.
  std::string unzoned = candidate.substr(0, candidate.find('%'));
  if (inet_pton(AF_INET6, unzoned.c_str(), buf) == 1) return {unzoned, true};
  return {name, false};
}

std::string ALPNWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// The server picks the first of its own protocols that the client offers; with none in common
// the connection goes on without ALPN.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Builds the OpenSSL context for a configuration: everything but the server name, which each
// connection sets for itself.
std::pair<std::shared_ptr<TLSContext>, Error> BuildContext(const TLSConfig& config) {
  ERR_clear_error();
  auto holder = std::make_shared<TLSContext>();
  holder->ctx = SSL_CTX_new(TLS_method());
  if (!holder->ctx) return {nullptr, TLSErrorFromQueue("tls: cannot make a context")};
  SSL_CTX* ctx = holder->ctx;
  // HTTP/2 requires TLS 1.2 or later.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Renegotiation would let a read need a write and the other way round; nothing here uses it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);

  if (config.RootCAs) {
    // The context takes its own reference to the pool's store.
    SSL_CTX_set1_cert_store(ctx, config.RootCAs->store());
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return {nullptr, TLSErrorFromQueue("tls: cannot load the system trust store")};
  }

  holder->alpn_wire = ALPNWire(config.NextProtos);
  if (!holder->alpn_wire.empty()) {
    // Returns 0 on success, unlike its neighbours.
    if (SSL_CTX_set_alpn_protos(ctx,
                                reinterpret_cast<const unsigned char*>(holder->alpn_wire.data()),
                                static_cast<unsigned int>(holder->alpn_wire.size())) != 0) {
      return {nullptr, TLSErrorFromQueue("tls: cannot set the application protocols")};
    }
    SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, &holder->alpn_wire);
  }

  if (!config.Certificates.empty()) {
    const Certificate& kp = config.Certificates[0];
    if (kp.Chain.empty() || !kp.PrivateKey) {
      return {nullptr, Error::New("tls: key pair without certificate or private key")};
    }
    if (SSL_CTX_use_certificate(ctx, kp.Chain[0].get()) != 1) {
      return {nullptr, TLSErrorFromQueue("tls: cannot use the certificate")};
    }
    for (size_t i = 1; i < kp.Chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, kp.Chain[i].get()) != 1) {
        return {nullptr, TLSErrorFromQueue("tls: cannot use the certificate chain")};
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx, kp.PrivateKey.get()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      return {nullptr, TLSErrorFromQueue("tls: cannot use the private key")};
    }
  }
  return {holder, Error()};
}

class tlsCreds final : public TransportCredentials {
 public:
  explicit tlsCreds(TLSConfig config) : config_(std::move(config)) {}

  HandshakeResult ClientHandshake(const ContextPtr& ctx, const std::string& authority,
                                  ConnPtr raw) override {
    if (!raw) return {nullptr, nullptr, Error::New("tls: no connection to secure")};
    if (Error e = ctx->Err()) return {nullptr, nullptr, e};
    std::string name;
    {
      std::lock_guard<std::mutex> l(mu_);
      name = config_.ServerName;
    }
    if (name.empty()) name = ServerNameFromAuthority(authority);
    if (name.empty()) {
      return {nullptr, nullptr,
              Error::New("tls: no server name to verify the certificate against")};
    }
    auto [tctx, cerr] = SSLContext();
    if (cerr) return {nullptr, nullptr, cerr};
    auto [conn, nerr] = TLSConn::New(raw, tctx, /*client=*/true);
    if (nerr) return {nullptr, nullptr, nerr};
    VerifyTarget target = ClassifyServerName(name);
    if (Error e = conn->SetVerifyName(target.value, target.is_ip, name)) {
      return {nullptr, nullptr, e};
    }

    // The handshake runs on the caller's task. Its reads and writes know no context: when the
    // context ends first, a past deadline on the raw connection cuts them short.
    Context::OnDoneHandle watch = ctx->OnDone([raw] { (void)raw->SetDeadline(Clock::now()); });
    Error herr = conn->Handshake();
    // A context that ended meanwhile wins, even over a handshake that just got through: the
    // deadline it set would fail the connection's first read anyway.
    if (!watch.Stop()) {
      if (Error e = ctx->Err()) return {nullptr, nullptr, e};
    }
    if (herr) return {nullptr, nullptr, herr};
    auto info = std::make_shared<TLSInfo>(conn->State());
    return {internal::WrapSyscallConn(raw, conn), info, Error()};
  }

  std::shared_ptr<TransportCredentials> Clone() const override {
    std::lock_guard<std::mutex> l(mu_);
    return NewTLS(config_);
  }

  ProtocolInfo Info() const override {
    std::lock_guard<std::mutex> l(mu_);
    return ProtocolInfo{"", "tls", "1.2", config_.ServerName};
  }

  Error OverrideServerName(const std::string& name) override {
    std::lock_guard<std::mutex> l(mu_);
    config_.ServerName = name;
    return Error();
  }

  HandshakeResult ServerHandshake(ConnPtr raw) override {
    if (!raw) return {nullptr, nullptr, Error::New("tls: no connection to secure")};
    auto [tctx, cerr] = SSLContext();
    if (cerr) return {nullptr, nullptr, cerr};
    auto [conn, nerr] = TLSConn::New(raw, tctx, /*client=*/false);
    if (nerr) return {nullptr, nullptr, nerr};
    if (Error e = conn->Handshake()) return {nullptr, nullptr, e};
    auto info = std::make_shared<TLSInfo>(conn->State());
    return {internal::WrapSyscallConn(raw, conn), info, Error()};
  }

 private:
  // The OpenSSL context, built on first use: nothing it holds changes afterwards (the server
  // name is per connection).
  std::pair<std::shared_ptr<TLSContext>, Error> SSLContext() {
    std::lock_guard<std::mutex> l(mu_);
    if (!ctx_ && !ctx_err_) {
      auto [c, e] = BuildContext(config_);
      ctx_ = c;
      ctx_err_ = e;
    }
    return {ctx_, ctx_err_};
  }

  mutable std::mutex mu_;
  TLSConfig config_;                 // guarded by mu_ (only ServerName changes)
  std::shared_ptr<TLSContext> ctx_;  // guarded by mu_; null until the first handshake
  Error ctx_err_;                    // guarded by mu_; why the context could not be built
};

}  // namespace

std::shared_ptr<TransportCredentials> NewTLS(const TLSConfig& config) {
  InitOpenSSL();
  TLSConfig copy = config;
  copy.NextProtos = appendH2ToNextProtos(copy.NextProtos);
  return std::make_shared<tlsCreds>(std::move(copy));
}

std::shared_ptr<TransportCredentials> NewClientTLSFromCert(
    std::shared_ptr<CertPool> pool, const std::string& server_name_override) {
  TLSConfig config;
  config.ServerName = server_name_override;
  config.RootCAs = std::move(pool);
  return NewTLS(config);
}

std::pair<std::shared_ptr<TransportCredentials>, Error> NewClientTLSFromFile(
    const std::string& cert_file, const std::string& server_name_override) {
  auto [pem, err] = ReadFile(cert_file);
  if (err) return {nullptr, err};
  auto pool = std::make_shared<CertPool>();
  if (!pool->AppendCertsFromPEM(pem)) {
    return {nullptr, Error::New("credentials: failed to append certificates")};
  }
  return {NewClientTLSFromCert(std::move(pool), server_name_override), Error()};
}

std::pair<std::shared_ptr<TransportCredentials>, Error> NewServerTLSFromFile(
    const std::string& cert_file, const std::string& key_file) {
  auto [kp, err] = LoadX509KeyPair(cert_file, key_file);
  if (err) return {nullptr, err};
  TLSConfig config;
  config.Certificates.push_back(std::move(kp));
  return {NewTLS(config), Error()};
}

}  // namespace zarn::credentials
