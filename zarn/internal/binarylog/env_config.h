// SPDX-License-Identifier: Apache-2.0
// The binary-log filter's text form and its parser (see binarylog.h for the rules).
//
// Errors name the rule: "invalid config: %q, %v" for a rule that does not parse, "invalid
// header/message length config: %q, %v" for a bad limit suffix of a method or service rule,
// "invalid config: %v" for a conflict ("conflicting global rules found", "conflicting rules for
// service %v found", "conflicting rules for method %v found"). One bad rule drops the whole
// filter, with one warning line.
//
// Thread safety: a built logger is immutable; getMethodLogger may be called from any thread.
#ifndef ZARN_INTERNAL_BINARYLOG_ENV_CONFIG_H_
#define ZARN_INTERNAL_BINARYLOG_ENV_CONFIG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "zarn/base/error.h"
#include "zarn/internal/binarylog/binarylog.h"

namespace zarn::internal::binarylog {

// The limits of one rule, in bytes; maxUInt = no limit.
struct methodLoggerConfig {
  uint64_t hdr = 0;
  uint64_t msg = 0;
};

// A parsed filter.
class logger final : public Logger {
 public:
  std::shared_ptr<MethodLogger> getMethodLogger(std::string_view methodName) const override;

  // One rule; an error leaves the tables as they were.
  Error fillMethodLoggerWithConfigString(std::string_view config);

  Error setDefaultMethodLogger(methodLoggerConfig ml);
  Error setServiceMethodLogger(const std::string& service, methodLoggerConfig ml);
  Error setMethodMethodLogger(const std::string& method, methodLoggerConfig ml);
  Error setBlacklist(const std::string& method);

 private:
  // The global rule.
  std::optional<methodLoggerConfig> all_;
  // Service name -> limits.
  std::unordered_map<std::string, methodLoggerConfig> services_;
  // Method key ("service/method") -> limits.
  std::unordered_map<std::string, methodLoggerConfig> methods_;
  // Excluded method keys.
  std::unordered_set<std::string> blacklist_;
};

// A filter from its text; null for an empty text (no message) or a bad one (one warning line
// "failed to parse binary log config: %v").
std::unique_ptr<Logger> NewLoggerFromConfigString(std::string_view s);

struct methodConfig {
  std::string service;
  // A word, or "*".
  std::string method;
  std::string suffix;
};
// Splits "service/method" plus an optional suffix; "%q contains invalid substring" otherwise.
std::pair<methodConfig, Error> parseMethodConfigAndSuffix(std::string_view c);
// The header and message limits of a suffix (the table in binarylog.h).
std::pair<methodLoggerConfig, Error> parseHeaderMessageLengthConfig(std::string_view c);
// "/service/method" -> service and method, split at the last "/".
std::pair<std::pair<std::string, std::string>, Error> parseMethodName(std::string_view methodName);

}  // namespace zarn::internal::binarylog

#endif  // ZARN_INTERNAL_BINARYLOG_ENV_CONFIG_H_
