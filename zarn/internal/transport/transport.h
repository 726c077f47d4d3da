// SPDX-License-Identifier: Apache-2.0
// The transport stream model shared by the client and server HTTP/2 transports.
//
// A Stream stands for one call on one connection. The transport's reader task puts received
// DATA (and, last, an ending error) into the stream's receive queue; the call's task is the only
// consumer. Header and trailer metadata are written before the header signal fires and read
// only after it has, so readers need no lock for them; hdrMu guards merges.
//
// Thread safety: Stream operations may be called from the call's task while the transport's
// tasks run; every field documents which side writes it.
#ifndef ZARN_INTERNAL_TRANSPORT_TRANSPORT_H_
#define ZARN_INTERNAL_TRANSPORT_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/io.h"
#include "zarn/base/net.h"
#include "zarn/base/wait.h"
#include "zarn/internal/transport/connection_error.h"
#include "zarn/internal/transport/flowcontrol.h"
#include "zarn/internal/zarnsync/event.h"
#include "zarn/keepalive/keepalive.h"
#include "zarn/metadata/metadata.h"
#include "zarn/status/status.h"

namespace zarn {
class EventLoop;
}  // namespace zarn

namespace zarn::credentials {
class PerRPCCredentials;
class TransportCredentials;
class Bundle;
}  // namespace zarn::credentials

namespace zarn::stats {
class Handler;
}  // namespace zarn::stats

namespace zarn::internal::transport {

class inFlow;
class writeQuota;
class ServerTransport;

// Errors of the package, made once and compared by identity (ErrConnClosing also by value).
const Error& ErrIllegalHeaderWrite();
const Error& ErrHeaderListSizeLimitViolation();
const Error& errStreamDrain();  // status error Unavailable "the connection is draining"
const status::Status& statusGoAway();

// Maps a context's error to a status error: DeadlineExceeded / Canceled with the context
// error's text; anything else Internal "Unexpected error from context packet: %v".
Error ContextErr(const Error& err);

// Transport log lines are written only at verbosity 2 or more.
bool logOn();
template <typename... A>
void infof(std::string_view fmt, const A&... a);
template <typename... A>
void warningf(std::string_view fmt, const A&... a);
template <typename... A>
void errorf(std::string_view fmt, const A&... a);
void logInfo(const std::string& line);
void logWarning(const std::string& line);
void logError(const std::string& line);

template <typename... A>
void infof(std::string_view fmt, const A&... a) {
  if (logOn()) logInfo(Sprintf(fmt, a...));
}
template <typename... A>
void warningf(std::string_view fmt, const A&... a) {
  if (logOn()) logWarning(Sprintf(fmt, a...));
}
template <typename... A>
void errorf(std::string_view fmt, const A&... a) {
  if (logOn()) logError(Sprintf(fmt, a...));
}

// One entry of a stream's receive queue: DATA bytes, or the error that ends reading.
struct recvMsg {
  recvMsg() = default;
  recvMsg(std::string b, Error e) : buffer(std::move(b)), err(std::move(e)) {}
  // Bytes inside a block that `h` keeps alive.
  recvMsg(std::shared_ptr<const void> h, std::string_view v) : held(std::move(h)), view(v) {}
  // Back to the empty entry, letting go of what it holds; unlike assigning a fresh entry, it
  // puts no temporary entry on the stack of the reading call.
  void reset() {
    std::string().swap(buffer);
    err = Error();
    held.reset();
    view = {};
  }

  std::string buffer;
  Error err;
  // When set, the bytes are `view`, inside a read block this keeps alive (a large DATA payload
  // passed on without a copy), and `buffer` is empty.
  std::shared_ptr<const void> held;
  std::string_view view;

  const char* data() const { return held ? view.data() : buffer.data(); }
  size_t size() const { return held ? view.size() : buffer.size(); }
};

// Reusable byte buffers for received DATA (one pool per transport). Safe from any thread.
class bufferPool {
 public:
  // Smaller payloads get a buffer of their own: the allocator's per-thread cache is cheaper than
  // the pool's lock, taken twice.
  static constexpr size_t kMinPooled = 4096;

