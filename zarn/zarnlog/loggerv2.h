// SPDX-License-Identifier: Apache-2.0
// LoggerV2: the leveled-logger contract, and the default logger built from the environment.
//
// A logger has four severities (info, warning, error, fatal), each in a plain form (values
// joined, a blank only between two neighbours of which neither is a string), a line form (a blank
// between every two values) and a formatted form (printf-style, see zarn/base/format.h), plus the
// verbosity check V that guards detailed traces.
//
// The default logger (NewLoggerV2WithVerbosity) owns four line writers, one per severity. A line
// writer writes "SEVERITY: YYYY/MM/DD HH:MM:SS text\n" (local date and time; no second newline
// when the text already ends with one) to each of its destinations in order, one Write per
// destination, under its own lock, so that lines of one severity never interleave. A line of one
// severity reaches the destinations of its own severity and of every lower one. Destination write
// errors are ignored: logging never fails.
//
// Fatal operations write their line and then end the process with status 1 at once, through
// std::_Exit: no destructor, atexit handler or pending clean-up of the calling thread runs.
//
// Thread safety: every operation of every logger here may be called from any thread at any time.
#ifndef ZARN_ZARNLOG_LOGGERV2_H_
#define ZARN_ZARNLOG_LOGGERV2_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "zarn/base/format.h"
#include "zarn/base/io.h"

namespace zarn::zarnlog {

class LoggerV2 {
 public:
  virtual ~LoggerV2() = default;

  virtual void Error(const std::vector<FmtArg>& args) = 0;
  virtual void Errorf(std::string_view format, const std::vector<FmtArg>& args) = 0;
  virtual void Errorln(const std::vector<FmtArg>& args) = 0;
  // The fatal forms of the default logger never return. Another implementation may return; the
  // package-level Fatal functions end the process then.
  virtual void Fatal(const std::vector<FmtArg>& args) = 0;
  virtual void Fatalf(std::string_view format, const std::vector<FmtArg>& args) = 0;
  virtual void Fatalln(const std::vector<FmtArg>& args) = 0;
  virtual void Info(const std::vector<FmtArg>& args) = 0;
  virtual void Infof(std::string_view format, const std::vector<FmtArg>& args) = 0;
  virtual void Infoln(const std::vector<FmtArg>& args) = 0;
  // True when the logger's verbosity is at least `level`.
  virtual bool V(int level) const = 0;
  virtual void Warning(const std::vector<FmtArg>& args) = 0;
  virtual void Warningf(std::string_view format, const std::vector<FmtArg>& args) = 0;
  virtual void Warningln(const std::vector<FmtArg>& args) = 0;
};

// Output destinations. Each is safe to use from several line writers at once.
// Accepts every write and drops the bytes. Always the same object, so writers can skip it.
std::shared_ptr<Writer> Discard();
// Standard error (fd 2); one write() per Write, retried only to finish a partial write.
std::shared_ptr<Writer> Stderr();
// Writes each Write to every destination in order; the first failure is reported, but every
// destination is still written.
std::shared_ptr<Writer> MultiWriter(std::vector<std::shared_ptr<Writer>> destinations);

// The default logger over three destinations (null means Discard()):
//   info lines    -> info
//   warning lines -> info, warning
//   error lines   -> info, warning, error
//   fatal lines   -> info, warning, error, then the process ends with status 1.
// The verbosity is stored unchanged; V(level) is verbosity >= level.
std::unique_ptr<LoggerV2> NewLoggerV2WithVerbosity(std::shared_ptr<Writer> info,
                                                   std::shared_ptr<Writer> warning,
                                                   std::shared_ptr<Writer> error,
                                                   int64_t verbosity);

// The default logger configured from "ZARNIX_LOG_SEVERITY_LEVEL" and
// "ZARNIX_LOG_VERBOSITY_LEVEL" (see newLoggerV2From).
std::unique_ptr<LoggerV2> newLoggerV2();

// newLoggerV2 with the two variables' values given (null = unset) and the destination that
// stands for standard error. Severity: unset, "", "ERROR" or "error" sends error lines (and
// fatal) to `std_err`; "WARNING" or "warning" sends warning lines and above; "INFO" or "info"
// every line; any other spelling sends nothing anywhere. Verbosity: ParseVerbosity.
std::unique_ptr<LoggerV2> newLoggerV2From(const char* severity, const char* verbosity,
                                          std::shared_ptr<Writer> std_err);

// A decimal integer with an optional leading '+' or '-' and nothing else; 0 when `text` is null,
// empty, not such a number, or out of the 64-bit range.
int64_t ParseVerbosity(const char* text);

}  // namespace zarn::zarnlog

#endif  // ZARN_ZARNLOG_LOGGERV2_H_
