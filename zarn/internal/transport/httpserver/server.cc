// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/httpserver/server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string_view>

#include "zarn/base/event.h"
#include "zarn/base/loop.h"
#include "zarn/internal/transport/http2/errors.h"

namespace zarn::internal::transport::httpserver {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Body bytes a handler may have written that the session has not yet taken: past it Write
// blocks, so a client that stops reading holds at most this much per stream.
constexpr size_t kMaxUnsent = 64 * 1024;
// Streams per connection; each may hold up to its window (64 KiB) of unread body.
constexpr uint32_t kMaxConcurrentStreams = 100;
// The connection window covers every stream's window, so one stalled stream never blocks the
// others; it is credited only as bodies are read, like the stream windows.
constexpr int32_t kConnWindow = 16 * 1024 * 1024;
// Bytes read from the socket per hand-over to the connection task.
constexpr size_t kReadChunk = 16 * 1024;
// Bounds of the HTTP/1.x front: the request head, the body it reads and the response it buffers.
constexpr size_t kMaxHead1 = 64 * 1024;
constexpr size_t kMaxBody1 = 1024 * 1024;
// Time a connection gets for its TLS handshake and its first bytes.
constexpr auto kSetupTimeout = std::chrono::seconds(10);

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// The header fields of a response (or its trailers) as owned strings for an nva.
struct Fields {
  std::vector<std::pair<std::string, std::string>> kv;
  std::vector<nghttp2_nv> nva() {
    std::vector<nghttp2_nv> out;
    out.reserve(kv.size());
    for (auto& [k, v] : kv) {
      out.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                     k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return out;
  }
};

// The names the "trailer" values declare, lower case.
std::vector<std::string> DeclaredTrailers(const Header& h) {
  std::vector<std::string> out;
  if (const auto* vs = h.Values("trailer")) {
    for (const std::string& v : *vs) {
      size_t start = 0;
      while (start <= v.size()) {
        size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        std::string name = Header::Lower(Trim(std::string_view(v).substr(start, comma - start)));
        if (!name.empty()) out.push_back(name);
        start = comma + 1;
      }
    }
  }
  return out;
}

// Response header fields from a header map: a name with no values sends nothing.
Fields HeaderFields(int status, const Header& h, bool addDate) {
  Fields f;
  f.kv.emplace_back(":status", std::to_string(status));
  for (const auto& [k, vs] : h.Fields()) {
    if (k.rfind("trailer:", 0) == 0) continue;
    if (k == "trailer") {
      // One field, as clients show the declaration.
      std::string joined;
      for (const std::string& v : vs) joined += (joined.empty() ? "" : ", ") + v;
      if (!vs.empty()) f.kv.emplace_back(k, joined);
      continue;
    }
    for (const std::string& v : vs) f.kv.emplace_back(k, v);
  }
  if (addDate && !h.Has("date")) f.kv.emplace_back("date", HttpDate());
  return f;
}

}  // namespace

// One HTTP/2 stream, shared by the connection task and the handler's task.
struct H2Stream {
  explicit H2Stream(int32_t i) : id(i) {}
  const int32_t id;

  // Set by the connection task while the request header block arrives, before the handler
  // starts; read only by the handler afterwards.
  Request req;
  CancelFunc cancel;  // ends req.Context

  std::mutex mu;
  CondVar cv;  // body readers and blocked writers wait here
  // State below is protected by mu.
  std::deque<std::string> in;  // received body bytes not yet read, in order
  size_t inOff = 0;            // bytes of in.front() already read
  size_t unread = 0;           // total of in, less inOff: not yet credited to flow control
  bool inEnd = false;          // the client ended its side (END_STREAM seen)
  Error inErr;                 // set when the stream or connection ended before inEnd
  bool bodyClosed = false;     // the handler closed the body: data is credited as it arrives
  std::string out;             // written body bytes the session has not taken
  size_t outOff = 0;           // bytes of out already taken
  bool finished = false;       // the handler returned: out is all there is
  Fields trailers;             // sent after the body when finished, if any
  bool ended = false;          // the stream closed (or the connection ended): writes fail
  bool headerSent = false;     // handler side: the response header was queued
};

// The connection: its nghttp2 session and the queue of operations handler tasks hand it.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server* srv, ConnPtr c, std::shared_ptr<credentials::AuthInfo> ai)
      : srv_(srv), conn_(std::move(c)), authInfo_(std::move(ai)) {
    std::tie(ctx_, cancel_) = WithCancel(Background());
  }