  std::string get();
  void put(std::string b);
  // The stream's entry for received DATA bytes: by reference when the frame reader lets them be
  // held, else copied once into a pooled buffer (the reader reuses its own).
  recvMsg entry(std::string_view data, std::shared_ptr<const void> held);

 private:
  // Bounded so a burst does not pin memory for the connection's life.
  static constexpr size_t kMaxPooled = 64;
  std::mutex mu_;
  std::vector<std::string> free_;  // guarded by mu_
};

// Unbounded FIFO between the reader task (producer) and the call's task (single consumer).
// The producer never blocks. After an error entry nothing more is accepted.
class recvBuffer final : public Waitable {
 public:
  void put(recvMsg m);
  // Consumer only: takes the head entry if there is one. With `ahead`, a data entry's successor
  // that is already there goes to *ahead too (*hasAhead set): a unary answer's message and its
  // end arrive together and are taken under one lock.
  bool tryGet(recvMsg* out, recvMsg* ahead = nullptr, bool* hasAhead = nullptr);

  bool TryTake() override;  // non-consuming: an entry is available
  void AddWaiter(Waiter* w) override;
  void RemoveWaiter(Waiter* w) override;

 private:
  // The entries, oldest first: up to kInline in a ring inside the buffer (a unary call's
  // message and end need no allocation), the rest in `more_` from `moreHead_` on. The ring only
  // takes an entry while `more_` is empty, so everything in it is older than what `more_` holds.
  static constexpr size_t kInline = 2;
  bool emptyLocked() const { return ringLen_ == 0 && moreHead_ == more_.size(); }
  bool takeLocked(recvMsg* out);

  std::mutex mu_;
  recvMsg ring_[kInline];      // guarded by mu_
  size_t ringHead_ = 0;        // guarded by mu_
  size_t ringLen_ = 0;         // guarded by mu_
  std::vector<recvMsg> more_;  // guarded by mu_
  size_t moreHead_ = 0;        // guarded by mu_
  Error err_;                  // guarded by mu_; the first error put
  WaiterList waiters_;         // guarded by mu_
};

// Reads bytes out of a recvBuffer. Used only by the stream's consumer.
class recvBufferReader final : public Reader {
 public:
  recvBufferReader(std::function<void(const Error&)> closeStream, ContextPtr ctx, recvBuffer* recv,
                   std::function<void(std::string)> freeBuffer)
      : closeStream_(std::move(closeStream)),
        ctx_(std::move(ctx)),
        recv_(recv),
        freeBuffer_(std::move(freeBuffer)) {}
  IOResult Read(void* p, size_t n) override;
  IOResult ReadAppend(std::string* out, size_t n) override;
  bool HasViews() const override { return true; }
  IOResult ReadView(const char** p, size_t n) override;

 private:
  // Where a read puts its bytes: a plain buffer, or the end of a string.
  struct sink {
    void* p = nullptr;
    std::string* out = nullptr;
    void put(const char* src, size_t k) const {
      if (out) {
        out->append(src, k);
      } else {
        std::memcpy(p, src, k);
      }
    }
  };
  IOResult readInto(const sink& dst, size_t n);
  // The next entry: the one taken ahead, else the buffer's head.
  bool take(recvMsg* m);
  // Makes last_ an entry with bytes left (waiting for the next one when it is used up), or gives
  // the error that ends the stream (kept).
  Error fill();
  // The next entry with bytes (waiting for it), or the error that ends the stream.
  Error next(recvMsg* m);
  Error nextServer(recvMsg* m);
  Error nextClient(recvMsg* m);
  // Lets go of the entry of the last read once all of it is consumed (a lent view of it stays
  // valid until the read after).
  void dropUsedLast();

