// SPDX-License-Identifier: Apache-2.0
#include "zarn/zarnlog/zarnlog.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "zarn/base/fatal.h"

namespace zarn::zarnlog {
namespace {

struct Installed {
  Installed() {
    std::shared_ptr<LoggerV2> first(newLoggerV2());
    current.store(first.get(), std::memory_order_release);
    kept.push_back(std::move(first));
  }
  // Guards kept and serialises installs.
  std::mutex mu;
  // Every logger ever installed; never shrinks, so a reference from Logger() stays valid.
  std::vector<std::shared_ptr<LoggerV2>> kept;
  // The logger in use. Release on store, acquire on load: a reader sees the logger built.
  std::atomic<LoggerV2*> current{nullptr};
};

// Built on first use and never destroyed, so threads that log while the process exits still
// find a live logger.
Installed& State() {
  static Installed* const state = new Installed();
  return *state;
}

}  // namespace

LoggerV2& Logger() { return *State().current.load(std::memory_order_acquire); }

std::shared_ptr<LoggerV2> SetLoggerV2(std::shared_ptr<LoggerV2> logger) {
  ZARN_CHECK(logger != nullptr);
  Installed& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  LoggerV2* prev = s.current.load(std::memory_order_relaxed);
  std::shared_ptr<LoggerV2> prev_owner;
  for (const auto& l : s.kept) {
    if (l.get() == prev) prev_owner = l;
  }
  bool known = false;
  for (const auto& l : s.kept) known = known || l == logger;
  s.current.store(logger.get(), std::memory_order_release);
  if (!known) s.kept.push_back(std::move(logger));
  return prev_owner;
}

}  // namespace zarn::zarnlog