  // Queues op to run on the connection task with the session; dropped once the connection has
  // ended.
  void Post(std::function<void()> op) {
    {
      std::lock_guard<std::mutex> l(opMu_);
      if (opsClosed_) return;
      ops_.push_back(std::move(op));
    }
    wake_.Notify();
  }

  void CloseConn() { conn_->Close(); }

  void RunH2(std::string preface);
  void RunH1(std::string head);

  // Session side, on the connection task only.
  void Consume(int32_t id, size_t n) {
    if (n > 0 && session_) nghttp2_session_consume(session_, id, n);
  }
  void Resume(int32_t id) {
    if (session_) nghttp2_session_resume_data(session_, id);
  }
  void SubmitResponse(const std::shared_ptr<H2Stream>& st, Fields f);

 private:
  friend struct Callbacks;
  void startHandler(const std::shared_ptr<H2Stream>& st);
  void endStreams();
  bool flushSession();

  Server* const srv_;
  const ConnPtr conn_;
  const std::shared_ptr<credentials::AuthInfo> authInfo_;
  ContextPtr ctx_;  // parent of every request context; ends with the connection
  CancelFunc cancel_;

  Notifier wake_;  // new ops, or a chunk from the reader task
  std::mutex opMu_;
  std::deque<std::function<void()>> ops_;  // guarded by opMu_
  bool opsClosed_ = false;                 // guarded by opMu_

  // Connection task only.
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;  // open streams by id
  std::vector<std::pair<int32_t, size_t>> credit_;        // data to credit after mem_recv
};

// The response writer of one HTTP/2 stream, on the handler's task.
class H2Writer final : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<Conn> c, std::shared_ptr<H2Stream> s)
      : conn_(std::move(c)), st_(std::move(s)) {}
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (headerSent_) return;
    headerSent_ = true;
    declared_ = DeclaredTrailers(header_);
    Fields f = HeaderFields(status, header_, true);
    std::weak_ptr<Conn> wc = conn_;
    conn_->Post([wc, st = st_, f = std::move(f)]() mutable {
      if (auto c = wc.lock()) c->SubmitResponse(st, std::move(f));
    });
  }
  IOResult Write(const void* p, size_t n) override {
    WriteHeader(200);
    {
      std::unique_lock<std::mutex> l(st_->mu);
      st_->cv.Wait(l, [&] { return st_->ended || st_->out.size() - st_->outOff < kMaxUnsent; });
      if (st_->ended) return {0, Error::New("http2: stream closed")};
      st_->out.append(static_cast<const char*>(p), n);
    }
    resume();
    return {n, Error()};
  }
  bool CanFlush() const override { return true; }
  void Flush() override {
    WriteHeader(200);
    resume();
  }
  // After the handler returned: the trailers, and the end of the body.
  void Finish() {
    WriteHeader(200);
    Fields t;
    for (const auto& [k, vs] : header_.Fields()) {
      std::string name;
      if (k.rfind("trailer:", 0) == 0) {
        name = k.substr(8);
      } else if (std::find(declared_.begin(), declared_.end(), k) != declared_.end()) {
        name = k;
      } else {
        continue;
      }
      for (const std::string& v : vs) t.kv.emplace_back(name, v);
    }
    {
      std::lock_guard<std::mutex> l(st_->mu);
      st_->finished = true;
      st_->trailers = std::move(t);
    }
    resume();
  }

 private:
  void resume() {
    std::weak_ptr<Conn> wc = conn_;
    conn_->Post([wc, id = st_->id] {
      if (auto c = wc.lock()) c->Resume(id);
    });
  }

  const std::shared_ptr<Conn> conn_;
  const std::shared_ptr<H2Stream> st_;
  Header header_;
  bool headerSent_ = false;
  // Trailer names the header declared when it went out.
  std::vector<std::string> declared_;
};

