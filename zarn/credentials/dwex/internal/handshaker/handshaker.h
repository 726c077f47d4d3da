// SPDX-License-Identifier: Apache-2.0
// The dwex handshaker: relays one connection's handshake bytes between the peer and the
// handshaker service (one bidirectional DoHandshake stream per handshake) until the service hands
// back a result, then builds the record-protocol connection from it.
//
// At most maxPendingHandshakes run at once in the process; one past that fails at once rather
// than waiting, so a burst of connections cannot queue up work behind a slow service.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_HANDSHAKER_HANDSHAKER_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_HANDSHAKER_HANDSHAKER_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/net.h"
#include "zarn/clientconn.h"
#include "zarn/credentials/dwex/internal/internal.h"
#include "zarn/tvc/handshaker.pb.h"

namespace zarn::credentials::dwex::internal::handshaker {

// Bytes of one read from the peer.
inline constexpr size_t frameLimit = 65536;
// Handshakes in progress at once, per process.
inline constexpr int maxPendingHandshakes = 100;

// "maximum number of concurrent DWEX handshakes is reached"
const Error& errDropped();

struct ClientHandshakerOptions {
  std::optional<::zarn::tvc::Identity> ClientIdentity;
  std::string TargetName;
  std::vector<std::string> TargetServiceAccounts;
  ::zarn::tvc::RpcProtocolVersions RPCVersions;
};

struct ServerHandshakerOptions {
  ::zarn::tvc::RpcProtocolVersions RPCVersions;
};

ClientHandshakerOptions DefaultClientHandshakerOptions();
ServerHandshakerOptions DefaultServerHandshakerOptions();

// The client side of one DoHandshake stream, as the handshaker uses it.
class handshakeStream {
 public:
  virtual ~handshakeStream() = default;
  virtual Error Send(const ::zarn::tvc::HandshakerReq& req) = 0;
  virtual std::pair<std::unique_ptr<::zarn::tvc::HandshakerResp>, Error> Recv() = 0;
  virtual Error CloseSend() = 0;
};

// Open the handshake stream on the shared channel with `ctx`, which governs the stream for its
// whole life (the context later given to ClientHandshake/ServerHandshake is not used for it).
// The open waits for the channel to become ready rather than failing while it connects.
std::pair<std::unique_ptr<Handshaker>, Error> NewClientHandshaker(
    const ContextPtr& ctx, const std::shared_ptr<ClientConn>& cc, ConnPtr conn,
    const ClientHandshakerOptions& opts);
std::pair<std::unique_ptr<Handshaker>, Error> NewServerHandshaker(
    const ContextPtr& ctx, const std::shared_ptr<ClientConn>& cc, ConnPtr conn,
    const ServerHandshakerOptions& opts);

// The same over an already open stream (tests drive the handshaker with a scripted one).
std::unique_ptr<Handshaker> newHandshakerForTesting(std::unique_ptr<handshakeStream> stream,
                                                    ConnPtr conn, Side side,
                                                    std::optional<ClientHandshakerOptions> client,
                                                    std::optional<ServerHandshakerOptions> server);

// Handshakes holding a slot now (tests).
int concurrentHandshakesForTesting();

// Registers the record protocols the handshaker can negotiate; once per process, before the
// first handshake (dwex::Init runs it).
void Init();

}  // namespace zarn::credentials::dwex::internal::handshaker

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_HANDSHAKER_HANDSHAKER_H_
