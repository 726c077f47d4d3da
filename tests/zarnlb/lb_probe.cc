// SPDX-License-Identifier: Apache-2.0
// Test-only probe: a load balancer on our own server, for the programs' zarnlb test.
//
//   lb_probe -backends=HOST:PORT=TOKEN,... [-port=0]
//
// Listens on every interface, prints "port <n>" on stdout once listening, and answers every
// BalanceLoad stream with an initial response (no load reports) and one server list naming the
// backends in the given order (IPv4 hosts), each with its token. Each stream prints
// "stream name=<initial request name> authority=<:authority>" on stdout. Runs until its
// standard input closes, then stops the server and exits 0.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn/balancer/zarnlb/zarn_lb_v1/load_balancer_service.h"
#include "zarn/base/flags.h"
#include "zarn/base/net.h"
#include "zarn/base/wait.h"
#include "zarn/keepalive/keepalive.h"
#include "zarn/metadata/metadata.h"
#include "zarn/server.h"

namespace {

namespace v1 = zarn::balancer::zarnlb::zarn_lb_v1;

class Balancer final : public v1::LoadBalancerServer {
 public:
  explicit Balancer(zarn::lb::v1::ServerList list) : list_(std::move(list)) {}

  zarn::Error BalanceLoad(v1::LoadBalancer_BalanceLoadServer& stream) override {
    auto [init, err] = stream.Recv();
    if (err) return err;
    std::string authority;
    if (auto [md, ok] = zarn::metadata::FromIncomingContext(stream.Context()); ok && md) {
      if (auto a = md->Get(":authority"); !a.empty()) authority = a[0];
    }
    {
      std::lock_guard<std::mutex> lock(outMu_);
      std::printf("stream name=%s authority=%s\n", init->initial_request().name().c_str(),
                  authority.c_str());
      std::fflush(stdout);
    }
    zarn::lb::v1::LoadBalanceResponse resp;
    resp.mutable_initial_response();
    if (zarn::Error e = stream.Send(resp)) return e;
    zarn::lb::v1::LoadBalanceResponse list;
    *list.mutable_server_list() = list_;
    if (zarn::Error e = stream.Send(list)) return e;
    // Holds the stream (the policy would reconnect at once otherwise) until the client ends it.
    for (;;) {
      auto [req, rerr] = stream.Recv();
      if (rerr) return zarn::Error();
    }
  }

 private:
  const zarn::lb::v1::ServerList list_;
  std::mutex outMu_;
};

// "HOST:PORT=TOKEN,..." as server-list entries; false on a malformed item.
bool parseBackends(const std::string& text, zarn::lb::v1::ServerList* out) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = item.find('='), colon = item.rfind(':', eq);
    if (eq == std::string::npos || colon == std::string::npos) return false;
    in_addr ip{};
    if (inet_pton(AF_INET, item.substr(0, colon).c_str(), &ip) != 1) return false;
    const int port = std::atoi(item.substr(colon + 1, eq - colon - 1).c_str());
    if (port < 1 || port > 65535) return false;
    auto* s = out->add_servers();
    s->set_ip_address(std::string(reinterpret_cast<const char*>(&ip), sizeof ip));
    s->set_port(port);
    s->set_load_balance_token(item.substr(eq + 1));
  }
  return out->servers_size() > 0;
}

}  // namespace

int main(int argc, char** argv) {
  zarn::FlagSet flags("lb_probe");
  std::string* backends = flags.String("backends", "", "HOST:PORT=TOKEN,... to list");
  int* port = flags.Int("port", 0, "The port to listen on (0: any free one)");
  flags.ParseOrExit(argc, argv);
  zarn::lb::v1::ServerList list;
  if (!parseBackends(*backends, &list)) {
    std::fprintf(stderr, "-backends: want HOST:PORT=TOKEN,...\n");
    return 2;
  }
  // The policy pings every 20 s even without a call; tolerate that.
  auto tolerant = std::make_shared<zarn::funcServerOption>([](zarn::serverOptions* o) {
    o->keepalivePolicy.MinTime = std::chrono::seconds(10);
    o->keepalivePolicy.PermitWithoutStream = true;
  });
  std::shared_ptr<zarn::Server> server = zarn::NewServer({tolerant});
  v1::RegisterLoadBalancerServer(server.get(), std::make_shared<Balancer>(std::move(list)));
  auto [lis, err] = zarn::ListenTCP(":" + std::to_string(*port));
  if (err) {
    std::fprintf(stderr, "listen: %s\n", err.Text().c_str());
    return 1;
  }
  const std::string addr = lis->ListenAddr().address;
  std::printf("port %s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);
  std::shared_ptr<zarn::Listener> l(std::move(lis));
  std::thread serve([server, l] { (void)server->Serve(l); });
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  server->Stop();
  serve.join();
  return 0;
}
