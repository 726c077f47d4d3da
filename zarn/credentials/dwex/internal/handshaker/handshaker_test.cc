// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/handshaker/handshaker.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/net.h"
#include "zarn/credentials/dwex/dwex.h"
#include "zarn/credentials/dwex/internal/authinfo/authinfo.h"

namespace zarn::credentials::dwex::internal::handshaker {
namespace {

namespace tvc = ::zarn::tvc;
using namespace std::chrono_literals;

// Runs the handshaker over loopback TCP pairs with a fake stream in place of the service.
// scriptedStream replays responses built by frames and result, while heldStream blocks so that
// handshakes pile up. A test hands its stream to newHandshakerForTesting, plays the peer on the
// other socket where one is needed, and inspects the HandshakeResult and the recorded requests.
// The slot count belongs to the whole process, so several tests check that it is back at 0. The
// default key is the bytes 0 to 43, just the length the record protocol takes.
std::string key44() {
  std::string k;
  for (int i = 0; i < 44; ++i) k.push_back(static_cast<char>(i));
  return k;
}

// Plays the handshaker service: answers each request with the next scripted response and keeps
// the requests it saw.
class scriptedStream final : public handshakeStream {
 public:
  explicit scriptedStream(std::vector<tvc::HandshakerResp> script) {
    for (auto& r : script) script_.push_back(std::move(r));
  }
  Error Send(const tvc::HandshakerReq& req) override {
    std::lock_guard<std::mutex> l(mu_);
    sent_.push_back(req);
    return Error();
  }
  std::pair<std::unique_ptr<tvc::HandshakerResp>, Error> Recv() override {
    std::lock_guard<std::mutex> l(mu_);
    // A handshaker that asks more often than the script foresees gets an error instead of blocking
    // the test.
    if (script_.empty()) return {nullptr, Error::New("script ended")};
    auto r = std::make_unique<tvc::HandshakerResp>(std::move(script_.front()));
    script_.pop_front();
    return {std::move(r), Error()};
  }
  Error CloseSend() override {
    closed_ = true;
    return Error();
  }
  // Returns a copy made under the lock, so a test can inspect it without holding mu_.
  std::vector<tvc::HandshakerReq> sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  bool closed_ = false;

