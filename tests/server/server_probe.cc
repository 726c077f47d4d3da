// SPDX-License-Identifier: Apache-2.0
// Test-only program: a real Server with the server tests' small test service, on a free loopback
// port, for scripted clients (python3-h2) and load tools (h2load).
//
//   server_probe [--tls] [--max_streams=N]
//
// Prints "port <n>" once listening. Reads commands from standard input, one per line:
//   graceful   starts GracefulStop on a thread of its own; prints "graceful-stop returned" when
//              it returns
//   stop       runs Stop; prints "stop returned"
// At the end of standard input it stops the server, prints "serve returned: <error>" (or
// "<nil>") once Serve has returned, and exits 0.
//
// --tls serves with the test certificate server1.pem / server1.key from ZARN_TESTDATA_DIR.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "zarn/base/net.h"
#include "zarn/credentials/credentials.h"
#include "zarn/server.h"
#include "zarn/server_testing.h"

namespace {

std::mutex outMu;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> l(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool tls = false;
  uint32_t maxStreams = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--tls") {
      tls = true;
    } else if (a.rfind("--max_streams=", 0) == 0) {
      maxStreams = static_cast<uint32_t>(std::strtoul(a.c_str() + 14, nullptr, 10));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }

  std::vector<zarn::ServerOptionPtr> opts;
  if (tls) {
    const char* dir = std::getenv("ZARN_TESTDATA_DIR");
    std::string d = dir ? dir : ".";
    auto [creds, err] =
        zarn::credentials::NewServerTLSFromFile(d + "/server1.pem", d + "/server1.key");
    if (err) {
      std::fprintf(stderr, "credentials: %s\n", err.Text().c_str());
      return 1;
    }
    opts.push_back(zarn::Creds(creds));
  }
  if (maxStreams != 0) {
    opts.push_back(std::make_shared<zarn::funcServerOption>(
        [maxStreams](zarn::serverOptions* o) { o->maxConcurrentStreams = maxStreams; }));
  }
  auto server = zarn::NewServer(std::move(opts));
  zarn::RegisterTestServiceServer(server.get(), zarn::NewTestService());

  auto [lis, lerr] = zarn::ListenTCP("127.0.0.1:0");
  if (lerr) {
    std::fprintf(stderr, "listen: %s\n", lerr.Text().c_str());
    return 1;
  }
  std::string addr = lis->ListenAddr().String();
  Print("port " + addr.substr(addr.rfind(':') + 1));

  zarn::Error serveErr;
  std::shared_ptr<zarn::Listener> shared(std::move(lis));
  std::thread serving([&] { serveErr = server->Serve(shared); });

  std::vector<std::thread> stops;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "graceful") {
      stops.emplace_back([server] {
        server->GracefulStop();
        Print("graceful-stop returned");
      });
    } else if (line == "stop") {
      server->Stop();
      Print("stop returned");
    }
  }
  server->Stop();
  serving.join();
  for (auto& t : stops) t.join();
  Print("serve returned: " + serveErr.Text());
  return 0;
}
