// SPDX-License-Identifier: Apache-2.0
// The connection side of the server: the accept loop, connection set-up, the bookkeeping of live
// transports, Stop and GracefulStop.
#include "zarn/base/fatal.h"
#include "zarn/base/loop.h"
#include "zarn/codes/codes.h"
#include "zarn/credentials/credentials.h"
#include "zarn/server.h"
#include "zarn/server_internal.h"
#include "zarn/status/status.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn {

namespace transport = internal::transport;

namespace {

constexpr Duration kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr Duration kMaxAcceptDelay = std::chrono::seconds(1);

// now + d, or no deadline when that is beyond the clock's range.
std::optional<TimePoint> deadlineAfter(Duration d) {
  TimePoint now = Clock::now();
  if (d > TimePoint::max() - now) return std::nullopt;
  return now + d;
}

}  // namespace

void Server::waitGroup::Add(int n) {
  std::lock_guard<std::mutex> l(mu_);
  n_ += n;
  ZARN_CHECK(n_ >= 0);
  // Notified under the lock: a waiter that returns may destroy the group at once.
  if (n_ == 0) cv_.NotifyAll();
}

void Server::waitGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.Wait(l, [this] { return n_ == 0; });
}

Error Server::listenSocket::Close() {
  Error err = lis->Close();
  std::call_once(removeOnce_, [this] {
    if (channelz::IsOn() && channelzID != 0) channelz::RemoveEntry(channelzID);
  });
  return err;
}

channelz::SocketInternalMetric Server::listenSocket::ChannelzMetric() {
  channelz::SocketInternalMetric mt;
  mt.LocalAddr = lis->ListenAddr();
  return mt;
}

// ---------------------------------------------------------------------------------------------
// Accept loop

