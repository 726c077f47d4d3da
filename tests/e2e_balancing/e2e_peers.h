// SPDX-License-Identifier: Apache-2.0
// Peers of the end-to-end balancing tests: counting backends (a real server running a tiny
// service that counts the calls it answered), dnsmasq serving a hosts file and records chosen
// by the test, and tinyproxy, each on free loopback ports.
//
// Thread safety: a test thread drives each peer; the counters may be read from any thread.
#ifndef TESTS_E2E_BALANCING_E2E_PEERS_H_
#define TESTS_E2E_BALANCING_E2E_PEERS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/dns/peer_process.h"
#include "zarn/base/context.h"
#include "zarn/base/net.h"
#include "zarn/clientconn.h"
#include "zarn/codes/codes.h"
#include "zarn/metadata/metadata.h"
#include "zarn/peer/peer.h"
#include "zarn/server.h"
#include "zarn/server_testing.h"
#include "zarn/status/status.h"

namespace zarn::e2e {

inline constexpr char kUnaryMethod[] = "/zarn.servertest.TestService/UnaryCall";

// Answers UnaryCall with the backend's own address as the body and counts the calls, the
// "lb-token" values they carried ("<none>" for a call without one) and the client addresses
// they came from (one per connection).
class countingService final : public TestServiceServer {
 public:
  explicit countingService(std::string name) : name_(std::move(name)) {}
  std::pair<std::unique_ptr<servertest::EchoResponse>, Error> UnaryCall(
      const ContextPtr& ctx, const servertest::EchoRequest&) override {
    std::string token = "<none>";
    if (auto [md, ok] = metadata::FromIncomingContext(ctx); ok && md) {
      if (auto v = md->Get("lb-token"); !v.empty()) token = v[0];
    }
    std::string from;
    if (auto [p, ok] = peer::FromContext(ctx); ok && p) from = p->Addr.address;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tokens_[token]++;
      peers_.insert(from);
    }
    calls_.fetch_add(1);
    auto r = std::make_unique<servertest::EchoResponse>();
    r->set_body(name_);
    return {std::move(r), Error()};
  }
  Error StreamingInputCall(ServerStream&) override { return unimplemented(); }
  Error StreamingOutputCall(const servertest::EchoRequest&, ServerStream&) override {
    return unimplemented();
  }
  Error FullDuplexCall(ServerStream&) override { return unimplemented(); }
  int calls() const { return calls_.load(); }
  std::map<std::string, int> tokens() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tokens_;
  }
  std::set<std::string> peers() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peers_;
  }

 private:
  static Error unimplemented() { return status::NewError(codes::Code::Unimplemented, "unused"); }
  const std::string name_;
  std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  std::map<std::string, int> tokens_;  // guarded by mu_
  std::set<std::string> peers_;        // guarded by mu_
};

// A server on one listener, serving the counting service until Stop (or destruction).
class CountingBackend {
 public:
  explicit CountingBackend(std::unique_ptr<Listener> lis)
      : addr_(lis->ListenAddr().address),
        service_(std::make_shared<countingService>(addr_)),
        server_(NewServer()) {
    RegisterTestServiceServer(server_.get(), service_);
    std::shared_ptr<Listener> l = std::move(lis);
    thread_ = std::thread([s = server_, l] { s->Serve(l); });
  }
  ~CountingBackend() { Stop(); }
  CountingBackend(const CountingBackend&) = delete;
  CountingBackend& operator=(const CountingBackend&) = delete;

  // Closes the listener and every connection; returns once the server has stopped.
  void Stop() {
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& addr() const { return addr_; }
  int calls() const { return service_->calls(); }
  std::map<std::string, int> tokens() const { return service_->tokens(); }
  std::set<std::string> peers() const { return service_->peers(); }

 private:
  const std::string addr_;
  const std::shared_ptr<countingService> service_;
  const std::shared_ptr<Server> server_;
  std::thread thread_;
};

// A backend on a free port of `host`.
inline std::unique_ptr<CountingBackend> StartBackend(const std::string& host) {
  auto [l, err] = ListenTCP(host + ":0");
  if (err) return nullptr;
  return std::make_unique<CountingBackend>(std::move(l));
}

inline std::string PortOf(const std::string& hostport) {
  return hostport.substr(hostport.rfind(':') + 1);
}

// Backends on the same free port of each host; empty when no common port was found.
inline std::vector<std::unique_ptr<CountingBackend>> StartBackendsOnOnePort(
    const std::vector<std::string>& hosts) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto [first, err] = ListenTCP(hosts[0] + ":0");
    if (err) continue;
    std::string port = PortOf(first->ListenAddr().address);
    std::vector<std::unique_ptr<Listener>> ls;
    ls.push_back(std::move(first));
    for (size_t i = 1; i < hosts.size(); ++i) {
      auto [l, lerr] = ListenTCP(hosts[i] + ":" + port);
      if (lerr) break;
      ls.push_back(std::move(l));
    }
    if (ls.size() != hosts.size()) continue;
    std::vector<std::unique_ptr<CountingBackend>> out;
    for (auto& l : ls) out.push_back(std::make_unique<CountingBackend>(std::move(l)));
    return out;
  }
  return {};
}

