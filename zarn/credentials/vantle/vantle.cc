// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/vantle/vantle.h"

#include <string_view>

#include "zarn/base/context.h"
#include "zarn/base/format.h"
#include "zarn/credentials/dwex/dwex.h"
#include "zarn/credentials/oauth/oauth.h"
#include "zarn/internal/oauth2/settings.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::credentials::vantle {

// One host serves both the metadata and the handshaker service; two settings that drift apart
// would send half of a bundle's connections elsewhere.
static_assert(std::string_view(internal::oauth2::kDefaultMetadataHost) ==
              std::string_view(dwex::kDefaultHandshakerHost));

namespace {

// The seed holds only the factory and lives on the stack. NewWithMode copies the factory into the
// bundle it returns, so nothing refers to the seed afterwards.
std::shared_ptr<Bundle> Derive(creds::Factory factory) {
  creds seed("", std::move(factory));
  // "fallback" always derives.
  return seed.NewWithMode("fallback").first;
}

}  // namespace

std::pair<std::shared_ptr<Bundle>, Error> creds::NewWithMode(const std::string& m) {
  // The new bundle gets its own copy of the factory, so it can derive further bundles itself, even
  // from "balancer", which never calls it.
  auto b = std::make_shared<creds>(m, newPerRPCCreds);
  if (m == "fallback") {
    b->transportCreds = NewTLS();
  } else if (m == "balancer" || m == "backend-from-balancer") {
    b->transportCreds = dwex::NewClientCreds(dwex::DefaultClientOptions());
  } else {
    return {nullptr, Errorf("unsupported mode: %v", m)};
  }
  // Reached only for a supported mode, so a rejected one costs no discovery. An empty factory is
  // skipped, and a null result is kept as "no per-call credentials".
  if (m != "balancer" && b->newPerRPCCreds) b->perRPCCreds = b->newPerRPCCreds();
  return {std::move(b), Error()};
}

std::shared_ptr<Bundle> NewDefaultCredentials() {
  return Derive([]() -> std::shared_ptr<credentials::PerRPCCredentials> {
    auto [ctx, cancel] = WithTimeout(Background(), tokenRequestTimeout);
    auto [perRPC, err] = oauth::NewApplicationDefault(ctx, {});
    // Called before the error check so that both outcomes release the context.
    cancel();
    if (err) {
      zarnlog::Warningf("vantle default creds: failed to create application oauth: %v", err);
      return nullptr;
    }
    return perRPC;
  });
}

std::shared_ptr<Bundle> NewNimbrelCredentials() {
  return Derive([] { return oauth::NewNimbrel(); });
}

}  // namespace zarn::credentials::vantle
