// SPDX-License-Identifier: Apache-2.0
// The accept loop, connection set-up and the two stops: scripted listeners for the loop, and
// real loopback connections (with the HTTP/2 client transport) for the rest.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "zarn/base/loop.h"
#include "zarn/codes/codes.h"
#include "zarn/credentials/credentials.h"
#include "zarn/internal/channelz/channelz.h"
#include "zarn/internal/transport/http2_client.h"
#include "zarn/peer/peer.h"
#include "zarn/server.h"
#include "zarn/server_internal.h"
#include "zarn/server_test.pb.h"
#include "zarn/server_testing.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn {
namespace {

namespace transport = internal::transport;
using codes::Code;
using servertest::EchoRequest;
using servertest::EchoResponse;
using std::chrono::milliseconds;

constexpr auto kBound = std::chrono::seconds(20);

// A connection that reads end of input at once and swallows writes.
class deadConn final : public Conn {
 public:
  IOResult Read(void*, size_t) override { return {0, ErrEOF()}; }
  IOResult Write(const void*, size_t n) override { return {n, Error()}; }
  Error Close() override { return Error(); }
  Addr LocalAddr() const override { return Addr{"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return Addr{"tcp", "127.0.0.1:2"}; }
  Error SetDeadline(std::optional<TimePoint>) override { return Error(); }
  Error SetReadDeadline(std::optional<TimePoint>) override { return Error(); }
  Error SetWriteDeadline(std::optional<TimePoint>) override { return Error(); }
};

// Each Accept takes the next scripted result; with the script used up, Accept fails temporarily
// (when `thenTemporary`) or blocks until Close.
class scriptedListener final : public Listener {
 public:
  explicit scriptedListener(std::deque<std::pair<ConnPtr, Error>> script, bool thenTemporary)
      : script_(std::move(script)), thenTemporary_(thenTemporary) {}

  std::pair<ConnPtr, Error> Accept() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      accepts_++;
      if (accepts_ == 2) secondAccept.Fire();
      if (!script_.empty()) {
        auto r = script_.front();
        script_.pop_front();
        return r;
      }
    }
    if (thenTemporary_ && !closed.HasFired()) return {nullptr, temporary()};
    closed.Wait();
    return {nullptr, ErrClosed()};
  }
  Error Close() override {
    closed.Fire();
    return Error();
  }
  Addr ListenAddr() const override { return Addr{"tcp", "127.0.0.1:9"}; }

  static Error temporary() { return Error::WithTemporary("accept: too many open files", true); }

  Event closed;
  Event secondAccept;

