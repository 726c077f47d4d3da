// SPDX-License-Identifier: Apache-2.0
// Package-level logging: every function forwards to the one installed LoggerV2.
//
// The installed logger is the default logger of newLoggerV2 (configured by
// "ZARNIX_LOG_SEVERITY_LEVEL" and "ZARNIX_LOG_VERBOSITY_LEVEL"), built on first use. With no
// variable set only error and fatal lines reach standard error. Logging never fails.
//
//   zarnlog::Info(a...)      values joined as Sprint joins them (zarn/base/format.h)
//   zarnlog::Infoln(a...)    values separated by single blanks
//   zarnlog::Infof(fmt, a...) printf-style with the system's placeholders
// and likewise Warning*, Error*; Fatal and Fatalf write their line and end the process with
// status 1 at once (std::_Exit: nothing after them runs, no clean-up). V(level) tells whether
// the installed logger's verbosity is at least `level`; guard detailed traces with it.
//
// Thread safety: all functions may be called from any thread at any time.
#ifndef ZARN_ZARNLOG_ZARNLOG_H_
#define ZARN_ZARNLOG_ZARNLOG_H_

#include <cstdlib>
#include <memory>
#include <string_view>

#include "zarn/base/format.h"
#include "zarn/zarnlog/loggerv2.h"

namespace zarn::zarnlog {

// The installed logger. The reference stays valid until the process ends.
LoggerV2& Logger();

// Installs `logger` (not null) for every later log call and returns the one installed before.
// Meant for tests, which restore the previous logger when done. Every logger ever installed is
// kept alive until the process ends, so a thread still logging through an earlier one is safe.
std::shared_ptr<LoggerV2> SetLoggerV2(std::shared_ptr<LoggerV2> logger);

template <typename... A>
void Info(const A&... a) {
  Logger().Info({FmtArg(a)...});
}
template <typename... A>
void Infof(std::string_view format, const A&... a) {
  Logger().Infof(format, {FmtArg(a)...});
}
template <typename... A>
void Infoln(const A&... a) {
  Logger().Infoln({FmtArg(a)...});
}
template <typename... A>
void Warning(const A&... a) {
  Logger().Warning({FmtArg(a)...});
}
template <typename... A>
void Warningf(std::string_view format, const A&... a) {
  Logger().Warningf(format, {FmtArg(a)...});
}
template <typename... A>
void Warningln(const A&... a) {
  Logger().Warningln({FmtArg(a)...});
}
template <typename... A>
void Error(const A&... a) {
  Logger().Error({FmtArg(a)...});
}
template <typename... A>
void Errorf(std::string_view format, const A&... a) {
  Logger().Errorf(format, {FmtArg(a)...});
}
template <typename... A>
void Errorln(const A&... a) {
  Logger().Errorln({FmtArg(a)...});
}
template <typename... A>
[[noreturn]] void Fatal(const A&... a) {
  Logger().Fatal({FmtArg(a)...});
  std::_Exit(1);
}
template <typename... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... a) {
  Logger().Fatalf(format, {FmtArg(a)...});
  std::_Exit(1);
}

inline bool V(int level) { return Logger().V(level); }

}  // namespace zarn::zarnlog

#endif  // ZARN_ZARNLOG_ZARNLOG_H_
