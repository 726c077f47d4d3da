// SPDX-License-Identifier: Apache-2.0
// The load-report hook: turns a call's trailer metadata into a load report for the balancer.
//
// One process-wide parser slot, which nothing fills in this system, so Parse gives an empty
// report for every call.
//
// Thread safety: Parse may be called from any thread; SetParser is for start-up.
#ifndef ZARN_INTERNAL_BALANCERLOAD_LOAD_H_
#define ZARN_INTERNAL_BALANCERLOAD_LOAD_H_

#include <any>
#include <memory>

#include "zarn/metadata/metadata.h"

namespace zarn::internal::balancerload {

class Parser {
 public:
  virtual ~Parser() = default;
  // The load report carried by the trailer metadata, or an empty value. Safe for concurrent use.
  virtual std::any Parse(const metadata::MD& md) const = 0;
};

// Installs the parser (null removes it).
void SetParser(std::shared_ptr<const Parser> parser);

// The installed parser's report for `md`, or an empty value when none is installed.
std::any Parse(const metadata::MD& md);

}  // namespace zarn::internal::balancerload

#endif  // ZARN_INTERNAL_BALANCERLOAD_LOAD_H_
