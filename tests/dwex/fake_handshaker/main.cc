// SPDX-License-Identifier: Apache-2.0
// dwex_fake_handshaker: the fake handshaker service (fake_handshaker.h) served in plaintext on
// a loopback port, for tests that run the dwex credentials in real processes.
//
//   dwex_fake_handshaker --port=P [--key=HEX] [--fault=F]
//
// --port=0 lets the system choose. Prints "port <n>" on standard output once listening, and
// runs until standard input ends or SIGTERM (or SIGINT) arrives; then it stops the server and
// exits 0. A rejected command line exits 2; a port that cannot be listened on exits 1.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tests/dwex/fake_handshaker/fake_handshaker.h"
#include "zarn/base/flags.h"
#include "zarn/base/net.h"
#include "zarn/encoding/proto/proto.h"
#include "zarn/server.h"

namespace {

namespace fake = dwex_fake_handshaker;

[[noreturn]] void Reject(const std::string& why, const zarn::FlagSet& flags) {
  std::fprintf(stderr, "%s\n%s", why.c_str(), flags.Usage().c_str());
  std::exit(2);
}

// Waits for the end of standard input or a stop signal; sigfd reads the blocked signals.
void WaitForStop(int sigfd) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sigfd, POLLIN, 0}};
  char buf[4096];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of input, or an input that cannot be read any more: either way nobody can tell
      // us to stop through it.
      if (n <= 0) return;
    }
  }
}

int run(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and the signals reach
  // only the signalfd.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::perror("sigprocmask");
    return 1;
  }
  const int sigfd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigfd < 0) {
    std::perror("signalfd");
    return 1;
  }

  zarn::encoding::proto::Init();

  zarn::FlagSet flags("dwex_fake_handshaker");
  int* port = flags.Int("port", 0, "The loopback port to serve on (0: chosen by the system)");
  std::string* key =
      flags.String("key", "", "key_data of every result, in hex (default: the 44 bytes 00..2b)");
  std::string* fault = flags.String(
      "fault", "", "One fault: status, consumed, short_key, protocol, versions, no_versions, hold");
  flags.ParseOrExit(argc, argv);

  fake::Options opts;
  if (*port < 0 || *port > 65535) Reject("invalid port " + std::to_string(*port), flags);
  if (!key->empty()) {
    std::optional<std::string> k = fake::ParseHex(*key);
    if (!k) Reject("invalid key " + *key + ": not hex", flags);
    opts.key = std::move(*k);
  }
  std::optional<fake::Fault> f = fake::ParseFault(*fault);
  if (!f) Reject("unknown fault " + *fault, flags);
  opts.fault = *f;

  auto [lis, err] = zarn::ListenTCP("127.0.0.1:" + std::to_string(*port));
  if (err) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  const std::string addr = lis->ListenAddr().String();

  std::shared_ptr<zarn::Server> server = zarn::NewServer();
  zarn::credentials::dwex::internal::proto::zarn_tvc::RegisterHandshakerServiceServer(
      server.get(), fake::NewFakeHandshaker(std::move(opts)));
  std::shared_ptr<zarn::Listener> shared(std::move(lis));
  std::thread serving([server, shared] {
    // Only the main thread stops the server; a stop that came before Serve started (input
    // already ended) reads as ErrServerStopped.
    zarn::Error serr = server->Serve(shared);
    if (serr && !(serr == zarn::ErrServerStopped())) {
      std::fprintf(stderr, "serve: %s\n", serr.Text().c_str());
      std::_Exit(1);
    }
  });
  std::printf("port %s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);

  WaitForStop(sigfd);
  server->Stop();
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
