// SPDX-License-Identifier: Apache-2.0
// The handshaker stub and the fake handshaker service together, in process: a real server on a
// loopback port and a real channel, so every request and response crosses the framework's codec,
// the stub's typed stream and the server half's adapter.
#include "tests/dwex/fake_handshaker/fake_handshaker.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/io.h"
#include "zarn/base/net.h"
#include "zarn/call_options.h"
#include "zarn/clientconn.h"
#include "zarn/credentials/dwex/internal/proto/zarn_tvc/handshaker_client.h"
#include "zarn/server.h"

namespace dwex_fake_handshaker {
namespace {

using zarn::Error;
using zarn_tvc::HandshakerReq;
using zarn_tvc::HandshakerResp;
using zarn_tvc::HandshakerService_DoHandshakeClient;

// A client start that fits: DWEX, one application protocol and the record protocol the fake looks
// for. The rejection rows copy it and spoil one field each, so a field dropped here would change
// which check those rows reach.
HandshakerReq ClientStart() {
  HandshakerReq r;
  zarn_tvc::StartClientHandshakeReq* s = r.mutable_client_start();
  s->set_handshake_security_protocol(zarn_tvc::DWEX);
  s->add_application_protocols("zarn");
  s->add_record_protocols("DWEXRP_GCM_AES128_REKEY");
  s->add_target_identities()->set_service_account("server@fake.test");
  return r;
}

// `in` is the part of the client's hello that came with the start; it may be empty, partial, or
// followed by record bytes. Record protocols sit in a map keyed by handshake protocol, and
// indexing it with DWEX creates the entry.
HandshakerReq ServerStart(const std::string& in) {
  HandshakerReq r;
  zarn_tvc::StartServerHandshakeReq* s = r.mutable_server_start();
  s->add_application_protocols("zarn");
  (*s->mutable_handshake_parameters())[zarn_tvc::DWEX].add_record_protocols(
      "DWEXRP_GCM_AES128_REKEY");
  s->set_in_bytes(in);
  return r;
}

HandshakerReq Next(const std::string& in) {
  HandshakerReq r;
  r.mutable_next()->set_in_bytes(in);
  return r;
}

// Held as std::string so the tests can cut and join them with substr and +. Both are 16 bytes
// long, and the consumed counts expected below (16, or 7 + 9) depend on that.
const std::string kClientHelloS(kClientHello);
const std::string kServerHelloS(kServerHello);

// Gives each test its own server, serving thread and channel. There is no SetUp because the
// server's Options differ by test: a test calls Start first, then Open for each stream it needs.
class FakeHandshakerTest : public ::testing::Test {
 protected:
  void Start(Options opts) {
    zarn::InitChannel();
    server_ = zarn::NewServer();
    zarn_tvc::RegisterHandshakerServiceServer(server_.get(), NewFakeHandshaker(std::move(opts)));
    auto [lis, err] = zarn::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(err.ok()) << err.Text();
    // The system picks the port, so the address has to be read from the listener, and before the
    // listener is moved into the shared pointer.
    std::string addr = lis->ListenAddr().String();
    std::shared_ptr<zarn::Listener> l(std::move(lis));
    // The thread holds its own references to the server and the listener, so neither depends on
    // the fixture's members while Serve runs. Registration comes before this point, so the service
    // is in place when the first call arrives.
    serve_ = std::thread([s = server_, l] { (void)s->Serve(l); });
    auto [cc, derr] = zarn::Dial(addr, {zarn::WithInsecure()});
    ASSERT_TRUE(derr.ok()) << derr.Text();
    cc_ = cc;
    stub_ = zarn_tvc::NewHandshakerServiceClient(cc_);
  }

  // Runs even after a fatal assertion, so each step allows for a Start that stopped halfway. Stop
  // has to come before join, because the thread ends only when Serve returns, and a std::thread
  // destroyed while joinable terminates the program.
  void TearDown() override {
    if (cc_) (void)cc_->Close();
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
  }

  // A new handshake stream, opened the way the handshaker client opens it.
  std::shared_ptr<HandshakerService_DoHandshakeClient> Open() {
    // ASSERT macros need a function returning void, so a failure is only recorded here and the
    // callers test the stream for null themselves.
    auto [stream, err] = stub_->DoHandshake(zarn::Background(), {zarn::FailFast(false)});
    EXPECT_TRUE(err.ok()) << err.Text();
    return stream;
  }

