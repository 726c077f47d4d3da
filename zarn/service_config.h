// SPDX-License-Identifier: Apache-2.0
// The service config: the JSON document a resolver (or the dial settings) hands the channel, and
// the records it is parsed into.
//
// Reading rules. Member names match the record fields ignoring ASCII letter case; members that
// match no field are ignored; when one field is given twice the later member wins, wholesale; a
// member whose value is JSON null leaves its field unset (and unsets an earlier duplicate).
// Integer fields take only JSON integer literals that fit 64 bits ("1.0" and "1e2" are refused);
// status codes are read as codes::UnmarshalJSON reads them. The whole document must be valid
// JSON (RFC 8259), members that are ignored included. A policy's entry of "loadBalancingConfig"
// is kept as the exact raw text of its value and handed to the policy's ConfigParser.
//
// Failures. parseServiceConfig returns an error and no record for: an empty text ("no JSON
// service config provided"); text that is not JSON or a member of the wrong JSON type (the
// reader's error; also logged as a warning "zarn: parseServiceConfig error unmarshaling %s due
// to %v"); a loadBalancingConfig entry without exactly one member; a policy's ParseConfig error;
// a malformed timeout or backoff duration; retry throttling out of range. An illegal retry policy
// only drops that policy, with a warning.
//
// Thread safety: the functions are pure apart from their log lines and the balancer registry
// lookups; a parsed ServiceConfig is immutable and shared between threads as
// std::shared_ptr<const ServiceConfig>.
#ifndef ZARN_SERVICE_CONFIG_H_
#define ZARN_SERVICE_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/error.h"
#include "zarn/codes/codes.h"
#include "zarn/serviceconfig/serviceconfig.h"

namespace zarn {

// Retry settings of one method; only valid policies are kept (see convertRetryPolicy).
struct retryPolicy {
  // Attempts in all, 2 to 5.
  int64_t maxAttempts = 0;
  // Both greater than zero.
  std::chrono::nanoseconds initialBackoff{0};
  std::chrono::nanoseconds maxBackoff{0};
  // Greater than zero.
  double backoffMultiplier = 0;
  // Not empty.
  std::set<codes::Code> retryableStatusCodes;

  bool operator==(const retryPolicy&) const = default;
};

// The settings of the methods a service-config entry names. Unset fields leave the call's own
// settings in force.
struct MethodConfig {
  std::optional<bool> WaitForReady;
  std::optional<std::chrono::nanoseconds> Timeout;
  // Largest request / response message in bytes.
  std::optional<int64_t> MaxReqSize;
  std::optional<int64_t> MaxRespSize;
  std::optional<zarn::retryPolicy> retryPolicy;

  bool operator==(const MethodConfig&) const = default;
};

struct retryThrottlingPolicy {
  double MaxTokens = 0;
  double TokenRatio = 0;

  bool operator==(const retryThrottlingPolicy&) const = default;
};

struct healthCheckConfig {
  std::string ServiceName;

  bool operator==(const healthCheckConfig&) const = default;
};

// The policy chosen from the document's loadBalancingConfig list.
struct lbConfig {
  // The policy name as written in the chosen entry (any letter case).
  std::string name;
  // The policy's parsed config; null when its builder parses no config.
  std::shared_ptr<const serviceconfig::LoadBalancingConfig> cfg;
};

class ServiceConfig final : public serviceconfig::Config {
 public:
  // The document's loadBalancingPolicy as written, used when no lbConfig was chosen.
  std::optional<std::string> LB;
  std::optional<zarn::lbConfig> lbConfig;
  // Keyed "/service/method", or "/service/" for a whole service.
  std::map<std::string, MethodConfig> Methods;
  std::optional<zarn::retryThrottlingPolicy> retryThrottling;
  std::optional<zarn::healthCheckConfig> healthCheckConfig;
  // The document exactly as given; two configs are the same config when these are equal.
  std::string rawJSONString;

 private:
  void isConfig() const override {}
};

// Parses a service-config document; see the file comment for the rules and the failures.
std::pair<std::shared_ptr<const ServiceConfig>, Error> parseServiceConfig(std::string_view js);

// A duration text: an optional signed whole number of seconds, optionally "." and up to nine
// fraction digits (also signed as written), then "s": "1s", "0.5s", "-1.5s" (which is -0.5s).
// No text gives no duration and no error; errors are "malformed duration %q" and
// "malformed duration %q: %v" (with the number reader's error).
std::pair<std::optional<std::chrono::nanoseconds>, Error> parseDuration(
    const std::optional<std::string>& s);

// The retry policy as the document gives it, every member in its raw form.
struct jsonRetryPolicy {
  int64_t MaxAttempts = 0;
  // Plain texts: an absent member is the empty text.
  std::string InitialBackoff;
  std::string MaxBackoff;
  double BackoffMultiplier = 0;
  std::vector<codes::Code> RetryableStatusCodes;

  // "{MaxAttempts:2 InitialBackoff:1s MaxBackoff:2s BackoffMultiplier:1.5
  // RetryableStatusCodes:[Unavailable]}", for log lines.
  std::string String() const;
};

// No policy gives none. A backoff that is not a duration text fails (an absent one is the empty
// text, so it fails too). A policy with maxAttempts below 2, a backoff or multiplier not above
// zero, or no retryable code is dropped with the warning
// "zarn: ignoring retry policy %v due to illegal configuration": none and no error. Otherwise
// the policy, maxAttempts lowered to 5.
std::pair<std::optional<retryPolicy>, Error> convertRetryPolicy(
    const std::optional<jsonRetryPolicy>& jrp);

// Stores parseServiceConfig in internal::ParseServiceConfig(). Part of the root package's
// start-up; idempotent.
void installParseServiceConfigHook();

}  // namespace zarn

#endif  // ZARN_SERVICE_CONFIG_H_
