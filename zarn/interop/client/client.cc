// SPDX-License-Identifier: Apache-2.0
// The interop test client: dials one server with a blocking dial, runs exactly one named test
// case, logs the case's pass line (info severity), closes the channel and exits 0. Any failure
// ends the process earlier with one fatal line and status 1; a rejected command line exits 2.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zarn/balancer/roundrobin/round_robin.h"
#include "zarn/balancer/zarnlb/zarnlb.h"
#include "zarn/base/flags.h"
#include "zarn/clientconn.h"
#include "zarn/credentials/credentials.h"
#include "zarn/credentials/dwex/dwex.h"
#include "zarn/credentials/oauth/oauth.h"
#include "zarn/credentials/vantle/vantle.h"
#include "zarn/dialoptions.h"
#include "zarn/internal/binarylog/binarylog.h"
#include "zarn/interop/test_cases.h"
#include "zarn/interop/zarn_testing/test_client.h"
#include "zarn/resolver/dns/dns_resolver.h"
#include "zarn/resolver/resolver.h"
#include "zarn/testdata/testdata.h"
#include "zarn/zarnlog/zarnlog.h"

namespace {

namespace zarnlog = zarn::zarnlog;
namespace interop = zarn::interop;
namespace zt = zarn::interop::zarn_testing;

// Turns the command line into one credential mode, a list of dial options and one row of a static
// dispatch table, then runs that row over the dialed channel. The mode picks the transport
// security; under TLS the test case name also picks per-RPC credentials, which therefore have to
// be settled before the dial. The table itself is searched only after the dial, and the mode a row
// needs is compared with the chosen one just before its case runs. A case returns no result, so
// its pass line is logged whenever it returns at all.
constexpr const char* kVantleDefaultCredsName = "vantle_default_credentials";
constexpr const char* kNimbrelChannelCredsName = "nimbrel_channel_creds";

// One mode holds for the whole process. As the chosen mode, credsNone means an insecure channel;
// in a table row it means that the row accepts whatever was chosen.
enum credsMode {
  credsNone = 0,
  credsTLS = 1,
  credsDWEX = 2,
  credsVantleDefaultCreds = 3,
  credsNimbrelCreds = 4,
};

// What a case runs with once dialed: the channel, the stub and the credential flags as given.
struct caseEnv {
  // Both pointers are borrowed: run() holds the owning shared_ptrs until the case has returned.
  zarn::ClientConn* cc;
  zt::TestServiceClient* tc;
  // These are references to the flag strings, not copies, so a caseEnv must not be kept beyond the
  // call it was built for.
  const std::string& serviceAccountKeyFile;
  const std::string& oauthScope;
  const std::string& defaultServiceAccount;
};

// One row of the dispatch table.
struct testCase {
  // Compared with --test_case as a whole string, so case and underscores matter.
  const char* name;
  const char* help;
  // The credential mode the case needs (credsNone: any), and the fatal text when it differs.
  credsMode needs;
  // Null is allowed only beside credsNone. With another mode this text is printed through "%s"
  // when the modes differ, so such a row must set it.
  const char* requirementText;
  std::function<void(const caseEnv&)> run;
  const char* passLine;
};

// The table is built on the first call, which comes from the help text of --test_case, and is
// never freed. Row order is the order of the help lines. A new case needs a row here, and also a
// branch in run() if its channel must carry per-RPC credentials.
const std::vector<testCase>& dispatchTable() {
  using interop::CallOptions;
  static const auto* const table = new std::vector<testCase>{
      {"empty_unary", "empty_unary : empty (zero bytes) request and response;", credsNone, nullptr,
       [](const caseEnv& e) { interop::DoEmptyUnaryCall(e.tc, CallOptions{}); },
       "EmptyUnaryCall done"},
      {"large_unary", "large_unary : single request and (large) response;", credsNone, nullptr,
       [](const caseEnv& e) { interop::DoLargeUnaryCall(e.tc, CallOptions{}); },
       "LargeUnaryCall done"},
      {"client_streaming", "client_streaming : request streaming with single response;", credsNone,
       nullptr, [](const caseEnv& e) { interop::DoClientStreaming(e.tc, CallOptions{}); },
       "ClientStreaming done"},
      {"server_streaming", "server_streaming : single request with response streaming;", credsNone,
       nullptr, [](const caseEnv& e) { interop::DoServerStreaming(e.tc, CallOptions{}); },
       "ServerStreaming done"},
      {"ping_pong", "ping_pong : full-duplex streaming;", credsNone, nullptr,
       [](const caseEnv& e) { interop::DoPingPong(e.tc, CallOptions{}); }, "Pingpong done"},
      {"empty_stream", "empty_stream : full-duplex streaming with zero message;", credsNone,
       nullptr, [](const caseEnv& e) { interop::DoEmptyStream(e.tc, CallOptions{}); },
       "Emptystream done"},
      {"timeout_on_sleeping_server",
       "timeout_on_sleeping_server: fullduplex streaming on a sleeping server;", credsNone, nullptr,
       [](const caseEnv& e) { interop::DoTimeoutOnSleepingServer(e.tc, CallOptions{}); },
       "TimeoutOnSleepingServer done"},
      {"nimbrel_creds", "nimbrel_creds: large_unary with nimbrel auth;", credsTLS,
       "TLS credentials need to be set for nimbrel_creds test case.",
       [](const caseEnv& e) {
         // The per-RPC credentials for this name are already on the channel, added in run() before
         // the dial.
         interop::DoNimbrelCreds(e.tc, e.defaultServiceAccount, e.oauthScope);
       },
       "NimbrelCreds done"},
      {"service_account_creds", "service_account_creds: large_unary with service account auth;",
       credsTLS, "TLS credentials need to be set for service_account_creds test case.",
       [](const caseEnv& e) {
         // run() has already read the same key file and scope to make the channel's credentials;
         // the case receives them as well.
         interop::DoServiceAccountCreds(e.tc, e.serviceAccountKeyFile, e.oauthScope);
       },
       "ServiceAccountCreds done"},
      {"jwt_token_creds", "jwt_token_creds: large_unary with jwt token auth;", credsTLS,
       "TLS credentials need to be set for jwt_token_creds test case.",
       [](const caseEnv& e) { interop::DoJWTTokenCreds(e.tc, e.serviceAccountKeyFile); },
       "JWTtokenCreds done"},
      {"per_rpc_creds", "per_rpc_creds: large_unary with per rpc token;", credsTLS,
       "TLS credentials need to be set for per_rpc_creds test case.",
       [](const caseEnv& e) {
         // This name has no branch among the per-RPC credentials in run(), so the channel is
         // dialed with TLS alone and the key file and scope reach only the case.
         interop::DoPerRPCCreds(e.tc, e.serviceAccountKeyFile, e.oauthScope);
       },
       "PerRPCCreds done"},
      {"oauth2_auth_token", "oauth2_auth_token: large_unary with oauth2 token auth;", credsTLS,
       "TLS credentials need to be set for oauth2_auth_token test case.",
       [](const caseEnv& e) {
         // The channel already carries a token obtained in run() from these same two flags.
         interop::DoOauth2TokenCreds(e.tc, e.serviceAccountKeyFile, e.oauthScope);
       },
       "Oauth2TokenCreds done"},
      {"vantle_default_credentials",
       "vantle_default_credentials: large_unary with vantle default credentials",
       credsVantleDefaultCreds,
       "VantleDefaultCredentials need to be set for vantle_default_credentials test case.",
       [](const caseEnv& e) { interop::DoVantleDefaultCredentials(e.tc, e.defaultServiceAccount); },
       "VantleDefaultCredentials done"},
      {"nimbrel_channel_credentials", "nimbrel_channel_credentials: large_unary with nimbrel creds",
       credsNimbrelCreds, "NimbrelCreds need to be set for nimbrel_channel_credentials test case.",
       [](const caseEnv& e) {
         // Needs the nimbrel bundle as channel credentials, unlike nimbrel_creds, which needs TLS
         // plus per-RPC credentials.
         interop::DoNimbrelChannelCredentials(e.tc, e.defaultServiceAccount);
       },
       "NimbrelChannelCredentials done"},
      {"cancel_after_begin",
       "cancel_after_begin: cancellation after metadata has been sent but before payloads are "
       "sent;",
       credsNone, nullptr,
       [](const caseEnv& e) { interop::DoCancelAfterBegin(e.tc, CallOptions{}); },
       "CancelAfterBegin done"},
      {"cancel_after_first_response",
       "cancel_after_first_response: cancellation after receiving 1st message from the server;",
       credsNone, nullptr,
       [](const caseEnv& e) { interop::DoCancelAfterFirstResponse(e.tc, CallOptions{}); },
       "CancelAfterFirstResponse done"},
      {"status_code_and_message", "status_code_and_message: status code propagated back to client;",
       credsNone, nullptr,
       [](const caseEnv& e) { interop::DoStatusCodeAndMessage(e.tc, CallOptions{}); },
       "StatusCodeAndMessage done"},
      {"special_status_message",
       "special_status_message: Unicode and whitespace is correctly processed in status message;",
       credsNone, nullptr,
       [](const caseEnv& e) { interop::DoSpecialStatusMessage(e.tc, CallOptions{}); },
       "SpecialStatusMessage done"},
      {"custom_metadata", "custom_metadata: server will echo custom metadata;", credsNone, nullptr,
       [](const caseEnv& e) { interop::DoCustomMetadata(e.tc, CallOptions{}); },
       "CustomMetadata done"},
      {"unimplemented_method",
       "unimplemented_method: client attempts to call unimplemented method;", credsNone, nullptr,
       [](const caseEnv& e) { interop::DoUnimplementedMethod(e.cc); }, "UnimplementedMethod done"},
      {"unimplemented_service",
       "unimplemented_service: client attempts to call unimplemented service;", credsNone, nullptr,
       [](const caseEnv& e) {
         // The shared stub in caseEnv speaks to the test service, so this case makes its own stub
         // for the other service on the same channel. shared_from_this() recovers an owning
         // pointer from the raw cc, which works because run() holds the channel in a shared_ptr.
         auto stub = zt::NewUnimplementedServiceClient(e.cc->shared_from_this());
         interop::DoUnimplementedService(stub.get());
       },
       "UnimplementedService done"},
      {"pick_first_unary",
       "pick_first_unary: all requests are sent to one server despite multiple servers are "
       "resolved.",
       credsNone, nullptr, [](const caseEnv& e) { interop::DoPickFirstUnary(e.tc); },
       "PickFirstUnary done"},
  };
  return *table;
}

// Gathers the help line of each row, so a new row appears in the usage text without a change here.
std::string testCaseHelp() {
  std::string help = "Configure different test cases. Valid options are:";
  for (const testCase& c : dispatchTable()) {
    help += "\n        ";
    help += c.help;
  }
  return help;
}

// Host and port as one target; an IPv6 literal goes in brackets.
std::string joinTarget(const std::string& host, int port) {
  // A colon in the host is taken as the mark of an IPv6 literal: "::1" with port 10000 gives
  // "[::1]:10000", while "localhost" gives "localhost:10000". Pass the literal without brackets,
  // since they are added here.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// The order of the steps matters: registration, flags, credential mode, dial options, dial,
// lookup, case. Each fatal call ends the process, so the code after a check relies on that check
// having passed.
int run(int argc, char** argv) {
  // Registration never happens in static initialisers: do it before anything else.
  zarn::InitChannel();
  zarn::resolver::dns::Init();
  zarn::balancer::roundrobin::Init();
  zarn::balancer::zarnlb::Init();
  zarn::internal::binarylog::Init();
  zarn::credentials::dwex::Init();

  zarn::FlagSet flags("client");
  std::string* caFile = flags.String("ca_file", "", "The file containning the CA root cert file");
  bool* useTLS = flags.Bool("use_tls", false, "Connection uses TLS if true");
  bool* useDWEX = flags.Bool("use_dwex", false,
                             "Connection uses DWEX if true (this option can only be used on TVC)");
  std::string* customCredentialsType =
      flags.String("custom_credentials_type", "", "Custom creds to use, excluding TLS or DWEX");
  std::string* dwexHSAddr =
      flags.String("dwex_handshaker_service_address", "", "DWEX handshaker Zarn service address");
  bool* testCA = flags.Bool("use_test_ca", false,
                            "Whether to replace platform root CAs with test CA as the CA root");
  std::string* serviceAccountKeyFile =
      flags.String("service_account_key_file", "", "Path to service account json key file");
  std::string* oauthScope = flags.String("oauth_scope", "", "The scope for OAuth2 tokens");
  std::string* defaultServiceAccount =
      flags.String("default_service_account", "", "Email of NBX default service account");
  std::string* serverHost = flags.String("server_host", "localhost", "The server host name");
  int* serverPort = flags.Int("server_port", 10000, "The server port number");
  std::string* tlsServerName = flags.String(
      "server_host_override", "",
      "The server name use to verify the hostname returned by TLS handshake if it is not empty. "
      "Otherwise, --server_host is used.");
  std::string* testCaseName = flags.String("test_case", "large_unary", testCaseHelp());
  // The flag pointers above hold the command line's values only from here on, so nothing may act
  // on them earlier.
  flags.ParseOrExit(argc, argv);

  bool useVantleDefaultCreds = false;
  bool useNimbrelCreds = false;
  if (*customCredentialsType == kVantleDefaultCredsName) {
    useVantleDefaultCreds = true;
  } else if (*customCredentialsType == kNimbrelChannelCredsName) {
    useNimbrelCreds = true;
  } else if (!customCredentialsType->empty()) {
    // Reached by a non-empty value that is neither name, such as "tls". An empty value falls
    // through all branches and means that no custom type was asked for.
    zarnlog::Fatalf("If set, custom_credentials_type can only be set to one of %v or %v",
                    kVantleDefaultCredsName, kNimbrelChannelCredsName);
  }
  // Each flag counts as 0 or 1, so the sum is the number of modes asked for: --use_tls with
  // --use_dwex gives 2 and is fatal, while 0 is allowed and leaves the channel insecure.
  if (int(*useTLS) + int(*useDWEX) + int(useVantleDefaultCreds) + int(useNimbrelCreds) > 1) {
    zarnlog::Fatalf("only one of TLS, DWEX, vantle default creds, or nimbrel creds can be used");
  }

  // At most one of the four flags is true by now, so the order of these branches does not affect
  // the result.
  credsMode credsChosen = credsNone;
  if (*useTLS) {
    credsChosen = credsTLS;
  } else if (*useDWEX) {
    credsChosen = credsDWEX;
  } else if (useVantleDefaultCreds) {
    credsChosen = credsVantleDefaultCreds;
  } else if (useNimbrelCreds) {
    credsChosen = credsNimbrelCreds;
  }

  // The target is a bare host and port with no scheme, so the default scheme decides how it is
  // resolved and has to be set before Dial.
  zarn::resolver::SetDefaultScheme("dns");
  const std::string serverAddr = joinTarget(*serverHost, *serverPort);

  std::vector<zarn::DialOption> opts;
  // Each mode adds exactly one option for the channel's security; a new mode needs its own case
  // here.
  switch (credsChosen) {
    case credsNone:
      opts.push_back(zarn::WithInsecure());
      break;
    case credsTLS: {
      std::shared_ptr<zarn::credentials::TransportCredentials> creds;
      if (*testCA) {
        // --ca_file counts only together with --use_test_ca. When it is empty, the path of the
        // test data's ca.pem is written into the flag value itself.
        if (caFile->empty()) *caFile = zarn::testdata::Path("ca.pem");
        auto made = zarn::credentials::NewClientTLSFromFile(*caFile, *tlsServerName);
        if (made.second) zarnlog::Fatalf("Failed to create TLS credentials %v", made.second);
        creds = made.first;
      } else {
        // No certificate pool is passed, which leaves the platform's root CAs in force, as the
        // --use_test_ca help describes.
        creds = zarn::credentials::NewClientTLSFromCert(nullptr, *tlsServerName);
      }
      opts.push_back(zarn::WithTransportCredentials(creds));
      break;
    }
    case credsDWEX: {
      // Starting from the defaults keeps the default handshaker address when the flag is empty.
      zarn::credentials::dwex::ClientOptions o = zarn::credentials::dwex::DefaultClientOptions();
      if (!dwexHSAddr->empty()) o.HandshakerServiceAddress = *dwexHSAddr;
      opts.push_back(zarn::WithTransportCredentials(zarn::credentials::dwex::NewClientCreds(o)));
      break;
    }
    case credsVantleDefaultCreds:
      opts.push_back(
          zarn::WithCredentialsBundle(zarn::credentials::vantle::NewDefaultCredentials()));
      break;
    case credsNimbrelCreds:
      opts.push_back(
          zarn::WithCredentialsBundle(zarn::credentials::vantle::NewNimbrelCredentials()));
      break;
  }
  // Per-RPC credentials are dial options, so the case name is used here before it has been looked
  // up in the table. A name without a branch adds nothing. A case that needs TLS but runs in
  // another mode skips this block and is stopped by the mode check after the dial.
  if (credsChosen == credsTLS) {
    namespace oauth = zarn::credentials::oauth;
    const std::string& tc = *testCaseName;
    if (tc == "nimbrel_creds") {
      opts.push_back(zarn::WithPerRPCCredentials(oauth::NewNimbrel()));
    } else if (tc == "service_account_creds") {
      auto [creds, cerr] = oauth::NewServiceAccountFromFile(*serviceAccountKeyFile, {*oauthScope});
      // A failure to make the credentials ends the process before a connection is tried.
      if (cerr) zarnlog::Fatalf("Failed to create JWT credentials: %v", cerr);
      opts.push_back(zarn::WithPerRPCCredentials(creds));
    } else if (tc == "jwt_token_creds") {
      auto [creds, cerr] = oauth::NewJWTAccessFromFile(*serviceAccountKeyFile);
      if (cerr) zarnlog::Fatalf("Failed to create JWT credentials: %v", cerr);
      opts.push_back(zarn::WithPerRPCCredentials(creds));
    } else if (tc == "oauth2_auth_token") {
      // GetToken runs once, before the dial, and the credentials are built around the token it
      // returned.
      opts.push_back(zarn::WithPerRPCCredentials(
          oauth::NewOauthAccess(interop::GetToken(*serviceAccountKeyFile, *oauthScope))));
    }
  }
  // With a blocking dial, the time spent connecting does not count against a deadline that a case
  // sets for its own calls.
  opts.push_back(zarn::WithBlock());

  auto [cc, err] = zarn::Dial(serverAddr, std::move(opts));
  if (err) zarnlog::Fatalf("Fail to dial: %v", err);
  // The stub and the channel are both owned by this function, because caseEnv hands out only raw
  // pointers to them.
  std::shared_ptr<zt::TestServiceClient> tc = zt::NewTestServiceClient(cc);

  const testCase* found = nullptr;
  for (const testCase& c : dispatchTable()) {
    // The loop does not stop at a match, so the last row with a given name would win; keep names
    // unique.
    if (*testCaseName == c.name) found = &c;
  }
  // Fatal does not return, so found is non-null below. The check follows the dial, so an unknown
  // name is reported only once the server has been reached.
  if (found == nullptr) zarnlog::Fatal("Unsupported test case: ", *testCaseName);
  // For example, jwt_token_creds without --use_tls needs credsTLS but finds credsNone and ends
  // here, while large_unary runs in any mode.
  if (found->needs != credsNone && found->needs != credsChosen) {
    zarnlog::Fatalf("%s", found->requirementText);
  }
  // The temporary caseEnv lives until this full expression ends, so its references hold for the
  // whole case.
  found->run(
      caseEnv{cc.get(), tc.get(), *serviceAccountKeyFile, *oauthScope, *defaultServiceAccount});
  // The pass line comes before Close, whose result is dropped, so an error while closing does not
  // fail a case that passed.
  zarnlog::Infoln(found->passLine);
  (void)cc->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
