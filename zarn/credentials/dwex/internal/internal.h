// SPDX-License-Identifier: Apache-2.0
// What the dwex packages share: which end of a connection this process is, and the handshaker
// contract between the credentials and the handshaker.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_INTERNAL_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_INTERNAL_H_

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/credentials/credentials.h"

namespace zarn::credentials::dwex::internal {

// Set by the credentials' constructors; in the record layer it decides the nonce marker of each
// direction, so that the two directions of a connection never share a nonce.
enum Side : int {
  ClientSide = 0,
  ServerSide = 1,
};

// One connection's handshake, relayed through the handshaker service. Made with its stream to
// the service open; used for exactly one ClientHandshake or ServerHandshake, then closed (after
// a failure) or left to the context it was made with (after success).
class Handshaker {
 public:
  virtual ~Handshaker() = default;
  virtual HandshakeResult ClientHandshake(const ContextPtr& ctx) = 0;
  virtual HandshakeResult ServerHandshake(const ContextPtr& ctx) = 0;
  // Half-closes the stream to the service.
  virtual void Close() = 0;
};

// "peer server is not responding and re-connection should be attempted.": neither side had
// anything more to send. Temporary, so the client transport retries the connection.
const Error& PeerNotRespondingError();

}  // namespace zarn::credentials::dwex::internal

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_INTERNAL_H_
