// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/conn/aeadrekey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "zarn/base/fatal.h"
#include "zarn/credentials/tls_config.h"

namespace zarn::credentials::dwex::conn {
namespace {

// OpenSSL's reason for the last failure on this thread, for an error text; clears the queue.
std::string OpenSSLReason(const char* what) {
  unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return std::string(what) + ": " + (reason ? reason : "unknown error");
}

// Wipes a fixed-size secret when it goes out of scope, whichever way the function leaves.
template <size_t N>
struct WipedKey {
  std::array<uint8_t, N> bytes{};
  WipedKey() = default;
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

const Error& ErrAuth() {
  static const Error* e = new Error(Error::New("message authentication failed").Lasting());
  return *e;
}

Error hkdfExpand(std::span<uint8_t, aeadKeyLen> out, std::span<const uint8_t> key,
                 std::span<const uint8_t> info) {
  credentials::InitOpenSSL();
  // One HMAC block is all a 16-byte output needs: T(1) = HMAC(PRK, info || 0x01).
  std::vector<uint8_t> msg(info.begin(), info.end());
  msg.push_back(0x01);
  WipedKey<EVP_MAX_MD_SIZE> t1;
  unsigned int t1_len = 0;
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(),
           t1.bytes.data(), &t1_len) == nullptr ||
      t1_len < aeadKeyLen) {
    return Error::New(OpenSSLReason("hkdf-expand"));
  }
  std::memcpy(out.data(), t1.bytes.data(), aeadKeyLen);
  return Error();
}

void maskNonce(std::span<uint8_t, nonceLen> dst, std::span<const uint8_t, nonceLen> nonce,
               std::span<const uint8_t, nonceLen> mask) {
  // One 8-byte and one 4-byte exclusive or; memcpy keeps the loads free of alignment demands.
  uint64_t n8, m8;
  uint32_t n4, m4;
  std::memcpy(&n8, nonce.data(), 8);
  std::memcpy(&m8, mask.data(), 8);
  std::memcpy(&n4, nonce.data() + 8, 4);
  std::memcpy(&m4, mask.data() + 8, 4);
  n8 ^= m8;
  n4 ^= m4;
  std::memcpy(dst.data(), &n8, 8);
  std::memcpy(dst.data() + 8, &n4, 4);
}

rekeyAEAD::rekeyAEAD(std::span<const uint8_t, kdfKeyLen + nonceLen> key) {
  // The record layer is also used on its own (the vectors program): OpenSSL without its
  // clean-up at exit, before the first call into it.
  credentials::InitOpenSSL();
  std::copy_n(key.begin(), kdfKeyLen, kdfKey_.begin());
  std::copy_n(key.begin() + kdfKeyLen, nonceLen, nonceMask_.begin());
}

rekeyAEAD::~rekeyAEAD() {
  OPENSSL_cleanse(kdfKey_.data(), kdfKey_.size());
  OPENSSL_cleanse(nonceMask_.data(), nonceMask_.size());
  OPENSSL_cleanse(nonceBuf_.data(), nonceBuf_.size());
  // EVP_CIPHER_CTX_free wipes the key schedule it holds.
}

Error rekeyAEAD::rekeyIfRequired(std::span<const uint8_t, nonceLen> nonce) {
  auto selector = nonce.subspan<kdfCounterOffset, kdfCounterLen>();
  if (gcmAEAD_ && std::equal(selector.begin(), selector.end(), kdfCounter_.begin())) {
    return Error();
  }
  std::copy(selector.begin(), selector.end(), kdfCounter_.begin());
  // Until a new key is in place no frame may use the old one with the new counter bytes.
  gcmAEAD_.reset();
  WipedKey<aeadKeyLen> key;
  if (Error err = hkdfExpand(key.bytes, kdfKey_, kdfCounter_)) return err;
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.bytes.data(), nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceLen), nullptr) !=
          1) {
    return Error::New(OpenSSLReason("aes-128-gcm"));
  }
  gcmAEAD_ = std::move(ctx);
  return Error();
}

size_t rekeyAEAD::Seal(std::span<uint8_t> dst, std::span<const uint8_t, nonceLen> nonce,
                       std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) {
  ZARN_CHECK(dst.size() >= plaintext.size() + GcmTagSize);
  ZARN_CHECK(plaintext.size() <= INT_MAX && aad.size() <= INT_MAX);
  if (Error err = rekeyIfRequired(nonce)) FatalExit("Rekeying failed with: " + err.Text());
  maskNonce(nonceBuf_, nonce, nonceMask_);
  EVP_CIPHER_CTX* ctx = gcmAEAD_.get();
  // Only the nonce changes per frame: the key schedule set at rekeying stays in the context.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonceBuf_.data()) == 1;
  int len = 0;
  if (ok && !aad.empty()) {
    ok = EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx, dst.data(), &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
  }
  uint8_t final_block[EVP_MAX_BLOCK_LENGTH];
  ok = ok && EVP_EncryptFinal_ex(ctx, final_block, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(GcmTagSize),
                           dst.data() + plaintext.size()) == 1;
  // With a valid key and in-range lengths AES-GCM cannot fail; a frame that went out unsealed
  // would break the record stream for good.
  if (!ok) FatalExit(OpenSSLReason("dwex/conn: sealing failed"));
  return plaintext.size() + GcmTagSize;
}

std::pair<size_t, Error> rekeyAEAD::Open(std::span<uint8_t> dst,
                                         std::span<const uint8_t, nonceLen> nonce,
                                         std::span<const uint8_t> ciphertext,
                                         std::span<const uint8_t> aad) {
  if (ciphertext.size() < GcmTagSize) return {0, ErrAuth()};
  const size_t n = ciphertext.size() - GcmTagSize;
  ZARN_CHECK(dst.size() >= n);
  ZARN_CHECK(n <= INT_MAX && aad.size() <= INT_MAX);
  if (Error err = rekeyIfRequired(nonce)) return {0, err};
  maskNonce(nonceBuf_, nonce, nonceMask_);
  // The tag is taken before decrypting: in place, the plaintext overwrites the bytes before it.
  uint8_t tag[GcmTagSize];
  std::memcpy(tag, ciphertext.data() + n, GcmTagSize);
  EVP_CIPHER_CTX* ctx = gcmAEAD_.get();
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonceBuf_.data()) == 1;
  int len = 0;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  if (ok && n > 0) {
    ok = EVP_DecryptUpdate(ctx, dst.data(), &len, ciphertext.data(), static_cast<int>(n)) == 1;
  }
  uint8_t final_block[EVP_MAX_BLOCK_LENGTH];
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(GcmTagSize), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx, final_block, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    // Plaintext that failed authentication must not be mistaken for data.
    if (n > 0) OPENSSL_cleanse(dst.data(), n);
    return {0, ErrAuth()};
  }
  return {n, Error()};
}

}  // namespace zarn::credentials::dwex::conn
