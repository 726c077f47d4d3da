// SPDX-License-Identifier: Apache-2.0
// Test-only program: a Server with the interop test service and the server tests' test service,
// mounted with ServeHTTP as the handler of the generic HTTP/2 server on a free loopback port.
//
//   handler_probe [--tls]
//
// Prints "port <n>" once listening. Reads commands from standard input, one per line:
//   graceful   starts GracefulStop on a thread of its own; prints "graceful-stop returned" when
//              it returns
//   stop       runs Stop; prints "stop returned"
// At the end of standard input it stops the server and the HTTP server and exits 0.
//
// --tls serves with the test certificate server1.pem / server1.key.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/net.h"
#include "zarn/credentials/credentials.h"
#include "zarn/encoding/proto/proto.h"
#include "zarn/internal/transport/httpserver/server.h"
#include "zarn/interop/test_server.h"
#include "zarn/interop/zarn_testing/test_service.h"
#include "zarn/server.h"
#include "zarn/server_testing.h"
#include "zarn/testdata/testdata.h"

namespace {

namespace httpserver = zarn::internal::transport::httpserver;

std::mutex outMu;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> l(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  zarn::encoding::proto::Init();
  bool tls = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--tls") {
      tls = true;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  std::shared_ptr<zarn::credentials::TransportCredentials> creds;
  if (tls) {
    auto [c, err] = zarn::credentials::NewServerTLSFromFile(zarn::testdata::Path("server1.pem"),
                                                            zarn::testdata::Path("server1.key"));
    if (err) {
      std::fprintf(stderr, "credentials: %s\n", err.Text().c_str());
      return 1;
    }
    creds = c;
  }

  std::shared_ptr<zarn::Server> server = zarn::NewServer();
  zarn::interop::zarn_testing::RegisterTestServiceServer(server.get(),
                                                         zarn::interop::NewTestServer());
  zarn::RegisterTestServiceServer(server.get(), zarn::NewTestService());

  auto listened = zarn::ListenTCP("127.0.0.1:0");
  if (listened.second) {
    std::fprintf(stderr, "listen: %s\n", listened.second.Text().c_str());
    return 1;
  }
  std::unique_ptr<zarn::Listener> lis = std::move(listened.first);
  std::string addr = lis->ListenAddr().String();

  httpserver::Server http(
      [server](httpserver::ResponseWriter& w, httpserver::Request& r) { server->ServeHTTP(w, r); });
  std::thread serving([&] {
    if (creds) {
      http.Serve(*lis, creds);
    } else {
      http.Serve(*lis);
    }
  });
  Print("port " + addr.substr(addr.rfind(':') + 1));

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
  http.Close();
  serving.join();
  for (auto& t : stops) t.join();
  return 0;
}
