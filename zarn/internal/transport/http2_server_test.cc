// SPDX-License-Identifier: Apache-2.0
// The server transport in-process, against a hand-driven client connection on loopback: what
// its operations return (the wire itself is checked by the scripted peers under tests/h2).
#include "zarn/internal/transport/http2_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "zarn/codes/codes.h"
#include "zarn/internal/transport/http2/framer.h"
#include "zarn/internal/transport/http2/hpack.h"
#include "zarn/metadata/metadata.h"
#include "zarn/peer/peer.h"
#include "zarn/stats/stats.h"
#include "zarn/status/status.h"

namespace zarn::internal::transport {
namespace {

using codes::Code;
using http2::ErrCode;
using http2::FrameType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bound for one blocking wait in these tests. Waiters are woken by condition variables or
// events, so a passing run does not spend it; running into it makes the wait report failure
// instead of hanging the suite.
constexpr auto kWait = std::chrono::seconds(10);

// One frame the client received, copied out of the framer.
struct Got {
  FrameType type;
  http2::Flags flags;
  uint32_t sid;
  // Filled for header blocks alone, in the order they were sent. DATA payloads and SETTINGS values
  // are not kept, so tests can only check that such frames came.
  std::vector<HeaderField> fields;
  uint32_t code = 0;       // RST_STREAM, GOAWAY
  uint32_t increment = 0;  // WINDOW_UPDATE
};

// The client end: writes raw frames, and collects what the server sends on a reader thread.
class Client {
 public:
  // The framer reads and writes through the same connection and holds on to it, so conn_ has to be
  // declared, and thus initialised, before fr_.
  explicit Client(ConnPtr conn) : conn_(std::move(conn)), fr_(*conn_, *conn_) {}
  // Closing first makes a ReadFrame that is still blocked return with an error, which ends the
  // reader thread. Joining before the close would wait for as long as the server kept the
  // connection open.
  ~Client() {
    conn_->Close();
    if (reader_.joinable()) reader_.join();
  }

  void Start() {
    reader_ = std::thread([this] {
      for (;;) {
        auto [f, err] = fr_.ReadFrame();
        // Taken only once a frame is in hand: holding it across the blocking read would shut out
        // WaitFor and Frames until the server sent something.
        std::lock_guard<std::mutex> l(mu_);
        // Whatever the error, reading ends for good and the connection counts as closed. Frames
        // stored before it stay available.
        if (err) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        Got g{f->type(), f->header.flags, f->stream_id(), {}};
        if (const auto* h = f->As<http2::MetaHeadersFrame>()) {
          g.fields.assign(h->fields.begin(), h->fields.end());
        } else if (const auto* r = f->As<http2::RSTStreamFrame>()) {
          g.code = static_cast<uint32_t>(r->code);
        } else if (const auto* w = f->As<http2::WindowUpdateFrame>()) {
          g.increment = w->increment;
        } else if (const auto* ga = f->As<http2::GoAwayFrame>()) {
          g.code = static_cast<uint32_t>(ga->code);
        }
        frames_.push_back(std::move(g));
        cv_.notify_all();
      }
    });
  }

  // Has to be the first thing on the wire. The fixture sends it before it builds the transport on
  // the same thread, so a greeting the transport waits for is already in the socket.
  void Preface(std::vector<http2::Setting> ss = {}) {
    conn_->Write(http2::kClientPreface.data(), http2::kClientPreface.size());
    fr_.WriteSettings(ss);
  }
  void Settings(std::vector<http2::Setting> ss) { fr_.WriteSettings(ss); }
  // Opens a stream with the request fields the server needs, then the extra ones. The caller picks
  // the ids: operateHeaders ends the connection on an even id or on one not above the last
  // accepted.
  void Headers(uint32_t sid, std::vector<HeaderField> extra = {}, bool end = false,
               std::string path = "/svc/Method") {
    std::vector<HeaderField> hf = {{":method", "POST"},
                                   {":scheme", "http"},
                                   {":path", path},
                                   {":authority", "test"},
                                   {"content-type", "application/zarn"}};
    // Appended last because HTTP/2 wants every pseudo-header ahead of the regular fields.
    hf.insert(hf.end(), extra.begin(), extra.end());
    std::vector<uint8_t> block;
    enc_.Encode(hf, &block);
    fr_.WriteHeaders(sid, end, block);
  }
  void Data(uint32_t sid, std::string_view d, bool end = false) {
    fr_.WriteData(sid, end, http2::AsBytes(d));
  }
  void Rst(uint32_t sid, ErrCode c) { fr_.WriteRSTStream(sid, c); }