 private:
  std::mutex mu_;
  std::deque<tvc::HandshakerResp> script_;
  std::vector<tvc::HandshakerReq> sent_;
};

// A response without a result, which keeps the handshaker in its relay loop. consumed counts bytes
// of the request being answered, leftovers included.
tvc::HandshakerResp frames(std::string out, uint32_t consumed) {
  tvc::HandshakerResp r;
  r.set_out_frames(std::move(out));
  r.set_bytes_consumed(consumed);
  return r;
}

// The defaults make a result the handshaker accepts; a test overrides the protocol or the key to
// have just that part refused.
tvc::HandshakerResp result(uint32_t consumed, std::string protocol = "DWEXRP_GCM_AES128_REKEY",
                           std::string key = key44()) {
  tvc::HandshakerResp r;
  r.set_bytes_consumed(consumed);
  tvc::HandshakerResult* res = r.mutable_result();
  res->set_application_protocol("zarn");
  res->set_record_protocol(std::move(protocol));
  res->set_key_data(std::move(key));
  res->mutable_peer_identity()->set_service_account("client@fake.test");
  res->mutable_local_identity()->set_hostname("server.fake.test");
  res->mutable_peer_rpc_versions()->mutable_max_rpc_version()->set_major(2);
  return r;
}

// Two ends of one loopback TCP connection.
struct socketPair {
  ConnPtr a, b;
  // Port 0 lets the system pick a free port, so tests do not collide. Accept runs in its own
  // thread while this one dials, and the join makes sure b is set before the constructor returns.
  socketPair() {
    auto [l, lerr] = ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(lerr);
    std::thread acceptor([&, lis = l.get()] { b = lis->Accept().first; });
    a = DialTCP(Background(), l->ListenAddr().String()).first;
    acceptor.join();
  }
};

// Registers the record protocols, as a program's start-up does.
class DwexHandshakerTest : public ::testing::Test {
 protected:
  // Runs before each test in the fixture, which works because Init registers only once per
  // process.
  void SetUp() override { Init(); }
};

// A fatal assertion needs a function returning void, and it leaves only this helper: the caller
// goes on after a failed write.
void writeAll(const ConnPtr& c, const std::string& s) {
  ASSERT_FALSE(c->Write(s.data(), s.size()).second);
}

// The service consumes 10 of 30 bytes, later 20 + 5, then 22 of 25: each next request carries
// what was left over plus what the peer sent since.
TEST_F(DwexHandshakerTest, LeftoversCarryIntoTheNextRequest) {
  socketPair p;
  // The handshaker owns the stream; the raw pointer is kept to read the requests afterwards and is
  // valid only while h lives.
  auto* script = new scriptedStream(
      {frames("to-peer-1", 10), frames("to-peer-2", 25), frames("to-peer-3", 22), result(3)});
  auto h = newHandshakerForTesting(std::unique_ptr<handshakeStream>(script), p.b, ServerSide,
                                   std::nullopt, DefaultServerHandshakerOptions());
  // The peer waits for each frame before it writes again. This keeps its bursts apart, so the
  // content of every request is predictable.
  std::thread peer([&] {
    writeAll(p.a, std::string(30, 'a'));
    char buf[64];
    ASSERT_EQ(p.a->Read(buf, sizeof buf).first, 9u);  // to-peer-1
    writeAll(p.a, std::string(5, 'b'));
    ASSERT_EQ(p.a->Read(buf, sizeof buf).first, 9u);  // to-peer-2
    writeAll(p.a, std::string(25, 'c'));
    ASSERT_EQ(p.a->Read(buf, sizeof buf).first, 9u);  // to-peer-3
    writeAll(p.a, std::string(3, 'd'));
  });
  HandshakeResult r = h->ServerHandshake(Background());
  peer.join();
  ASSERT_FALSE(r.err) << r.err.Text();
  auto sent = script->sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].server_start().in_bytes(), std::string(30, 'a'));
  EXPECT_EQ(sent[1].next().in_bytes(), std::string(20, 'a') + std::string(5, 'b'));
  EXPECT_EQ(sent[2].next().in_bytes(), std::string(25, 'c'));
  // Of the 25 c bytes 22 were consumed, which leaves 3 to go before the 3 new d bytes. The final
  // result consumes 3 of these 6, and the other 3 go to the secured connection.
  EXPECT_EQ(sent[3].next().in_bytes(), std::string(3, 'c') + std::string(3, 'd'));
  auto* info = dynamic_cast<dwex::AuthInfo*>(r.auth_info.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(r.auth_info->AuthType(), "dwex");
  EXPECT_EQ(info->PeerServiceAccount(), "client@fake.test");
  EXPECT_EQ(info->LocalServiceAccount(), "");  // a host name is no service account
  EXPECT_EQ(info->SecurityLevel(), tvc::INTEGRITY_AND_PRIVACY);
  // The slot is given back before ServerHandshake returns, so no waiting is needed.
  EXPECT_EQ(concurrentHandshakesForTesting(), 0);
}

TEST_F(DwexHandshakerTest, TheClientStartCarriesItsOptions) {
  socketPair p;
  // A result in the very first response ends the handshake without a read from the peer, so nobody
  // has to play the other end.
  auto* script = new scriptedStream({result(0)});
  ClientHandshakerOptions o = DefaultClientHandshakerOptions();
  o.TargetName = "svc.test:443";
  o.TargetServiceAccounts = {"a@x", "b@x"};
  o.RPCVersions.mutable_max_rpc_version()->set_major(2);
  auto h = newHandshakerForTesting(std::unique_ptr<handshakeStream>(script), p.a, ClientSide, o,
                                   std::nullopt);
  HandshakeResult r = h->ClientHandshake(Background());
  ASSERT_FALSE(r.err) << r.err.Text();
  const std::vector<tvc::HandshakerReq> sent = script->sent();
  ASSERT_EQ(sent.size(), 1u);
  const tvc::StartClientHandshakeReq& start = sent[0].client_start();
  EXPECT_EQ(start.handshake_security_protocol(), tvc::DWEX);
  EXPECT_EQ(start.application_protocols_size(), 1);
  EXPECT_EQ(start.application_protocols(0), "zarn");
  EXPECT_EQ(start.record_protocols(0), "DWEXRP_GCM_AES128_REKEY");
  ASSERT_EQ(start.target_identities_size(), 2);
  EXPECT_EQ(start.target_identities(1).service_account(), "b@x");
  // DefaultClientHandshakerOptions sets no identity, and the request must show it as absent.
  EXPECT_FALSE(start.has_local_identity());
  EXPECT_EQ(start.target_name(), "svc.test:443");
  EXPECT_EQ(start.rpc_versions().max_rpc_version().major(), 2u);
}

TEST_F(DwexHandshakerTest, BadResultsFailTheHandshake) {
  struct Case {
    const char* name;
    std::vector<tvc::HandshakerResp> script;
    std::string want;  // substring of the error
  };
  tvc::HandshakerResp failed;
  failed.mutable_status()->set_code(2);
  failed.mutable_status()->set_details("fake handshaker failure");
  // The first three cases fail on the first response. In the last, the count of 1 answers a client
  // start and is ignored; the peer then sends one byte, and a result claiming 2 of 1 is the error.
  // The short key has 43 bytes, one too few.
  std::vector<Case> cases = {
      {"status", {failed}, "fake handshaker failure"},
      {"protocol",
       {result(0, "DWEXRP_UNKNOWN")},
       "unknown resulted record protocol DWEXRP_UNKNOWN"},
      {"short key", {result(0, "DWEXRP_GCM_AES128_REKEY", key44().substr(0, 43))}, "key data"},
      {"consumed", {frames("x", 1), result(2)}, "consumed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    socketPair p;
    auto h = newHandshakerForTesting(std::make_unique<scriptedStream>(c.script), p.a, ClientSide,
                                     DefaultClientHandshakerOptions(), std::nullopt);
    // Answers only if a frame arrives, which happens just in the consumed case; in the others it
    // stays in Read.
    std::thread peer([&] {
      char buf[16];
      if (!p.b->Read(buf, sizeof buf).second) (void)p.b->Write("y", 1);
    });
    HandshakeResult r = h->ClientHandshake(Background());
    // Must come before the join: where the handshake failed without writing, closing the socket is
    // what ends the peer's Read.
    p.b->Close();
    peer.join();
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Text().find(c.want), std::string::npos) << r.err.Text();
  }
  // Failed handshakes must give back their slots too.
  EXPECT_EQ(concurrentHandshakesForTesting(), 0);
}

TEST_F(DwexHandshakerTest, APeerThatSendsNothingIsNotRespondingAndTemporary) {
  socketPair p;
  // The response has neither frames nor a result, so the handshaker goes straight to reading. The
  // closed peer yields no bytes, and a round with nothing written and nothing read gives this
  // error.
  auto h = newHandshakerForTesting(
      std::make_unique<scriptedStream>(std::vector<tvc::HandshakerResp>{frames("", 0)}), p.a,
      ClientSide, DefaultClientHandshakerOptions(), std::nullopt);
  p.b->Close();
  HandshakeResult r = h->ClientHandshake(Background());
  EXPECT_EQ(r.err, PeerNotRespondingError());
  EXPECT_EQ(r.err.Temporary(), std::optional<bool>(true));
}

// A client handshake whose peer never answers ends with its context's error.
TEST_F(DwexHandshakerTest, ASilentPeerEndsWithTheContext) {
  socketPair p;
  // The handshaker writes hello and then waits in Read, since p.b stays open and silent. After 200
  // ms the context ends and cuts that read short, and its error replaces the one from the read.
  auto h = newHandshakerForTesting(
      std::make_unique<scriptedStream>(std::vector<tvc::HandshakerResp>{frames("hello", 0)}), p.a,
      ClientSide, DefaultClientHandshakerOptions(), std::nullopt);
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  HandshakeResult r = h->ClientHandshake(ctx);
  EXPECT_EQ(r.err, ErrDeadlineExceeded()) << r.err.Text();
  cancel();
}

// A service stream that answers nothing until released.
class heldStream final : public handshakeStream {
 public:
  // The event is borrowed and must outlive the stream.
  explicit heldStream(Event* release) : release_(release) {}
  Error Send(const tvc::HandshakerReq&) override { return Error(); }
  std::pair<std::unique_ptr<tvc::HandshakerResp>, Error> Recv() override {
    release_->Wait();
    // An error rather than a response, so a released handshake ends at once and frees its slot.
    return {nullptr, Error::New("released")};
  }
  Error CloseSend() override { return Error(); }

