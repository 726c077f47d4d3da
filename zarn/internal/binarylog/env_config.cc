// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/binarylog/env_config.h"

#include <re2/re2.h>

#include <charconv>

#include "zarn/base/format.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::binarylog {

namespace {

// The four patterns, compiled once. Latin-1 mode makes "." match any byte but a newline, so
// text that is not valid UTF-8 is matched byte by byte instead of failing to match; the patterns
// themselves are ASCII, and RE2's leftmost-first submatches are those a backtracking matcher
// finds first.
struct patterns {
  // In the first pattern the service group is greedy and accepts slashes, so "a.b/c/d" splits into
  // service "a.b/c" and method "d". The method ends at the first byte that is not a word character
  // and the rest becomes the suffix: "pkg.Svc/Get-x" matches here with suffix "-x" and is rejected
  // only by the suffix parser.
  patterns()
      : longMethodConfigRegexp(R"(^([\w./]+)/((?:\w+)|[*])(.+)?$)", options()),
        headerConfigRegexp(R"(^\{h(?::(\d+))?\}$)", options()),
        messageConfigRegexp(R"(^\{m(?::(\d+))?\}$)", options()),
        headerMessageConfigRegexp(R"(^\{h(?::(\d+))?;m(?::(\d+))?\}$)", options()) {}

  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }

  const RE2 longMethodConfigRegexp;
  const RE2 headerConfigRegexp;
  const RE2 messageConfigRegexp;
  const RE2 headerMessageConfigRegexp;
};

const patterns& regexps() {
  static const patterns* p = new patterns();
  return *p;
}

// Views the same bytes without copying, so the text must outlive the match.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Digits (as the patterns capture them) to a limit; an empty capture (no number given) is no
// limit.
std::pair<uint64_t, Error> limitOf(const std::string& digits) {
  if (digits.empty()) return {maxUInt, Error()};
  uint64_t v = 0;
  // The patterns capture digits only, so the one failure left is a number too big for 64 bits,
  // such as 18446744073709551616. Leading zeros are harmless: "007" gives 7.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return {0, Errorf("failed to convert %q to uint", digits)};
  }
  return {v, Error()};
}

}  // namespace

std::pair<methodConfig, Error> parseMethodConfigAndSuffix(std::string_view c) {
  methodConfig mc;
  if (!RE2::FullMatch(piece(c), regexps().longMethodConfigRegexp, &mc.service, &mc.method,
                      &mc.suffix)) {
    return {methodConfig{}, Errorf("%q contains invalid substring", c)};
  }
  return {std::move(mc), Error()};
}

std::pair<methodLoggerConfig, Error> parseHeaderMessageLengthConfig(std::string_view c) {
  // No suffix means no limit on either side, whereas a suffix naming one side sets the other to 0:
  // "{h:5}" gives {5, 0}. The three patterns exclude each other, so the order in which they are
  // tried does not matter.
  if (c.empty()) return {methodLoggerConfig{maxUInt, maxUInt}, Error()};
  const patterns& re = regexps();
  std::string h, m;
  if (RE2::FullMatch(piece(c), re.headerConfigRegexp, &h)) {
    auto [hdr, err] = limitOf(h);
    if (err) return {methodLoggerConfig{}, err};
    return {methodLoggerConfig{hdr, 0}, Error()};
  }
  if (RE2::FullMatch(piece(c), re.messageConfigRegexp, &m)) {
    auto [msg, err] = limitOf(m);
    if (err) return {methodLoggerConfig{}, err};
    return {methodLoggerConfig{0, msg}, Error()};
  }
  if (RE2::FullMatch(piece(c), re.headerMessageConfigRegexp, &h, &m)) {
    auto [hdr, herr] = limitOf(h);
    if (herr) return {methodLoggerConfig{}, herr};
    auto [msg, merr] = limitOf(m);
    if (merr) return {methodLoggerConfig{}, merr};
    return {methodLoggerConfig{hdr, msg}, Error()};
  }
  return {methodLoggerConfig{}, Errorf("%q contains invalid substring", c)};
}

std::pair<std::pair<std::string, std::string>, Error> parseMethodName(std::string_view name) {
  if (name.empty() || name[0] != '/') {
    return {{}, Error::New("invalid method name: should start with /")};
  }
  std::string_view rest = name.substr(1);
  // The last slash is also where the rule pattern splits a plain "service/method", so names and
  // rules produce comparable keys. "//" passes with both parts empty.
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) {
    return {{}, Error::New("invalid method name: suffix /method is missing")};
  }
  return {{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))}, Error()};
}

Error logger::setDefaultMethodLogger(methodLoggerConfig ml) {
  // The optional tells "no global rule" from a rule whose limits are both 0, such as "*{h:0;m:0}".
  if (all_) return Error::New("conflicting global rules found");
  all_ = ml;
  return Error();
}

