// SPDX-License-Identifier: Apache-2.0
#include "zarn/zarnlog/log_capture.h"

#include <mutex>
#include <utility>

#include "zarn/zarnlog/zarnlog.h"

namespace zarn::zarnlog {

// Collects log lines in memory by standing in as the info destination of a temporary logger. The
// LogCapture constructor installs that logger and keeps the previous one, which the destructor
// puts back. Log calls reach Write, and Lines and Messages work on copies taken under the
// recorder's lock.
class LogCapture::Recorder final : public Writer {
 public:
  IOResult Write(const void* buf, size_t n) override {
    std::string line(static_cast<const char*>(buf), n);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
    return {n, zarn::Error()};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

LogCapture::LogCapture(int64_t verbosity) : recorder_(std::make_shared<Recorder>()) {
  // Info receives lines of every severity, so null for the other two avoids recording a line
  // twice.
  previous_ = SetLoggerV2(NewLoggerV2WithVerbosity(recorder_, nullptr, nullptr, verbosity));
}

LogCapture::~LogCapture() { SetLoggerV2(previous_); }

std::vector<std::string> LogCapture::Lines() const { return recorder_->Lines(); }

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (std::string& line : recorder_->Lines()) {
    // "SEVERITY: " then "YYYY/MM/DD HH:MM:SS " (20 bytes).
    size_t colon = line.find(": ");
    if (colon != std::string::npos && line.size() >= colon + 2 + 20) {
      // In "ERROR: 2026/02/03 14:05:00 text" the colon is at 5, so 20 bytes go from offset 7 and
      // "ERROR: text" remains.
      line.erase(colon + 2, 20);
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace zarn::zarnlog
