// SPDX-License-Identifier: Apache-2.0
// The handler transport on a fake request and response writer: refusals, the metadata and
// deadline it builds, what each write puts on the response, body chunking, the error mapping,
// closing, and the bound on unread body bytes.
#include "zarn/internal/transport/handler_server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "zarn/base/event.h"
#include "zarn/internal/transport/http2/errors.h"
#include "zarn/status/status.h"

namespace zarn::internal::transport {
namespace {

using httpserver::Header;
using httpserver::Request;

// A body that fills every read from `total` bytes, then ends; or never ends when total is 0.
class FakeBody final : public httpserver::Body {
 public:
  explicit FakeBody(size_t total) : total_(total) {}
  // Gives as much as is asked for, so chunk sizes depend only on the transport: 20000 bytes come
  // as 8196, 8196 and 3608.
  IOResult Read(void* p, size_t n) override {
    std::unique_lock<std::mutex> l(mu_);
    // Checked first, so closing ends even an endless body. The text holds the phrase that
    // mapRecvMsgError turns into Canceled.
    if (closed_) return {0, Error::New("http2: request body closed by handler")};
    size_t k = n;
    if (total_ != 0) {
      if (given_ == total_) return {0, ErrEOF()};
      k = std::min(n, total_ - given_);
    }
    std::memset(p, 'b', k);
    given_ += k;
    cv_.NotifyAll();
    return {k, Error()};
  }
  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    return Error();
  }
  // Waits (bounded) until more than n bytes were given; false on timeout.
  bool WaitGiven(size_t n, Duration d) {
    TimePoint end = Clock::now() + d;
    std::unique_lock<std::mutex> l(mu_);
    // Polls, dropping the lock on each round so that Read can move on. The comparison is strict:
    // waiting for n needs at least n + 1 bytes.
    while (given_ <= n) {
      l.unlock();
      if (Clock::now() > end) return false;
      std::this_thread::yield();
      l.lock();
    }
    return true;
  }
  size_t Given() {
    std::lock_guard<std::mutex> l(mu_);
    return given_;
  }

 private:
  std::mutex mu_;
  CondVar cv_;
  const size_t total_;
  size_t given_ = 0;
  bool closed_ = false;
};

// Records what the transport does to the response.
class FakeWriter final : public httpserver::ResponseWriter {
 public:
  explicit FakeWriter(bool canFlush = true) : canFlush_(canFlush) {}
  Header& header() override { return h_; }
  void WriteHeader(int status) override {
    // The first status stays, so the implied 200 of a later Write or Flush does not replace it.
    if (status_ == 0) status_ = status;
  }
  IOResult Write(const void* p, size_t n) override {
    WriteHeader(200);
    body_.append(static_cast<const char*>(p), n);
    return {n, Error()};
  }
  bool CanFlush() const override { return canFlush_; }
  void Flush() override {
    WriteHeader(200);
    // Copied once; fields set after that show up in h_ alone. Comparing the two tells the tests
    // what was sent as header and what as trailer.
    if (flushedHeader_.Fields().empty()) flushedHeader_ = h_;
  }