// The request body of one HTTP/2 stream.
class H2Body final : public Body {
 public:
  H2Body(std::weak_ptr<Conn> c, std::shared_ptr<H2Stream> s)
      : conn_(std::move(c)), st_(std::move(s)) {}
  IOResult Read(void* p, size_t n) override {
    if (n == 0) return {0, Error()};
    size_t got = 0;
    {
      std::unique_lock<std::mutex> l(st_->mu);
      st_->cv.Wait(l,
                   [&] { return st_->bodyClosed || !st_->in.empty() || st_->inEnd || st_->inErr; });
      if (st_->bodyClosed) return {0, Error::New("http2: request body closed by handler")};
      while (got < n && !st_->in.empty()) {
        std::string& f = st_->in.front();
        size_t k = std::min(n - got, f.size() - st_->inOff);
        std::memcpy(static_cast<char*>(p) + got, f.data() + st_->inOff, k);
        got += k;
        st_->inOff += k;
        if (st_->inOff == f.size()) {
          st_->in.pop_front();
          st_->inOff = 0;
        }
      }
      st_->unread -= got;
      if (got == 0) return {0, st_->inErr ? st_->inErr : ErrEOF()};
    }
    credit(got);
    return {got, Error()};
  }
  Error Close() override {
    size_t n;
    {
      std::lock_guard<std::mutex> l(st_->mu);
      if (st_->bodyClosed) return Error();
      st_->bodyClosed = true;
      n = st_->unread;
      st_->unread = 0;
      st_->in.clear();
      st_->inOff = 0;
    }
    st_->cv.NotifyAll();
    credit(n);
    return Error();
  }

 private:
  void credit(size_t n) {
    if (n == 0) return;
    if (auto c = conn_.lock()) {
      std::weak_ptr<Conn> wc = c;
      c->Post([wc, id = st_->id, n] {
        if (auto cc = wc.lock()) cc->Consume(id, n);
      });
    }
  }
  const std::weak_ptr<Conn> conn_;
  const std::shared_ptr<H2Stream> st_;
};

struct Callbacks {
  static Conn* C(void* u) { return static_cast<Conn*>(u); }
  static std::shared_ptr<H2Stream> Find(Conn* c, int32_t id) {
    auto it = c->streams_.find(id);
    return it == c->streams_.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Conn* c = C(u);
    auto st = std::make_shared<H2Stream>(f->hd.stream_id);
    st->req.ProtoMajor = 2;
    st->req.RemoteAddr = c->conn_->RemoteAddr().String();
    st->req.AuthInfo = c->authInfo_;
    std::tie(st->req.Context, st->cancel) = WithCancel(c->ctx_);
    c->streams_[f->hd.stream_id] = st;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl,
                      const uint8_t* value, size_t vl, uint8_t, void* u) {
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = Find(C(u), f->hd.stream_id);
    if (!st) return 0;
    std::string n(reinterpret_cast<const char*>(name), nl);
    std::string v(reinterpret_cast<const char*>(value), vl);
    if (n == ":method") {
      st->req.Method = std::move(v);
    } else if (n == ":path") {
      st->req.Path = std::move(v);
    } else if (n == ":authority") {
      st->req.Host = std::move(v);
    } else if (!n.empty() && n[0] == ':') {
      // :scheme and the rest carry nothing a handler needs.
    } else {
      if (n == "host" && st->req.Host.empty()) st->req.Host = v;
      st->req.Headers.Add(n, std::move(v));
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    Conn* c = C(u);
    auto st = Find(c, f->hd.stream_id);
    if (!st) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->inEnd = true;
      c->startHandler(st);
      return 0;
    }
    if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      {
        std::lock_guard<std::mutex> l(st->mu);
        st->inEnd = true;
      }
      st->cv.NotifyAll();
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* u) {
    Conn* c = C(u);
    auto st = Find(c, id);
    bool credit = !st;
    if (st) {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->bodyClosed) {
        credit = true;
      } else {
        st->in.emplace_back(reinterpret_cast<const char*>(data), len);
        st->unread += len;
      }
    }
    if (credit) {
      c->credit_.emplace_back(id, len);
    } else {
      st->cv.NotifyAll();
    }
    return 0;
  }

  static int OnFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* u) {
    // A response that ends before the request body did resets the rest of the request, so
    // the client stops sending what nobody will read.
    if ((f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) ||
        !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    auto st = Find(C(u), f->hd.stream_id);
    if (!st) return 0;
    bool open;
    {
      std::lock_guard<std::mutex> l(st->mu);
      open = !st->inEnd;
    }
    if (open) nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int OnStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* u) {
    Conn* c = C(u);
    auto st = Find(c, id);
    if (!st) return 0;
    size_t unread;
    {
      std::lock_guard<std::mutex> l(st->mu);
      st->ended = true;
      if (!st->inEnd && !st->inErr) {
        st->inErr =
            http2::NewStreamError(static_cast<uint32_t>(id), static_cast<http2::ErrCode>(code),
                                  "stream closed by the client");
      }
      // Bytes nobody will read give their connection window back now.
      unread = st->unread;
      st->unread = 0;
      st->in.clear();
      st->inOff = 0;
    }
    st->cv.NotifyAll();
    st->cancel();
    if (unread > 0) nghttp2_session_consume_connection(s, unread);
    c->streams_.erase(id);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* st = static_cast<H2Stream*>(src->ptr);
    std::unique_lock<std::mutex> l(st->mu);
    size_t avail = st->out.size() - st->outOff;
    size_t n = std::min(len, avail);
    std::memcpy(buf, st->out.data() + st->outOff, n);
    st->outOff += n;
    if (st->outOff == st->out.size()) {
      st->out.clear();
      st->outOff = 0;
    }
    bool done = st->finished && st->out.empty();
    Fields trailers;
    if (done) trailers = std::move(st->trailers);
    l.unlock();
    if (n > 0) st->cv.NotifyAll();
    if (!done) return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!trailers.kv.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto nva = trailers.nva();
      nghttp2_submit_trailer(s, id, nva.data(), nva.size());
    }
    return static_cast<ssize_t>(n);
  }
};