  // One request and its response; an empty response when there is none (the failure is
  // recorded).
  static HandshakerResp Exchange(HandshakerService_DoHandshakeClient& s, const HandshakerReq& req) {
    // An Error converts to true when it holds a failure. The empty response returned then has no
    // result, so a caller's has_result assertion stops the test.
    if (Error err = s.Send(req)) {
      ADD_FAILURE() << "Send: " << err.Text();
      return {};
    }
    auto [resp, err] = s.Recv();
    if (err) {
      ADD_FAILURE() << "Recv: " << err.Text();
      return {};
    }
    return *resp;
  }

  // The result of a server handshake whose start carries the whole hello and 3 record bytes.
  HandshakerResp ServerHandshake() {
    std::shared_ptr<HandshakerService_DoHandshakeClient> s = Open();
    if (!s) return {};
    // One request is enough: the hello is complete, so the first response already carries the
    // result. The request holds 16 + 3 = 19 bytes, of which the 3 record bytes are not part of the
    // handshake.
    return Exchange(*s, ServerStart(kClientHelloS + "rec"));
  }

  std::shared_ptr<zarn::Server> server_;
  std::thread serve_;
  std::shared_ptr<zarn::ClientConn> cc_;
  std::shared_ptr<zarn_tvc::HandshakerServiceClient> stub_;
};

// Takes the lowest version first, then the highest: 2, 2, 3, 0 means from 2.2 up to 3.0.
void ExpectVersions(const zarn_tvc::RpcProtocolVersions& v, uint32_t minMajor, uint32_t minMinor,
                    uint32_t maxMajor, uint32_t maxMinor) {
  EXPECT_EQ(v.min_rpc_version().major(), minMajor);
  EXPECT_EQ(v.min_rpc_version().minor(), minMinor);
  EXPECT_EQ(v.max_rpc_version().major(), maxMajor);
  EXPECT_EQ(v.max_rpc_version().minor(), maxMinor);
}

TEST_F(FakeHandshakerTest, ClientHandshake) {
  Start({});
  std::shared_ptr<HandshakerService_DoHandshakeClient> s = Open();
  ASSERT_NE(s, nullptr);

  // The client speaks first, so the start yields the hello to send and consumes nothing, as no
  // peer bytes have arrived yet.
  HandshakerResp first = Exchange(*s, ClientStart());
  EXPECT_EQ(first.out_frames(), kClientHelloS);
  EXPECT_EQ(first.bytes_consumed(), 0u);
  EXPECT_FALSE(first.has_result());
  EXPECT_EQ(first.status().code(), 0u);

  // The server's hello arrives with the first record bytes behind it.
  HandshakerResp done = Exchange(*s, Next(kServerHelloS + "record"));
  EXPECT_EQ(done.out_frames(), "");
  // Of the 22 bytes sent, only the 16 of the hello count as consumed; the 6 of "record" stay with
  // the caller as the start of the record stream.
  EXPECT_EQ(done.bytes_consumed(), 16u);
  // Presence is checked apart from the code, since an absent status message would also read as
  // code 0.
  ASSERT_TRUE(done.has_status());
  EXPECT_EQ(done.status().code(), 0u);
  ASSERT_TRUE(done.has_result());
  const zarn_tvc::HandshakerResult& r = done.result();
  EXPECT_EQ(r.application_protocol(), "zarn");
  EXPECT_EQ(r.record_protocol(), "DWEXRP_GCM_AES128_REKEY");
  EXPECT_EQ(r.key_data(), DefaultKey());
  EXPECT_EQ(r.peer_identity().service_account(), "server@fake.test");
  EXPECT_EQ(r.local_identity().service_account(), "client@fake.test");
  ASSERT_TRUE(r.has_peer_rpc_versions());
  ExpectVersions(r.peer_rpc_versions(), 2, 1, 2, 1);

  // The call ends with OK once the result is out.
  auto [none, err] = s->Recv();
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(err == zarn::ErrEOF()) << err.Text();
}

TEST_F(FakeHandshakerTest, ServerHandshakeGathersAHelloSplitAcrossRequests) {
  Start({});
  std::shared_ptr<HandshakerService_DoHandshakeClient> s = Open();
  ASSERT_NE(s, nullptr);

  HandshakerResp partial = Exchange(*s, ServerStart(kClientHelloS.substr(0, 7)));
  // All 7 bytes are consumed though the hello is incomplete: the service keeps them, and the
  // caller must not send them again.
  EXPECT_EQ(partial.bytes_consumed(), 7u);
  EXPECT_EQ(partial.out_frames(), "");
  EXPECT_FALSE(partial.has_result());

  HandshakerResp done = Exchange(*s, Next(kClientHelloS.substr(7) + "rec"));
  // The count is per request, not per handshake: 16 - 7 = 9 bytes finish the hello, and the 3
  // bytes of "rec" are left over.
  EXPECT_EQ(done.bytes_consumed(), 9u);
  EXPECT_EQ(done.out_frames(), kServerHelloS);
  EXPECT_EQ(done.status().code(), 0u);
  ASSERT_TRUE(done.has_result());
  EXPECT_EQ(done.result().peer_identity().service_account(), "client@fake.test");
  EXPECT_EQ(done.result().local_identity().service_account(), "server@fake.test");
  EXPECT_EQ(done.result().key_data(), DefaultKey());
}

// One fault and the check for what it changes. The name is used twice: as the text given to
// ParseFault and as the test's suffix, so it must be unique and made of letters, digits and
// underscores.
struct FaultRow {
  const char* name;
  Fault fault;
  std::function<void(const HandshakerResp&)> check;
  // googletest finds this by argument-dependent lookup and prints the row's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }
};

class FakeHandshakerFaultTest : public FakeHandshakerTest,
                                public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FakeHandshakerFaultTest, BreaksOneThing) {
  const FaultRow& row = GetParam();
  // Ties the command-line spelling to the enum value; an unknown name parses to nullopt, which
  // equals no fault.
  ASSERT_EQ(ParseFault(row.name), row.fault);
  Start({DefaultKey(), row.fault});
  HandshakerResp r = ServerHandshake();
  ASSERT_TRUE(r.has_result());
  row.check(r);
  // Everything else as without the fault.
  EXPECT_EQ(r.out_frames(), kServerHelloS);
  EXPECT_EQ(r.result().local_identity().service_account(), "server@fake.test");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FakeHandshakerFaultTest,
    ::testing::Values(FaultRow{"status", Fault::kStatus,
                               [](const HandshakerResp& r) {
                                 // The result is still filled in next to the failing status, so a
                                 // reader that looked only at the result would miss the failure.
                                 EXPECT_EQ(r.status().code(), 2u);
                                 EXPECT_EQ(r.status().details(), "fake handshaker failure");
                                 EXPECT_EQ(r.result().key_data(), DefaultKey());
                               }},
                      // 16 hello bytes and 3 record bytes were sent.
                      FaultRow{"consumed", Fault::kConsumed,
                               [](const HandshakerResp& r) { EXPECT_EQ(r.bytes_consumed(), 20u); }},
                      FaultRow{"short_key", Fault::kShortKey,
                               [](const HandshakerResp& r) {
                                 // The default key is 44 bytes; this fault drops the last one.
                                 EXPECT_EQ(r.result().key_data(), DefaultKey().substr(0, 43));
                               }},
                      FaultRow{"protocol", Fault::kProtocol,
                               [](const HandshakerResp& r) {
                                 EXPECT_EQ(r.result().record_protocol(), "DWEXRP_UNKNOWN");
                               }},
                      FaultRow{"versions", Fault::kVersions,
                               [](const HandshakerResp& r) {
                                 // The usual range is exactly 2.1, so a range starting at 2.2 has
                                 // no version in common with it.
                                 ExpectVersions(r.result().peer_rpc_versions(), 2, 2, 3, 0);
                               }},
                      FaultRow{"no_versions", Fault::kNoVersions,
                               [](const HandshakerResp& r) {
                                 EXPECT_FALSE(r.result().has_peer_rpc_versions());
                               }}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

TEST_F(FakeHandshakerTest, HoldNeverAnswers) {
  Start({DefaultKey(), Fault::kHold});
  std::shared_ptr<HandshakerService_DoHandshakeClient> s = Open();
  ASSERT_NE(s, nullptr);
  // Sent directly, not through Exchange, which would block in Recv waiting for the answer this
  // fault withholds. The two requests together would otherwise complete a client handshake.
  ASSERT_TRUE(s->Send(ClientStart()).ok());
  ASSERT_TRUE(s->Send(Next(kServerHelloS)).ok());
  // Half-closing lets the held call end, so the answer that never came shows as the end of the
  // stream with no message.
  ASSERT_TRUE(s->CloseSend().ok());
  auto [resp, err] = s->Recv();
  EXPECT_EQ(resp, nullptr);
  EXPECT_TRUE(err == zarn::ErrEOF()) << err.Text();
}

TEST_F(FakeHandshakerTest, KeyOption) {
  // 48 bytes, unlike the default 44, so the comparison also shows that a key of another length is
  // passed on whole.
  const std::string key(48, 'k');
  Start({key, Fault::kNone});
  EXPECT_EQ(ServerHandshake().result().key_data(), key);
}

struct RejectRow {
  const char* name;
  std::vector<HandshakerReq> requests;  // the last one is rejected
  const char* details;
};

TEST_F(FakeHandshakerTest, RequestsThatDoNotFitAreRejected) {
  // Each of these starts from a request that fits and changes one thing, so only the check named
  // in its row can reject it.
  HandshakerReq tls = ClientStart();
  tls.mutable_client_start()->set_handshake_security_protocol(zarn_tvc::TLS);
  HandshakerReq noRecord = ClientStart();
  noRecord.mutable_client_start()->clear_record_protocols();
  HandshakerReq noParams = ServerStart(kClientHelloS);
  noParams.mutable_server_start()->clear_handshake_parameters();
  // The rows with two requests need an accepted start before the one that fails. The wrong hello
  // is 11 bytes, fewer than the 16 of a whole one, so a mismatch is reported at once rather than
  // after the rest arrives.
  const RejectRow rows[] = {
      {"next first", {Next(kServerHelloS)}, "fake handshaker: next before a start"},
      {"empty request", {HandshakerReq()}, "fake handshaker: a request with no member"},
      {"second start", {ClientStart(), ServerStart("")}, "fake handshaker: a second start"},
      {"not dwex", {tls}, "fake handshaker: client start for another protocol than DWEX"},
      {"no record protocol",
       {noRecord},
       "fake handshaker: record protocol DWEXRP_GCM_AES128_REKEY not offered"},
      {"no dwex parameters", {noParams}, "fake handshaker: server start without DWEX parameters"},
      // A client expects the server's hello, not its own.
      {"wrong hello",
       {ClientStart(), Next("dwex-fake-c")},
       "fake handshaker: unexpected handshake message"},
  };
  // One server handles all rows, while each row opens its own stream, because a rejection ends the
  // stream it happens on.
  Start({});
  for (const RejectRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<HandshakerService_DoHandshakeClient> s = Open();
    ASSERT_NE(s, nullptr);
    HandshakerResp last;
    // Every request is paired with its response before the next goes out, so `last` ends up
    // holding the answer to the final one.
    for (const HandshakerReq& req : row.requests) last = Exchange(*s, req);
    // The rejection travels as a status inside an ordinary response; the call itself then ends
    // with OK, seen as the end of the stream below.
    EXPECT_EQ(last.status().code(), 3u);
    EXPECT_EQ(last.status().details(), row.details);
    EXPECT_FALSE(last.has_result());
    auto [none, err] = s->Recv();
    EXPECT_TRUE(err == zarn::ErrEOF()) << err.Text();
  }
}

TEST(FakeHandshakerOptionsTest, HexAndFaultNames) {
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // literal. Digits of either case are accepted.
  EXPECT_EQ(ParseHex("00ff7A"), std::string("\x00\xff\x7a", 3));
  EXPECT_EQ(ParseHex(""), "");
  // "0" and "abc" have an odd number of digits; "0g" and "zz" have the right length but hold
  // characters that are not hex.
  for (const char* bad : {"0", "0g", "zz", "abc"}) EXPECT_EQ(ParseHex(bad), std::nullopt) << bad;
  EXPECT_EQ(ParseFault(""), Fault::kNone);
  EXPECT_EQ(ParseFault("hold"), Fault::kHold);
  EXPECT_EQ(ParseFault("Hold"), std::nullopt);
  const std::string key = DefaultKey();
  ASSERT_EQ(key.size(), 44u);
  EXPECT_EQ(key.front(), '\x00');
  // Each byte equals its index, so the last of the 44 is 43, or 0x2b.
  EXPECT_EQ(key.back(), '\x2b');
}

}  // namespace
}  // namespace dwex_fake_handshaker
