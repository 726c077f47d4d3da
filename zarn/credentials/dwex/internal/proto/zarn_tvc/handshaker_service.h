// SPDX-License-Identifier: Apache-2.0
// The server half of the handshaker service layer: the handler interface
// `HandshakerServiceServer`, the typed server stream, the handler adapter, the service
// descriptor and `RegisterHandshakerServiceServer`. Written by hand in the shape generated
// service code has (protoc generates only the messages, in namespace zarn::tvc; this package
// names them too).
//
// Neither program serves the handshaker service (it lives outside the system); this half exists
// so that a stand-in can be served on the framework's own server runtime, as the tests do. The
// runtime dispatches a call of "/zarn.tvc.HandshakerService/DoHandshake" to the adapter, which
// wraps the stream and calls the registered implementation; it adds no errors of its own.
//
// Threads: the adapter runs on the server's worker for the call. The typed stream may be used
// from the threads its generic stream allows (one sender and one receiver at once) and only while
// the handler runs: it refers to the runtime's stream, which does not outlive the call.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_PROTO_ZARN_TVC_HANDSHAKER_SERVICE_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_PROTO_ZARN_TVC_HANDSHAKER_SERVICE_H_

#include <memory>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/server.h"
#include "zarn/stream_desc.h"
#include "zarn/tvc/dwexcontext.pb.h"
#include "zarn/tvc/handshaker.pb.h"
#include "zarn/tvc/transport_security_common.pb.h"

namespace zarn::credentials::dwex::internal::proto::zarn_tvc {

// The schema's messages and enums, under this package's name.
using ::zarn::tvc::DWEX;
using ::zarn::tvc::DwexContext;
using ::zarn::tvc::Endpoint;
using ::zarn::tvc::HANDSHAKE_PROTOCOL_UNSPECIFIED;
using ::zarn::tvc::HandshakeProtocol;
using ::zarn::tvc::HandshakerReq;
using ::zarn::tvc::HandshakerResp;
using ::zarn::tvc::HandshakerResult;
using ::zarn::tvc::HandshakerStatus;
using ::zarn::tvc::Identity;
using ::zarn::tvc::INTEGRITY_AND_PRIVACY;
using ::zarn::tvc::INTEGRITY_ONLY;
using ::zarn::tvc::NETWORK_PROTOCOL_UNSPECIFIED;
using ::zarn::tvc::NetworkProtocol;
using ::zarn::tvc::NextHandshakeMessageReq;
using ::zarn::tvc::RpcProtocolVersions;
using ::zarn::tvc::SECURITY_NONE;
using ::zarn::tvc::SecurityLevel;
using ::zarn::tvc::ServerHandshakeParameters;
using ::zarn::tvc::StartClientHandshakeReq;
using ::zarn::tvc::StartServerHandshakeReq;
using ::zarn::tvc::TCP;
using ::zarn::tvc::TLS;
using ::zarn::tvc::UDP;

// The method path of the service's one method.
inline constexpr const char* kDoHandshakeMethod = "/zarn.tvc.HandshakerService/DoHandshake";

// ---- The typed server stream ------------------------------------------------------------------

// Recv gives the next request, or null and the error (ErrEOF() once the client half-closed).
class HandshakerService_DoHandshakeServer : public ServerStream {
 public:
  virtual Error Send(const HandshakerResp& m) = 0;
  virtual std::pair<std::unique_ptr<HandshakerReq>, Error> Recv() = 0;
};

// ---- The handler interface --------------------------------------------------------------------

// What a handshaker-service implementation provides: one handshake per stream. The returned
// error ends the call (one that carries a status reaches the client with it, any other as
// Unknown with its text); success ends it with OK.
class HandshakerServiceServer : public virtual ServiceImpl {
 public:
  virtual Error DoHandshake(HandshakerService_DoHandshakeServer& stream) = 0;
};

// ---- The handler adapter and the descriptor ---------------------------------------------------

Error _HandshakerService_DoHandshake_Handler(ServiceImpl* srv, ServerStream& stream);

// The descriptor of zarn.tvc.HandshakerService: constant data for the life of the process. No
// unary methods; Streams[0] is DoHandshake, streaming both ways (the client stub opens its
// streams with that row).
const ServiceDesc& _HandshakerService_serviceDesc();

// Registers `srv` with `s` under the descriptor; the server's own checks apply (registering
// twice or after Serve ends the process). Inline so that only programs that register carry it.
inline void RegisterHandshakerServiceServer(Server* s,
                                            std::shared_ptr<HandshakerServiceServer> srv) {
  s->RegisterService(_HandshakerService_serviceDesc(), std::move(srv));
}

}  // namespace zarn::credentials::dwex::internal::proto::zarn_tvc

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_PROTO_ZARN_TVC_HANDSHAKER_SERVICE_H_