  // Client only: finishes the stream with the context's status when the context ends.
  const std::function<void(const Error&)> closeStream_;
  const ContextPtr ctx_;
  recvBuffer* const recv_;
  recvMsg last_;  // the entry of the previous read, of which lastOff_ bytes are consumed
  size_t lastOff_ = 0;
  recvMsg ahead_;  // taken from the buffer with the entry before it, not yet read
  bool hasAhead_ = false;
  Error err_;  // sticky
  const std::function<void(std::string)> freeBuffer_;
};

// Counts bytes read for window accounting; keeps the first error.
class transportReader final : public Reader {
 public:
  // The first four make the recvBufferReader read from.
  transportReader(std::function<void(const Error&)> closeStream, ContextPtr ctx, recvBuffer* recv,
                  std::function<void(std::string)> freeBuffer,
                  std::function<void(size_t)> windowHandler)
      : reader_(std::move(closeStream), std::move(ctx), recv, std::move(freeBuffer)),
        windowHandler_(std::move(windowHandler)) {}
  IOResult Read(void* p, size_t n) override;
  IOResult ReadAppend(std::string* out, size_t n) override;
  bool HasViews() const override { return true; }
  IOResult ReadView(const char** p, size_t n) override;
  const Error& er() const { return er_; }

 private:
  // Keeps the first error, or gives the bytes read back as window.
  IOResult counted(IOResult r);

  recvBufferReader reader_;
  std::function<void(size_t)> windowHandler_;
  Error er_;
};

enum class streamState : uint32_t {
  streamActive = 0,
  streamWriteDone = 1,  // this side has sent END_STREAM
  streamReadDone = 2,   // END_STREAM received
  streamDone = 3,       // finished
};

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // --- Operations of the call's task ---
  std::string RecvCompress();
  void SetSendCompress(std::string name) { sendCompress = std::move(name); }
  Event& Done() { return done; }
  // The header metadata; waits for the header on the client. See the transport contract.
  std::pair<metadata::MD, Error> Header();
  std::pair<bool, Error> TrailersOnly();
  // A copy of the trailer metadata (meant for after the stream has ended).
  metadata::MD Trailer();
  const std::string& ContentSubtype() const { return contentSubtype; }
  // The stream's context: on the client, the call's context with the connection's peer added
  // on first use.
  const ContextPtr& Context() const {
    if (addValue == nullptr) return ctx;
    std::call_once(valueOnce, [this] { valueCtx = addValue(ctx, value); });
    return valueCtx;
  }
  const std::string& Method() const { return method; }
  status::Status Status();
  Error SetHeader(const metadata::MD& md);
  Error SendHeader(const metadata::MD& md);
  Error SetTrailer(const metadata::MD& md);
  // Fills all of p, or reports the end: ErrEOF before any byte, ErrUnexpectedEOF after some.
  IOResult Read(void* p, size_t n);
  // Read appending to *out, with no zero-filled room to read into.
  IOResult ReadAppend(std::string* out, size_t n);
  // Lends up to n received bytes without a copy (see Reader::ReadView): at least one, or the
  // end as Read reports it at its start (ErrEOF).
  IOResult ReadView(const char** p, size_t n);
  bool BytesReceived() const { return bytesReceived.load(std::memory_order_acquire) == 1; }
  bool Unprocessed() const { return unprocessed.load(std::memory_order_acquire) == 1; }
  std::string GoString() const;

  // --- Package-internal ---
  // The reader task puts received data or an ending error.
  void write(recvMsg m) { buf.put(std::move(m)); }
  Error waitOnHeader();
  // Closes headerChan exactly once; true for the caller that closed it.
  bool closeHeaderChan();
  std::shared_ptr<writeQuota> quotaForWriter() { return {shared_from_this(), &*wq}; }
  streamState getState() const { return state.load(std::memory_order_acquire); }
  bool compareAndSwapState(streamState from, streamState to) {
    return state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
  }
  streamState swapState(streamState to) { return state.exchange(to, std::memory_order_acq_rel); }

