// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/tls_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>

#include "zarn/base/io.h"

namespace zarn::credentials {
namespace {

using UniqueBIO = std::unique_ptr<BIO, OpenSSLDeleter<BIO, BIO_free_all>>;

// The BIO reads the caller's bytes in place without copying them, so data must outlive the
// returned handle.
UniqueBIO MemBIO(std::string_view data) {
  return UniqueBIO(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Every certificate of the PEM data, in order. The error queue entry that marks the end of the
// data is not a failure, so it is cleared.
std::vector<std::shared_ptr<X509>> ParseCerts(std::string_view pem) {
  InitOpenSSL();
  std::vector<std::shared_ptr<X509>> out;
  UniqueBIO bio = MemBIO(pem);
  if (!bio) return out;
  // Blocks of other types, such as a private key in the same file, are skipped. Each pass yields a
  // reference we own, which AdoptX509 takes over.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.push_back(AdoptX509(x));
  }
  ERR_clear_error();
  return out;
}

}  // namespace

void InitOpenSSL() {
  // A function-local static is initialised once even when threads race here; the losers wait until
  // OpenSSL is ready.
  static const bool done = [] {
    OPENSSL_init_ssl(
        OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
        nullptr);
    return true;
  }();
  (void)done;
}

// The deleter drops one reference, so a store or context that took its own keeps the certificate
// alive.
std::shared_ptr<X509> AdoptX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

std::shared_ptr<EVP_PKEY> AdoptPrivateKey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// The comma expression makes the set-up run before the first OpenSSL call.
CertPool::CertPool() : store_((InitOpenSSL(), X509_STORE_new())) {}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  bool any = false;
  for (const auto& cert : ParseCerts(pem)) {
    AddCert(cert);
    any = true;
  }
  return any;
}

void CertPool::AddCert(const std::shared_ptr<X509>& cert) {
  if (!store_ || !cert) return;
  // The store takes its own reference.
  if (X509_STORE_add_cert(store_.get(), cert.get()) == 1) ++count_;
  // A leftover queue entry could make a later SSL_get_error on this thread report a failure that
  // is not its own.
  ERR_clear_error();
}

std::pair<Certificate, Error> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  Certificate kp;
  kp.Chain = ParseCerts(cert_pem);
  if (kp.Chain.empty()) {
    return {{}, Error::New("tls: no certificate found in the certificate data")};
  }
  UniqueBIO bio = MemBIO(key_pem);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  if (!key) return {{}, Error::New("tls: no private key found in the key data")};
  // Owned before the match check, so the mismatch return frees the key too.
  kp.PrivateKey = AdoptPrivateKey(key);
  // Only the first certificate is compared: a file ordered intermediate, leaf fails here even with
  // the leaf's key.
  bool match = X509_check_private_key(kp.Chain[0].get(), key) == 1;
  ERR_clear_error();
  if (!match) return {{}, Error::New("tls: private key does not match the certificate")};
  return {std::move(kp), Error()};
}

std::pair<Certificate, Error> LoadX509KeyPair(const std::string& cert_file,
                                              const std::string& key_file) {
  auto [cert_pem, cerr] = ReadFile(cert_file);
  if (cerr) return {{}, cerr};
  auto [key_pem, kerr] = ReadFile(key_file);
  if (kerr) return {{}, kerr};
  // The parsed objects hold no views into the two local strings, which end with this call.
  return X509KeyPair(cert_pem, key_pem);
}

}  // namespace zarn::credentials
