// SPDX-License-Identifier: Apache-2.0
// Runs the logger probe as a real process with a chosen environment and checks its output and
// exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

// Spawns the probe binary once per case and compares its captured output and exit status with the
// expected text. RunProbe serves all the tests: it builds the child's environment and argument
// list, gives it two pipes, drains them through Slurp and then reaps it. Since each call starts a
// new process, the settings of one case cannot carry over into the next.
extern char** environ;

namespace {

const char kProbe[] = ZARN_BIN_DIR "/zarn_logger_probe";

// A default Outcome (status -1, empty strings) is also what a failed pipe or spawn yields, so a
// test expecting status 0 or 1 fails then.
struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Reads to end of file and then closes fd, so the caller gives it up. End of file comes only once
// no write end is open, which is why RunProbe closes its own copies first.
std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

// Runs the probe with this process's environment minus every ZARNIX_ variable, plus `env`.
Outcome RunProbe(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZARNIX_", 7) != 0) envs.emplace_back(*e);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // These are raw pointers into the strings of envs, so envs must be complete by now: a later
  // insertion could reallocate and leave them dangling.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {kProbe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  Outcome o;
  // O_CLOEXEC keeps the pipe descriptors themselves out of the child; the copies that dup2 makes
  // at 1 and 2 do not carry the flag and survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, kProbe, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ADD_FAILURE() << "posix_spawn " << kProbe << ": " << std::strerror(rc);
    return o;
  }
  // The probe writes far less than a pipe holds, so reading one pipe after the other is safe.
  o.out = Slurp(out[0]);
  o.err = Slurp(err[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return o;
}

const char kSeverity[] = "ZARNIX_LOG_SEVERITY_LEVEL=";
const char kVerbosity[] = "ZARNIX_LOG_VERBOSITY_LEVEL=";

TEST(LoggerProbeTest, WarningLevelShowsOneStampedWarningLine) {
  Outcome o = RunProbe({std::string(kSeverity) + "warning"}, {"warning", "text"});
  EXPECT_EQ(o.status, 0);
  // regex_match must cover the whole string, so a second line or a stray prefix fails the test.
  EXPECT_TRUE(
      std::regex_match(o.err, std::regex(R"(WARNING: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d text\n)")))
      << o.err;
  EXPECT_EQ(RunProbe({std::string(kSeverity) + "warning"}, {"info", "text"}).err, "");
}

TEST(LoggerProbeTest, DefaultLevelShowsOnlyErrors) {
  EXPECT_EQ(RunProbe({}, {"info", "text"}).err, "");
  EXPECT_EQ(RunProbe({}, {"warning", "text"}).err, "");
  Outcome o = RunProbe({}, {"error", "text"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(std::regex_match(o.err, std::regex(R"(ERROR: \S+ \S+ text\n)"))) << o.err;
}

TEST(LoggerProbeTest, FatalExitsOneWithoutCleanup) {
  Outcome o = RunProbe({}, {"fatal", "going down"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(std::regex_match(o.err, std::regex(R"(FATAL: \S+ \S+ going down\n)"))) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST(LoggerProbeTest, UnknownSeveritySpellingShowsNothingButFatalStillExits) {
  const std::string info = std::string(kSeverity) + "Info";
  Outcome e = RunProbe({info}, {"error", "text"});
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  Outcome f = RunProbe({info}, {"fatal", "text"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.out, "");
}

TEST(LoggerProbeTest, VerbosityFromTheEnvironment) {
  EXPECT_EQ(RunProbe({std::string(kVerbosity) + "2"}, {"v", "2", "3"}).out,
            "V(2)=true\nV(3)=false\n");
  // A value that is not a number gives the same result as no variable at all: V(0) holds and V(1)
  // does not.
  EXPECT_EQ(RunProbe({std::string(kVerbosity) + "many"}, {"v", "0", "1"}).out,
            "V(0)=true\nV(1)=false\n");
  EXPECT_EQ(RunProbe({}, {"v", "0", "1"}).out, "V(0)=true\nV(1)=false\n");
}

}  // namespace