void Conn::SubmitResponse(const std::shared_ptr<H2Stream>& st, Fields f) {
  if (!session_ || streams_.count(st->id) == 0) return;
  auto nva = f.nva();
  nghttp2_data_provider dp;
  dp.source.ptr = st.get();  // the stream stays in streams_ until the session closes it
  dp.read_callback = &Callbacks::ReadBody;
  nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), &dp);
}

void Conn::startHandler(const std::shared_ptr<H2Stream>& st) {
  {
    std::lock_guard<std::mutex> l(srv_->mu_);
    if (srv_->closed_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    srv_->tasks_++;
  }
  st->req.body = std::make_shared<H2Body>(weak_from_this(), st);
  Server* srv = srv_;
  bool ok = TryGo([srv, c = shared_from_this(), st] {
    {
      H2Writer w(c, st);
      srv->handler_(w, st->req);
      w.Finish();
      st->req.body->Close();
      // The body refers to the stream: dropping it here breaks that cycle.
      st->req.body.reset();
    }
    std::lock_guard<std::mutex> l(srv->mu_);
    srv->tasks_--;
    srv->cv_.NotifyAll();
  });
  if (!ok) {
    st->req.body.reset();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    std::lock_guard<std::mutex> l(srv_->mu_);
    srv_->tasks_--;
    srv_->cv_.NotifyAll();
  }
}

void Conn::endStreams() {
  for (auto& [id, st] : streams_) {
    {
      std::lock_guard<std::mutex> l(st->mu);
      st->ended = true;
      if (!st->inEnd && !st->inErr) st->inErr = Error::New("http2: client connection lost");
    }
    st->cv.NotifyAll();
    st->cancel();
  }
  streams_.clear();
}

bool Conn::flushSession() {
  std::string out;
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    // Coalesce, but hand big responses to the socket as they come.
    if (out.size() >= 64 * 1024) {
      if (conn_->Write(out.data(), out.size()).second) return false;
      out.clear();
    }
  }
  if (!out.empty() && conn_->Write(out.data(), out.size()).second) return false;
  return true;
}