  bool canFlush_;
  Header h_;
  Header flushedHeader_;  // the header as the first flush sent it
  // Stays 0 as long as nothing was sent, which is how a test sees an untouched response.
  int status_ = 0;
  std::string body_;
};

// The smallest request that is accepted, with a one-byte body; tests change just the part they are
// about.
Request NewRequest() {
  Request r;
  r.Method = "POST";
  r.ProtoMajor = 2;
  r.Path = "/svc/M";
  r.Host = "example.com";
  r.RemoteAddr = "127.0.0.1:5555";
  r.Headers.Add("content-type", "application/zarn");
  r.body = std::make_shared<FakeBody>(1);
  return r;
}

// Each case breaks or varies one thing in a good request. The accepted content types show that a
// "+" or ";" may follow the base type, while another letter or a different case may not.
TEST(HandlerTransportTest, RefusesRequestsThatAreNotCalls) {
  struct Case {
    const char* name;
    std::function<void(Request&)> edit;
    bool canFlush;
    std::string want;  // "" for accepted
  } cases[] = {
      {"http1", [](Request& r) { r.ProtoMajor = 1; }, true, "Zarn requires HTTP/2"},
      {"get", [](Request& r) { r.Method = "GET"; }, true, "invalid Zarn request method"},
      {"text", [](Request& r) { r.Headers.Set("content-type", "text/plain"); }, true,
       "invalid Zarn request content-type"},
      {"none", [](Request& r) { r.Headers.Del("content-type"); }, true,
       "invalid Zarn request content-type"},
      {"case", [](Request& r) { r.Headers.Set("content-type", "Application/Zarn"); }, true,
       "invalid Zarn request content-type"},
      {"zarnx", [](Request& r) { r.Headers.Set("content-type", "application/zarnx"); }, true,
       "invalid Zarn request content-type"},
      {"plus", [](Request& r) { r.Headers.Set("content-type", "application/zarn+proto"); }, true,
       ""},
      {"bare plus", [](Request& r) { r.Headers.Set("content-type", "application/zarn+"); }, true,
       ""},
      {"charset",
       [](Request& r) { r.Headers.Set("content-type", "application/zarn;charset=utf-8"); }, true,
       ""},
      {"no flush", [](Request&) {}, false,
       "Zarn requires a response writer that supports flushing"},
      {"timeout", [](Request& r) { r.Headers.Set("zarn-timeout", "x"); }, true,
       "rpc error: code = Internal desc = malformed time-out: transport: timeout string is too "
       "short: \"x\""},
      {"bin", [](Request& r) { r.Headers.Set("x-bin", "!!!"); }, true,
       "rpc error: code = Internal desc = malformed binary metadata: illegal base64 data at "
       "input byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = NewRequest();
    c.edit(r);
    FakeWriter w(c.canFlush);
    auto [t, err] = NewServerHandlerTransport(w, r, nullptr);
    EXPECT_EQ(err ? err.Text() : "", c.want);
    // A transport comes back exactly when there is no error, never both and never neither.
    EXPECT_EQ(t == nullptr, !c.want.empty());
  }
}

// Runs HandleStreams on a thread of its own (the request's task) and gives the stream.
class Call {
 public:
  // The request and the writer are members because the transport keeps references to them while
  // the thread runs.
  Call(Request r, bool flush = true) : req_(std::move(r)), w_(flush) {
    auto [t, err] = NewServerHandlerTransport(w_, req_, nullptr);
    EXPECT_FALSE(err) << err.Text();
    t_ = t;
    std::promise<StreamPtr> p;
    auto f = p.get_future();
    thread_ = std::thread(
        [this, &p] { t_->HandleStreams([&p](const StreamPtr& s) { p.set_value(s); }, nullptr); });
    // Blocks until the start-stream function has been called, so tests have a stream from the
    // first line on.
    s_ = f.get();
  }
  ~Call() {
    // The close makes HandleStreams return, and the join must follow before the request and writer
    // are destroyed. A test that already called Join leaves nothing to join.
    t_->Close();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for HandleStreams to return (the transport closed).
  void Join() { thread_.join(); }

  Request req_;
  FakeWriter w_;
  std::shared_ptr<ServerTransport> t_;
  StreamPtr s_;
  std::thread thread_;
};

TEST(HandlerTransportTest, CallContextCarriesMetadataAndDeadline) {
  Request r = NewRequest();
  r.Headers.Add("user-agent", "ua/1");
  r.Headers.Add("te", "trailers");
  r.Headers.Add("zarn-encoding", "gzip");
  r.Headers.Add("x-bin", "AQI");
  r.Headers.Add("x-two", "a");
  r.Headers.Add("x-two", "b");
  Call c(std::move(r));
  auto [md, ok] = metadata::FromIncomingContext(c.s_->Context());
  ASSERT_TRUE(ok);
  EXPECT_EQ(md->Get("content-type"), std::vector<std::string>{"application/zarn"});
  EXPECT_EQ(md->Get(":authority"), std::vector<std::string>{"example.com"});
  EXPECT_EQ(md->Get("user-agent"), std::vector<std::string>{"ua/1"});
  EXPECT_EQ(md->Get("x-bin"), std::vector<std::string>{std::string("\x01\x02")});
  EXPECT_EQ(md->Get("x-two"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(md->Get("te").empty());
  // Kept out of the metadata, yet the call still learns the compressor through RecvCompress below.
  EXPECT_TRUE(md->Get("zarn-encoding").empty());
  EXPECT_EQ(c.s_->RecvCompress(), "gzip");
  EXPECT_FALSE(c.s_->Context()->Deadline().has_value());
  EXPECT_EQ(c.t_->RemoteAddr(), (Addr{"tcp", "127.0.0.1:5555"}));

  Request r2 = NewRequest();
  r2.Headers.Set("zarn-timeout", "5S");
  Call c2(std::move(r2));
  auto dl = c2.s_->Context()->Deadline();
  ASSERT_TRUE(dl.has_value());
  // The upper limit is exact, as the deadline was fixed before this line; the lower one leaves two
  // seconds for a slow machine.
  EXPECT_LE(*dl - Clock::now(), std::chrono::seconds(5));
  EXPECT_GT(*dl - Clock::now(), std::chrono::seconds(3));

  // An hour count no time point can hold is no deadline.
  Request r3 = NewRequest();
  r3.Headers.Set("zarn-timeout", "99999999H");
  Call c3(std::move(r3));
  EXPECT_FALSE(c3.s_->Context()->Deadline().has_value());
}

TEST(HandlerTransportTest, WritesHeaderBodyAndTrailers) {
  Call c(NewRequest());
  // Has to come before the first write, which is when the encoding field is set.
  c.s_->SetSendCompress("gzip");
  ASSERT_FALSE(c.s_->SetHeader(metadata::Pairs({"set-key", "v1"})));
  // Joined with the key set on the stream, so both go out in one header; the reserved user-agent
  // is dropped on the way.
  EXPECT_FALSE(c.t_->WriteHeader(
      c.s_, metadata::Pairs({"hdr-key", "v2", "k-bin", "\x01\x02", "user-agent", "x"})));
  EXPECT_EQ(c.t_->WriteHeader(c.s_, metadata::MD()), ErrIllegalHeaderWrite());
  // The length is given because the prefix starts with zero bytes, which would end a plain C
  // string at once.
  EXPECT_FALSE(c.t_->Write(c.s_, std::string("\0\0\0\0\x02", 5),
                           std::make_shared<const std::string>("hi"), Options{}));
  ASSERT_FALSE(c.s_->SetTrailer(
      metadata::Pairs({"tr-key", "t", "user-agent", "no", "tr-bin", std::string("\x01\x02")})));
  // Put straight into the map, to show that writeMetadata itself drops a name starting with a
  // colon.
  c.s_->trailer.map()[":odd"] = {"no"};
  EXPECT_FALSE(c.t_->WriteStatus(c.s_, status::New(codes::Code::NotFound, "a\nb")));
  // The transport closed: a second status finds it so.
  EXPECT_EQ(c.t_->WriteStatus(c.s_, status::New(codes::Code::OK, "")), ErrConnClosing());
  // The request's task fills the writer without a lock, so the fields may be read only after its
  // thread has ended.
  c.Join();

  const Header& f = c.w_.flushedHeader_;
  EXPECT_EQ(c.w_.status_, 200);
  EXPECT_EQ(f.Get("content-type"), "application/zarn");
  EXPECT_EQ(*f.Values("trailer"),
            (std::vector<std::string>{"Zarn-Status", "Zarn-Message", "Zarn-Status-Details-Bin"}));
  // A suppressed field is present but has no values, which differs from a field that was never
  // set.
  ASSERT_TRUE(f.Has("date"));
  EXPECT_TRUE(f.Values("date")->empty());
  EXPECT_EQ(f.Get("zarn-encoding"), "gzip");
  EXPECT_EQ(f.Get("set-key"), "v1");
  EXPECT_EQ(f.Get("hdr-key"), "v2");
  EXPECT_EQ(f.Get("k-bin"), "AQI");
  EXPECT_FALSE(f.Has("user-agent"));
  // Five prefix bytes and two of data, with nothing added between them.
  EXPECT_EQ(c.w_.body_, std::string("\0\0\0\0\x02hi", 7));
  const Header& h = c.w_.h_;
  EXPECT_EQ(h.Get("zarn-status"), "5");
  // The line break is percent-encoded as %0A, since a header value cannot hold one.
  EXPECT_EQ(h.Get("zarn-message"), "a%0Ab");
  EXPECT_FALSE(h.Has("zarn-status-details-bin"));
  EXPECT_EQ(h.Get("trailer:tr-key"), "t");
  EXPECT_EQ(h.Get("trailer:tr-bin"), "AQI");
  EXPECT_FALSE(h.Has("trailer:user-agent"));
  // The double colon is the prefix "trailer:" followed by the key ":odd".
  EXPECT_FALSE(h.Has("trailer::odd"));
}

TEST(HandlerTransportTest, StatusAloneStillSendsAHeaderFirst) {
  Call c(NewRequest());
  EXPECT_FALSE(c.t_->WriteStatus(c.s_, status::New(codes::Code::OK, "")));
  c.Join();
  EXPECT_EQ(c.w_.status_, 200);
  EXPECT_EQ(c.w_.flushedHeader_.Get("content-type"), "application/zarn");
  // The status is missing from the flushed header and present in the final one, so it went out as
  // a trailer even with no message written.
  EXPECT_FALSE(c.w_.flushedHeader_.Has("zarn-status"));
  EXPECT_EQ(c.w_.h_.Get("zarn-status"), "0");
  EXPECT_FALSE(c.w_.h_.Has("zarn-message"));
}

TEST(HandlerTransportTest, HandOverAfterCloseIsRefused) {
  Call c(NewRequest());
  c.t_->Close();
  // The outcome does not depend on whether the request's thread has seen the close yet: handOver
  // checks the signal before it queues anything.
  EXPECT_EQ(c.t_->Write(c.s_, "", nullptr, Options{}), ErrConnClosing());
  EXPECT_EQ(c.t_->WriteStatus(c.s_, status::New(codes::Code::OK, "")), ErrConnClosing());
  c.Join();
  // Neither refused operation touched the response, not even to send the header.
  EXPECT_EQ(c.w_.status_, 0);
}

TEST(HandlerTransportTest, BodyArrivesInBufferSizedChunks) {
  Request r = NewRequest();
  r.body = std::make_shared<FakeBody>(20000);
  Call c(std::move(r));
  std::vector<size_t> sizes;
  for (;;) {
    // Returns the index of the event that fired, here 0; the time limit makes a missing message
    // fail the test instead of hanging it.
    ASSERT_EQ(WaitAny({&c.s_->buf}, Clock::now() + std::chrono::seconds(10)), 0);
    recvMsg m;
    ASSERT_TRUE(c.s_->buf.tryGet(&m));
    if (m.err) {
      EXPECT_EQ(m.err, ErrEOF());
      break;
    }
    sizes.push_back(m.buffer.size());
  }
  // Two full buffers make 16392 bytes, which leaves 3608 of the 20000. The end of the body comes
  // as a separate message and adds no size.
  EXPECT_EQ(sizes, (std::vector<size_t>{8196, 8196, 3608}));
}

TEST(HandlerTransportTest, MapsBodyReadErrors) {
  // Kept in a variable so that the cause of the mapped error can be compared with this very error.
  Error other = Error::New("boom");
  struct Case {
    Error in;
    std::string want;
  } cases[] = {
      {ErrEOF(), ErrEOF().Text()},
      {ErrUnexpectedEOF(), ErrUnexpectedEOF().Text()},
      {http2::NewStreamError(1, http2::ErrCode::kCancel, "reset"),
       "rpc error: code = Canceled desc = " +
           http2::NewStreamError(1, http2::ErrCode::kCancel, "reset").Text()},
      {Error::New("http2: request body closed by handler"),
       "rpc error: code = Canceled desc = http2: request body closed by handler"},
      {other, "connection error: desc = \"boom\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.Text());
    EXPECT_EQ(mapRecvMsgError(c.in).Text(), c.want);
  }
  EXPECT_EQ(mapRecvMsgError(ErrEOF()), ErrEOF());
  // The fallback keeps the original error as its cause and is marked temporary; the text alone
  // would show neither.
  Error ce = mapRecvMsgError(other);
  EXPECT_EQ(ce.Unwrap(), other);
  EXPECT_EQ(ce.Temporary(), std::optional<bool>(true));
}

TEST(HandlerTransportTest, StopsReadingWhileTheCallIsBehind) {
  Request r = NewRequest();
  // A total of 0 never ends, so only the bound on unread bytes can stop the reader.
  auto body = std::make_shared<FakeBody>(0);
  r.body = body;
  Call c(std::move(r));
  // Wait until the bound is reached: 127 buffers make 1040892 bytes, still below 1048576, so one
  // more is read and the reader pauses at 1049088.
  ASSERT_TRUE(body->WaitGiven(kHandlerMaxUnread - 1, std::chrono::seconds(10)));
  // Not reading: the reader stays within one buffer of the bound.
  EXPECT_FALSE(
      body->WaitGiven(kHandlerMaxUnread + kHandlerReadBuffer, std::chrono::milliseconds(200)));
  // The count is steady here, because the reader is paused and the call has read nothing yet.
  size_t before = body->Given();
  std::string buf(256 * 1024, '\0');
  ASSERT_FALSE(c.s_->Read(buf.data(), buf.size()).second);
  // The call took 262144 bytes, which lets the reader go on; waiting for more than half of that
  // avoids depending on exact buffer edges.
  EXPECT_TRUE(body->WaitGiven(before + 128 * 1024, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace zarn::internal::transport
