// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/handshaker/handshaker.h"

#include <openssl/crypto.h>

#include <map>
#include <mutex>

#include "zarn/base/fatal.h"
#include "zarn/base/format.h"
#include "zarn/call_options.h"
#include "zarn/credentials/dwex/internal/authinfo/authinfo.h"
#include "zarn/credentials/dwex/internal/conn/aes128gcmrekey.h"
#include "zarn/credentials/dwex/internal/conn/record.h"
#include "zarn/credentials/dwex/internal/proto/zarn_tvc/handshaker_client.h"

namespace zarn::credentials::dwex::internal::handshaker {

namespace tvc = ::zarn::tvc;

namespace {

// Carries handshake bytes between a peer connection and a service stream, then wraps the
// connection with the negotiated key. The factories open the stream; ClientHandshake or
// ServerHandshake takes one of the process-wide slots, builds a start request and passes it to
// doHandshake, which relays through processUntilDone until a result arrives. Peer bytes the
// service did not consume travel along as extra, first into the next request and at the end into
// the secured connection. Init has to register the record protocol before the first handshake.
constexpr const char* kRecordProtocol = "DWEXRP_GCM_AES128_REKEY";
constexpr const char* kAppProtocol = "zarn";

// Gives the key length of each record protocol. doHandshake refuses a protocol that is missing
// here, so offering another one takes an entry here as well as a registration in Init. The map is
// never freed, so it stays usable while other statics are destroyed at exit.
const std::map<std::string, size_t>& keyLength() {
  static const auto* m = new std::map<std::string, size_t>{{kRecordProtocol, 44}};
  return *m;
}

struct slots {
  std::mutex mu;
  int concurrentHandshakes = 0;  // guarded by mu
};

// Built on first use and never freed, so a handshake still running at process exit finds a live
// mutex.
slots& limit() {
  static slots* s = new slots();
  return *s;
}

// Takes n slots or none. The test and the addition share one lock, so two callers cannot both get
// the last slot: with 99 held, acquire(1) makes it 100, and the next call sees 100 + 1 > 100 and
// returns false. A success must be matched by a release of the same n.
bool acquire(int n) {
  std::lock_guard<std::mutex> l(limit().mu);
  if (limit().concurrentHandshakes + n > maxPendingHandshakes) return false;
  limit().concurrentHandshakes += n;
  return true;
}

// A count below zero means a release without its acquire. That would let more handshakes run than
// the limit allows, so the process ends instead.
void release(int n) {
  bool bad;
  {
    std::lock_guard<std::mutex> l(limit().mu);
    limit().concurrentHandshakes -= n;
    bad = limit().concurrentHandshakes < 0;
  }
  // Called after the lock is dropped, so nothing that runs on the way out can block on mu.
  if (bad) FatalExit("bad release");
}

// The stub's stream behind the handshaker's view of it.
class stubStream final : public handshakeStream {
 public:
  explicit stubStream(std::shared_ptr<proto::zarn_tvc::HandshakerService_DoHandshakeClient> s)
      : s_(std::move(s)) {}
  Error Send(const tvc::HandshakerReq& req) override { return s_->Send(req); }
  std::pair<std::unique_ptr<tvc::HandshakerResp>, Error> Recv() override { return s_->Recv(); }
  Error CloseSend() override { return s_->CloseSend(); }

 private:
  std::shared_ptr<proto::zarn_tvc::HandshakerService_DoHandshakeClient> s_;
};

// Serves one side only: the factories fill the options that match side_ and leave the others
// empty. Each handshake method therefore checks side_ before it dereferences its options.
class dwexHandshaker final : public Handshaker {
 public:
  dwexHandshaker(std::unique_ptr<handshakeStream> stream, ConnPtr conn, Side side,
                 std::optional<ClientHandshakerOptions> clientOpts,
                 std::optional<ServerHandshakerOptions> serverOpts)
      : stream_(std::move(stream)),
        conn_(std::move(conn)),
        clientOpts_(std::move(clientOpts)),
        serverOpts_(std::move(serverOpts)),
        side_(side) {}

