// SPDX-License-Identifier: Apache-2.0
// The TLS connection: a Conn that runs OpenSSL over a raw Conn through two memory BIOs.
//
// OpenSSL never touches the socket: ciphertext is read from the raw connection into the input BIO
// and taken from the output BIO to be written to the raw connection. So the raw connection's
// deadlines and Close apply unchanged, and its errors (ErrDeadline(), ErrClosed(), ErrEOF()) come
// back as they are. A Read that hits a deadline loses nothing: the bytes read so far stay in the
// input BIO.
//
// Thread safety: one Read and one Write (or Writev) may run at once, and Close and the deadline
// setters may be called from any thread. The SSL object is only used under mu_; a Read blocked on
// the raw connection holds only read_mu_, so it never stops a writer.
//
// Internal to package credentials.
#ifndef ZARN_CREDENTIALS_TLS_CONN_H_
#define ZARN_CREDENTIALS_TLS_CONN_H_

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/base/net.h"
#include "zarn/credentials/tls_config.h"

namespace zarn::credentials {

using UniqueSSL = std::unique_ptr<SSL, OpenSSLDeleter<SSL, SSL_free>>;

// An SSL_CTX together with what its callbacks read, kept alive by every connection made from it.
struct TLSContext {
  TLSContext() = default;
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  ~TLSContext() {
    if (ctx) SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx = nullptr;
  std::string alpn_wire;  // NextProtos as length-prefixed bytes; the server's selection reads it
};

// An error with OpenSSL's reason for the last failure on this thread, prefixed: "<prefix>: <why>".
// Clears the thread's error queue.
Error TLSErrorFromQueue(const std::string& prefix);

class TLSConn final : public Conn {
 public:
  // A connection over raw that has not shaken hands yet; a client verifies the server's chain.
  static std::pair<std::shared_ptr<TLSConn>, Error> New(ConnPtr raw,
                                                        std::shared_ptr<TLSContext> ctx,
                                                        bool client);
  // Client side, before Handshake: the certificate must match verify_name (as an IP address when
  // verify_is_ip, else as a DNS name that is also sent as SNI); State() reports state_name.
  Error SetVerifyName(const std::string& verify_name, bool verify_is_ip,
                      const std::string& state_name);

  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;
  ~TLSConn() override = default;

  // Runs the handshake to its end on the calling thread. No other call may run meanwhile, except
  // Close and the deadline setters (which reach the raw connection and so end the handshake).
  Error Handshake();
  // What the handshake established; meaningful after Handshake succeeded.
  ConnectionState State() const;

  IOResult Read(void* buf, size_t n) override;
  IOResult Write(const void* buf, size_t n) override;
  IOResult Writev(const struct iovec* iov, int count) override;
  // Sends close_notify when that cannot block (no write in progress), then closes the raw
  // connection. Idempotent.
  Error Close() override;
  Addr LocalAddr() const override { return raw_->LocalAddr(); }
  Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(std::optional<TimePoint> t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(std::optional<TimePoint> t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<TimePoint> t) override { return raw_->SetWriteDeadline(t); }

  struct Private {
    explicit Private() = default;
  };
  TLSConn(Private, ConnPtr raw, std::shared_ptr<TLSContext> ctx, UniqueSSL ssl, bool client);

 private:
  // Moves the output BIO's ciphertext to out_. Requires mu_.
  void DrainOutputLocked();
  // Writes out_ (refilled from the output BIO) to the raw connection until both are empty.
  // Requires write_mu_ (held by wl); releases it on return, at a moment when out_ is empty under
  // mu_, so ciphertext queued by a reader that failed to take write_mu_ is never stranded.
  Error FlushAndRelease(std::unique_lock<std::mutex>& wl);
  // The same without releasing write_mu_.
  Error FlushLocked();
  // Encrypts n bytes into out_ (mu_ taken inside). Requires write_mu_.
  Error EncryptLocked(const char* p, size_t n);
  // Feeds ciphertext from the raw connection into the input BIO. Requires read_mu_.
  Error FillInput();
  // The error of a failed SSL call, for ssl_err = SSL_get_error. Requires mu_.
  Error SSLFailureLocked(int ssl_err, const char* what);

  // Constant after construction.
  const ConnPtr raw_;
  const std::shared_ptr<TLSContext> ctx_;
  const bool client_;

  // Taken first by a Read (and the handshake) for its whole length, across blocking raw reads.
  std::mutex read_mu_;
  std::vector<char> raw_buf_;  // guarded by read_mu_: staging for ciphertext read from raw_
  Error pending_read_err_;     // guarded by read_mu_: a raw error that came with bytes, for later
  Error read_err_;             // guarded by read_mu_: a failure of the TLS layer; sticky

  // Orders ciphertext on the wire; held across blocking raw writes. Taken before mu_.
  std::mutex write_mu_;
  Error write_err_;  // guarded by write_mu_: sticky, later records would be out of sequence

  // Guards the SSL object and its BIOs.
  mutable std::mutex mu_;
  UniqueSSL ssl_;           // guarded by mu_
  BIO* rbio_ = nullptr;     // guarded by mu_; owned by ssl_: ciphertext in
  BIO* wbio_ = nullptr;     // guarded by mu_; owned by ssl_: ciphertext out
  std::string out_;         // guarded by mu_: ciphertext taken from wbio_, not yet written
  bool fatal_ = false;      // guarded by mu_: OpenSSL failed; no close_notify may follow
  std::string state_name_;  // guarded by mu_

  std::atomic<bool> handshake_done_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace zarn::credentials

#endif  // ZARN_CREDENTIALS_TLS_CONN_H_
