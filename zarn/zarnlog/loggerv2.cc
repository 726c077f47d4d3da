// SPDX-License-Identifier: Apache-2.0
#include "zarn/zarnlog/loggerv2.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace zarn::zarnlog {
namespace {

// Turns log calls into dated lines and hands them to byte destinations. A call on loggerT picks
// the LineWriter of its severity, formats the arguments only if that writer has a destination, and
// Output then stamps the text and writes it to each one under the writer's lock. The factories at
// the end choose the destinations, either from the caller or from environment variables. Skipping
// unused severities relies on Discard returning the same object each time, because LineWriter
// recognises it by pointer.
class DiscardWriter final : public Writer {
 public:
  IOResult Write(const void*, size_t n) override { return {n, zarn::Error()}; }
};

class FdWriter final : public Writer {
 public:
  // The descriptor is borrowed: nothing here closes it.
  explicit FdWriter(int fd) : fd_(fd) {}
  IOResult Write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    // write may accept fewer bytes than asked. With n = 10 and a first result of 4, the next round
    // sends the remaining 6 from offset 4.
    while (done < n) {
      ssize_t w = ::write(fd_, p + done, n - done);
      if (w < 0) {
        // Interrupted before any byte was written, so the same range is tried again.
        if (errno == EINTR) continue;
        return {done, zarn::Error::New(std::string("write: ") + std::strerror(errno))};
      }
      done += static_cast<size_t>(w);
    }
    return {done, zarn::Error()};
  }

 private:
  const int fd_;
};

class MultiWriterImpl final : public Writer {
 public:
  explicit MultiWriterImpl(std::vector<std::shared_ptr<Writer>> ws) : ws_(std::move(ws)) {}
  IOResult Write(const void* buf, size_t n) override {
    IOResult first{n, zarn::Error()};
    for (const auto& w : ws_) {
      IOResult r = w->Write(buf, n);
      // Keeps the earliest failing result, its byte count included, and goes on to the remaining
      // writers. Without a failure the count is n, not the sum over the writers.
      if (r.second && !first.second) first = r;
    }
    return first;
  }

 private:
  const std::vector<std::shared_ptr<Writer>> ws_;
};

// One severity's output: the prefix, local date and time, the text, to each destination in order.
class LineWriter {
 public:
  LineWriter(const char* prefix, std::vector<std::shared_ptr<Writer>> destinations)
      : prefix_(prefix) {
    // Discarding destinations are dropped up front: a writer left with none skips the
    // formatting of its lines altogether, which keeps suppressed severities cheap.
    for (auto& d : destinations) {
      // Null is dropped here as well, so Output can call each stored destination without a check.
      // Duplicates are kept: a writer given twice gets the line twice.
      if (d != nullptr && d != Discard()) destinations_.push_back(std::move(d));
    }
  }

  bool Discards() const { return destinations_.empty(); }

  void Output(const std::string& text) {
    if (destinations_.empty()) return;
    std::string line;
    // 20 bytes for the date and time with their trailing blank, 1 for the newline.
    line.reserve(prefix_.size() + 20 + text.size() + 1);
    line += prefix_;
    AppendDateTime(line);
    line += text;
    // The prefix is never empty, so back() is valid even for empty text; such a line ends in the
    // stamp's blank and gets its newline here.
    if (line.back() != '\n') line += '\n';
    // Taken after the stamp was made, so two threads logging at once may write their lines
    // slightly out of time order.
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& d : destinations_) d->Write(line.data(), line.size());
  }

 private:
  static void AppendDateTime(std::string& out) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    ::localtime_r(&ts.tv_sec, &tm);
    char buf[32];
    // tm_year counts from 1900 and tm_mon from 0: 126 and 1 print as "2026/02".
    int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it wanted, which can exceed the buffer; the cap keeps append
    // within the bytes really written.
    if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? n : sizeof buf - 1);
  }

  // Constant after construction.
  const std::string prefix_;
  std::vector<std::shared_ptr<Writer>> destinations_;
  // Serialises this writer's lines so that they never interleave on a destination.
  std::mutex mu_;
};

// The values index loggerT::m_, so their order must match the order of its initialisers.
enum Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// The default logger: four line writers indexed by severity and the verbosity.
class loggerT final : public LoggerV2 {
 public:
  // The pointers are copied into several lists, not moved, because info is needed by all four
  // writers. LineWriter holds a mutex and can't be moved, so each element has to be built in
  // place.
  loggerT(std::shared_ptr<Writer> info, std::shared_ptr<Writer> warning,
          std::shared_ptr<Writer> error, int64_t v)
      : m_{LineWriter("INFO: ", {info}), LineWriter("WARNING: ", {info, warning}),
           LineWriter("ERROR: ", {info, warning, error}),
           LineWriter("FATAL: ", {info, warning, error})},
        v_(v) {}