  // Waits until pred holds over the frames received so far (or the connection closed).
  bool WaitFor(const std::function<bool(const std::vector<Got>&)>& pred) {
    std::unique_lock<std::mutex> l(mu_);
    // The wait also ends when the connection closes, so pred is asked once more: frames that came
    // before the close still count, a close without them gives false. pred runs with mu_ held and
    // must not call Frames or Of, which take the same lock.
    return cv_.wait_for(l, kWait, [&] { return pred(frames_) || closed_; }) && pred(frames_);
  }
  std::vector<Got> Frames() {
    std::lock_guard<std::mutex> l(mu_);
    return frames_;
  }
  // Works on a snapshot, so a frame still on its way is missed. Tests that expect an exact count
  // first wait for a frame the server sends later.
  std::vector<Got> Of(FrameType t, uint32_t sid) {
    std::vector<Got> out;
    for (auto& g : Frames()) {
      if (g.type == t && g.sid == sid) out.push_back(g);
    }
    return out;
  }
  bool Closed() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kWait, [&] { return closed_; });
  }

 private:
  ConnPtr conn_;
  http2::Framer fr_;
  // Its dynamic table lives as long as the connection and must match the server's decoder, so
  // blocks have to be written in the order they were encoded. This is also why a repeated request
  // shrinks to table references.
  http2::HpackEncoder enc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> frames_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

// Predicate for WaitFor: at least n frames of this type on this stream. With n = 2, one HEADERS
// frame is not enough and a third does no harm.
auto has(FrameType t, uint32_t sid, size_t n = 1) {
  return [=](const std::vector<Got>& fs) {
    return static_cast<size_t>(std::count_if(fs.begin(), fs.end(), [&](const Got& g) {
             return g.type == t && g.sid == sid;
           })) >= n;
  };
}

// A connected pair: the server transport running its frame loop, and the client end.
class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerConfig cfg = {}, std::vector<http2::Setting> clientSettings = {}) {
    // Port 0 lets the system choose a free port. Dialling before Accept works on one thread
    // because the kernel completes the handshake for a listening socket.
    auto [lis, lerr] = ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(lerr) << lerr.Text();
    auto [cc, derr] = DialTCP(Background(), lis->ListenAddr().String());
    ASSERT_FALSE(derr) << derr.Text();
    auto [sc, aerr] = lis->Accept();
    ASSERT_FALSE(aerr) << aerr.Text();
    client_ = std::make_unique<Client>(cc);
    client_->Preface(clientSettings);
    auto [tr, err] = newHTTP2Server(sc, cfg);
    ASSERT_FALSE(err) << err.Text();
    t_ = tr;
    client_->Start();
    // The thread holds its own reference to the transport for as long as the loop runs. The
    // callback runs inside operateHeaders, so it only queues the stream; blocking there would stop
    // all further frames from being read.
    loop_ = std::thread([tr = t_, this] {
      tr->HandleStreams(
          [this](const StreamPtr& s) {
            std::lock_guard<std::mutex> l(mu_);
            streams_.push_back(s);
            cv_.notify_all();
          },
          nullptr);
    });
  }

  // Closing the transport makes the frame loop's read fail, so the join can finish, and it must
  // finish before mu_ and streams_ are destroyed. A test may already have closed or joined by
  // itself: the second Close only returns an error, and joinable covers the other.
  void TearDown() override {
    if (t_) t_->Close();
    if (loop_.joinable()) loop_.join();
    client_.reset();
  }

  // Gives streams in the order their headers arrived, since one loop thread queues them, or null
  // when none came in time.
  StreamPtr NextStream() {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, kWait, [&] { return !streams_.empty(); })) return nullptr;
    StreamPtr s = streams_.front();
    streams_.pop_front();
    return s;
  }

  std::shared_ptr<http2Server> t_;
  std::unique_ptr<Client> client_;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StreamPtr> streams_;  // guarded by mu_
};

