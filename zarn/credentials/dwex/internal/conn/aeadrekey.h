// SPDX-License-Identifier: Apache-2.0
// rekeyAEAD: AES-128-GCM whose key follows the frame counter.
//
// The 44-byte handshake key is never an AES key itself: its first 32 bytes are an HKDF key from
// which the AES key is derived with counter bytes 2..7 as info, so the key changes at frame 0 and
// then every 65536 frames of a direction; its last 12 bytes mask the counter into the nonce, so
// nonces are not predictable from the frame number. Both peers derive the same key for the same
// frames.
//
// Ownership: a rekeyAEAD keeps its own copy of the key bytes; the copy and the derived key are
// wiped when it is dropped (the derived key lives only inside the OpenSSL context, whose
// release wipes it).
//
// Thread safety: not safe for concurrent use; a crypter holds one per direction.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_AEADREKEY_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_AEADREKEY_H_

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "zarn/base/error.h"

namespace zarn::credentials::dwex::conn {

inline constexpr size_t nonceLen = 12;
inline constexpr size_t aeadKeyLen = 16;
inline constexpr size_t kdfKeyLen = 32;
// Counter bytes kdfCounterOffset .. kdfCounterOffset + kdfCounterLen - 1 select the AES key.
inline constexpr size_t kdfCounterOffset = 2;
inline constexpr size_t kdfCounterLen = 6;
inline constexpr size_t GcmTagSize = 16;

// "message authentication failed": a frame that does not open. Shared by every failure to open
// a frame, so a peer learns nothing from which check failed.
const Error& ErrAuth();

// HKDF-Expand (RFC 5869) with SHA-256 for an output of 16 bytes: writes the first 16 bytes of
// HMAC-SHA-256 keyed with `key` over info || 0x01 to `out`, which the caller wipes when done.
// Fails only when OpenSSL does.
Error hkdfExpand(std::span<uint8_t, aeadKeyLen> out, std::span<const uint8_t> key,
                 std::span<const uint8_t> info);

// dst = nonce XOR mask, byte for byte.
void maskNonce(std::span<uint8_t, nonceLen> dst, std::span<const uint8_t, nonceLen> nonce,
               std::span<const uint8_t, nonceLen> mask);

class rekeyAEAD {
 public:
  // `key` is kdfKeyLen + nonceLen bytes: the HKDF key, then the nonce mask. Copied.
  explicit rekeyAEAD(std::span<const uint8_t, kdfKeyLen + nonceLen> key);
  ~rekeyAEAD();
  rekeyAEAD(const rekeyAEAD&) = delete;
  rekeyAEAD& operator=(const rekeyAEAD&) = delete;

  // Seals plaintext with the counter value `nonce` (unmasked) and additional data `aad`: writes
  // ciphertext and tag (plaintext.size() + Overhead() bytes) at the start of dst, which must
  // hold them; dst may start at plaintext's first byte. Returns the bytes written. OpenSSL does
  // not fail here with a 16-byte key and in-range lengths; should it fail anyway the process
  // ends, since a frame cannot be left unsealed and a skipped counter would desynchronise the
  // peer: "Rekeying failed with: <why>" when the key cannot be derived or set, "dwex/conn:
  // sealing failed: <why>" when the cipher itself fails.
  size_t Seal(std::span<uint8_t> dst, std::span<const uint8_t, nonceLen> nonce,
              std::span<const uint8_t> plaintext, std::span<const uint8_t> aad);

  // Opens ciphertext with tag; writes the plaintext (ciphertext.size() - Overhead() bytes) at
  // the start of dst, which may start at ciphertext's first byte, and returns its size. Errors:
  // "message authentication failed" for a short text or a tag that does not verify (the bytes
  // written to dst are then wiped); a key derivation failure as its own error.
  std::pair<size_t, Error> Open(std::span<uint8_t> dst, std::span<const uint8_t, nonceLen> nonce,
                                std::span<const uint8_t> ciphertext, std::span<const uint8_t> aad);

  size_t NonceSize() const { return nonceLen; }
  size_t Overhead() const { return GcmTagSize; }

 private:
  struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };

  // Derives the AES key afresh when the counter bytes that select it changed (or on first use).
  Error rekeyIfRequired(std::span<const uint8_t, nonceLen> nonce);

  // Constant after construction; wiped on destruction.
  std::array<uint8_t, kdfKeyLen> kdfKey_;
  std::array<uint8_t, nonceLen> nonceMask_;

  // The counter bytes the current AES key was derived from; all zero at first.
  std::array<uint8_t, kdfCounterLen> kdfCounter_{};
  // Scratch for the masked nonce of the frame being sealed or opened.
  std::array<uint8_t, nonceLen> nonceBuf_{};
  // The AES-128-GCM keyed from kdfCounter_; null until the first Seal or Open. Kept across
  // frames so that only the nonce is set per frame.
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> gcmAEAD_;
};

}  // namespace zarn::credentials::dwex::conn

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_AEADREKEY_H_