void Conn::RunH2(std::string preface) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::OnStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);

  // The reader task: one chunk in flight, so a fast client cannot queue more than kReadChunk.
  struct Slot {
    std::mutex mu;
    CondVar cv;
    std::string chunk;  // guarded by mu; handed over, not yet fed
    bool full = false;  // guarded by mu
    Error err;          // guarded by mu; the read that ended the connection
    bool stop = false;  // guarded by mu; the connection task is done
  };
  auto slot = std::make_shared<Slot>();
  Event readerDone;
  {
    std::lock_guard<std::mutex> l(slot->mu);
    slot->chunk = std::move(preface);
    slot->full = true;
  }
  auto self = shared_from_this();
  bool started = Go([self, slot, &readerDone] {
    std::string buf;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(slot->mu);
        slot->cv.Wait(l, [&] { return !slot->full || slot->stop; });
        if (slot->stop) break;
      }
      buf.resize(kReadChunk);
      auto [n, err] = self->conn_->Read(buf.data(), buf.size());
      buf.resize(n);
      {
        std::lock_guard<std::mutex> l(slot->mu);
        slot->chunk = std::move(buf);
        slot->full = true;
        if (err) slot->err = err;
      }
      self->wake_.Notify();
      if (err) break;
    }
    readerDone.Fire();
  });
  if (!started) readerDone.Fire();

  bool alive = started;
  while (alive) {
    std::deque<std::function<void()>> ops;
    {
      std::lock_guard<std::mutex> l(opMu_);
      ops.swap(ops_);
    }
    for (auto& op : ops) op();
    std::string chunk;
    Error rerr;
    bool got = false;
    {
      std::lock_guard<std::mutex> l(slot->mu);
      if (slot->full) {
        chunk = std::move(slot->chunk);
        rerr = slot->err;
        slot->full = false;
        got = true;
      }
    }
    if (got) {
      if (!chunk.empty() &&
          nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(chunk.data()),
                                   chunk.size()) < 0) {
        alive = false;
      }
      for (auto [id, n] : credit_) nghttp2_session_consume(session_, id, n);
      credit_.clear();
      if (rerr) alive = false;
      slot->cv.NotifyAll();
    }
    if (!flushSession()) alive = false;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      alive = false;
    }
    if (alive) wake_.Wait();
  }

  {
    std::lock_guard<std::mutex> l(opMu_);
    opsClosed_ = true;
    ops_.clear();
  }
  {
    std::lock_guard<std::mutex> l(slot->mu);
    slot->stop = true;
  }
  slot->cv.NotifyAll();
  conn_->Close();
  readerDone.Wait();
  endStreams();
  cancel_();
  nghttp2_session_del(session_);
  session_ = nullptr;
}

// ---- The HTTP/1.x front: one request, buffered response, then close. ----

namespace {

class H1Body final : public Body {
 public:
  H1Body(std::string data) : data_(std::move(data)) {}
  IOResult Read(void* p, size_t n) override {
    if (closed_) return {0, Error::New("http: request body closed by handler")};
    if (off_ == data_.size()) return {0, ErrEOF()};
    size_t k = std::min(n, data_.size() - off_);
    std::memcpy(p, data_.data() + off_, k);
    off_ += k;
    return {k, Error()};
  }
  Error Close() override {
    closed_ = true;
    return Error();
  }

 private:
  std::string data_;
  size_t off_ = 0;
  bool closed_ = false;
};

// Buffers the whole response: this front serves refusals, not streams.
class H1Writer final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  IOResult Write(const void* p, size_t n) override {
    WriteHeader(200);
    if (body_.size() + n > kMaxBody1) return {0, Error::New("http: response too large")};
    body_.append(static_cast<const char*>(p), n);
    return {n, Error()};
  }
  bool CanFlush() const override { return false; }
  void Flush() override {}
  std::string Serialize(int minor) {
    WriteHeader(200);
    std::string out = "HTTP/1." + std::to_string(minor) + " " + std::to_string(status_) + " " +
                      (status_ == 200   ? "OK"
                       : status_ == 500 ? "Internal Server Error"
                                        : "Status") +
                      "\r\n";
    for (const auto& [k, vs] : header_.Fields()) {
      if (k == "content-length" || k == "connection" || k == "trailer" ||
          k.rfind("trailer:", 0) == 0) {
        continue;
      }
      for (const std::string& v : vs) out += k + ": " + v + "\r\n";
    }
    if (!header_.Has("date")) out += "date: " + HttpDate() + "\r\n";
    out += "content-length: " + std::to_string(body_.size()) + "\r\nconnection: close\r\n\r\n";
    out += body_;
    return out;
  }