TEST(JitterTest, StaysWithinATenthAndLeavesNeverAlone) {
  EXPECT_EQ(getJitter(Duration::max()), Duration::zero());
  // A tenth of 5 ticks is 0 in whole ticks, which leaves no range to draw from.
  EXPECT_EQ(getJitter(Duration(5)), Duration::zero());
  EXPECT_EQ(getJitter(Duration(-100)), Duration::zero());
  const Duration age = std::chrono::seconds(100);
  // The value is random, so the bounds are checked over many draws: for 100 s they are -10 s
  // inclusive to +10 s exclusive.
  for (int i = 0; i < 200; i++) {
    Duration j = getJitter(age);
    EXPECT_GE(j, -std::chrono::seconds(10));
    EXPECT_LT(j, std::chrono::seconds(10));
  }
}

TEST_F(ServerTest, NewStreamCarriesPeerMetadataAndDeadline) {
  Start();
  // A name ending in -bin carries base64, here without padding, and the application must see the
  // decoded bytes. 5S is a timeout of five seconds.
  client_->Headers(1, {{"x-user", "alice"}, {"x-bin-bin", "AQI"}, {"zarn-timeout", "5S"}}, true);
  StreamPtr s = NextStream();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Method(), "/svc/Method");
  EXPECT_EQ(s->getState(), streamState::streamReadDone);
  auto [p, ok] = peer::FromContext(s->Context());
  ASSERT_TRUE(ok);
  EXPECT_FALSE(p->Addr.empty());
  auto [md, mok] = metadata::FromIncomingContext(s->Context());
  ASSERT_TRUE(mok);
  EXPECT_THAT(md->Get("x-user"), ElementsAre("alice"));
  EXPECT_THAT(md->Get("x-bin-bin"), ElementsAre(std::string("\x01\x02", 2)));
  auto dl = s->Context()->Deadline();
  ASSERT_TRUE(dl.has_value());
  // One second of the five is left for a slow machine.
  EXPECT_GT(*dl - Clock::now(), std::chrono::seconds(4));
  // END_STREAM on the header block: the first read is the end of the request.
  char b[5];
  EXPECT_EQ(s->Read(b, 5).second, ErrEOF());
}

// Requests that repeat a header block start from the parse of its first arrival; each stream
// must still get its own method, metadata, deadline and end of request.
TEST_F(ServerTest, RepeatedRequestBlocksGiveEachStreamItsOwn) {
  Start();
  struct req {
    std::vector<HeaderField> extra;
    std::string path;
    bool end;
  };
  const std::vector<HeaderField> alice = {{"x-user", "alice"}};
  const std::vector<HeaderField> timed = {{"x-user", "carol"}, {"zarn-timeout", "5S"}};
  // The second value is not base64. The request must still go through, without that one entry.
  const std::vector<HeaderField> badBin = {{"x-user", "dave"}, {"x-bad-bin", "!!"}};
  // A block enters the peer's table the first time, is all references from the second on and
  // repeats byte for byte from the third.
  const std::vector<req> reqs = {
      {alice, "/svc/A", false},
      {alice, "/svc/A", true},
      {alice, "/svc/A", false},
      {alice, "/svc/A", true},
      {{{"x-user", "bob"}}, "/svc/A", false},
      {alice, "/svc/A", true},
      {alice, "/svc/A", false},
      {timed, "/svc/B", false},
      {timed, "/svc/B", false},
      {timed, "/svc/B", true},
      {badBin, "/svc/C", true},
      {badBin, "/svc/C", false},
      {badBin, "/svc/C", true},
      {alice, "/svc/B", false},
  };
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    // Odd and rising, as the server demands: index 0 gives stream 1, index 3 gives stream 7.
    const uint32_t sid = 1 + 2 * static_cast<uint32_t>(i);
    // The next request goes out only after this stream was handed over, so the blocks reach the
    // decoder in exactly the listed order.
    client_->Headers(sid, reqs[i].extra, reqs[i].end, reqs[i].path);
    StreamPtr s = NextStream();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, sid);
    EXPECT_EQ(s->Method(), reqs[i].path);
    // END_STREAM is a frame flag outside the header block, so equal blocks with different flags
    // must differ here.
    EXPECT_EQ(s->getState(), reqs[i].end ? streamState::streamReadDone : streamState::streamActive);
    auto [md, ok] = metadata::FromIncomingContext(s->Context());
    ASSERT_TRUE(ok);
    // Relies on x-user being the first extra field of each request in the list.
    EXPECT_THAT(md->Get("x-user"), ElementsAre(reqs[i].extra[0].value));
    EXPECT_TRUE(md->Get("x-bad-bin").empty());  // a value that does not decode is dropped
    EXPECT_THAT(md->Get(":authority"), ElementsAre("test"));
    auto dl = s->Context()->Deadline();
    // The requests with the undecodable value also have two extra fields, hence the check of the
    // name. They and the later alice request must not inherit the deadline of the timed ones.
    if (reqs[i].extra.size() > 1 && reqs[i].extra[1].name == "zarn-timeout") {
      ASSERT_TRUE(dl.has_value());
      EXPECT_GT(*dl - Clock::now(), std::chrono::seconds(4));
    } else {
      EXPECT_FALSE(dl.has_value());
    }
  }
}

