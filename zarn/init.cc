// SPDX-License-Identifier: Apache-2.0
// The start-up of the client channel's package: the registrations and hooks every dialing
// program needs before its first dial, kept apart from the channel itself so that it is the one
// place that names the resolver and balancer packages it registers.
#include <mutex>

#include "zarn/clientconn.h"
#include "zarn/dialoptions.h"
#include "zarn/encoding/proto/proto.h"
#include "zarn/internal/internal.h"
#include "zarn/pickfirst.h"
#include "zarn/resolver/passthrough/passthrough.h"
#include "zarn/service_config.h"
#include "zarn/status/status.h"

namespace zarn {

void InitChannel() {
  static std::once_flag once;
  std::call_once(once, [] {
    encoding::proto::Init();
    internal::StatusRawProto().Set(status::statusRawProto);
    internal::WithResolverBuilder().Set(
        [](std::shared_ptr<resolver::Builder> b) { return withResolverBuilder(std::move(b)); });
    internal::WithHealthCheckFunc().Set(
        [](internal::HealthChecker f) { return withHealthCheckFunc(std::move(f)); });
    registerPickFirst();
    resolver::passthrough::Init();
    installParseServiceConfigHook();
  });
}

}  // namespace zarn