  // Fields (set while the transport makes the stream, before it is shared, unless noted).
  uint32_t id = 0;
  ServerTransport* st = nullptr;  // server side: the owning transport (outlives the stream)
  // Client side: the transport that made the stream. The stream's callbacks capture only the
  // stream and reach the transport through this, so they fit std::function's inline storage.
  std::weak_ptr<void> owner;
  // The call's context (the server's stream context on the server). A client stream adds the
  // peer to it only when Context() is first asked for, since most calls never ask and a context
  // per call is an allocation and a release on the call's path.
  ContextPtr ctx;
  ContextPtr (*addValue)(const ContextPtr&, const std::shared_ptr<const void>&) = nullptr;
  std::shared_ptr<const void> value;
  mutable std::once_flag valueOnce;
  mutable ContextPtr valueCtx;
  CancelFunc cancel;         // server side
  Event done;                // fires exactly once when the stream is finished
  std::string method;        // server side: the request's path (the client's call holds its own)
  std::string recvCompress;  // written before headerChan fires
  std::string sendCompress;
  recvBuffer buf;
  // Held in the record rather than beside it: a stream is made for every call. The writer gets
  // the quota as a pointer that shares the stream's ownership (quotaForWriter).
  std::optional<transportReader> trReader;
  std::optional<inFlow> fc;
  std::optional<writeQuota> wq;
  std::function<void(size_t)> requestRead;
  // Consumer only: what is left of the read ReadView last asked the window for.
  size_t viewLeft = 0;
  // Client only: fires when the response header, a trailers-only response or the end arrives.
  std::optional<Event> headerChan;
  std::atomic<uint32_t> headerChanClosed{0};
  std::mutex hdrMu;
  metadata::MD header;  // server: header still to send (hdrMu)
  // Client: the received header (hdrMu), shared with the calls that received the same block.
  std::shared_ptr<const metadata::MD> recvHeader;
  metadata::MD trailer;  // client: received trailer; server: trailer to send (hdrMu)
  bool noHeaders = false;
  std::atomic<uint32_t> headerSent{0};
  std::atomic<streamState> state{streamState::streamActive};
  status::Status status_;  // final status; set before the ending error is put (hdrMu)
  std::atomic<uint32_t> bytesReceived{0};
  std::atomic<uint32_t> unprocessed{0};
  std::string contentSubtype;
};

using StreamPtr = std::shared_ptr<Stream>;

// A transport's streams by id. Hashed: the reader looks a stream up for each frame, and a tree of
// a hundred streams is seven scattered nodes per lookup.
using streamTable = std::unordered_map<uint32_t, StreamPtr>;
// Map nodes of erased entries, kept for the next entries of the same map: a stream per call
// would otherwise cost a node allocation each (and whatever room its value holds, which `reset`
// may keep). Guarded by whatever guards the map.
template <typename Map, size_t kMax = 64>
class mapSpares {
 public:
  // The value under `key`: a new entry, from a spare node when there is one (its value as erase
  // left it), or the entry already there.
  typename Map::mapped_type& add(Map& map, const typename Map::key_type& key) {
    if (nodes_.empty()) return map[key];
    typename Map::node_type n = std::move(nodes_.back());
    nodes_.pop_back();
    n.key() = key;
    return map.insert(std::move(n)).position->second;
  }
  // Erases the entry at `it`, keeping its node with the value `reset` leaves.
  template <typename Reset>
  void erase(Map& map, typename Map::iterator it, Reset&& reset) {
    if (nodes_.size() >= kMax) {
      map.erase(it);
      return;
    }
    typename Map::node_type n = map.extract(it);
    reset(n.mapped());
    nodes_.push_back(std::move(n));
  }
  // The same, the value emptied (a stream let go of here).
  void erase(Map& map, typename Map::iterator it) {
    erase(map, it, [](typename Map::mapped_type& v) { v = {}; });
  }

 private:
  std::vector<typename Map::node_type> nodes_;
};
using streamSpares = mapSpares<streamTable>;
// Puts streams in id order (oldest first), for whoever ends several of them.
void sortByID(std::vector<StreamPtr>& streams);
// The table's streams in id order.
std::vector<StreamPtr> inIDOrder(const streamTable& table);

// What the channel passes to NewStream.
struct CallHdr {
  std::string Host;
  std::string Method;
  std::string SendCompress;
  std::shared_ptr<credentials::PerRPCCredentials> Creds;
  std::string ContentSubtype;
  int PreviousAttempts = 0;
};

// Per write.
struct Options {
  bool Last = false;
};

