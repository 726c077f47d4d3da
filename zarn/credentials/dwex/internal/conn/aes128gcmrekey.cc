// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/conn/aes128gcmrekey.h"

#include <cstring>

namespace zarn::credentials::dwex::conn {

// Seals and opens the frames of one connection end, keeping a counter and an AEAD for each
// direction, both AEADs built from the same key bytes. A call takes its nonce from its direction's
// counter, runs the AEAD and advances the counter only on success, which keeps the two ends in
// step.
std::string KeySizeError::Text() const {
  return "dwex/conn: invalid key size " + std::to_string(size);
}

aes128gcmRekey::aes128gcmRekey(internal::Side side,
                               std::span<const uint8_t, kdfKeyLen + nonceLen> key)
    : inCounter_(NewInCounter(side, overflowLenAES128GCMRekey)),
      inAEAD_(key),
      outCounter_(NewOutCounter(side, overflowLenAES128GCMRekey)),
      outAEAD_(key) {}

std::pair<size_t, Error> aes128gcmRekey::Encrypt(std::span<uint8_t> dst,
                                                 std::span<const uint8_t> plaintext) {
  auto [seq, err] = outCounter_.Value();
  // An exhausted counter returns before Seal runs, so dst stays untouched and no nonce is used
  // twice.
  if (err) return {0, err};
  size_t n = outAEAD_.Seal(dst, seq, plaintext, {});
  outCounter_.Inc();
  return {n, Error()};
}

std::pair<size_t, Error> aes128gcmRekey::Decrypt(std::span<uint8_t> dst,
                                                 std::span<const uint8_t> ciphertext) {
  auto [seq, err] = inCounter_.Value();
  if (err) return {0, err};
  auto [n, open_err] = inAEAD_.Open(dst, seq, ciphertext, {});
  // The counter stays where it was, so the frame that was due still opens if it comes.
  if (open_err) return {0, ErrAuth()};
  inCounter_.Inc();
  return {n, Error()};
}

std::pair<std::unique_ptr<DWEXRecordCrypto>, Error> NewAES128GCMRekey(
    internal::Side side, std::span<const uint8_t> key) {
  // The check must come first: first<44>() below has undefined behaviour on a shorter span.
  if (key.size() != kdfKeyLen + nonceLen) {
    return {nullptr, Error(std::make_shared<KeySizeError>(key.size()))};
  }
  return {std::make_unique<aes128gcmRekey>(side, key.first<kdfKeyLen + nonceLen>()), Error()};
}

}  // namespace zarn::credentials::dwex::conn
