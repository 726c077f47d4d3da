// SPDX-License-Identifier: Apache-2.0
// dwex transport credentials: every connection is secured by a handshake that an outside
// handshaker service computes (reached over a plaintext channel, see internal/handshaker) and
// then speaks the dwex record protocol (internal/conn).
//
// dwex exists only on the tvc cloud platform. The first dwex credential of the process checks
// the machine once: where its manufacturer cannot be read the process ends; where it is not the
// platform every handshake fails with ErrUntrustedPlatform before anything is dialed.
//
// Thread safety: handshakes of one credential may run at once; OverrideServerName and Clone are
// called while a channel is being set up, before any handshake uses the object.
#ifndef ZARN_CREDENTIALS_DWEX_DWEX_H_
#define ZARN_CREDENTIALS_DWEX_DWEX_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/error.h"
#include "zarn/credentials/credentials.h"
#include "zarn/tvc/transport_security_common.pb.h"

namespace zarn::credentials::dwex {

// The handshaker service's host when none is configured: the cloud instance metadata server.
// A setting, so that a deployment elsewhere can name its own; the port is always 8080.
inline constexpr const char* kDefaultHandshakerHost = "metadata.vantle.internal";

struct ClientOptions {
  // The service accounts the client accepts as the server's identity.
  std::vector<std::string> TargetServiceAccounts;
  // host:port of the handshaker service; empty means the default.
  std::string HandshakerServiceAddress;
};

struct ServerOptions {
  std::string HandshakerServiceAddress;
};

ClientOptions DefaultClientOptions();
ServerOptions DefaultServerOptions();

// Neither fails. The first dwex credential of the process runs the platform check.
std::shared_ptr<TransportCredentials> NewClientCreds(const ClientOptions& opts);
std::shared_ptr<TransportCredentials> NewServerCreds(const ServerOptions& opts);

// What a dwex handshake learned, beyond AuthType ("dwex").
class AuthInfo : public credentials::AuthInfo {
 public:
  virtual std::string ApplicationProtocol() const = 0;
  virtual std::string LocalServiceAccount() const = 0;
  // The peer's range; null when it sent none.
  virtual const ::zarn::tvc::RpcProtocolVersions* PeerRPCVersions() const = 0;
  virtual std::string PeerServiceAccount() const = 0;
  virtual std::string RecordProtocol() const = 0;
  virtual ::zarn::tvc::SecurityLevel SecurityLevel() const = 0;
};

// "DWEX: untrusted platform. DWEX is only supported on TVC"
const Error& ErrUntrustedPlatform();

// The handshaker service address that empty options stand for.
std::string defaultHandshakerAddress();

// Version ranges: an absent version, or an absent field of one, counts as 0.
int compareRPCVersions(const ::zarn::tvc::RpcProtocolVersions_Version* v1,
                       const ::zarn::tvc::RpcProtocolVersions_Version* v2);
// Whether the two ranges overlap, and the highest version they share. Either range absent: an
// error line and no match.
std::pair<bool, std::optional<::zarn::tvc::RpcProtocolVersions_Version>> checkRPCVersions(
    const ::zarn::tvc::RpcProtocolVersions* local, const ::zarn::tvc::RpcProtocolVersions* peer);

// ---- Test seams ----

// The operating system the platform check takes the process for ("linux", "windows", ...).
void setRunningOSForTesting(std::string os);
// Replaces how the manufacturer text is read (the default reads the product-name file on
// Linux); the reader returns the text or an error.
using ManufacturerReader = std::function<std::pair<std::optional<std::string>, Error>()>;
void setManufacturerReaderForTesting(ManufacturerReader r);
// Runs the platform check as the first credential would (exits the process on a read
// failure) and returns whether the machine is the platform.
bool isRunningOnTVC();

// Runs the package start-up once: the handshaker's tables and the record protocols. Every program
// that uses dwex calls it first in main.
void Init();

}  // namespace zarn::credentials::dwex

#endif  // ZARN_CREDENTIALS_DWEX_DWEX_H_
