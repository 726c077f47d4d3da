// SPDX-License-Identifier: Apache-2.0
#include "zarn/serviceconfig/serviceconfig.h"

namespace zarn::serviceconfig {

// Defines both marker classes' virtual destructors out of line, in one place.
Config::~Config() = default;
LoadBalancingConfig::~LoadBalancingConfig() = default;

}  // namespace zarn::serviceconfig
