// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/tls_conn.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>

namespace zarn::credentials {
namespace {

// Plaintext handed to one SSL_write: a few records, so ciphertext goes out while we encrypt more.
constexpr size_t kEncryptChunk = 64 * 1024;
// The largest TLS record payload; gathered writes are packed into records of this size.
constexpr size_t kRecordSize = 16 * 1024;
// Ciphertext a gathered write lets pile up before it writes some out.
constexpr size_t kFlushThreshold = 256 * 1024;
// One raw read: more than a full record, so a record rarely needs two reads.
constexpr size_t kRawReadSize = 32 * 1024;
// How long Close may wait to hand close_notify to the socket. The alert is a courtesy; a peer
// that does not read must not hold our Close.
constexpr auto kCloseNotifyWait = std::chrono::milliseconds(100);

// OpenSSL's capitalised message as a sentence fragment; acronyms ("IP address") keep theirs.
std::string Lowered(const char* s) {
  std::string out = s ? s : "";
  bool acronym = out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z';
  if (!out.empty() && !acronym && out[0] >= 'A' && out[0] <= 'Z') {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

std::string DER(X509* x) {
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return "";
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

}  // namespace

Error TLSErrorFromQueue(const std::string& prefix) {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return Error::New(prefix + ": " + (reason ? reason : "unknown error"));
}

std::pair<std::shared_ptr<TLSConn>, Error> TLSConn::New(ConnPtr raw,
                                                        std::shared_ptr<TLSContext> ctx,
                                                        bool client) {
  ERR_clear_error();
  UniqueSSL ssl(SSL_new(ctx->ctx));
  if (!ssl) return {nullptr, TLSErrorFromQueue("tls: cannot make a connection")};
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    return {nullptr, TLSErrorFromQueue("tls: cannot make a connection")};
  }
  // An empty input BIO asks for a retry, which is how SSL_read says "need more ciphertext".
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl.get(), rbio, wbio);
  if (client) {
    SSL_set_connect_state(ssl.get());
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_set_accept_state(ssl.get());
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  }
  return {
      std::make_shared<TLSConn>(Private(), std::move(raw), std::move(ctx), std::move(ssl), client),
      Error()};
}

TLSConn::TLSConn(Private, ConnPtr raw, std::shared_ptr<TLSContext> ctx, UniqueSSL ssl, bool client)
    : raw_(std::move(raw)),
      ctx_(std::move(ctx)),
      client_(client),
      raw_buf_(kRawReadSize),
      ssl_(std::move(ssl)) {
  rbio_ = SSL_get_rbio(ssl_.get());
  wbio_ = SSL_get_wbio(ssl_.get());
}

Error TLSConn::SetVerifyName(const std::string& verify_name, bool verify_is_ip,
                             const std::string& state_name) {
  std::lock_guard<std::mutex> l(mu_);
  state_name_ = state_name;
  ERR_clear_error();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
  if (verify_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, verify_name.c_str()) != 1) {
      return TLSErrorFromQueue("tls: invalid server address " + verify_name);
    }
    return Error();
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, verify_name.data(), verify_name.size()) != 1 ||
      SSL_set_tlsext_host_name(ssl_.get(), verify_name.c_str()) != 1) {
    return TLSErrorFromQueue("tls: invalid server name " + verify_name);
  }
  return Error();
}

void TLSConn::DrainOutputLocked() {
  size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return;
  size_t old = out_.size();
  out_.resize(old + pending);
  int r = BIO_read(wbio_, out_.data() + old, static_cast<int>(pending));
  out_.resize(old + static_cast<size_t>(std::max(r, 0)));
}

Error TLSConn::SSLFailureLocked(int ssl_err, const char* what) {
  if (ssl_err == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return ErrEOF();
  }
  fatal_ = true;
  if (closed_.load(std::memory_order_acquire)) {
    ERR_clear_error();
    return ErrClosed();
  }
  if (client_) {
    long v = SSL_get_verify_result(ssl_.get());
    if (v != X509_V_OK) {
      ERR_clear_error();
      return Error::New(std::string("tls: failed to verify certificate: ") +
                        Lowered(X509_verify_cert_error_string(v)));
    }
  }
  return TLSErrorFromQueue(std::string("tls: ") + what);
}

