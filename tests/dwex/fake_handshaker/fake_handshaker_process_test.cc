// SPDX-License-Identifier: Apache-2.0
// dwex_fake_handshaker as a process: its command line, the "port" line, a handshake through the
// stub against it, and a clean exit at the end of standard input or at SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/dwex/fake_handshaker/fake_handshaker.h"
#include "zarn/call_options.h"
#include "zarn/clientconn.h"
#include "zarn/credentials/dwex/internal/proto/zarn_tvc/handshaker_client.h"

extern char** environ;

namespace dwex_fake_handshaker {
namespace {

const char kProgram[] = ZARN_BIN_DIR "/dwex_fake_handshaker";
// How long a process may take to print its port or to exit; far above what either needs.
constexpr int kBoundMs = 20000;

// One running dwex_fake_handshaker with pipes on its standard input and output.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args) {
    std::vector<std::string> argvS = {kProgram};
    argvS.insert(argvS.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvS) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = posix_spawn(&pid_, kProgram, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn " << kProgram << ": " << std::strerror(rc);
      pid_ = -1;
    }
  }

  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    CloseStdin();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The first line of standard output, without its newline; nullopt when the output ends or
  // the bound passes first.
  std::optional<std::string> ReadLine() {
    std::string line;
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, kBoundMs) <= 0) return std::nullopt;
      char c;
      ssize_t n = ::read(stdout_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when the process was killed by a signal or outlived the bound.
  int Wait() {
    if (pid_ <= 0) return -1;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int ready = ::poll(&p, 1, kBoundMs);
      ::close(pidfd);
      if (ready <= 0) return -1;
    }
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// The port of a started process, or 0.
int PortOf(Process& p) {
  std::optional<std::string> line = p.ReadLine();
  if (!line || line->rfind("port ", 0) != 0) {
    ADD_FAILURE() << "no port line, got: " << line.value_or("<end of output>");
    return 0;
  }
  return std::stoi(line->substr(5));
}

zarn_tvc::HandshakerReq ClientStart() {
  zarn_tvc::HandshakerReq r;
  zarn_tvc::StartClientHandshakeReq* s = r.mutable_client_start();
  s->set_handshake_security_protocol(zarn_tvc::DWEX);
  s->add_application_protocols("zarn");
  s->add_record_protocols("DWEXRP_GCM_AES128_REKEY");
  return r;
}

// A client handshake against the process on `port`: the second response, or nullopt.
std::optional<zarn_tvc::HandshakerResp> ClientHandshake(int port) {
  zarn::InitChannel();
  auto [cc, err] = zarn::Dial("127.0.0.1:" + std::to_string(port), {zarn::WithInsecure()});
  if (err) {
    ADD_FAILURE() << err.Text();
    return std::nullopt;
  }
  std::optional<zarn_tvc::HandshakerResp> out;
  auto [ctx, cancel] = zarn::WithTimeout(zarn::Background(), std::chrono::milliseconds(kBoundMs));
  auto [s, serr] =
      zarn_tvc::NewHandshakerServiceClient(cc)->DoHandshake(ctx, {zarn::FailFast(false)});
  if (serr) {
    ADD_FAILURE() << serr.Text();
  } else {
    zarn_tvc::HandshakerReq next;
    next.mutable_next()->set_in_bytes(std::string(kServerHello));
    EXPECT_TRUE(s->Send(ClientStart()).ok());
    auto [first, ferr] = s->Recv();
    EXPECT_TRUE(ferr.ok()) << ferr.Text();
    if (first) {
      EXPECT_EQ(first->out_frames(), kClientHello);
    }
    EXPECT_TRUE(s->Send(next).ok());
    auto [done, derr] = s->Recv();
    EXPECT_TRUE(derr.ok()) << derr.Text();
    if (done) out = *done;
  }
  cancel();
  (void)cc->Close();
  return out;
}

TEST(FakeHandshakerProcessTest, ServesUntilStdinEnds) {
  Process p({"--port=0", "--key=" + std::string(96, 'a'), "--fault=versions"});
  const int port = PortOf(p);
  ASSERT_GT(port, 0);
  std::optional<zarn_tvc::HandshakerResp> r = ClientHandshake(port);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result().key_data(), std::string(48, '\xaa'));
  EXPECT_EQ(r->result().peer_rpc_versions().max_rpc_version().major(), 3u);
  EXPECT_EQ(r->result().peer_identity().service_account(), kServerServiceAccount);
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(FakeHandshakerProcessTest, ExitsCleanlyOnSigterm) {
  Process p({"--port=0"});
  const int port = PortOf(p);
  ASSERT_GT(port, 0);
  std::optional<zarn_tvc::HandshakerResp> r = ClientHandshake(port);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result().key_data(), DefaultKey());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(FakeHandshakerProcessTest, InputEndedBeforeServingExitsCleanly) {
  Process p({"--port=0"});
  // Usually seen before the accept loop has started, so the stop comes first.
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(FakeHandshakerProcessTest, RejectedCommandLinesExitTwo) {
  const std::vector<std::string> rejected[] = {
      {"--fault=bogus"}, {"--key=abc"}, {"--key=zz"}, {"--port=70000"},
      {"--port=-1"},     {"--unknown"}, {"extra"},
  };
  for (const std::vector<std::string>& args : rejected) {
    SCOPED_TRACE(args[0]);
    Process p(args);
    EXPECT_EQ(p.Wait(), 2);
  }
}

}  // namespace
}  // namespace dwex_fake_handshaker