  void Error(const std::vector<FmtArg>& a) override { Plain(kError, a); }
  void Errorf(std::string_view f, const std::vector<FmtArg>& a) override {
    Formatted(kError, f, a);
  }
  void Errorln(const std::vector<FmtArg>& a) override { Line(kError, a); }
  void Fatal(const std::vector<FmtArg>& a) override {
    Plain(kFatal, a);
    // Reached even when the fatal writer has no destination: the line is then skipped, but the
    // process still ends.
    std::_Exit(1);
  }
  void Fatalf(std::string_view f, const std::vector<FmtArg>& a) override {
    Formatted(kFatal, f, a);
    std::_Exit(1);
  }
  void Fatalln(const std::vector<FmtArg>& a) override {
    Line(kFatal, a);
    std::_Exit(1);
  }
  void Info(const std::vector<FmtArg>& a) override { Plain(kInfo, a); }
  void Infof(std::string_view f, const std::vector<FmtArg>& a) override { Formatted(kInfo, f, a); }
  void Infoln(const std::vector<FmtArg>& a) override { Line(kInfo, a); }
  bool V(int level) const override { return v_ >= level; }
  void Warning(const std::vector<FmtArg>& a) override { Plain(kWarning, a); }
  void Warningf(std::string_view f, const std::vector<FmtArg>& a) override {
    Formatted(kWarning, f, a);
  }
  void Warningln(const std::vector<FmtArg>& a) override { Line(kWarning, a); }

 private:
  void Plain(Severity s, const std::vector<FmtArg>& a) {
    // Asking Discards first avoids the cost of SprintList for a line nobody receives.
    if (!m_[s].Discards()) m_[s].Output(SprintList(a));
  }
  void Line(Severity s, const std::vector<FmtArg>& a) {
    if (!m_[s].Discards()) m_[s].Output(SprintlnList(a));
  }
  void Formatted(Severity s, std::string_view f, const std::vector<FmtArg>& a) {
    if (!m_[s].Discards()) m_[s].Output(FormatList(f, a));
  }

  LineWriter m_[4];
  const int64_t v_;
};

}  // namespace

std::shared_ptr<Writer> Discard() {
  // The pointer is deliberately never destroyed, so logging during static destruction still finds
  // it.
  static const auto* const d = new std::shared_ptr<Writer>(std::make_shared<DiscardWriter>());
  return *d;
}

std::shared_ptr<Writer> Stderr() {
  static const auto* const w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(2));
  return *w;
}

std::shared_ptr<Writer> MultiWriter(std::vector<std::shared_ptr<Writer>> destinations) {
  return std::make_shared<MultiWriterImpl>(std::move(destinations));
}

std::unique_ptr<LoggerV2> NewLoggerV2WithVerbosity(std::shared_ptr<Writer> info,
                                                   std::shared_ptr<Writer> warning,
                                                   std::shared_ptr<Writer> error,
                                                   int64_t verbosity) {
  return std::make_unique<loggerT>(std::move(info), std::move(warning), std::move(error),
                                   verbosity);
}

int64_t ParseVerbosity(const char* text) {
  if (text == nullptr) return 0;
  std::string_view s(text);
  // from_chars takes a '-' but not a '+'; a '+' may not be followed by another sign.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this test "+-1" would be read as -1 once the plus is gone.
    if (!s.empty() && s.front() == '-') return 0;
  }
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Parsing must consume the whole text: "0x10" yields 0 but stops at the x, and "2 " stops at the
  // blank. Out-of-range values are reported through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::unique_ptr<LoggerV2> newLoggerV2From(const char* severity, const char* verbosity,
                                          std::shared_ptr<Writer> std_err) {
  // At most one of the three becomes std_err, and the fan-out in loggerT does the rest. With
  // warning set, the WARNING, ERROR and FATAL writers each hold it once while INFO has none.
  // Setting two would print error lines twice.
  std::shared_ptr<Writer> info = Discard(), warning = Discard(), error = Discard();
  std::string_view level = severity != nullptr ? severity : "";
  if (level.empty() || level == "ERROR" || level == "error") {
    error = std_err;
  } else if (level == "WARNING" || level == "warning") {
    warning = std_err;
  } else if (level == "INFO" || level == "info") {
    info = std_err;
  }
  return NewLoggerV2WithVerbosity(std::move(info), std::move(warning), std::move(error),
                                  ParseVerbosity(verbosity));
}

std::unique_ptr<LoggerV2> newLoggerV2() {
  // The environment is read once, here; later changes don't affect the logger. getenv returns null
  // for an unset variable, which newLoggerV2From accepts.
  return newLoggerV2From(std::getenv("ZARNIX_LOG_SEVERITY_LEVEL"),
                         std::getenv("ZARNIX_LOG_VERBOSITY_LEVEL"), Stderr());
}

}  // namespace zarn::zarnlog
