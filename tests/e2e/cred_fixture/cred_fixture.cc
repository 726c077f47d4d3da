// SPDX-License-Identifier: Apache-2.0
// The credential fixture: one test-only program holding the interop test service (plaintext or
// TLS) that reports who a call's token belongs to, a fake OAuth token endpoint and a fake
// instance metadata server, all on loopback. One program, so that the service knows every token
// its fakes issued.
//
// It writes the key files the client reads (their "token_uri" names the fake endpoint), prints
// one line "cred_fixture ready service=H:P token=URL metadata=H:P" on standard output once every
// listener is up, and runs until SIGTERM or SIGINT. GET /_fixture/state on the token endpoint's
// port answers the request counts and every secret the fixture saw, as JSON; it is not counted.
//
// Fakes, in mode "ok":
//   POST /token  the JWT-bearer grant (assertion signed by the test key, iss = the test account,
//                aud = this URL): a token for sub with the assertion's scope; the refresh grant
//                (the refresh token, client id and secret of the user file): a token for
//                -user_account.
//   GET /metadata/v1/service-accounts/default/token[?scopes=a,b] with "Nbx-Metadata-Request: 1":
//                a token for -metadata_account with the scopes joined by blanks (-metadata_scope
//                when none are asked for).
// Mode "refuse" answers 400 invalid_grant (token) or 403 (metadata); "hang" never answers.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cred_fixture/fake_http.h"
#include "tests/e2e/cred_fixture/fixture_service.h"
#include "zarn/base/flags.h"
#include "zarn/base/net.h"
#include "zarn/credentials/credentials.h"
#include "zarn/encoding/proto/proto.h"
#include "zarn/interop/zarn_testing/test_service.h"
#include "zarn/server.h"
#include "zarn/testdata/testdata.h"
#include "zarn/zarnlog/zarnlog.h"

namespace {

namespace e2e = zarn::e2e;
namespace zarnlog = zarn::zarnlog;
using json = nlohmann::json;

constexpr const char* kJWTBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr const char* kMetadataPath = "/metadata/v1/service-accounts/default/token";

e2e::HTTPResponse jsonAnswer(int status, const json& j) {
  return e2e::HTTPResponse{status, "application/json", j.dump(), false};
}

e2e::HTTPResponse tokenAnswer(const std::string& token) {
  return jsonAnswer(200, {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}});
}

e2e::HTTPResponse oauthError(const std::string& code) { return jsonAnswer(400, {{"error", code}}); }

struct fakes {
  std::string mode_token, mode_metadata;
  std::string token_url;
  std::string sa_email;
  std::string user_account, user_client_id, user_client_secret, user_refresh_token;
  std::string metadata_account, metadata_scope;
  std::shared_ptr<e2e::Issuer> issuer;
  std::shared_ptr<const e2e::JWTVerifier> verifier;
  int token_requests = 0, metadata_requests = 0;  // only the server's thread touches them

  e2e::HTTPResponse token(const e2e::HTTPRequest& r) {
    if (r.method == "GET" && r.path == "/_fixture/state") {
      return jsonAnswer(200, {{"token_requests", token_requests},
                              {"metadata_requests", metadata_requests},
                              {"secrets", issuer->Secrets()}});
    }
    if (r.path != "/token") return jsonAnswer(404, {{"error", "not_found"}});
    ++token_requests;
    if (mode_token == "hang") return e2e::HTTPResponse{200, "", "", true};
    if (mode_token == "refuse") return oauthError("invalid_grant");
    if (r.method != "POST") return oauthError("invalid_request");
    std::map<std::string, std::string> form = e2e::ParseForm(r.body);
    const std::string grant = form["grant_type"];
    if (grant == kJWTBearer) {
      issuer->Saw(form["assertion"]);
      if (!verifier) return oauthError("invalid_grant");
      auto [claims, err] = verifier->Verify(form["assertion"]);
      if (err || claims.value("iss", "") != sa_email || claims.value("aud", "") != token_url ||
          !claims.contains("exp") || !claims["exp"].is_number_integer() ||
          !claims.contains("iat") || !claims["iat"].is_number_integer()) {
        return oauthError("invalid_grant");
      }
      return tokenAnswer(issuer->Issue(claims.value("sub", ""), claims.value("scope", "")));
    }
    if (grant == "refresh_token") {
      issuer->Saw(form["refresh_token"]);
      issuer->Saw(form["client_secret"]);
      if (user_refresh_token.empty() || form["refresh_token"] != user_refresh_token ||
          form["client_id"] != user_client_id || form["client_secret"] != user_client_secret) {
        return oauthError("invalid_grant");
      }
      return tokenAnswer(issuer->Issue(user_account, ""));
    }
    return oauthError("unsupported_grant_type");
  }

  e2e::HTTPResponse metadata(const e2e::HTTPRequest& r) {
    if (r.path != kMetadataPath) return jsonAnswer(404, {{"error", "not_found"}});
    ++metadata_requests;
    if (mode_metadata == "hang") return e2e::HTTPResponse{200, "", "", true};
    auto h = r.headers.find("nbx-metadata-request");
    if (mode_metadata == "refuse" || h == r.headers.end() || h->second != "1" ||
        r.method != "GET") {
      return e2e::HTTPResponse{403, "text/plain", "forbidden\n", false};
    }
    std::string scope = metadata_scope;
    std::map<std::string, std::string> q = e2e::ParseForm(r.query);
    if (auto it = q.find("scopes"); it != q.end() && !it->second.empty()) {
      scope = it->second;
      for (char& c : scope) c = c == ',' ? ' ' : c;
    }
    return tokenAnswer(issuer->Issue(metadata_account, scope));
  }
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) zarnlog::Fatalf("cred_fixture: cannot write %s", path);
}

