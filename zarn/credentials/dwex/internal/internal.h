// SPDX-License-Identifier: Apache-2.0
// What the dwex packages share: which end of a connection this process is, and the handshaker
// contract between the credentials and the handshaker.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_INTERNAL_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_INTERNAL_H_

namespace zarn::credentials::dwex::internal {

// Set by the credentials' constructors; in the record layer it decides the nonce marker of each
// direction, so that the two directions of a connection never share a nonce.
enum Side : int {
  ClientSide = 0,
  ServerSide = 1,
};

}  // namespace zarn::credentials::dwex::internal

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_INTERNAL_H_