 private:
  std::mutex mu_;
  std::deque<std::pair<ConnPtr, Error>> script_;  // guarded by mu_
  int accepts_ = 0;                               // guarded by mu_
  const bool thenTemporary_;
};

// Records the accept back-off waits instead of waiting them out.
struct waitRecorder {
  std::mutex mu;
  std::vector<Duration> waits;
  std::function<bool(Duration)> fn() {
    return [this](Duration d) {
      std::lock_guard<std::mutex> l(mu);
      waits.push_back(d);
      return false;
    };
  }
};

std::vector<Duration> ms(std::initializer_list<int> v) {
  std::vector<Duration> out;
  for (int x : v) out.push_back(milliseconds(x));
  return out;
}

TEST(ServeTest, AcceptBackoffDoublesToOneSecondAndResetsAfterAConnection) {
  const Error permanent = Error::New("accept: listener broken");
  auto lis = std::make_shared<scriptedListener>(
      std::deque<std::pair<ConnPtr, Error>>{
          {nullptr, scriptedListener::temporary()},
          {nullptr, scriptedListener::temporary()},
          {nullptr, scriptedListener::temporary()},
          {std::make_shared<deadConn>(), Error()},
          {nullptr, scriptedListener::temporary()},
          {nullptr, scriptedListener::temporary()},
          {nullptr, permanent},
      },
      false);
  auto s = NewServer();
  waitRecorder rec;
  ServerInternal::SetAcceptWait(s.get(), rec.fn());
  EXPECT_EQ(s->Serve(lis), permanent);
  EXPECT_EQ(rec.waits, ms({5, 10, 20, 5, 10}));
  // A listener that failed for good leaves the set, closed.
  EXPECT_EQ(ServerInternal::Listeners(s.get()), 0);
  EXPECT_TRUE(lis->closed.HasFired());
  s->Stop();
}

TEST(ServeTest, AcceptBackoffStaysAtOneSecond) {
  std::deque<std::pair<ConnPtr, Error>> script;
  for (int i = 0; i < 12; i++) script.push_back({nullptr, scriptedListener::temporary()});
  script.push_back({nullptr, ErrClosed()});
  auto lis = std::make_shared<scriptedListener>(std::move(script), false);
  auto s = NewServer();
  waitRecorder rec;
  ServerInternal::SetAcceptWait(s.get(), rec.fn());
  EXPECT_EQ(s->Serve(lis), ErrClosed());
  EXPECT_EQ(rec.waits, ms({5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000}));
}

TEST(ServeTest, OnlyTemporaryErrorsAreRetried) {
  const Error cases[] = {Error::WithTemporary("not temporary", false), Error::New("says nothing"),
                         ErrClosed()};
  for (const Error& e : cases) {
    SCOPED_TRACE(e.Text());
    auto lis = std::make_shared<scriptedListener>(
        std::deque<std::pair<ConnPtr, Error>>{{nullptr, e}}, false);
    auto s = NewServer();
    waitRecorder rec;
    ServerInternal::SetAcceptWait(s.get(), rec.fn());
    EXPECT_EQ(s->Serve(lis), e);
    EXPECT_TRUE(rec.waits.empty());
  }
}

TEST(ServeTest, StopDuringABackoffWaitEndsServeWithSuccess) {
  // Accept keeps failing temporarily; the real wait runs.
  auto lis = std::make_shared<scriptedListener>(std::deque<std::pair<ConnPtr, Error>>{}, true);
  auto s = NewServer();
  Error serveErr = Error::New("not returned");
  Event served;
  std::thread t([&] {
    serveErr = s->Serve(lis);
    served.Fire();
  });
  ASSERT_TRUE(lis->secondAccept.Wait(Clock::now() + kBound));
  s->Stop();
  EXPECT_TRUE(served.Wait(Clock::now() + kBound));
  t.join();
  EXPECT_FALSE(serveErr);
}

TEST(ServeTest, ServeAfterStopIsRefused) {
  auto s = NewServer();
  s->Stop();
  auto lis = std::make_shared<scriptedListener>(std::deque<std::pair<ConnPtr, Error>>{}, false);
  EXPECT_EQ(s->Serve(lis), ErrServerStopped());
  EXPECT_EQ(ErrServerStopped().Text(), "zarn: the server has been stopped");
  EXPECT_TRUE(lis->closed.HasFired());
  // Stopping again, either way, returns at once.
  s->Stop();
  s->GracefulStop();
}

TEST(ServeTest, ListenerClosedFromOutsideEndsServeWithItsError) {
  auto lis = std::make_shared<scriptedListener>(std::deque<std::pair<ConnPtr, Error>>{}, false);
  auto s = NewServer();
  Error serveErr;
  std::thread t([&] { serveErr = s->Serve(lis); });
  // Serve registers the listener before its first Accept, which blocks.
  (void)lis->Close();
  t.join();
  EXPECT_EQ(serveErr, ErrClosed());
  EXPECT_EQ(ServerInternal::Listeners(s.get()), 0);
  s->Stop();
}

// A connection that records how the server treats it.
class recordingConn final : public Conn {
 public:
  IOResult Read(void*, size_t) override { return {0, ErrEOF()}; }
  IOResult Write(const void*, size_t n) override { return {n, Error()}; }
  Error Close() override {
    closed = true;
    return Error();
  }
  Addr LocalAddr() const override { return Addr{"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return Addr{"tcp", "127.0.0.1:2"}; }
  Error SetDeadline(std::optional<TimePoint> t) override {
    deadlines.push_back(t.has_value());
    if (!t) cleared.Fire();
    return Error();
  }
  Error SetReadDeadline(std::optional<TimePoint>) override { return Error(); }
  Error SetWriteDeadline(std::optional<TimePoint>) override { return Error(); }
  std::atomic<bool> closed{false};
  std::vector<bool> deadlines;  // whether each SetDeadline set one (true) or cleared it
  Event cleared;                // fired when the deadline was cleared
};

// Server credentials whose handshake fails with a given error.
class failingCreds final : public credentials::TransportCredentials {
 public:
  explicit failingCreds(Error e) : err_(std::move(e)) {}
  credentials::HandshakeResult ClientHandshake(const ContextPtr&, const std::string&,
                                               ConnPtr) override {
    return {nullptr, nullptr, err_};
  }
  std::shared_ptr<credentials::TransportCredentials> Clone() const override {
    return std::make_shared<failingCreds>(err_);
  }
  credentials::ProtocolInfo Info() const override { return {}; }
  Error OverrideServerName(const std::string&) override { return Error(); }
  credentials::HandshakeResult ServerHandshake(ConnPtr) override {
    handshook.Fire();
    return {nullptr, nullptr, err_};
  }
  Event handshook;

 private:
  const Error err_;
};

TEST(ServeTest, FailedHandshakeClosesTheConnectionUnlessItWasDispatched) {
  const struct {
    const char* name;
    Error err;
    bool closed;
    bool warned;
  } cases[] = {
      {"dispatched", credentials::ErrConnDispatched(), false, false},
      {"failed", Error::New("tls: bad record"), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarnlog::LogCapture logs;
    auto conn = std::make_shared<recordingConn>();
    auto lis = std::make_shared<scriptedListener>(
        std::deque<std::pair<ConnPtr, Error>>{{conn, Error()}, {nullptr, ErrClosed()}}, false);
    auto creds = std::make_shared<failingCreds>(c.err);
    auto s = NewServer({Creds(creds)});
    EXPECT_EQ(s->Serve(lis), ErrClosed());
    // The set-up is over once the deadline is cleared.
    ASSERT_TRUE(creds->handshook.Wait(Clock::now() + kBound));
    ASSERT_TRUE(conn->cleared.Wait(Clock::now() + kBound));
    s->Stop();
    EXPECT_EQ(conn->closed.load(), c.closed);
    // The handshake ran under a deadline, which was cleared after it either way.
    EXPECT_EQ(conn->deadlines, (std::vector<bool>{true, false}));
    bool warned = false;
    for (const auto& m : logs.Messages()) {
      if (m ==
          "WARNING: zarn: Server.Serve failed to complete security handshake from "
          "\"127.0.0.1:2\": tls: bad record") {
        warned = true;
      }
    }
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(ServeTest, EventLogLinesOfTheAcceptLoop) {
  EnableTracing.store(true);
  auto s = NewServer();
  EnableTracing.store(false);
  const Error permanent = Error::New("accept: listener broken");
  auto lis = std::make_shared<scriptedListener>(
      std::deque<std::pair<ConnPtr, Error>>{{nullptr, scriptedListener::temporary()},
                                            {nullptr, permanent}},
      false);
  waitRecorder rec;
  ServerInternal::SetAcceptWait(s.get(), rec.fn());
  EXPECT_EQ(s->Serve(lis), permanent);
  auto events = ServerInternal::Events(s.get());
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->Lines(),
            (std::vector<std::string>{"serving",
                                      "Accept error: accept: too many open files; retrying in 5ms",
                                      "done serving; Accept = accept: listener broken"}));
  s->Stop();
}

// ---- Real connections ----

// One call over the client transport: request messages, then the responses and the status.
struct callResult {
  std::vector<EchoResponse> replies;
  status::Status st;
  bool unprocessed = false;
};

class LoopbackTest : public ::testing::Test {
 protected:
  void start(std::vector<ServerOptionPtr> opts = {}) {
    server = NewServer(std::move(opts));
    RegisterTestServiceServer(server.get(), NewTestService());
    auto [l, err] = ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    addr = l->ListenAddr().String();
    std::shared_ptr<Listener> shared(std::move(l));
    serveThread = std::thread([this, shared] {
      serveErr = server->Serve(shared);
      served.Fire();
    });
  }
  void TearDown() override {
    if (server) server->Stop();
    if (serveThread.joinable()) serveThread.join();
    if (server) {
      EXPECT_FALSE(serveErr) << serveErr.Text();
    }
  }

  std::shared_ptr<transport::ClientTransport> connect(int eventLoops = 0) {
    transport::TargetInfo target;
    target.Addr = addr;
    target.Authority = addr;
    transport::ConnectOptions co;
    co.UserAgent = "server-test";
    co.EventLoops = eventLoops;
    auto [connectCtx, cancel] = WithTimeout(Background(), kBound);
    auto [ct, err] = transport::NewClientTransport(
        connectCtx, Background(), target, co, [] {}, [](transport::GoAwayReason) {}, [] {});
    cancel();
    EXPECT_FALSE(err) << err.Text();
    return ct;
  }

  static transport::StreamPtr open(const std::shared_ptr<transport::ClientTransport>& ct,
                                   const std::string& method) {
    transport::CallHdr hdr;
    hdr.Host = "test";
    hdr.Method = method;
    auto [s, err] = ct->NewStream(Background(), hdr);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }
  static void send(const std::shared_ptr<transport::ClientTransport>& ct,
                   const transport::StreamPtr& s, const EchoRequest& req, bool last) {
    std::string f = frameMessage(req.SerializeAsString());
    auto body = std::make_shared<const std::string>(f.substr(5));
    EXPECT_FALSE(ct->Write(s, f.substr(0, 5), body, transport::Options{last}));
  }
  static void closeSend(const std::shared_ptr<transport::ClientTransport>& ct,
                        const transport::StreamPtr& s) {
    EXPECT_FALSE(ct->Write(s, std::string(), nullptr, transport::Options{true}));
  }
  // The next response message, or false at the end of the responses.
  static bool recv(const transport::StreamPtr& s, EchoResponse* out) {
    unsigned char p[5];
    if (s->Read(p, 5).second) return false;
    size_t n = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | p[4];
    std::string body(n, '\0');
    if (n > 0 && s->Read(body.data(), n).second) return false;
    return out->ParseFromString(body);
  }
  static callResult finish(const transport::StreamPtr& s) {
    callResult r;
    EchoResponse e;
    while (recv(s, &e)) r.replies.push_back(e);
    EXPECT_TRUE(s->Done().Wait(Clock::now() + kBound));
    r.st = s->Status();
    r.unprocessed = s->Unprocessed();
    return r;
  }

  // One UnaryCall with body "ping", to its end.
  static callResult unaryPing(const std::shared_ptr<transport::ClientTransport>& ct) {
    EchoRequest req;
    req.set_body("ping");
    auto s = open(ct, "/zarn.servertest.TestService/UnaryCall");
    send(ct, s, req, true);
    return finish(s);
  }

  std::shared_ptr<Server> server;
  std::string addr;
  std::thread serveThread;
  Error serveErr;
  Event served;
};

TEST_F(LoopbackTest, UnaryAndStreamingCalls) {
  start();
  auto ct = connect();
  ASSERT_NE(ct, nullptr);
  callResult r = unaryPing(ct);
  EXPECT_EQ(r.st.Code(), Code::OK) << r.st.Message();
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0].body(), "ping");

  EchoRequest req;
  req.set_body("ping");
  auto s = open(ct, "/zarn.servertest.TestService/FullDuplexCall");
  for (int i = 0; i < 3; i++) {
    send(ct, s, req, false);
    EchoResponse e;
    ASSERT_TRUE(recv(s, &e));
    EXPECT_EQ(e.received(), i);
  }
  closeSend(ct, s);
  r = finish(s);
  EXPECT_EQ(r.st.Code(), Code::OK) << r.st.Message();
  (void)ct->Close();
}

TEST_F(LoopbackTest, AnEndedCallsStreamIsLetGoWithoutAnotherFrame) {
  // The client's reader keeps the stream of its last frame for the frames after it; once the
  // call has ended, that must not keep the stream (and what its context holds) alive until the
  // connection's next frame, which may never come.
  start();
  auto ct = connect();
  ASSERT_NE(ct, nullptr);
  std::weak_ptr<transport::Stream> kept;
  {
    EchoRequest req;
    req.set_body("ping");
    auto s = open(ct, "/zarn.servertest.TestService/UnaryCall");
    send(ct, s, req, true);
    callResult r = finish(s);
    EXPECT_EQ(r.st.Code(), Code::OK) << r.st.Message();
    kept = s;
  }
  // The writer drops the table's reference when it gets to the stream's clean-up.
  for (int i = 0; i < 1000 && !kept.expired(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(kept.expired());
  (void)ct->Close();
}

// Records the peer its call's context names.
class peerSeeingCreds final : public credentials::PerRPCCredentials {
 public:
  std::pair<std::map<std::string, std::string>, Error> GetRequestMetadata(
      const ContextPtr& ctx, std::vector<std::string>) override {
    auto [p, ok] = peer::FromContext(ctx);
    if (ok) seen = p->Addr.address;
    return {{{"x-seen", "1"}}, Error()};
  }
  bool RequireTransportSecurity() const override { return false; }
  std::string seen;
};

TEST_F(LoopbackTest, AClientStreamsContextNamesThePeerForItsCredentialsAndItsCaller) {
  start();
  auto ct = connect();
  ASSERT_NE(ct, nullptr);
  auto creds = std::make_shared<peerSeeingCreds>();
  transport::CallHdr hdr;
  hdr.Host = "test";
  hdr.Method = "/zarn.servertest.TestService/UnaryCall";
  hdr.Creds = creds;
  ContextPtr callCtx = Background();
  auto [s, err] = ct->NewStream(callCtx, hdr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(creds->seen, addr);
  auto [p, ok] = peer::FromContext(s->Context());
  ASSERT_TRUE(ok);
  EXPECT_EQ(p->Addr.address, addr);
  // The same context each time, and the call's own context is left as it was.
  EXPECT_EQ(s->Context().get(), s->Context().get());
  EXPECT_FALSE(peer::FromContext(callCtx).second);

  // Without credentials the peer is still there when asked for, from any thread.
  auto [s2, err2] = ct->NewStream(Background(), [] {
    transport::CallHdr h;
    h.Host = "test";
    h.Method = "/zarn.servertest.TestService/UnaryCall";
    return h;
  }());
  ASSERT_FALSE(err2) << err2.Text();
  std::vector<std::thread> askers;
  std::vector<const Context*> got(4);
  transport::StreamPtr asked = s2;
  for (int i = 0; i < 4; i++) {
    askers.emplace_back([&, i] { got[static_cast<size_t>(i)] = asked->Context().get(); });
  }
  for (auto& t : askers) t.join();
  for (const Context* c : got) EXPECT_EQ(c, got[0]);
  auto [p2, ok2] = peer::FromContext(s2->Context());
  ASSERT_TRUE(ok2);
  EXPECT_EQ(p2->Addr.address, addr);
  (void)ct->Close();
}

TEST_F(LoopbackTest, ConnectionsRunOnTheLoopsTheOptionsName) {
  auto tasksOn = [](LoopGroup& g) {
    size_t n = 0;
    for (int i = 0; i < g.Size(); ++i) n += g.At(i)->Tasks();
    return n;
  };
  start({EventLoops(2)});
  auto ct = connect(3);
  ASSERT_NE(ct, nullptr);
  callResult r = unaryPing(ct);
  EXPECT_EQ(r.st.Code(), Code::OK) << r.st.Message();
  EXPECT_EQ(LoopGroup::Shared(2).Size(), 2);
  EXPECT_EQ(LoopGroup::Shared(3).Size(), 3);
  // The server's frame loop, writer and keepalive; the client's reader and writer.
  EXPECT_GE(tasksOn(LoopGroup::Shared(2)), 3u);
  EXPECT_GE(tasksOn(LoopGroup::Shared(3)), 2u);
  (void)ct->Close();
}

TEST_F(LoopbackTest, IntrospectionListsTheListenSocket) {
  channelz::ScopedRegistryForTesting registry;
  start();
  auto ct = connect();
  ASSERT_NE(ct, nullptr);
  auto s = open(ct, "/zarn.servertest.TestService/UnaryCall");
  send(ct, s, EchoRequest(), true);
  EXPECT_EQ(finish(s).st.Code(), Code::OK);
  const int64_t id = ServerInternal::ChannelzID(server.get());
  auto got = channelz::GetServer(id);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->ListenSockets.size(), 1u);
  EXPECT_EQ(got->ListenSockets.begin()->second, addr);
  auto ls = channelz::GetSocket(got->ListenSockets.begin()->first);
  ASSERT_TRUE(ls.has_value());
  EXPECT_EQ(ls->SocketData.LocalAddr.String(), addr);
  EXPECT_EQ(got->ServerData.CallsSucceeded, 1);
  (void)ct->Close();
  server->Stop();
  serveThread.join();
  // The listener left the registry when it closed.
  EXPECT_FALSE(channelz::GetSocket(got->ListenSockets.begin()->first).has_value());
}

TEST_F(LoopbackTest, AStreamWithoutAWorkerIsRefused) {
  start();
  ServerInternal::SetStreamTaskStarter(server.get(), [](std::function<void()>) { return false; });
  auto ct = connect();
  ASSERT_NE(ct, nullptr);
  auto s = open(ct, "/zarn.servertest.TestService/UnaryCall");
  send(ct, s, EchoRequest(), true);
  callResult r = finish(s);
  EXPECT_TRUE(r.unprocessed);
  EXPECT_EQ(r.st.Code(), Code::Unavailable);
  (void)ct->Close();
}

// Past its connection's bound a stream waits for a handler of that connection to end; past the
// waiting room it is refused, and the client may retry it elsewhere.
TEST_F(LoopbackTest, StreamsPastTheConnectionsHandlersWaitThenAreRefused) {
  start({MaxRunningHandlers(0, 1, 1)});
  auto ct = connect();
  ASSERT_NE(ct, nullptr);
  EchoRequest req;
  req.set_body("ping");
  EchoResponse e;
  auto running = open(ct, "/zarn.servertest.TestService/FullDuplexCall");
  send(ct, running, req, false);
  ASSERT_TRUE(recv(running, &e));
  auto waiting = open(ct, "/zarn.servertest.TestService/FullDuplexCall");
  send(ct, waiting, req, false);
  callResult refused = unaryPing(ct);
  EXPECT_TRUE(refused.unprocessed);
  EXPECT_EQ(refused.st.Code(), Code::Unavailable) << refused.st.Message();
  // The waiting stream starts once the running one ends, and sees what it was sent meanwhile.
  closeSend(ct, running);
  EXPECT_EQ(finish(running).st.Code(), Code::OK);
  ASSERT_TRUE(recv(waiting, &e));
  EXPECT_EQ(e.body(), "ping");
  closeSend(ct, waiting);
  EXPECT_EQ(finish(waiting).st.Code(), Code::OK);
  (void)ct->Close();
}

// A call abandoned before the writer sent its HEADERS (the caller let go of its stream) leaves
// the connection up: the stream is dropped, and the next call on the connection works.
TEST_F(LoopbackTest, AStreamDroppedBeforeItsHeadersLeftKeepsTheConnection) {
  start();
  auto ct = connect(1);
  ASSERT_NE(ct, nullptr);
  Event dropped;
  // On the connection's own loop the writer cannot run before this task has let go.
  ASSERT_TRUE(LoopGroup::Shared(1).At(0)->Go([&] {
    auto s = open(ct, "/zarn.servertest.TestService/FullDuplexCall");
    s.reset();
    dropped.Fire();
  }));
  ASSERT_TRUE(dropped.Wait(Clock::now() + kBound));
  callResult r = unaryPing(ct);
  EXPECT_EQ(r.st.Code(), Code::OK) << r.st.Message();
  (void)ct->Close();
}

// A stream opened on a transport that began draining never reaches the wire: it ends
// unprocessed and failed, so that its call retries it elsewhere instead of taking the failed
// write for the end of the call.
TEST_F(LoopbackTest, AStreamOpenedWhileTheTransportDrainsEndsUnprocessedAndFailed) {
  start();
  auto ct = connect();
  ASSERT_NE(ct, nullptr);
  EchoRequest req;
  // An open call keeps the draining transport up.
  auto keep = open(ct, "/zarn.servertest.TestService/FullDuplexCall");
  send(ct, keep, req, false);
  EchoResponse e;
  ASSERT_TRUE(recv(keep, &e));
  ct->GracefulClose();
  auto s = open(ct, "/zarn.servertest.TestService/FullDuplexCall");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Done().Wait(Clock::now() + kBound));
  EXPECT_TRUE(s->Unprocessed());
  EXPECT_EQ(s->Status().Code(), Code::Unavailable) << s->Status().Message();
  EXPECT_TRUE(ct->Write(s, std::string(), nullptr, transport::Options{false}));
  closeSend(ct, keep);
  EXPECT_EQ(finish(keep).st.Code(), Code::OK);
  (void)ct->Close();
}

TEST_F(LoopbackTest, GracefulStopLetsTheCallFinishAndWaitsForTheConnection) {
  start();
  auto ct = connect();
  ASSERT_NE(ct, nullptr);
  EchoRequest req;
  auto s = open(ct, "/zarn.servertest.TestService/FullDuplexCall");
  send(ct, s, req, false);
  EchoResponse e;
  ASSERT_TRUE(recv(s, &e));

  Event stopped;
  std::thread gs([&] {
    server->GracefulStop();
    stopped.Fire();
  });
  ASSERT_TRUE(ct->GoAway().Wait(Clock::now() + kBound));
  // The call goes on after the GOAWAY.
  send(ct, s, req, false);
  ASSERT_TRUE(recv(s, &e));
  EXPECT_EQ(e.received(), 1);
  EXPECT_FALSE(stopped.HasFired());
  closeSend(ct, s);
  callResult r = finish(s);
  EXPECT_EQ(r.st.Code(), Code::OK) << r.st.Message();
  (void)ct->Close();
  EXPECT_TRUE(stopped.Wait(Clock::now() + kBound));
  gs.join();
  // Serve returns once the stop has finished.
  EXPECT_TRUE(served.Wait(Clock::now() + kBound));
  EXPECT_EQ(ServerInternal::Conns(server.get()), -1);
}

TEST_F(LoopbackTest, StopClosesAConnectionStillInSetUp) {
  // The server's own connection timeout would keep a silent client for two minutes.
  start();
  auto [connectCtx, cancel] = WithTimeout(Background(), kBound);
  auto [raw, err] = DialTCP(connectCtx, addr);
  cancel();
  ASSERT_FALSE(err) << err.Text();
  // The server's SETTINGS mean its set-up is now waiting for our preface.
  char settings[9];
  ASSERT_FALSE(ReadFull(*raw, settings, sizeof settings).second);
  Event stopped;
  std::thread st([&] {
    server->Stop();
    stopped.Fire();
  });
  EXPECT_TRUE(stopped.Wait(Clock::now() + kBound));
  st.join();
  char b;
  (void)raw->SetDeadline(Clock::now() + kBound);
  auto [n, rerr] = raw->Read(&b, 1);
  EXPECT_EQ(rerr, ErrEOF());
  (void)raw->Close();
}

TEST_F(LoopbackTest, StopEndsRunningCalls) {
  start();
  auto ct = connect();
  ASSERT_NE(ct, nullptr);
  auto s = open(ct, "/zarn.servertest.TestService/FullDuplexCall");
  send(ct, s, EchoRequest(), false);
  EchoResponse e;
  ASSERT_TRUE(recv(s, &e));
  EchoRequest req;
  req.set_wait_for_cancel(true);
  send(ct, s, req, false);
  server->Stop();
  EXPECT_TRUE(served.Wait(Clock::now() + kBound));
  // The connection is gone: the client's stream ends without a reply.
  EXPECT_FALSE(recv(s, &e));
  EXPECT_TRUE(s->Done().Wait(Clock::now() + kBound));
  (void)ct->Close();
}

}  // namespace
}  // namespace zarn
