// SPDX-License-Identifier: Apache-2.0
// aes128gcmRekey: the crypter of the record protocol "DWEXRP_GCM_AES128_REKEY".
//
// Every frame is sealed with AES-128-GCM, no additional data. The nonce of a direction's frame
// is that direction's Counter (counter.h) masked with key bytes 32..43; the AES key is derived
// from key bytes 0..31 and the counter (aeadrekey.h) and changes every 65536 frames. Frames must
// be opened in the order they were sealed: a lost, repeated or reordered frame fails
// authentication, and so do the frames after it.
//
// Ownership: the crypter keeps its own copy of the 44 key bytes, wiped when it is dropped.
//
// Thread safety: as DWEXRecordCrypto (record_crypto.h): Encrypt touches only outCounter_ and
// outAEAD_, Decrypt only inCounter_ and inAEAD_, so one encrypting and one decrypting thread need
// no lock.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_AES128GCMREKEY_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_AES128GCMREKEY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/credentials/dwex/internal/conn/aeadrekey.h"
#include "zarn/credentials/dwex/internal/conn/counter.h"
#include "zarn/credentials/dwex/internal/conn/record_crypto.h"
#include "zarn/credentials/dwex/internal/internal.h"

namespace zarn::credentials::dwex::conn {

// Counting bytes of this protocol's counters: 2^64 frames per direction.
inline constexpr size_t overflowLenAES128GCMRekey = 8;

// A key of the wrong length: "dwex/conn: invalid key size <size>".
class KeySizeError final : public ErrorRep {
 public:
  explicit KeySizeError(size_t size) : size(size) {}
  std::string Text() const override;
  const size_t size;
};

class aes128gcmRekey final : public DWEXRecordCrypto {
 public:
  // `key` is kdfKeyLen + nonceLen (44) bytes; NewAES128GCMRekey checks that.
  aes128gcmRekey(internal::Side side, std::span<const uint8_t, kdfKeyLen + nonceLen> key);
  aes128gcmRekey(const aes128gcmRekey&) = delete;
  aes128gcmRekey& operator=(const aes128gcmRekey&) = delete;

  std::pair<size_t, Error> Encrypt(std::span<uint8_t> dst,
                                   std::span<const uint8_t> plaintext) override;
  size_t EncryptionOverhead() const override { return GcmTagSize; }
  // Every failure to open, a key derivation failure included, is ErrAuth(); an exhausted
  // receiving counter is errInvalidCounter().
  std::pair<size_t, Error> Decrypt(std::span<uint8_t> dst,
                                   std::span<const uint8_t> ciphertext) override;

 private:
  friend class aes128gcmRekeyInternal;

  // The receiving half.
  Counter inCounter_;
  rekeyAEAD inAEAD_;
  // The sending half.
  Counter outCounter_;
  rekeyAEAD outAEAD_;
};

// A crypter for one connection end. Errors: a KeySizeError unless key is 44 bytes. The key is
// copied.
std::pair<std::unique_ptr<DWEXRecordCrypto>, Error> NewAES128GCMRekey(internal::Side side,
                                                                      std::span<const uint8_t> key);

// For tests: the counters, to start a direction at an arbitrary frame.
class aes128gcmRekeyInternal {
 public:
  static Counter& inCounter(aes128gcmRekey& c) { return c.inCounter_; }
  static Counter& outCounter(aes128gcmRekey& c) { return c.outCounter_; }
};

}  // namespace zarn::credentials::dwex::conn

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_AES128GCMREKEY_H_
