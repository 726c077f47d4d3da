// SPDX-License-Identifier: Apache-2.0
// DWEXRecordCrypto: what the record connection asks of a record protocol's crypter, once per
// frame, and DWEXRecordFunc, the factory the protocol table holds for each protocol name.
//
// A crypter writes into room its caller provides, so that the record connection seals straight
// into its output buffer and opens in place inside its input buffer. Frames are sealed and
// opened in order: each direction has its own counter that advances by one per frame.
//
// Thread safety: Encrypt uses only the sending half of a crypter and Decrypt only the receiving
// half, so one thread may encrypt while another decrypts. Two concurrent Encrypt calls, or two
// concurrent Decrypt calls, are not supported.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_RECORD_CRYPTO_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_RECORD_CRYPTO_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/credentials/dwex/internal/internal.h"

namespace zarn::credentials::dwex::conn {

class DWEXRecordCrypto {
 public:
  virtual ~DWEXRecordCrypto() = default;

  // Seals the next outgoing frame's plaintext: writes ciphertext and tag, plaintext.size() +
  // EncryptionOverhead() bytes, at the start of `dst` and returns that number. `dst` must hold
  // that many bytes; it may start at plaintext's first byte (sealing in place) but must not
  // overlap it otherwise. Errors: "invalid counter" once the sending counter is exhausted (dst
  // untouched, the counter unchanged).
  virtual std::pair<size_t, Error> Encrypt(std::span<uint8_t> dst,
                                           std::span<const uint8_t> plaintext) = 0;

  // Bytes Encrypt adds to each plaintext.
  virtual size_t EncryptionOverhead() const = 0;

  // Opens the next incoming frame's ciphertext with its tag: writes the plaintext,
  // ciphertext.size() - EncryptionOverhead() bytes, at the start of `dst` and returns that
  // number. `dst` may start at ciphertext's first byte (opening in place) but must not overlap it
  // otherwise. Errors, after which the receiving counter has not moved: "message authentication
  // failed" (the tag does not verify, the text is shorter than a tag; dst's bytes are then
  // meaningless), "invalid counter" once the receiving counter is exhausted.
  virtual std::pair<size_t, Error> Decrypt(std::span<uint8_t> dst,
                                           std::span<const uint8_t> ciphertext) = 0;
};

// Makes a crypter for one connection end from the handshake's key bytes (which the crypter
// copies; the span need only live for the call).
using DWEXRecordFunc = std::function<std::pair<std::unique_ptr<DWEXRecordCrypto>, Error>(
    internal::Side side, std::span<const uint8_t> key)>;

}  // namespace zarn::credentials::dwex::conn

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_RECORD_CRYPTO_H_