Error TLSConn::FlushLocked() {
  if (write_err_) return write_err_;
  for (;;) {
    std::string chunk;
    {
      std::lock_guard<std::mutex> l(mu_);
      DrainOutputLocked();
      if (out_.empty()) return Error();
      chunk.swap(out_);
    }
    auto [n, err] = raw_->Write(chunk.data(), chunk.size());
    if (err) {
      write_err_ = err;
      return err;
    }
  }
}

Error TLSConn::FlushAndRelease(std::unique_lock<std::mutex>& wl) {
  for (;;) {
    std::string chunk;
    {
      std::lock_guard<std::mutex> l(mu_);
      DrainOutputLocked();
      if (out_.empty() || write_err_) {
        out_.clear();
        // Released while mu_ is held: a reader that queues ciphertext after this sees
        // write_mu_ free and flushes it itself.
        Error e = write_err_;
        wl.unlock();
        return e;
      }
      chunk.swap(out_);
    }
    auto [n, err] = raw_->Write(chunk.data(), chunk.size());
    if (err) write_err_ = err;
  }
}

Error TLSConn::EncryptLocked(const char* p, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  ERR_clear_error();
  size_t written = 0;
  Error err;
  if (SSL_write_ex(ssl_.get(), p, n, &written) != 1) {
    err = SSLFailureLocked(SSL_get_error(ssl_.get(), 0), "write failed");
  }
  DrainOutputLocked();
  return err;
}

Error TLSConn::FillInput() {
  if (pending_read_err_) {
    Error e = pending_read_err_;
    pending_read_err_ = Error();
    return e;
  }
  auto [k, err] = raw_->Read(raw_buf_.data(), raw_buf_.size());
  if (k > 0) {
    std::lock_guard<std::mutex> l(mu_);
    BIO_write(rbio_, raw_buf_.data(), static_cast<int>(k));
    // The bytes come first; the error is reported when they are used up.
    pending_read_err_ = err;
    return Error();
  }
  return err;
}

Error TLSConn::Handshake() {
  std::lock_guard<std::mutex> rl(read_mu_);
  for (;;) {
    int r;
    Error fail;
    {
      std::lock_guard<std::mutex> l(mu_);
      ERR_clear_error();
      r = SSL_do_handshake(ssl_.get());
      if (r != 1) {
        int e = SSL_get_error(ssl_.get(), r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          fail = SSLFailureLocked(e, "handshake failed");
        }
      }
      DrainOutputLocked();
    }
    // Alerts that explain a failure go out too.
    std::unique_lock<std::mutex> wl(write_mu_);
    Error werr = FlushAndRelease(wl);
    if (fail) return fail;
    if (werr) return werr;
    if (r == 1) {
      handshake_done_.store(true, std::memory_order_release);
      return Error();
    }
    if (Error rerr = FillInput()) return rerr;
  }
}

ConnectionState TLSConn::State() const {
  std::lock_guard<std::mutex> l(mu_);
  ConnectionState s;
  SSL* ssl = ssl_.get();
  s.Version = static_cast<uint16_t>(SSL_version(ssl));
  s.HandshakeComplete = handshake_done_.load(std::memory_order_acquire);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl))
    s.CipherSuite = SSL_CIPHER_get_protocol_id(c);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn) s.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (client_) {
    s.ServerName = state_name_;
  } else if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    s.ServerName = sni;
  }
  // The server's view of the chain leaves out the client's leaf; the client's holds it.
  if (!client_) {
    if (X509* leaf = SSL_get0_peer_certificate(ssl)) s.PeerCertificates.push_back(DER(leaf));
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      s.PeerCertificates.push_back(DER(sk_X509_value(chain, i)));
    }
  }
  return s;
}

