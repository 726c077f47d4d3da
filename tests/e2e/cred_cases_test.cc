// SPDX-License-Identifier: Apache-2.0
// The credential cases in-process against a recording test service on loopback and the
// fixture's fake token endpoint: what each case asks for, the header per_rpc_creds attaches,
// and when each case reads the key file (death tests: the cases end the process, as they must).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/cred_fixture/fake_http.h"
#include "zarn/base/net.h"
#include "zarn/clientconn.h"
#include "zarn/codes/codes.h"
#include "zarn/dialoptions.h"
#include "zarn/interop/test_cases.h"
#include "zarn/interop/test_server.h"
#include "zarn/interop/zarn_testing/test_client.h"
#include "zarn/metadata/metadata.h"
#include "zarn/server.h"
#include "zarn/status/status.h"

namespace zarn::e2e {
namespace {

namespace zt = interop::zarn_testing;
using json = nlohmann::json;

// The test service that remembers each UnaryCall's request and "authorization" header, and can
// fail every call.
class recordingService final : public interop::DelegatingTestServer {
 public:
  explicit recordingService(bool fail) : fail_(fail) {}
  std::pair<std::unique_ptr<zt::SimpleResponse>, Error> UnaryCall(
      const ContextPtr& ctx, const zt::SimpleRequest& in) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(in);
      auto [md, ok] = metadata::FromIncomingContext(ctx);
      std::vector<std::string> a = ok && md ? md->Get("authorization") : std::vector<std::string>{};
      auth_.push_back(a.empty() ? "" : a[0]);
    }
    if (fail_) return {nullptr, status::NewError(codes::Code::Internal, "broken")};
    return DelegatingTestServer::UnaryCall(ctx, in);
  }

  std::vector<zt::SimpleRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::vector<std::string> auth() {
    std::lock_guard<std::mutex> l(mu_);
    return auth_;
  }

 private:
  const bool fail_;
  std::mutex mu_;
  std::vector<zt::SimpleRequest> requests_;  // guarded by mu_
  std::vector<std::string> auth_;            // guarded by mu_
};

std::string newRSAKeyPEM() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

class CredCasesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // The service (failing every call when fail), a token endpoint answering `tokenType`, a key
  // file naming it, and a stub.
  void Start(bool fail, const std::string& tokenType = "Bearer") {
    InitChannel();
    service_ = std::make_shared<recordingService>(fail);
    server_ = NewServer();
    zt::RegisterTestServiceServer(server_.get(), service_);
    auto [lis, err] = ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    std::string addr = lis->ListenAddr().address;
    std::shared_ptr<Listener> l(std::move(lis));
    serve_ = std::thread([s = server_, l] { (void)s->Serve(l); });

    int port = http_.Listen("127.0.0.1", 0, [this, tokenType](const HTTPRequest& r) {
      std::lock_guard<std::mutex> lock(mu_);
      forms_.push_back(ParseForm(r.body));
      return HTTPResponse{200, "application/json",
                          json{{"access_token", "tok-1"}, {"token_type", tokenType}}.dump(), false};
    });
    ASSERT_NE(port, 0);
    http_.Start();
    keyFile_ = ::testing::TempDir() + "cred_cases_key_" + std::to_string(getpid()) + ".json";
    std::ofstream(keyFile_) << json{
        {"type", "service_account"},
        {"client_email", "sa@cases.test"},
        {"private_key_id", "k1"},
        {"private_key", newRSAKeyPEM()},
        {"token_uri",
         "http://127.0.0.1:" + std::to_string(port) +
             "/token"}}.dump();
    auto [cc, derr] = Dial(addr, {WithInsecure()});
    ASSERT_FALSE(derr) << derr.Text();
    cc_ = cc;
    tc_ = zt::NewTestServiceClient(cc_);
  }
  void TearDown() override {
    if (cc_) (void)cc_->Close();
    http_.Stop();
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
    if (!keyFile_.empty()) std::remove(keyFile_.c_str());
  }

  std::vector<std::map<std::string, std::string>> forms() {
    std::lock_guard<std::mutex> l(mu_);
    return forms_;
  }

  std::shared_ptr<recordingService> service_;
  std::shared_ptr<Server> server_;
  std::thread serve_;
  FakeHTTPServer http_;
  std::mutex mu_;
  std::vector<std::map<std::string, std::string>> forms_;  // guarded by mu_
  std::string keyFile_;
  std::shared_ptr<ClientConn> cc_;
  std::shared_ptr<zt::TestServiceClient> tc_;
};

