// SPDX-License-Identifier: Apache-2.0
// Runs the binary-log probe as a real process with a chosen filter and log severity, and checks
// what it selects and what it logs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

// Starts the probe as a child process with a controlled environment and compares its exit status,
// stdout and stderr with exact expectations. RunProbe builds the environment and argument arrays,
// spawns the child with two pipes, drains them through Slurp and then reaps the child. The tests
// differ in the filter and severity variables they pass in. Because the filter is read at process
// start, each run needs a fresh child, and call ids begin again with it.
extern char** environ;

namespace {

// ZARN_BIN_DIR must expand to a string literal, since it is joined to the file name by literal
// concatenation.
const char kProbe[] = ZARN_BIN_DIR "/zarn_binarylog_probe";

// The default status of -1 is also what a failed pipe or spawn returns, so a test that expects 0
// fails instead of passing on empty output.
struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Takes over fd and closes it. End of file arrives once no process holds the write end any more,
// so the caller must close its own copy first.
std::string Slurp(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is neither an end nor an
    // error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return s;
}

// Runs the probe with this process's environment, minus the logger's and the filter's variables,
// plus `env`.
Outcome RunProbe(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  // Inherited settings are dropped so that the developer's shell can't change the result; the
  // compared lengths, 7 and 23, cover the whole prefix including its last character.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZARNIX_", 7) != 0 &&
        std::strncmp(*e, "ZARN_BINARY_LOG_FILTER=", 23) != 0) {
      envs.emplace_back(*e);
    }
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // envp and argv hold bare pointers into the strings of envs and argv_s, so both vectors must be
  // complete before the pointers are taken and must outlive the spawn.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {kProbe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  Outcome o;
  // Close-on-exec keeps the original pipe ends out of the probe; the copies that dup2 puts on
  // descriptors 1 and 2 don't inherit the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return o;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, kProbe, &fa, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next, before any read; otherwise Slurp would wait for an
  // end of file that can't come.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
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
  // A probe killed by a signal has no exit code and is reported as -1.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return o;
}

const std::string kFilter = "ZARN_BINARY_LOG_FILTER=";
const std::string kWarning = "ZARNIX_LOG_SEVERITY_LEVEL=warning";
// Matches a stamp such as "2024/01/02 03:04:05 ", including the space after it.
const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST(BinarylogProbeTest, BadFilterWarnsOnceAtStartAndLogsNothing) {
  struct Case {
    std::string filter;
    std::string error;
  };
  // The error texts are spliced into a regex, hence the escaped braces in the last one. Its
  // length, 18446744073709551616, is 2^64, one more than a 64-bit unsigned integer can hold.
  for (
      const Case& c : std::vector<Case>{
          {"a/b,a/b", "invalid config: conflicting rules for method a/b found"},
          {"*,*", "invalid config: conflicting global rules found"},
          {"a/b{h:18446744073709551616}",
           R"(invalid header/message length config: "\{h:18446744073709551616\}", failed to convert "18446744073709551616" to uint)"}}) {
    SCOPED_TRACE(c.filter);
    // No method asked: the warning comes from start-up alone.
    Outcome start = RunProbe({kFilter + c.filter, kWarning}, {});
    EXPECT_EQ(start.status, 0);
    // regex_match has to cover the whole of stderr, so a second warning or any other line fails
    // the test.
    EXPECT_TRUE(std::regex_match(
        start.err,
        std::regex("WARNING: " + kStamp + "failed to parse binary log config: " + c.error + "\n")))
        << start.err;
    // One bad rule disables the whole filter: neither the method it names nor an unrelated one
    // gets a logger.
    Outcome o = RunProbe({kFilter + c.filter, kWarning}, {"/a/b", "/x/y"});
    EXPECT_EQ(o.out, "/a/b none\n/x/y none\n");
  }
}

TEST(BinarylogProbeTest, WarningIsHiddenAtTheDefaultSeverity) {
  Outcome o = RunProbe({kFilter + "*,*"}, {"/a/b"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "/a/b none\n");
}

TEST(BinarylogProbeTest, UnsetOrEmptyFilterLogsNothingAndSaysNothing) {
  // The first environment leaves the variable unset; the second sets it with nothing after the
  // equals sign.
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{kWarning}, std::vector<std::string>{kFilter, kWarning}}) {
    Outcome o = RunProbe(env, {"/a/b"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "/a/b none\n");
  }
}

// Put takes the service rule with a header limit of 8 and no message bytes, Get is excluded by the
// minus rule, and /other/Get matches nothing. Methods without a logger use up no id, so /other/Put
// gets 2.
TEST(BinarylogProbeTest, GoodFilterSelectsMethodsAndCallIdsStartAtOne) {
  Outcome o = RunProbe({kFilter + "pkg.Svc/*{h:8},-pkg.Svc/Get,other/Put{m:16}", kWarning},
                       {"/pkg.Svc/Put", "/pkg.Svc/Get", "/other/Get", "/other/Put"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "/pkg.Svc/Put call=1 hdr=8 msg=0\n"
            "/pkg.Svc/Get none\n"
            "/other/Get none\n"
            "/other/Put call=2 hdr=0 msg=16\n");
}

// A name without a leading slash is reported and skipped, and the run goes on: the next method
// still gets id 1, with no limits because the bare star sets none.
TEST(BinarylogProbeTest, MalformedMethodNameLeavesAnInfoLine) {
  Outcome o = RunProbe({kFilter + "*", "ZARNIX_LOG_SEVERITY_LEVEL=info"}, {"nope", "/a/b"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "nope none\n/a/b call=1 hdr=all msg=all\n");
  EXPECT_TRUE(std::regex_match(
      o.err,
      std::regex(
          "INFO: " + kStamp +
          R"(binarylogging: failed to parse "nope": invalid method name: should start with /)"
          "\n")))
      << o.err;
}

}  // namespace