TEST_F(ServerTest, OperationsAfterTheStatus) {
  Start();
  client_->Headers(1);
  StreamPtr s = NextStream();
  ASSERT_TRUE(s);
  ASSERT_FALSE(t_->WriteStatus(s, status::New(Code::OK, "")));
  // The client had not ended its side: trailers-only, then RST_STREAM NO_ERROR.
  ASSERT_TRUE(client_->WaitFor(has(FrameType::kRSTStream, 1)));
  auto hs = client_->Of(FrameType::kHeaders, 1);
  // Response headers and trailers share one block because no header was written before the status.
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_THAT(
      hs[0].fields,
      ElementsAre(HeaderField{":status", "200"}, HeaderField{"content-type", "application/zarn"},
                  HeaderField{"zarn-status", "0"}, HeaderField{"zarn-message", ""}));
  EXPECT_EQ(client_->Of(FrameType::kRSTStream, 1)[0].code, 0u);

  ::zarn::Error werr = t_->Write(s, std::string(5, '\0'), nullptr, Options{});
  // The status ended the stream and its context, so a late message reports the cancellation, while
  // a late header below has an error of its own.
  EXPECT_EQ(status::Code(werr), Code::Canceled);
  EXPECT_THAT(werr.Text(), HasSubstr("context canceled"));
  EXPECT_EQ(t_->WriteHeader(s, metadata::MD()), ErrIllegalHeaderWrite());
  // A second status is not an error for the caller, even with a different code.
  EXPECT_FALSE(t_->WriteStatus(s, status::New(Code::Internal, "again")));

  // A stream retired before any header: the implicit header write fails.
  client_->Headers(3);
  StreamPtr s3 = NextStream();
  ASSERT_TRUE(s3);
  client_->Rst(3, ErrCode::kCancel);
  // The reset is handled on the loop thread. Without this wait the Write below could run first and
  // succeed.
  ASSERT_TRUE(s3->Context()->Done().Wait(Clock::now() + kWait));
  werr = t_->Write(s3, std::string(5, '\0'), nullptr, Options{});
  EXPECT_EQ(status::Code(werr), Code::Internal);
  EXPECT_EQ(werr.Text(),
            "rpc error: code = Internal desc = transport: transport: the stream is done or "
            "WriteHeader was already called");
  EXPECT_TRUE(client_->Of(FrameType::kHeaders, 3).empty());
}

TEST_F(ServerTest, ReadGivesQueuedDataBeforeTheReset) {
  Start();
  client_->Headers(1);
  StreamPtr s = NextStream();
  ASSERT_TRUE(s);
  client_->Data(1, "abc");
  client_->Rst(1, ErrCode::kCancel);
  char b[3];
  // Asks for exactly the three queued bytes. The outcome must be the same whether the reset is
  // handled before or after this call; only the next Read may report it.
  auto [n, err] = s->Read(b, 3);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(std::string(b, 3), "abc");
  EXPECT_EQ(status::Code(s->Read(b, 1).second), Code::Canceled);
}