Error Server::Serve(std::shared_ptr<Listener> l) {
  std::unique_lock<std::mutex> lk(mu);
  printf("serving");
  serve = true;
  if (!lis) {
    lk.unlock();
    (void)l->Close();
    return ErrServerStopped();
  }
  serveWG.Add(1);
  // A Serve loop that ends during a stop returns only once the stop has finished.
  deferred serveExit([this] {
    serveWG.Done();
    if (quit.HasFired()) done.Wait();
  });
  auto ls = std::make_shared<listenSocket>(l);
  if (channelz::IsOn()) {
    ls->channelzID = channelz::RegisterListenSocket(ls, channelzID, l->ListenAddr().String());
  }
  (*lis)[ls.get()] = ls;
  lk.unlock();
  // Runs before serveExit: a listener that failed for good leaves the set.
  deferred lisExit([this, &ls] {
    std::lock_guard<std::mutex> g(mu);
    if (!lis) return;
    if (auto it = lis->find(ls.get()); it != lis->end()) {
      (void)ls->Close();
      lis->erase(it);
    }
  });

  Duration tempDelay = Duration::zero();
  for (;;) {
    auto [accepted, err] = l->Accept();
    if (err) {
      if (err.Temporary().value_or(false)) {
        tempDelay = tempDelay == Duration::zero() ? kFirstAcceptDelay
                                                  : std::min(2 * tempDelay, kMaxAcceptDelay);
        {
          std::lock_guard<std::mutex> g(mu);
          printf("Accept error: %v; retrying in %v", err, tempDelay);
        }
        if (acceptWait_(tempDelay)) return Error();
        continue;
      }
      {
        std::lock_guard<std::mutex> g(mu);
        printf("done serving; Accept = %v", err);
      }
      if (quit.HasFired()) return Error();
      return err;
    }
    tempDelay = Duration::zero();
    ConnPtr rawConn = std::move(accepted);
    // Counted before the task starts, so a stop cannot miss a transport it is about to add.
    serveWG.Add(1);
    auto self = shared_from_this();
    EventLoop* loop = LoopGroup::Shared(opts.eventLoops).Next();
    if (!loop->Go([self, rawConn] { self->handleRawConn(rawConn); }, true)) {
      zarnlog::Errorf("zarn: Server.Serve failed to start a task for the connection from %q: %s",
                      rawConn->RemoteAddr().String(), "too many tasks");
      (void)rawConn->Close();
      serveWG.Done();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Connection set-up

void Server::handleRawConn(ConnPtr rawConn) {
  std::shared_ptr<transport::ServerTransport> st;
  {
    deferred setUpDone([this] { serveWG.Done(); });
    st = setUpConn(rawConn);
    if (!st || !addConn(st)) return;
  }
  // The set-up is over; this thread now serves the transport.
  serveStreams(st);
  removeConn(st);
}

std::shared_ptr<transport::ServerTransport> Server::setUpConn(const ConnPtr& rawConn) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (quit.HasFired() || !conns) {
      (void)rawConn->Close();
      return nullptr;
    }
    // Stop closes connections still in set-up, so it never waits out their handshake timeout.
    settingUp.insert(rawConn);
  }
  auto leaveSetUp = [this, &rawConn] {
    std::lock_guard<std::mutex> g(mu);
    settingUp.erase(rawConn);
  };
  deferred leave(leaveSetUp);
  const std::string remote = rawConn->RemoteAddr().String();
  (void)rawConn->SetDeadline(deadlineAfter(opts.connectionTimeout));

  ConnPtr conn = rawConn;
  std::shared_ptr<credentials::AuthInfo> authInfo;
  if (opts.creds) {
    credentials::HandshakeResult r = opts.creds->ServerHandshake(rawConn);
    if (r.err) {
      // A dispatched connection belongs to its new owner from now on: Stop must not close it.
      leaveSetUp();
      if (!r.err.Is(credentials::ErrConnDispatched())) {
        {
          std::lock_guard<std::mutex> g(mu);
          errorf("ServerHandshake(%q) failed: %v", remote, r.err);
        }
        zarnlog::Warningf("zarn: Server.Serve failed to complete security handshake from %q: %v",
                          remote, r.err);
        (void)rawConn->Close();
      }
      (void)rawConn->SetDeadline(std::nullopt);
      return nullptr;
    }
    conn = std::move(r.conn);
    authInfo = std::move(r.auth_info);
  }

  auto st = newHTTP2Transport(conn, std::move(authInfo));
  if (!st) return nullptr;
  (void)rawConn->SetDeadline(std::nullopt);
  return st;
}

std::shared_ptr<transport::ServerTransport> Server::newHTTP2Transport(
    const ConnPtr& c, std::shared_ptr<credentials::AuthInfo> authInfo) {
  transport::ServerConfig config;
  config.MaxStreams = opts.maxConcurrentStreams;
  config.AuthInfo = std::move(authInfo);
  config.InTapHandle = opts.inTapHandle;
  config.StatsHandler = opts.statsHandler;
  config.KeepaliveParams = opts.keepaliveParams;
  config.KeepalivePolicy = opts.keepalivePolicy;
  config.InitialWindowSize = opts.initialWindowSize;
  config.InitialConnWindowSize = opts.initialConnWindowSize;
  config.WriteBufferSize = opts.writeBufferSize;
  config.ReadBufferSize = opts.readBufferSize;
  config.ChannelzParentID = channelzID;
  config.MaxHeaderListSize = opts.maxHeaderListSize;
  config.MaxResetStreams = opts.maxResetStreams;
  config.SendBudget = opts.connectionSendBudget;
  config.ResetStreamsWindow = opts.resetStreamsWindow;
  auto [st, err] = transport::NewServerTransport("http2", c, config);
  if (err) {
    const std::string remote = c->RemoteAddr().String();
    {
      std::lock_guard<std::mutex> g(mu);
      errorf("NewServerTransport(%q) failed: %v", remote, err);
    }
    (void)c->Close();
    zarnlog::Warningln("zarn: Server.Serve failed to create ServerTransport: ", err);
    return nullptr;
  }
  return st;
}

void Server::serveStreams(const std::shared_ptr<transport::ServerTransport>& st) {
  // Stream tasks of this transport still running; the transport is closed once they all ended.
  auto streams = std::make_shared<waitGroup>();
  // This connection's handlers: past its bound, streams wait for one to end. The gate lives in
  // this frame, which outlives every stream task of the connection (streams->Wait below).
  // A stream task ends by telling `streams`, after everything else it touches here.
  handlerGate gate(
      opts.connRunningHandlers, opts.connWaitingStreams,
      [this, wg = streams](std::function<void()> fn) { return startHandler(std::move(fn), wg); });
  // Holds the server for as long as this connection's stream tasks run.
  auto self = shared_from_this();
  transport::ServerTransport* const t = st.get();
  st->HandleStreams(
      [this, t, &streams, &gate](const transport::StreamPtr& stream) {
        streams->Add(1);
        // The server by plain pointer: this frame holds it until every stream task has ended
        // (streams->Wait below), and a count of it per stream would bounce between the loops.
        Server* srv = this;
        // The transport by plain pointer too: this frame holds it as long (st).
        bool started = gate.admit(
            [srv, t, stream] {
              auto tr = srv->newTraceInfo(t, stream);
              srv->handleStream(t, stream, tr.get());
            },
            [srv, t, stream, wg = streams] {
              srv->refuseStream(t, stream);
              wg->Done();
            });
        if (!started) {
          streams->Done();
          refuseStream(t, stream);
        }
      },
      [](const ContextPtr& ctx, const std::string& method) {
        return serverTraceContext(ctx, method);
      });
  streams->Wait();
  (void)st->Close();
}

bool Server::startHandler(std::function<void()> fn, std::shared_ptr<waitGroup> then) {
  const uint32_t max = opts.maxRunningHandlers;
  if (max != 0 && runningHandlers_.fetch_add(1, std::memory_order_relaxed) >= max) {
    runningHandlers_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  auto counted = [this, max, fn = std::move(fn), then = std::move(then)] {
    fn();
    if (max != 0) runningHandlers_.fetch_sub(1, std::memory_order_relaxed);
    // Last: it may let the server go.
    then->Done();
  };
  if (startStreamTask_(std::move(counted))) return true;
  if (max != 0) runningHandlers_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void Server::refuseStream(transport::ServerTransport* t, const transport::StreamPtr& s) {
  zarnlog::Errorf(
      "zarn: Server.serveStreams could not start a task for stream %d (%q); "
      "refused it",
      s->id, s->Method());
  if (auto* h2 = dynamic_cast<transport::http2Server*>(t)) {
    h2->RefuseStream(s);
    return;
  }
  (void)t->WriteStatus(
      s, status::New(codes::Code::Unavailable, "zarn: the server could not start the call"));
}

bool Server::addConn(const std::shared_ptr<transport::ServerTransport>& st) {
  std::lock_guard<std::mutex> g(mu);
  if (!conns) {
    (void)st->Close();
    return false;
  }
  // A server that is draining drains every newcomer at once.
  if (drain) st->Drain();
  conns->insert(st);
  return true;
}

void Server::removeConn(const std::shared_ptr<transport::ServerTransport>& st) {
  std::lock_guard<std::mutex> g(mu);
  if (conns) {
    conns->erase(st);
    cv.NotifyAll();
  }
}

// ---------------------------------------------------------------------------------------------
// Stop and GracefulStop

void Server::removeChannelzEntry() {
  std::call_once(channelzRemoveOnce, [this] {
    if (channelz::IsOn() && channelzID != 0) channelz::RemoveEntry(channelzID);
  });
}

void Server::Stop() {
  quit.Fire();
  deferred finish([this] {
    serveWG.Wait();
    done.Fire();
  });
  removeChannelzEntry();

  std::unique_ptr<std::map<listenSocket*, std::shared_ptr<listenSocket>>> listeners;
  std::unique_ptr<std::set<std::shared_ptr<transport::ServerTransport>>> transports;
  std::set<ConnPtr> pending;
  {
    std::lock_guard<std::mutex> g(mu);
    listeners = std::move(lis);
    transports = std::move(conns);
    pending = settingUp;
    // Wakes a GracefulStop waiting for the transports to go.
    cv.NotifyAll();
  }
  if (listeners) {
    for (auto& [key, ls] : *listeners) (void)ls->Close();
  }
  if (transports) {
    for (const auto& st : *transports) (void)st->Close();
  }
  for (const auto& c : pending) (void)c->Close();

  std::lock_guard<std::mutex> g(mu);
  if (events) {
    events->Finish();
    events = nullptr;
  }
}

void Server::GracefulStop() {
  quit.Fire();
  deferred finish([this] { done.Fire(); });
  removeChannelzEntry();

  std::unique_lock<std::mutex> lk(mu);
  if (!conns) return;
  if (lis) {
    for (auto& [key, ls] : *lis) (void)ls->Close();
    lis = nullptr;
  }
  if (!drain) {
    for (const auto& st : *conns) st->Drain();
    drain = true;
  }
  // No set-up may still add a transport once this wait is over.
  lk.unlock();
  serveWG.Wait();
  lk.lock();
  while (conns && !conns->empty()) cv.Wait(lk);
  conns = nullptr;
  if (events) {
    events->Finish();
    events = nullptr;
  }
}

}  // namespace zarn
