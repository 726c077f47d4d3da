// SPDX-License-Identifier: Apache-2.0
// The client half of the handshaker service layer: the stub `HandshakerServiceClient` and its
// typed stream `HandshakerService_DoHandshakeClient`. Written by hand in the shape generated
// service code has.
//
// The stub holds one channel and turns DoHandshake into ClientConn::NewStream with the
// method's path and the descriptor's only stream row; it passes the call context and call
// options on unchanged and adds no errors of its own.
//
// Threads: the stub may be used from any thread. A typed stream follows its generic stream's
// rule: one thread may send while another receives (the handshaker uses each stream from one
// thread, a send and then a receive).
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_PROTO_ZARN_TVC_HANDSHAKER_CLIENT_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_PROTO_ZARN_TVC_HANDSHAKER_CLIENT_H_

#include <memory>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/clientconn.h"
#include "zarn/credentials/dwex/internal/proto/zarn_tvc/handshaker_service.h"
#include "zarn/dialoptions.h"
#include "zarn/stream.h"

namespace zarn::credentials::dwex::internal::proto::zarn_tvc {

// One handshake's stream. Every ClientStream operation is the wrapped stream's, unchanged.
// Send is SendMsg of one request. Recv gives the next response, or null and the stream's error
// (ErrEOF() after the service ended the call with OK, otherwise an error carrying the call's
// status). The stream lives as long as its holders keep it; the call itself ends as the
// ClientStream contract says.
class HandshakerService_DoHandshakeClient : public ClientStream {
 public:
  virtual Error Send(const HandshakerReq& m) = 0;
  virtual std::pair<std::unique_ptr<HandshakerResp>, Error> Recv() = 0;
};

class HandshakerServiceClient {
 public:
  virtual ~HandshakerServiceClient() = default;
  // Opens the bidirectional "/zarn.tvc.HandshakerService/DoHandshake" stream under ctx with
  // opts. On failure gives null and the channel's stream-creation error unchanged.
  virtual std::pair<std::shared_ptr<HandshakerService_DoHandshakeClient>, Error> DoHandshake(
      const ContextPtr& ctx, std::vector<CallOptionPtr> opts) = 0;
};

// A stub on cc, which it shares with its creator; closing cc stays the creator's job.
std::shared_ptr<HandshakerServiceClient> NewHandshakerServiceClient(std::shared_ptr<ClientConn> cc);

}  // namespace zarn::credentials::dwex::internal::proto::zarn_tvc

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_PROTO_ZARN_TVC_HANDSHAKER_CLIENT_H_