  HandshakeResult ClientHandshake(const ContextPtr& ctx) override {
    if (!acquire(1)) return {nullptr, nullptr, errDropped()};
    // Gives the slot back on every return below, the wrong-side error included. It is declared
    // after the acquire because a dropped handshake holds no slot and must not release one.
    struct releaser {
      ~releaser() { release(1); }
    } r;
    if (side_ != ClientSide) {
      return {nullptr, nullptr,
              Error::New("only handshakers created using NewClientHandshaker can perform a "
                         "client handshaker")};
    }
    const ClientHandshakerOptions& o = *clientOpts_;
    tvc::HandshakerReq req;
    tvc::StartClientHandshakeReq* start = req.mutable_client_start();
    start->set_handshake_security_protocol(tvc::DWEX);
    start->add_application_protocols(kAppProtocol);
    start->add_record_protocols(kRecordProtocol);
    for (const std::string& account : o.TargetServiceAccounts) {
      start->add_target_identities()->set_service_account(account);
    }
    // Stays unset when the caller named no identity, so the request does not carry an empty one.
    if (o.ClientIdentity) *start->mutable_local_identity() = *o.ClientIdentity;
    start->set_target_name(o.TargetName);
    *start->mutable_rpc_versions() = o.RPCVersions;

    // Reads from the peer know no context: when the caller's ends first, cut them short so the
    // handshake ends with the context's error instead of waiting on a silent peer.
    Context::OnDoneHandle watch =
        ctx->OnDone([c = conn_] { (void)c->SetReadDeadline(Clock::now()); });
    HandshakeResult res = doHandshake(req);
    // A context that ended meanwhile wins, even over a handshake that just got through: the
    // deadline it set would fail the connection's first read anyway.
    if (!watch.Stop()) {
      if (Error e = ctx->Err()) return {nullptr, nullptr, e};
    }
    return res;
  }

  // The server has nothing to ask the service until the client has spoken, so it reads once, up to
  // frameLimit bytes, and sends what came in the start request. Any read error ends the handshake
  // here, end of stream included, unlike in processUntilDone.
  HandshakeResult ServerHandshake(const ContextPtr& /*ctx*/) override {
    if (!acquire(1)) return {nullptr, nullptr, errDropped()};
    struct releaser {
      ~releaser() { release(1); }
    } r;
    if (side_ != ServerSide) {
      return {nullptr, nullptr,
              Error::New("only handshakers created using NewServerHandshaker can perform a "
                         "server handshaker")};
    }
    std::string buf(frameLimit, '\0');
    auto [n, rerr] = conn_->Read(buf.data(), buf.size());
    if (rerr) return {nullptr, nullptr, rerr};
    // Without the cut, the zero padding behind the n bytes read would reach the service as peer
    // data.
    buf.resize(n);
    tvc::HandshakerReq req;
    tvc::StartServerHandshakeReq* start = req.mutable_server_start();
    start->add_application_protocols(kAppProtocol);
    tvc::ServerHandshakeParameters params;
    params.add_record_protocols(kRecordProtocol);
    (*start->mutable_handshake_parameters())[tvc::DWEX] = params;
    start->set_in_bytes(buf);
    *start->mutable_rpc_versions() = serverOpts_->RPCVersions;
    return doHandshake(req);
  }

  // Ends only the sending half of the service stream; conn_ is not closed here.
  void Close() override { (void)stream_->CloseSend(); }

 private:
  // Sends one request and takes one response. This strict alternation is what lets leftover match
  // a consumed count with the request just sent.
  std::pair<std::unique_ptr<tvc::HandshakerResp>, Error> access(const tvc::HandshakerReq& req) {
    if (Error e = stream_->Send(req)) return {nullptr, e};
    return stream_->Recv();
  }

  // The part of `sent` beyond what the service consumed, or an error when it claims more.
  static std::pair<std::string, Error> leftover(const std::string& sent,
                                                const tvc::HandshakerResp& resp) {
    // Has to precede substr, which throws when the start lies past the end. With 30 bytes sent and
    // 10 consumed the last 20 come back; with all 30 consumed the result is empty.
    if (resp.bytes_consumed() > sent.size()) {
      return {std::string(),
              Errorf("the handshaker service consumed %d bytes of the %d it was sent",
                     resp.bytes_consumed(), sent.size())};
    }
    return {sent.substr(resp.bytes_consumed()), Error()};
  }

