// SPDX-License-Identifier: Apache-2.0
// Credential bundles for the cloud platform: TLS for direct connections, dwex for the
// connections a remote balancer is involved in, and per-call credentials from the
// application-default credentials (NewDefaultCredentials) or the virtual machine's default
// service account (NewNimbrelCredentials).
//
// Thread safety: a bundle is immutable once made; every operation may be called from any thread.
// Deriving a bundle for a mode with per-call credentials calls the factory, which for the default
// bundle runs a discovery and blocks the caller meanwhile.
#ifndef ZARN_CREDENTIALS_VANTLE_VANTLE_H_
#define ZARN_CREDENTIALS_VANTLE_VANTLE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/credentials/credentials.h"

namespace zarn::credentials::vantle {

// How long the default bundle's discovery of the application-default credentials may take.
inline constexpr std::chrono::seconds tokenRequestTimeout{30};

// The one bundle type. Modes and what they hold:
//   "fallback"               NewTLS() and a new object from the factory
//   "balancer"               dwex client credentials of dwex::DefaultClientOptions(), no per-call
//   "backend-from-balancer"  dwex client credentials (their own object) and a new factory object
// Making dwex credentials runs dwex's once-per-process platform check.
class creds final : public Bundle {
 public:
  using Factory = std::function<std::shared_ptr<credentials::PerRPCCredentials>()>;

  creds(std::string mode, Factory newPerRPCCreds)
      : mode(std::move(mode)), newPerRPCCreds(std::move(newPerRPCCreds)) {}

  // A new bundle for mode, sharing only the factory; "unsupported mode: %v" for any other text
  // (case matters). This bundle is not changed.
  std::pair<std::shared_ptr<Bundle>, Error> NewWithMode(const std::string& mode) override;
  std::shared_ptr<credentials::PerRPCCredentials> PerRPCCredentials() override {
    return perRPCCreds;
  }
  std::shared_ptr<credentials::TransportCredentials> TransportCredentials() override {
    return transportCreds;
  }

  // Constant once NewWithMode has returned the bundle.
  const std::string mode;  // empty in the seed bundle a constructor derives from
  std::shared_ptr<credentials::TransportCredentials> transportCreds;
  std::shared_ptr<credentials::PerRPCCredentials> perRPCCreds;  // may be null
  const Factory newPerRPCCreds;                                 // may return null
};

// A "fallback" bundle whose per-call credentials come from the application-default credentials
// (discovered with a 30 s bound, no scopes). Never fails: a failed discovery logs the warning
// "vantle default creds: failed to create application oauth: %v" and leaves the bundle without
// per-call credentials.
std::shared_ptr<Bundle> NewDefaultCredentials();
// A "fallback" bundle whose per-call credentials are oauth::NewNimbrel(). Never fails.
std::shared_ptr<Bundle> NewNimbrelCredentials();

}  // namespace zarn::credentials::vantle

#endif  // ZARN_CREDENTIALS_VANTLE_VANTLE_H_