 private:
  Header header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace

void Conn::RunH1(std::string head) {
  // Read the rest of the head.
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead1) return;
    char buf[4096];
    auto [n, err] = conn_->Read(buf, sizeof buf);
    if (err) return;
    head.append(buf, n);
  }
  std::string rest = head.substr(end + 4);
  head.resize(end);
  Request req;
  req.RemoteAddr = conn_->RemoteAddr().String();
  req.AuthInfo = authInfo_;
  size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  req.Method = line.substr(0, sp1);
  req.Path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string proto = line.substr(sp2 + 1);
  if (proto.size() != 8 || proto.rfind("HTTP/", 0) != 0 || proto[6] != '.') return;
  req.ProtoMajor = proto[5] - '0';
  req.ProtoMinor = proto[7] - '0';
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string_view l(head.data() + pos, e - pos);
    size_t colon = l.find(':');
    if (colon != std::string_view::npos) {
      req.Headers.Add(Header::Lower(std::string(l.substr(0, colon))), Trim(l.substr(colon + 1)));
    }
    pos = e + 2;
  }
  req.Host = req.Headers.Get("host");
  size_t clen = 0;
  std::string cl = req.Headers.Get("content-length");
  if (!cl.empty()) clen = std::strtoull(cl.c_str(), nullptr, 10);
  if (clen > kMaxBody1) return;
  while (rest.size() < clen) {
    char buf[4096];
    auto [n, err] = conn_->Read(buf, std::min(sizeof buf, clen - rest.size()));
    if (err) return;
    rest.append(buf, n);
  }
  rest.resize(clen);
  req.body = std::make_shared<H1Body>(std::move(rest));
  CancelFunc cancel;
  std::tie(req.Context, cancel) = WithCancel(ctx_);
  // One request per connection and nothing else to do: the handler runs on this task.
  H1Writer w;
  srv_->handler_(w, req);
  cancel();
  std::string out = w.Serialize(req.ProtoMinor);
  conn_->Write(out.data(), out.size());
}

// ---- Server ----

Server::Server(Handler handler) : handler_(std::move(handler)) {}

Server::~Server() { Close(); }

Error Server::Serve(Listener& listener) { return Serve(listener, nullptr); }

Error Server::Serve(Listener& listener, std::shared_ptr<credentials::TransportCredentials> creds) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
      listener.Close();
      return Error();
    }
    listeners_.insert(&listener);
  }
  Error result;
  for (;;) {
    auto [c, err] = listener.Accept();
    if (err) {
      std::lock_guard<std::mutex> l(mu_);
      if (!closed_) result = err;
      break;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) {
        c->Close();
        break;
      }
      tasks_++;
    }
    bool ok = TryGo([this, c = c, creds] {
      serveConn(c, creds);
      std::lock_guard<std::mutex> l(mu_);
      tasks_--;
      cv_.NotifyAll();
    });
    if (!ok) {
      c->Close();
      std::lock_guard<std::mutex> l(mu_);
      tasks_--;
      cv_.NotifyAll();
    }
  }
  std::lock_guard<std::mutex> l(mu_);
  listeners_.erase(&listener);
  cv_.NotifyAll();
  return result;
}

void Server::serveConn(ConnPtr raw, std::shared_ptr<credentials::TransportCredentials> creds) {
  raw->SetDeadline(Clock::now() + kSetupTimeout);
  ConnPtr c = raw;
  std::shared_ptr<credentials::AuthInfo> ai;
  if (creds) {
    auto hr = creds->ServerHandshake(raw);
    if (hr.err) {
      raw->Close();
      return;
    }
    c = hr.conn;
    ai = hr.auth_info;
    c->SetDeadline(Clock::now() + kSetupTimeout);
  }
  auto conn = std::make_shared<Conn>(this, c, ai);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
      c->Close();
      return;
    }
    conns_.insert(conn);
  }
  // Sniff: the HTTP/2 client preface, or anything else as an HTTP/1.x request.
  std::string head;
  bool h2 = true;
  while (head.size() < kPreface.size()) {
    char buf[kPreface.size()];
    auto [n, err] = c->Read(buf, kPreface.size() - head.size());
    if (err) {
      h2 = false;
      head.clear();
      break;
    }
    head.append(buf, n);
    if (kPreface.compare(0, head.size(), head) != 0) {
      h2 = false;
      break;
    }
  }
  if (!head.empty() || h2) {
    if (h2) {
      c->SetDeadline(std::nullopt);
      conn->RunH2(std::move(head));
    } else {
      c->SetDeadline(Clock::now() + kSetupTimeout);
      conn->RunH1(std::move(head));
    }
  }
  c->Close();
  std::lock_guard<std::mutex> l(mu_);
  conns_.erase(conn);
}

void Server::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    for (Listener* lis : listeners_) lis->Close();
    conns.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : conns) c->CloseConn();
  std::unique_lock<std::mutex> l(mu_);
  cv_.Wait(l, [&] { return tasks_ == 0 && listeners_.empty(); });
}

}  // namespace zarn::internal::transport::httpserver