  // The peer bytes a server start carried are its in_bytes; a client start carries none.
  HandshakeResult doHandshake(const tvc::HandshakerReq& first) {
    auto [resp, err] = access(first);
    if (err) return {nullptr, nullptr, err};
    // The stream can work and the service still refuse, so a response without a transport error
    // may yet be a failure.
    if (resp->has_status() && resp->status().code() != 0) {
      return {nullptr, nullptr, Error::New(resp->status().details())};
    }
    std::string extra;
    // For a client start this is skipped: no peer bytes were sent, so the first consumed count has
    // nothing to apply to and extra starts empty.
    if (first.has_server_start()) {
      auto [left, lerr] = leftover(first.server_start().in_bytes(), *resp);
      if (lerr) return {nullptr, nullptr, lerr};
      extra = std::move(left);
    }
    auto [result, perr] = processUntilDone(std::move(resp), std::move(extra));
    if (perr) return {nullptr, nullptr, perr};
    auto kl = keyLength().find(result.first->record_protocol());
    if (kl == keyLength().end()) {
      return {nullptr, nullptr,
              Errorf("unknown resulted record protocol %v", result.first->record_protocol())};
    }
    // Taking the first kl->second bytes below needs at least that many: 43 bytes are refused, 44
    // are used whole, and of 50 the last 6 are ignored.
    if (result.first->key_data().size() < kl->second) {
      return {nullptr, nullptr,
              Errorf("the handshaker service gave %d bytes of key data, %s needs %d",
                     result.first->key_data().size(), kl->first, kl->second)};
    }
    // Makes views, not copies, so the strings must stay unchanged until NewConn returns.
    auto bytes = [](const std::string& s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    // result.second holds bytes already read from conn_ behind the last handshake frame. No later
    // read would return them, so they must be handed over here.
    auto [secured, cerr] =
        conn::NewConn(conn_, side_, result.first->record_protocol(),
                      bytes(result.first->key_data()).first(kl->second), bytes(result.second));
    // The crypter keeps its own copy; the key must not outlive the handshake anywhere else.
    std::string* keyData = result.first->mutable_key_data();
    OPENSSL_cleanse(keyData->data(), keyData->size());
    keyData->clear();
    // Tested only after the wipe, so the key is cleared when NewConn fails as well.
    if (cerr) return {nullptr, nullptr, cerr};
    return {secured, authinfo::New(std::move(result.first)), Error()};
  }

  // Relays until the service returns a result: (result, the peer's bytes behind its last
  // handshake frame) or an error.
  std::pair<std::pair<std::shared_ptr<tvc::HandshakerResult>, std::string>, Error> processUntilDone(
      std::unique_ptr<tvc::HandshakerResp> resp, std::string extra) {
    for (;;) {
      // Frames go out before the result is looked at, because one response can carry both and the
      // peer may need those last frames to finish its own side.
      if (!resp->out_frames().empty()) {
        const std::string& frames = resp->out_frames();
        size_t off = 0;
        // Write may take fewer bytes than offered, so the loop goes on from where it stopped.
        while (off < frames.size()) {
          auto [n, werr] = conn_->Write(frames.data() + off, frames.size() - off);
          if (werr) return {{}, werr};
          off += n;
        }
      }
      if (resp->has_result()) {
        auto result = std::make_shared<tvc::HandshakerResult>(std::move(*resp->mutable_result()));
        return {{std::move(result), std::move(extra)}, Error()};
      }
      std::string buf(frameLimit, '\0');
      auto [n, rerr] = conn_->Read(buf.data(), buf.size());
      // End of stream is let through because bytes may have come with it; the emptiness test below
      // decides whether the handshake can go on.
      if (rerr && rerr != ErrEOF()) return {{}, rerr};
      buf.resize(n);
      // Nothing written and nothing read means this round made no progress. If frames did go out,
      // an empty read still leads to another request.
      if (resp->out_frames().empty() && buf.empty()) return {{}, PeerNotRespondingError()};
      // Leftovers go in front to keep the peer's byte order: 3 left over and 3 new bytes make a
      // request of 6.
      std::string sent = std::move(extra);
      sent += buf;
      tvc::HandshakerReq next;
      next.mutable_next()->set_in_bytes(sent);
      auto [r2, aerr] = access(next);
      if (aerr) return {{}, aerr};
      // Measured against sent rather than buf, since the count also covers the bytes carried over.
      auto [left, lerr] = leftover(sent, *r2);
      if (lerr) return {{}, lerr};
      extra = std::move(left);
      resp = std::move(r2);
    }
  }

  std::unique_ptr<handshakeStream> stream_;
  ConnPtr conn_;
  std::optional<ClientHandshakerOptions> clientOpts_;
  std::optional<ServerHandshakerOptions> serverOpts_;
  const Side side_;
};

std::pair<std::unique_ptr<handshakeStream>, Error> openStream(
    const ContextPtr& ctx, const std::shared_ptr<ClientConn>& cc) {
  auto client = proto::zarn_tvc::NewHandshakerServiceClient(cc);
  auto [s, err] = client->DoHandshake(ctx, {FailFast(false)});
  if (err) return {nullptr, err};
  return {std::make_unique<stubStream>(std::move(s)), Error()};
}

}  // namespace

// One object is built on first use and shared, so a caller can recognize a dropped handshake by
// comparing with it.
const Error& errDropped() {
  static const Error* e =
      new Error(Error::New("maximum number of concurrent DWEX handshakes is reached").Lasting());
  return *e;
}

ClientHandshakerOptions DefaultClientHandshakerOptions() { return ClientHandshakerOptions(); }
ServerHandshakerOptions DefaultServerHandshakerOptions() { return ServerHandshakerOptions(); }

std::pair<std::unique_ptr<Handshaker>, Error> NewClientHandshaker(
    const ContextPtr& ctx, const std::shared_ptr<ClientConn>& cc, ConnPtr conn,
    const ClientHandshakerOptions& opts) {
  // Opening the stream takes no slot; slots count running handshakes, not handshakers that exist.
  auto [stream, err] = openStream(ctx, cc);
  if (err) return {nullptr, err};
  return {std::make_unique<dwexHandshaker>(std::move(stream), std::move(conn), ClientSide, opts,
                                           std::nullopt),
          Error()};
}

std::pair<std::unique_ptr<Handshaker>, Error> NewServerHandshaker(
    const ContextPtr& ctx, const std::shared_ptr<ClientConn>& cc, ConnPtr conn,
    const ServerHandshakerOptions& opts) {
  auto [stream, err] = openStream(ctx, cc);
  if (err) return {nullptr, err};
  return {std::make_unique<dwexHandshaker>(std::move(stream), std::move(conn), ServerSide,
                                           std::nullopt, opts),
          Error()};
}

// Passes both option sets on unchecked, so the caller must fill the one that matches side.
std::unique_ptr<Handshaker> newHandshakerForTesting(std::unique_ptr<handshakeStream> stream,
                                                    ConnPtr conn, Side side,
                                                    std::optional<ClientHandshakerOptions> client,
                                                    std::optional<ServerHandshakerOptions> server) {
  return std::make_unique<dwexHandshaker>(std::move(stream), std::move(conn), side,
                                          std::move(client), std::move(server));
}

int concurrentHandshakesForTesting() {
  std::lock_guard<std::mutex> l(limit().mu);
  return limit().concurrentHandshakes;
}

// Repeated calls do nothing, and concurrent ones wait until the first has finished. A failed
// registration ends the process, as no handshake could use the protocol.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (Error err =
            conn::RegisterProtocol(kRecordProtocol, [](Side side, std::span<const uint8_t> key) {
              return conn::NewAES128GCMRekey(side, key);
            })) {
      FatalExit(err.Text());
    }
  });
}

}  // namespace zarn::credentials::dwex::internal::handshaker