IOResult TLSConn::Read(void* buf, size_t n) {
  if (n == 0) return {0, Error()};
  std::lock_guard<std::mutex> rl(read_mu_);
  if (read_err_) return {0, read_err_};
  for (;;) {
    size_t got = 0;
    Error err;
    bool flush = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      ERR_clear_error();
      if (SSL_read_ex(ssl_.get(), buf, n, &got) != 1) {
        got = 0;
        int e = SSL_get_error(ssl_.get(), 0);
        if (e != SSL_ERROR_WANT_READ) err = SSLFailureLocked(e, "read failed");
      }
      // Reading may produce records of its own (key updates, alerts).
      DrainOutputLocked();
      flush = !out_.empty();
    }
    if (flush) {
      std::unique_lock<std::mutex> wl(write_mu_, std::try_to_lock);
      // When a writer holds the lock it writes our records before it lets go.
      if (wl.owns_lock()) FlushAndRelease(wl);
    }
    if (got > 0) return {got, Error()};
    // Once this side closed, whatever the peer did meanwhile (its close_notify, say), a
    // reader learns that the connection was closed here.
    if (err && closed_.load(std::memory_order_acquire)) err = ErrClosed();
    if (err) {
      read_err_ = err;
      return {0, err};
    }
    if (Error rerr = FillInput()) {
      if (closed_.load(std::memory_order_acquire)) rerr = ErrClosed();
      return {0, rerr};
    }
  }
}

IOResult TLSConn::Write(const void* buf, size_t n) {
  std::unique_lock<std::mutex> wl(write_mu_);
  if (write_err_) return {0, write_err_};
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    size_t chunk = std::min(n - done, kEncryptChunk);
    if (Error e = EncryptLocked(p + done, chunk)) return {done, e};
    if (Error e = FlushLocked()) return {done, e};
    done += chunk;
  }
  Error e = FlushAndRelease(wl);
  return {done, e};
}

IOResult TLSConn::Writev(const struct iovec* iov, int count) {
  std::unique_lock<std::mutex> wl(write_mu_);
  if (write_err_) return {0, write_err_};
  // Small buffers (frame headers, short frames) are packed into full records rather than one
  // record each; large ones are encrypted in place.
  std::string stage;
  size_t encrypted = 0;  // plaintext bytes handed to OpenSSL
  size_t flushed = 0;    // of those, the ones whose ciphertext is written
  size_t unflushed = 0;  // ciphertext estimate since the last flush
  auto encrypt = [&](const char* p, size_t n) -> Error {
    if (Error e = EncryptLocked(p, n)) return e;
    encrypted += n;
    unflushed += n;
    if (unflushed >= kFlushThreshold) {
      if (Error e = FlushLocked()) return e;
      flushed = encrypted;
      unflushed = 0;
    }
    return Error();
  };
  for (int i = 0; i < count; ++i) {
    const char* p = static_cast<const char*>(iov[i].iov_base);
    size_t len = iov[i].iov_len;
    while (len > 0) {
      if (stage.empty() && len >= kRecordSize) {
        size_t take = std::min(len, kEncryptChunk);
        if (Error e = encrypt(p, take)) return {flushed, e};
        p += take;
        len -= take;
        continue;
      }
      size_t take = std::min(len, kRecordSize - stage.size());
      stage.append(p, take);
      p += take;
      len -= take;
      if (stage.size() == kRecordSize) {
        if (Error e = encrypt(stage.data(), stage.size())) return {flushed, e};
        stage.clear();
      }
    }
  }
  if (!stage.empty()) {
    if (Error e = encrypt(stage.data(), stage.size())) return {flushed, e};
  }
  if (Error e = FlushAndRelease(wl)) return {flushed, e};
  return {encrypted, Error()};
}

Error TLSConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Error();
  if (handshake_done_.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> wl(write_mu_, std::try_to_lock);
    if (wl.owns_lock() && !write_err_) {
      bool send = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!fatal_) {
          ERR_clear_error();
          SSL_shutdown(ssl_.get());
          ERR_clear_error();
          DrainOutputLocked();
        }
        send = !out_.empty();
      }
      if (send) {
        raw_->SetWriteDeadline(Clock::now() + kCloseNotifyWait);
        FlushLocked();
      }
    }
  }
  return raw_->Close();
}

}  // namespace zarn::credentials