using CredCasesDeathTest = CredCasesTest;

// Against a server that fills nothing, every case passes with empty flag values, and each sends
// one large request asking for the user name and, but for jwt_token_creds, the scope.
TEST_F(CredCasesTest, EveryCasePassesAgainstAServerThatFillsNothing) {
  Start(false);
  struct row {
    const char* name;
    std::function<void()> run;
    bool fillScope;
  };
  const std::vector<row> rows = {
      {"nimbrel_creds", [&] { interop::DoNimbrelCreds(tc_.get(), "", "s"); }, true},
      {"service_account_creds", [&] { interop::DoServiceAccountCreds(tc_.get(), keyFile_, "s"); },
       true},
      {"jwt_token_creds", [&] { interop::DoJWTTokenCreds(tc_.get(), keyFile_); }, false},
      {"per_rpc_creds", [&] { interop::DoPerRPCCreds(tc_.get(), keyFile_, "s"); }, true},
      {"oauth2_auth_token", [&] { interop::DoOauth2TokenCreds(tc_.get(), keyFile_, "s"); }, true},
      {"vantle_default_credentials", [&] { interop::DoVantleDefaultCredentials(tc_.get(), ""); },
       true},
      {"nimbrel_channel_credentials", [&] { interop::DoNimbrelChannelCredentials(tc_.get(), ""); },
       true},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    rows[i].run();
    std::vector<zt::SimpleRequest> reqs = service_->requests();
    ASSERT_EQ(reqs.size(), i + 1);
    const zt::SimpleRequest& r = reqs.back();
    EXPECT_EQ(r.response_size(), 314159);
    EXPECT_EQ(r.payload().body().size(), 271828u);
    EXPECT_EQ(r.payload().type(), zt::COMPRESSABLE);
    EXPECT_TRUE(r.fill_username());
    EXPECT_EQ(r.fill_oauth_scope(), rows[i].fillScope);
    EXPECT_FALSE(r.fill_server_id());
    EXPECT_FALSE(r.has_response_status());
  }
}

// The token's type is sent as written: "bearer" from the endpoint goes out as "Bearer".
TEST_F(CredCasesTest, PerRPCCredsAttachesTypeBlankToken) {
  Start(false, "bearer");
  interop::DoPerRPCCreds(tc_.get(), keyFile_, "https://scope.test/a");
  EXPECT_EQ(service_->auth(), std::vector<std::string>{"Bearer tok-1"});
  auto f = forms();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  EXPECT_FALSE(f[0]["assertion"].empty());
  // GetToken alone: one fetch per call, the type as written.
  internal::oauth2::Token t = interop::GetToken(keyFile_, "");
  EXPECT_EQ(t.Type() + " " + t.access_token, "Bearer tok-1");
  EXPECT_EQ(forms().size(), 2u);
}

// per_rpc_creds reads the key file before its call; the others read it only once their call
// succeeded. A failing server tells the two orders apart.
TEST_F(CredCasesDeathTest, KeyFileIsReadBeforeOrAfterTheCall) {
  const std::string missing = "/nonexistent/cred_cases_key.json";
  const std::string readFailure = "Failed to read the service account key file: open " + missing +
                                  ": no such file or directory";
  const std::string callFailure =
      "/TestService/UnaryCall RPC failed: rpc error: code = Internal desc = broken";
  struct row {
    const char* name;
    std::function<void(zt::TestServiceClient*)> run;
    bool readsFirst;
  };
  const std::vector<row> rows = {
      {"service_account_creds",
       [&](zt::TestServiceClient* tc) { interop::DoServiceAccountCreds(tc, missing, ""); }, false},
      {"jwt_token_creds", [&](zt::TestServiceClient* tc) { interop::DoJWTTokenCreds(tc, missing); },
       false},
      {"oauth2_auth_token",
       [&](zt::TestServiceClient* tc) { interop::DoOauth2TokenCreds(tc, missing, ""); }, false},
      {"per_rpc_creds", [&](zt::TestServiceClient* tc) { interop::DoPerRPCCreds(tc, missing, ""); },
       true},
  };
  for (bool fail : {false, true}) {
    Start(fail);
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (fail ? " failing server" : " working server"));
      const std::string& want = (fail && !r.readsFirst) ? callFailure : readFailure;
      EXPECT_EXIT(r.run(tc_.get()), ::testing::ExitedWithCode(1), want);
    }
    TearDown();
    cc_.reset();
    server_.reset();
    keyFile_.clear();
  }
}

}  // namespace
}  // namespace zarn::e2e