int run(int argc, char** argv) {
  zarn::encoding::proto::Init();

  zarn::FlagSet flags("cred_fixture");
  std::string* host = flags.String("host", "127.0.0.1", "Loopback address of every listener");
  int* port = flags.Int("port", 0, "The test service's port (0: any)");
  bool* useTLS = flags.Bool("use_tls", false, "Serve the test service over TLS (test certs)");
  std::string* serverID = flags.String("server_id", "", "The server_id of replies");
  std::string* usernameOverride = flags.String(
      "username_override", "", "Reported as the user name of every call (a server that lies)");
  std::string* saKey = flags.String("sa_private_key", "", "PEM RSA key of the test account");
  std::string* saEmail = flags.String("sa_email", "sa@fixture.test", "The test account");
  std::string* saJSON = flags.String("sa_key_json", "", "Where to write its service-account key");
  std::string* userAccount =
      flags.String("user_account", "user@fixture.test", "Account of refresh-grant tokens");
  std::string* userJSON =
      flags.String("user_json", "", "Where to write an authorized_user credentials file");
  std::string* mdAccount = flags.String("metadata_account", "vm@fixture.test",
                                        "Account of the metadata server's tokens");
  std::string* mdScope =
      flags.String("metadata_scope", "", "Scope of metadata tokens when none is asked for");
  std::string* tokenMode = flags.String("token_mode", "ok", "ok, refuse or hang");
  std::string* mdMode = flags.String("metadata_mode", "ok", "ok, refuse or hang");
  flags.ParseOrExit(argc, argv);
  for (const std::string* m : {tokenMode, mdMode}) {
    if (*m != "ok" && *m != "refuse" && *m != "hang") {
      zarnlog::Fatalf("cred_fixture: unknown mode %q", *m);
    }
  }

  // Signals are taken by sigwait on this thread only.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto f = std::make_shared<fakes>();
  f->mode_token = *tokenMode;
  f->mode_metadata = *mdMode;
  f->sa_email = *saEmail;
  f->user_account = *userAccount;
  f->metadata_account = *mdAccount;
  f->metadata_scope = *mdScope;
  f->issuer = std::make_shared<e2e::Issuer>();
  std::string pem;
  if (!saKey->empty()) {
    auto [v, err] = e2e::JWTVerifier::FromPEMFile(*saKey);
    if (err) zarnlog::Fatalf("cred_fixture: %v", err);
    f->verifier = std::move(v);
    std::ifstream in(*saKey);
    pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  e2e::FakeHTTPServer http;
  int tokenPort = http.Listen(*host, 0, [f](const e2e::HTTPRequest& r) { return f->token(r); });
  int mdPort = http.Listen(*host, 0, [f](const e2e::HTTPRequest& r) { return f->metadata(r); });
  if (tokenPort == 0 || mdPort == 0) zarnlog::Fatalf("cred_fixture: cannot listen on %s", *host);
  f->token_url = "http://" + *host + ":" + std::to_string(tokenPort) + "/token";

  if (!saJSON->empty()) {
    if (pem.empty()) zarnlog::Fatalf("cred_fixture: -sa_key_json needs -sa_private_key");
    writeFile(*saJSON, json{{"type", "service_account"},
                            {"project_id", "zarn-fixture"},
                            {"private_key_id", "fixture-key-1"},
                            {"private_key", pem},
                            {"client_email", *saEmail},
                            {"client_id", "100000000000000000001"},
                            {"token_uri", f->token_url}}
                           .dump(2));
  }
  if (!userJSON->empty()) {
    f->user_client_id = "fixture-client.apps.test";
    f->user_client_secret = e2e::RandomSecret();
    f->user_refresh_token = e2e::RandomSecret();
    f->issuer->Saw(f->user_client_secret);
    f->issuer->Saw(f->user_refresh_token);
    writeFile(*userJSON, json{{"type", "authorized_user"},
                              {"client_id", f->user_client_id},
                              {"client_secret", f->user_client_secret},
                              {"refresh_token", f->user_refresh_token},
                              {"token_uri", f->token_url}}
                             .dump(2));
  }

  std::vector<zarn::ServerOptionPtr> opts;
  if (*useTLS) {
    auto [creds, err] = zarn::credentials::NewServerTLSFromFile(
        zarn::testdata::Path("server1.pem"), zarn::testdata::Path("server1.key"));
    if (err) zarnlog::Fatalf("cred_fixture: %v", err);
    opts.push_back(zarn::Creds(creds));
  }
  auto [lis, lerr] = zarn::ListenTCP(*host + ":" + std::to_string(*port));
  if (lerr) zarnlog::Fatalf("cred_fixture: failed to listen: %v", lerr);
  const std::string serviceAddr = lis->ListenAddr().address;
  std::shared_ptr<zarn::Server> server = zarn::NewServer(std::move(opts));
  zarn::interop::zarn_testing::RegisterTestServiceServer(
      server.get(),
      std::make_shared<e2e::FixtureService>(*serverID, f->issuer, f->verifier, *usernameOverride));
  std::shared_ptr<zarn::Listener> l(std::move(lis));
  std::thread serve([server, l] { (void)server->Serve(l); });
  http.Start();

  std::printf("cred_fixture ready service=%s token=%s metadata=%s:%d\n", serviceAddr.c_str(),
              f->token_url.c_str(), host->c_str(), mdPort);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server->Stop();
  serve.join();
  http.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