using Dialer = std::function<std::pair<ConnPtr, Error>(const ContextPtr&, const std::string&)>;

struct ConnectOptions {
  std::string UserAgent;
  transport::Dialer Dialer;
  bool FailOnNonTempDialError = false;
  std::vector<std::shared_ptr<credentials::PerRPCCredentials>> PerRPCCredentials;
  std::shared_ptr<credentials::TransportCredentials> TransportCredentials;
  std::shared_ptr<credentials::Bundle> CredsBundle;
  keepalive::ClientParameters KeepaliveParams;
  std::shared_ptr<stats::Handler> StatsHandler;
  int32_t InitialWindowSize = 0;
  int32_t InitialConnWindowSize = 0;
  int WriteBufferSize = 0;
  int ReadBufferSize = 0;
  // Event loops the connection's tasks run on; 0: one per CPU (the process-wide group).
  int EventLoops = 0;
  int64_t ChannelzParentID = 0;
  std::optional<uint32_t> MaxHeaderListSize;
};

struct TargetInfo {
  std::string Addr;
  // Opaque resolver metadata; when it holds an MD its pairs go with every request.
  std::shared_ptr<const metadata::MD> Metadata;
  std::string Authority;
};

enum class GoAwayReason : uint8_t {
  GoAwayInvalid = 0,
  GoAwayNoReason = 1,
  GoAwayTooManyPings = 2,
};

enum class transportState : uint8_t { reachable = 0, closing = 1, draining = 2 };

// Introspection counters of one transport; updated only while introspection is on.
struct channelzData {
  std::atomic<int64_t> kpCount{0};
  std::atomic<int64_t> streamsStarted{0};
  std::atomic<int64_t> streamsSucceeded{0};
  std::atomic<int64_t> streamsFailed{0};
  std::atomic<int64_t> lastStreamCreatedTime{0};
  std::atomic<int64_t> msgSent{0};
  std::atomic<int64_t> msgRecv{0};
  std::atomic<int64_t> lastMsgSentTime{0};
  std::atomic<int64_t> lastMsgRecvTime{0};
};

// Nanoseconds since 1970, for the counters above.
int64_t nowUnixNanos();

class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  virtual ::zarn::Error Close() = 0;
  virtual void CloseStream(const StreamPtr& s, const ::zarn::Error& err) = 0;
  virtual Event& Error() = 0;  // fires when the transport has ended
  virtual GoAwayReason GetGoAwayReason() = 0;
  virtual Event& GoAway() = 0;  // fires when the first GOAWAY arrives
  virtual void GracefulClose() = 0;
  virtual void IncrMsgRecv() = 0;
  virtual void IncrMsgSent() = 0;
  virtual std::pair<StreamPtr, ::zarn::Error> NewStream(const ContextPtr& ctx,
                                                        const CallHdr& callHdr) = 0;
  virtual Addr RemoteAddr() = 0;
  // Sends one message: `hdr` is the 5-byte prefix, `data` the body (shared, not copied).
  virtual ::zarn::Error Write(const StreamPtr& s, std::string hdr,
                              std::shared_ptr<const std::string> data, const Options& opts) = 0;
  // The event loop the connection's reader and writer run on, or null.
  virtual EventLoop* Loop() const { return nullptr; }
};

class ServerTransport {
 public:
  virtual ~ServerTransport() = default;
  virtual ::zarn::Error Close() = 0;
  virtual void Drain() = 0;
  virtual void HandleStreams(
      std::function<void(const StreamPtr&)> handle,
      std::function<ContextPtr(const ContextPtr&, const std::string&)> traceCtx) = 0;
  virtual void IncrMsgRecv() = 0;
  virtual void IncrMsgSent() = 0;
  virtual Addr RemoteAddr() = 0;
  virtual ::zarn::Error Write(const StreamPtr& s, std::string hdr,
                              std::shared_ptr<const std::string> data, const Options& opts) = 0;
  virtual ::zarn::Error WriteHeader(const StreamPtr& s, const metadata::MD& md) = 0;
  virtual ::zarn::Error WriteStatus(const StreamPtr& s, const status::Status& st) = 0;
};

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_TRANSPORT_H_
