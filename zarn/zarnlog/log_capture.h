// SPDX-License-Identifier: Apache-2.0
// LogCapture: a test aid that records what the package-level log functions write.
//
// While a LogCapture lives, the installed logger is a default logger (NewLoggerV2WithVerbosity)
// whose info destination records lines, so every line of every severity is recorded once, in
// the order written. Its destructor reinstalls the logger that was installed before. Captures
// nest (destroy them in reverse order). Fatal lines still end the process.
//
// Thread safety: any thread may log while a capture is active; Lines and Messages may be called
// from any thread. Constructing and destroying captures is for one test thread.
#ifndef ZARN_ZARNLOG_LOG_CAPTURE_H_
#define ZARN_ZARNLOG_LOG_CAPTURE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zarn/zarnlog/loggerv2.h"

namespace zarn::zarnlog {

class LogCapture {
 public:
  explicit LogCapture(int64_t verbosity = 0);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line as written, without its final newline: "ERROR: 2026/02/03 14:05:00 text".
  std::vector<std::string> Lines() const;
  // Each line with its date and time removed: "ERROR: text".
  std::vector<std::string> Messages() const;

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<LoggerV2> previous_;
};

}  // namespace zarn::zarnlog

#endif  // ZARN_ZARNLOG_LOG_CAPTURE_H_