 private:
  Event* release_;
};

// Beside 100 handshakes in progress the 101st fails at once, and once they end the next is let in.
TEST_F(DwexHandshakerTest, TheHundredAndFirstHandshakeIsDroppedAtOnce) {
  Event release;
  std::vector<std::unique_ptr<socketPair>> pairs;
  std::vector<std::thread> held;
  for (int i = 0; i < maxPendingHandshakes; ++i) {
    pairs.push_back(std::make_unique<socketPair>());
    auto h = newHandshakerForTesting(std::make_unique<heldStream>(&release), pairs.back()->a,
                                     ClientSide, DefaultClientHandshakerOptions(), std::nullopt);
    held.emplace_back([h = std::shared_ptr<Handshaker>(std::move(h))] {
      (void)h->ClientHandshake(Background());
    });
  }
  // Each thread takes its slot in its own time. Without this wait the extra handshake could get a
  // free slot and block in Recv. 10000 rounds of 1 ms bound the wait to roughly ten seconds.
  for (int spin = 0; spin < 10000 && concurrentHandshakesForTesting() < maxPendingHandshakes;
       ++spin) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(concurrentHandshakesForTesting(), maxPendingHandshakes);
  socketPair p;
  auto extra = newHandshakerForTesting(std::make_unique<heldStream>(&release), p.a, ClientSide,
                                       DefaultClientHandshakerOptions(), std::nullopt);
  // The event has not fired yet, so if this handshake were let in, the call would hang rather than
  // return.
  EXPECT_EQ(extra->ClientHandshake(Background()).err, errDropped());
  release.Fire();
  // After the joins every handshake has returned and released its slot, so the count can be
  // checked without polling.
  for (auto& t : held) t.join();
  EXPECT_EQ(concurrentHandshakesForTesting(), 0);
  // p.a can be used again because the dropped handshake failed before it touched the connection.
  auto next = newHandshakerForTesting(
      std::make_unique<scriptedStream>(std::vector<tvc::HandshakerResp>{result(0)}), p.a,
      ClientSide, DefaultClientHandshakerOptions(), std::nullopt);
  EXPECT_FALSE(next->ClientHandshake(Background()).err);
}

TEST(DwexVersionsTest, CompareAndCheck) {
  auto v = [](uint32_t major, uint32_t minor) {
    tvc::RpcProtocolVersions_Version r;
    r.set_major(major);
    r.set_minor(minor);
    return r;
  };
  // The major number decides first: 3.0 is above 2.9 although its minor number is smaller. With
  // equal majors the minor decides, so 2.0 is below 2.1. A null version compares equal to 0.0.
  auto a = v(2, 1), b = v(3, 0), c = v(2, 9), d = v(2, 0), zero = v(0, 0);
  EXPECT_EQ(compareRPCVersions(&a, &a), 0);
  EXPECT_EQ(compareRPCVersions(&b, &c), 1);
  EXPECT_EQ(compareRPCVersions(&d, &a), -1);
  EXPECT_EQ(compareRPCVersions(nullptr, &zero), 0);

  auto range = [&](tvc::RpcProtocolVersions_Version min, tvc::RpcProtocolVersions_Version max) {
    tvc::RpcProtocolVersions r;
    *r.mutable_min_rpc_version() = min;
    *r.mutable_max_rpc_version() = max;
    return r;
  };
  // The local side speaks 2.1 alone, so a peer matches exactly when its range contains 2.1. The
  // cases touch it at the upper end, at the lower end and inside, then miss it by starting at 2.2
  // or by stopping at 2.0.
  tvc::RpcProtocolVersions local = range(v(2, 1), v(2, 1));
  struct Case {
    tvc::RpcProtocolVersions peer;
    bool match;
  };
  for (const Case& c : {Case{range(v(2, 0), v(2, 1)), true}, Case{range(v(2, 1), v(3, 0)), true},
                        Case{range(v(2, 0), v(5, 0)), true}, Case{range(v(2, 2), v(3, 0)), false},
                        Case{range(v(1, 0), v(2, 0)), false}}) {
    EXPECT_EQ(checkRPCVersions(&local, &c.peer).first, c.match) << c.peer.ShortDebugString();
  }
  // A peer that sent no versions does not match.
  EXPECT_FALSE(checkRPCVersions(&local, nullptr).first);
}

}  // namespace
}  // namespace zarn::credentials::dwex::internal::handshaker