Error logger::setServiceMethodLogger(const std::string& service, methodLoggerConfig ml) {
  // A repeated service is an error even when both rules carry the same limits.
  if (services_.count(service) != 0) {
    return Errorf("conflicting rules for service %v found", service);
  }
  services_.emplace(service, ml);
  return Error();
}

Error logger::setMethodMethodLogger(const std::string& method, methodLoggerConfig ml) {
  // Both tables are checked here and in setBlacklist, so a key is in at most one of them and the
  // order of the rules in the text cannot change the outcome.
  if (blacklist_.count(method) != 0 || methods_.count(method) != 0) {
    return Errorf("conflicting rules for method %v found", method);
  }
  methods_.emplace(method, ml);
  return Error();
}

Error logger::setBlacklist(const std::string& method) {
  if (blacklist_.count(method) != 0 || methods_.count(method) != 0) {
    return Errorf("conflicting rules for method %v found", method);
  }
  blacklist_.insert(method);
  return Error();
}

// The first byte picks the kind of rule, which is unambiguous because a service name can start
// with neither "-" nor "*". Each branch parses the whole rule before calling one setter, and a
// setter writes only after its conflict check; that is what keeps the tables unchanged on an
// error.
Error logger::fillMethodLoggerWithConfigString(std::string_view config) {
  if (config.empty()) return Error::New("empty string is not a valid method binary logging config");

  if (config[0] == '-') {
    auto [mc, err] = parseMethodConfigAndSuffix(config.substr(1));
    if (err) return Errorf("invalid config: %q, %v", config, err);
    if (mc.method == "*") {
      return Errorf("invalid config: %q, %v", config, "* not allowd in blacklist config");
    }
    if (!mc.suffix.empty()) {
      return Errorf("invalid config: %q, %v", config,
                    "header/message limit not allowed in blacklist config");
    }
    if (Error serr = setBlacklist(mc.service + "/" + mc.method)) {
      return Errorf("invalid config: %v", serr);
    }
    return Error();
  }

  if (config[0] == '*') {
    // Everything after the star must be a limit suffix, so "**" fails here on the second star.
    auto [ml, err] = parseHeaderMessageLengthConfig(config.substr(1));
    if (err) return Errorf("invalid config: %q, %v", config, err);
    if (Error serr = setDefaultMethodLogger(ml)) return Errorf("invalid config: %v", serr);
    return Error();
  }

  auto [mc, err] = parseMethodConfigAndSuffix(config);
  if (err) return Errorf("invalid config: %q, %v", config, err);
  auto [ml, lerr] = parseHeaderMessageLengthConfig(mc.suffix);
  if (lerr) return Errorf("invalid header/message length config: %q, %v", mc.suffix, lerr);
  Error serr = mc.method == "*" ? setServiceMethodLogger(mc.service, ml)
                                : setMethodMethodLogger(mc.service + "/" + mc.method, ml);
  if (serr) return Errorf("invalid config: %v", serr);
  return Error();
}

std::shared_ptr<MethodLogger> logger::getMethodLogger(std::string_view methodName) const {
  auto [sm, err] = parseMethodName(methodName);
  if (err) {
    zarnlog::Infof("binarylogging: failed to parse %q: %v", methodName, err);
    return nullptr;
  }
  const auto& [service, method] = sm;
  // Rebuilt without the leading slash, as the setters store it: "/pkg.Svc/Get" becomes
  // "pkg.Svc/Get".
  const std::string key = service + "/" + method;
  if (auto it = methods_.find(key); it != methods_.end()) {
    return newMethodLogger(it->second.hdr, it->second.msg);
  }
  if (blacklist_.count(key) != 0) return nullptr;
  if (auto it = services_.find(service); it != services_.end()) {
    return newMethodLogger(it->second.hdr, it->second.msg);
  }
  if (!all_) return nullptr;
  return newMethodLogger(all_->hdr, all_->msg);
}

std::unique_ptr<Logger> NewLoggerFromConfigString(std::string_view s) {
  // Without this return the loop would see one empty rule and log a warning for a filter that was
  // merely not set.
  if (s.empty()) return nullptr;
  auto l = std::make_unique<logger>();
  size_t start = 0;
  for (;;) {
    // A trailing comma leaves start at the end of the text, which substr accepts; the resulting
    // empty rule is then rejected, so "a/b," is a bad filter.
    size_t comma = s.find(',', start);
    std::string_view rule =
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The first error discards the logger together with the rules it already holds, and later
    // rules are not parsed.
    if (Error err = l->fillMethodLoggerWithConfigString(rule)) {
      zarnlog::Warningf("failed to parse binary log config: %v", err);
      return nullptr;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return l;
}

}  // namespace zarn::internal::binarylog
