// SPDX-License-Identifier: Apache-2.0
// PeerProcess: a test peer (dnsmasq, tinyproxy) run as a child process whose standard output and
// error are collected line by line, so a test can wait for a log line instead of sleeping.
//
// Thread safety: one test thread drives it; lines are collected on a thread of its own.
#ifndef TESTS_DNS_PEER_PROCESS_H_
#define TESTS_DNS_PEER_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zarn::testing {

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Spawns args[0] (looked up in PATH) with the arguments; false when it cannot be started.
  bool Start(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int r = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (r != 0) {
      close(out[0]);
      pid_ = -1;
      return false;
    }
    fd_ = out[0];
    reader_ = std::thread([this] { Collect(); });
    return true;
  }

  // Waits until some line contains `needle`, or the process ended, or the timeout passed.
  // Returns whether the line was seen.
  bool WaitForLine(std::string_view needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return HasLocked(needle) || ended_; }) &&
           HasLocked(needle);
  }

  // Waits until at least `n` lines contain `needle` (bounded like WaitForLine).
  bool WaitForCount(std::string_view needle, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    auto count = [&] {
      size_t c = 0;
      for (const auto& l : lines_) c += l.find(needle) != std::string::npos;
      return c;
    };
    return cv_.wait_for(lock, timeout, [&] { return count() >= n || ended_; }) && count() >= n;
  }

  bool Has(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu_);
    return HasLocked(needle);
  }

  // Lines containing `needle`.
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::string Output() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  bool Ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  bool HasLocked(std::string_view needle) const {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  void Collect() {
    std::string partial;
    char buf[4096];
    while (true) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      std::lock_guard<std::mutex> lock(mu_);
      while ((nl = partial.find('\n')) != std::string::npos) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  bool ended_ = false;              // guarded by mu_: the output pipe closed
};

}  // namespace zarn::testing

#endif  // TESTS_DNS_PEER_PROCESS_H_