TEST_F(ServerTest, TrailerBlockAgainstTheClientLimit) {
  // zarn-status "0" and zarn-message of k bytes count 44 + 44 + k: k = 12 fits 100 exactly.
  struct Case {
    uint32_t sid;
    size_t k;
    bool fits;
  } cases[] = {{1, 12, true}, {3, 13, false}};
  Start();
  std::map<uint32_t, StreamPtr> streams;
  for (const Case& c : cases) {
    client_->Headers(c.sid);
    streams[c.sid] = NextStream();
    ASSERT_TRUE(streams[c.sid]);
    // The response headers (102 bytes) go out before the client limits the list.
    ASSERT_FALSE(t_->WriteHeader(streams[c.sid], metadata::MD()));
  }
  // From here on even the response headers would be too large: 42 for :status and 60 for
  // content-type make 102. That is why both streams wrote theirs above.
  client_->Settings({{http2::SettingID::kMaxHeaderListSize, 100}});
  // The acknowledgement is written after the limit was recorded.
  ASSERT_TRUE(client_->WaitFor([](const std::vector<Got>& fs) {
    // The first acknowledgement answers the SETTINGS of the preface, the second the one just sent.
    return std::count_if(fs.begin(), fs.end(), [](const Got& g) {
             return g.type == FrameType::kSettings && HasFlags(g.flags, http2::Flags::kAck);
           }) == 2;
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    ::zarn::Error err =
        t_->WriteStatus(streams[c.sid], status::New(Code::OK, std::string(c.k, 'm')));
    if (c.fits) {
      EXPECT_FALSE(err);
      // Two header blocks: the response headers from before the limit, then the trailers.
      ASSERT_TRUE(client_->WaitFor(has(FrameType::kHeaders, c.sid, 2)));
    } else {
      // 44 + 44 + 13 is 101, one over the limit. The caller gets the error and the client an
      // INTERNAL_ERROR reset (2), so the one header block counted below is the earlier response.
      EXPECT_EQ(err, ErrHeaderListSizeLimitViolation());
      ASSERT_TRUE(client_->WaitFor(has(FrameType::kRSTStream, c.sid)));
      EXPECT_EQ(client_->Of(FrameType::kRSTStream, c.sid)[0].code, 2u);
      EXPECT_EQ(client_->Of(FrameType::kHeaders, c.sid).size(), 1u);
    }
  }
}

TEST_F(ServerTest, CloseEndsEverythingOnce) {
  Start();
  client_->Headers(1);
  StreamPtr s = NextStream();
  ASSERT_TRUE(s);
  EXPECT_FALSE(t_->Close());
  EXPECT_EQ(t_->Close().Text(), "transport: Close() was already called");
  // Checked without waiting: the contexts of open streams have ended by the time Close returns.
  EXPECT_TRUE(s->Context()->Done().HasFired());
  // After a close of the whole transport the error names the connection, not the Canceled a single
  // ended stream gives.
  EXPECT_TRUE(IsErrConnClosing(t_->Write(s, std::string(5, '\0'), nullptr, Options{})));
  EXPECT_TRUE(IsErrConnClosing(t_->WriteStatus(s, status::New(Code::OK, ""))));
  EXPECT_EQ(t_->getOutFlowWindow(), -1);
  t_->Drain();  // nothing left to drain
  // Shows that Close alone ends the frame loop. TearDown then finds the thread no longer joinable.
  loop_.join();
  // Once the client has seen the close no more frames are added, so the search for a GOAWAY below
  // covers all it ever received.
  EXPECT_TRUE(client_->Closed());
  for (const Got& g : client_->Frames()) EXPECT_NE(g.type, FrameType::kGoAway);
}

TEST_F(ServerTest, WriteWaitsForQuotaAndFailsWhenTheStreamEnds) {
  // A client that grants no stream window: the first message leaves the quota negative and the
  // second Write parks until the stream is reset.
  Start({}, {{http2::SettingID::kInitialWindowSize, 0}});
  client_->Headers(1);
  StreamPtr s = NextStream();
  ASSERT_TRUE(s);
  // Both writes share this one payload.
  auto big = std::make_shared<const std::string>(70000, 'x');
  ASSERT_FALSE(t_->Write(s, std::string(5, '\0'), big, Options{}));
  // The main thread is parked in the second Write, so the reset needs its own thread. Waiting for
  // HEADERS, which the first Write sends implicitly, keeps the reset from overtaking that Write.
  std::thread rst([this] {
    client_->WaitFor(has(FrameType::kHeaders, 1));
    client_->Rst(1, ErrCode::kCancel);
  });
  ::zarn::Error err = t_->Write(s, std::string(5, '\0'), big, Options{});
  rst.join();
  EXPECT_EQ(status::Code(err), Code::Canceled);
  // With a stream window of 0 not one byte of the accepted message may leave.
  EXPECT_TRUE(client_->Of(FrameType::kData, 1).empty());
}

// Turns the transport's callbacks into a list of names in call order. They can come from different
// threads, so the list has a lock. RPC events other than the three named are dropped.
class RecordingHandler final : public stats::Handler {
 public:
  void HandleConn(const ContextPtr&, const stats::ConnStats& s) override {
    Add(dynamic_cast<const stats::ConnBegin*>(&s) ? "ConnBegin" : "ConnEnd");
  }
  void HandleRPC(const ContextPtr&, const stats::RPCStats& s) override {
    if (auto* in = dynamic_cast<const stats::InHeader*>(&s)) {
      Add("InHeader " + in->FullMethod);
    } else if (dynamic_cast<const stats::OutHeader*>(&s)) {
      Add("OutHeader");
    } else if (dynamic_cast<const stats::OutTrailer*>(&s)) {
      Add("OutTrailer");
    }
  }
  ContextPtr TagConn(const ContextPtr& ctx, const stats::ConnTagInfo&) override { return ctx; }
  // The returned context becomes the stream's, so passing it through keeps the value that the tap
  // handle added earlier.
  ContextPtr TagRPC(const ContextPtr& ctx, const stats::RPCTagInfo&) override { return ctx; }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ServerTest, TapHandleAndStatsHandler) {
  auto handler = std::make_shared<RecordingHandler>();
  // Only the address serves as the key. Being static, it can be used in the lambda without a
  // capture and outlives the contexts.
  static const int kTapKey = 0;
  ServerConfig cfg;
  cfg.StatsHandler = handler;
  cfg.InTapHandle = [](const ContextPtr& ctx, const TapInfo& info) -> std::pair<ContextPtr, Error> {
    // An error here refuses the stream before it is registered or shown to the stats handler, so
    // the client gets REFUSED_STREAM (7) and no event is recorded.
    if (info.FullMethodName == "/svc/Refused") return {nullptr, Error::New("not today")};
    return {WithValue(ctx, &kTapKey, std::make_shared<int>(7)), Error()};
  };
  Start(cfg);
  client_->Headers(1, {}, true, "/svc/Refused");
  ASSERT_TRUE(client_->WaitFor(has(FrameType::kRSTStream, 1)));
  EXPECT_EQ(client_->Of(FrameType::kRSTStream, 1)[0].code, 7u);

  client_->Headers(3, {}, true);
  StreamPtr s = NextStream();
  ASSERT_TRUE(s);
  // The refused stream 1 was never handed over, so the first one to arrive is 3.
  EXPECT_EQ(s->id, 3u);
  ASSERT_TRUE(s->Context()->ValueAs<int>(&kTapKey));
  EXPECT_EQ(*s->Context()->ValueAs<int>(&kTapKey), 7);
  ASSERT_FALSE(t_->WriteStatus(s, status::New(Code::OK, "")));
  // Closed here rather than in TearDown so that ConnEnd is part of the list compared next.
  t_->Close();
  // The exact list also proves two absences: no InHeader for the refused call, and no OutHeader,
  // because a status without prior headers goes out as trailers only.
  EXPECT_THAT(handler->Events(),
              ElementsAre("ConnBegin", "InHeader /svc/Method", "OutTrailer", "ConnEnd"));
}

}  // namespace
}  // namespace zarn::internal::transport
