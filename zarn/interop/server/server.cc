// SPDX-License-Identifier: Apache-2.0
// The interop test server: serves zarn.testing.TestService on one TCP port of every interface,
// in plaintext or over TLS, until it is killed or its accept loop fails.
#include "zarn/server.h"

#include <memory>
#include <string>
#include <vector>

#include "zarn/balancer/roundrobin/round_robin.h"
#include "zarn/base/flags.h"
#include "zarn/base/net.h"
#include "zarn/credentials/credentials.h"
#include "zarn/credentials/dwex/dwex.h"
#include "zarn/encoding/proto/proto.h"
#include "zarn/internal/binarylog/binarylog.h"
#include "zarn/interop/test_server.h"
#include "zarn/interop/zarn_testing/test_service.h"
#include "zarn/resolver/dns/dns_resolver.h"
#include "zarn/testdata/testdata.h"
#include "zarn/zarnlog/zarnlog.h"

namespace {

namespace zarnlog = zarn::zarnlog;

int run(int argc, char** argv) {
  // Registration never happens in static initialisers: do it before anything else. The server
  // carries no client channel, so only the codec of the framework's start-up applies here.
  zarn::encoding::proto::Init();
  zarn::resolver::dns::Init();
  zarn::balancer::roundrobin::Init();
  zarn::internal::binarylog::Init();
  zarn::credentials::dwex::Init();

  zarn::FlagSet flags("server");
  bool* useTLS = flags.Bool("use_tls", false, "Connection uses TLS if true, else plain TCP");
  bool* useDWEX = flags.Bool("use_dwex", false,
                             "Connection uses DWEX if true (this option can only be used on TVC)");
  std::string* dwexHSAddr =
      flags.String("dwex_handshaker_service_address", "", "DWEX handshaker Zarn service address");
  std::string* certFile = flags.String("tls_cert_file", "", "The TLS cert file");
  std::string* keyFile = flags.String("tls_key_file", "", "The TLS key file");
  int* port = flags.Int("port", 10000, "The server port");
  flags.ParseOrExit(argc, argv);

  if (*useTLS && *useDWEX) zarnlog::Fatalf("use_tls and use_dwex cannot be both set to true");

  auto [lis, err] = zarn::ListenTCP(":" + std::to_string(*port));
  if (err) zarnlog::Fatalf("failed to listen: %v", err);

  std::vector<zarn::ServerOptionPtr> opts;
  if (*useTLS) {
    std::string cert = certFile->empty() ? zarn::testdata::Path("server1.pem") : *certFile;
    std::string key = keyFile->empty() ? zarn::testdata::Path("server1.key") : *keyFile;
    auto [creds, cerr] = zarn::credentials::NewServerTLSFromFile(cert, key);
    if (cerr) zarnlog::Fatalf("Failed to generate credentials %v", cerr);
    opts.push_back(zarn::Creds(creds));
  } else if (*useDWEX) {
    zarn::credentials::dwex::ServerOptions o = zarn::credentials::dwex::DefaultServerOptions();
    if (!dwexHSAddr->empty()) o.HandshakerServiceAddress = *dwexHSAddr;
    opts.push_back(zarn::Creds(zarn::credentials::dwex::NewServerCreds(o)));
  }

  std::shared_ptr<zarn::Server> server = zarn::NewServer(std::move(opts));
  zarn::interop::zarn_testing::RegisterTestServiceServer(server.get(),
                                                         zarn::interop::NewTestServer());
  zarn::Error serr = server->Serve(std::shared_ptr<zarn::Listener>(std::move(lis)));
  zarnlog::Fatalf("error serve %v", serr);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
