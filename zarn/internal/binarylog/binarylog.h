// SPDX-License-Identifier: Apache-2.0
// binarylog: which calls get a binary log, as the process-wide filter from the environment
// variable "ZARN_BINARY_LOG_FILTER" says, and the method logger of each logged call.
//
// The filter is read once, on the first of Init() or GetMethodLogger(); a program calls Init()
// early in main so that a bad filter's warning ("failed to parse binary log config: ...") comes
// at start. Unset, empty or invalid means no call is logged. Changing the variable later has no
// effect.
//
// Filter text: rules separated by "," (no blanks). "*" logs every method; "svc/*" every method
// of a service; "svc/method" one method; "-svc/method" excludes one method. A rule other than an
// exclusion may end with limits: "{h}" / "{h:N}" keep every / N header value bytes and no
// message bytes; "{m}" / "{m:M}" keep message bytes only; "{h;m}", "{h:N;m}", "{h;m:M}",
// "{h:N;m:M}" both. Without a suffix nothing is cut. For one call the method rule wins, then an
// exclusion, then the service rule, then the global rule.
//
// Thread safety: every function may be called from any thread; the filter is immutable once
// read.
#ifndef ZARN_INTERNAL_BINARYLOG_BINARYLOG_H_
#define ZARN_INTERNAL_BINARYLOG_BINARYLOG_H_

#include <memory>
#include <string_view>

#include "zarn/internal/binarylog/method_logger.h"
#include "zarn/internal/binarylog/sink.h"

namespace zarn::internal::binarylog {

// A parsed filter.
class Logger {
 public:
  virtual ~Logger() = default;
  // A new method logger (with a new call id) for the full method name ("/service/method") when
  // the filter selects it; null otherwise, and for a name that is not of that form (with one
  // info line "binarylogging: failed to parse %q: %v").
  virtual std::shared_ptr<MethodLogger> getMethodLogger(std::string_view methodName) const = 0;
};

// Reads "ZARN_BINARY_LOG_FILTER" unless already read. Idempotent.
void Init();

// The method logger of one call: null when there is no filter or it does not select the method.
// Called once per call, by either side, with the method path as it travels on the wire.
std::shared_ptr<MethodLogger> GetMethodLogger(std::string_view methodName);

// A filter logging every method without limits ("*"). Nothing in the programs uses it.
const Logger& AllLogger();

}  // namespace zarn::internal::binarylog

#endif  // ZARN_INTERNAL_BINARYLOG_BINARYLOG_H_