// One unary call; the answering backend's address, or the call's error.
inline std::pair<std::string, Error> CallOnce(const std::shared_ptr<ClientConn>& cc,
                                              std::vector<CallOptionPtr> opts,
                                              Duration timeout = std::chrono::seconds(20)) {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  servertest::EchoRequest req;
  servertest::EchoResponse reply;
  Error err = cc->Invoke(ctx, kUnaryMethod, req, &reply, std::move(opts));
  cancel();
  return {reply.body(), err};
}

// Whether some line contains every one of the needles.
inline bool AnyLineHas(const std::vector<std::string>& lines,
                       std::initializer_list<std::string> needles) {
  for (const auto& l : lines) {
    bool all = true;
    for (const auto& n : needles) all = all && l.find(n) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// A port free for both UDP and TCP on 127.0.0.1, or 0.
inline int FreeDualPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(u, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      close(u);
      continue;
    }
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(t);
    close(u);
    if (ok) return ntohs(sa.sin_port);
  }
  return 0;
}

// dnsmasq on a free loopback port, answering for the domain "test" only: names from `hosts`
// (hosts-file lines), plus the extra record flags (--srv-host=..., --txt-record=...). Every
// query is logged.
class Dnsmasq {
 public:
  Dnsmasq(const std::string& hosts, const std::vector<std::string>& records) {
    char tmpl[] = "/tmp/zarn-e2e-dns-XXXXXX";
    dir_ = mkdtemp(tmpl);
    chmod(dir_.c_str(), 0755);  // dnsmasq reads the file after dropping privileges
    hosts_ = dir_ + "/hosts";
    std::ofstream(hosts_) << hosts;
    chmod(hosts_.c_str(), 0644);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = FreeDualPort();
      if (port == 0) continue;
      std::vector<std::string> args = {"dnsmasq",
                                       "--port=" + std::to_string(port),
                                       "--listen-address=127.0.0.1",
                                       "--bind-interfaces",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "--conf-file=/dev/null",
                                       "--pid-file=",
                                       "--local=/test/",
                                       "--addn-hosts=" + hosts_};
      args.insert(args.end(), records.begin(), records.end());
      args.insert(args.end(), {"--log-queries", "--keep-in-foreground", "--log-facility=-"});
      proc_ = std::make_unique<testing::PeerProcess>();
      if (!proc_->Start(args)) continue;
      if (proc_->WaitForLine("read " + hosts_)) port_ = port;
    }
  }
  ~Dnsmasq() {
    proc_.reset();
    unlink(hosts_.c_str());
    rmdir(dir_.c_str());
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  bool ok() const { return port_ != 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  testing::PeerProcess& log() { return *proc_; }

 private:
  std::string dir_, hosts_;
  int port_ = 0;
  std::unique_ptr<testing::PeerProcess> proc_;
};

// tinyproxy on a free loopback port, optionally asking for basic authentication (user "user",
// password "pass").
class Tinyproxy {
 public:
  explicit Tinyproxy(bool basicAuth) {
    char tmpl[] = "/tmp/zarn-e2e-proxy-XXXXXX";
    dir_ = mkdtemp(tmpl);
    conf_ = dir_ + "/tinyproxy.conf";
    for (int attempt = 0; attempt < 5 && port_.empty(); ++attempt) {
      std::string port;
      {
        auto [l, err] = ListenTCP("127.0.0.1:0");
        if (err) continue;
        port = PortOf(l->ListenAddr().address);
      }
      std::ofstream(conf_) << "Port " << port << "\nListen 127.0.0.1\nTimeout 20\n"
                           << "LogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                           << (basicAuth ? "BasicAuth user pass\n" : "");
      proc_ = std::make_unique<testing::PeerProcess>();
      if (!proc_->Start({"tinyproxy", "-d", "-c", conf_})) continue;
      if (proc_->WaitForLine("Accepting connections")) port_ = port;
    }
  }
  ~Tinyproxy() {
    proc_.reset();
    unlink(conf_.c_str());
    rmdir(dir_.c_str());
  }
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  bool ok() const { return !port_.empty(); }
  std::string addr() const { return "127.0.0.1:" + port_; }
  testing::PeerProcess& log() { return *proc_; }

 private:
  std::string dir_, conf_, port_;
  std::unique_ptr<testing::PeerProcess> proc_;
};

}  // namespace zarn::e2e

#endif  // TESTS_E2E_BALANCING_E2E_PEERS_H_
