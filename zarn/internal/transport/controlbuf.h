// SPDX-License-Identifier: Apache-2.0
// controlBuffer: the queue between a transport's tasks and its single writer (loopyWriter).
//
// Every task that wants a frame written, or wants the writer's view of streams and windows to
// change, queues a typed item here. The queue is unbounded, so producers never block on the
// writer; only the frame reader is held back (throttle) while too many items that the peer's
// frames caused (answers to pings and settings, resets, its window updates) wait, which bounds
// what a flooding peer can make us queue.
//
// A check passed to executeAndPut runs under the buffer's lock, so decisions such as taking a
// stream slot or assigning a stream id are ordered exactly as the writer will see the items.
// The transport fields such checks touch are guarded by this lock, not by the transport's own.
//
// Thread safety: put/executeAndPut/throttle/finish from any thread; get only from the writer.
#ifndef ZARN_INTERNAL_TRANSPORT_CONTROLBUF_H_
#define ZARN_INTERNAL_TRANSPORT_CONTROLBUF_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/error.h"
#include "zarn/base/wait.h"
#include "zarn/internal/transport/http2/hpack.h"
#include "zarn/internal/zarnsync/event.h"

namespace zarn::internal::transport {

class writeQuota;
class Stream;
using http2::HeaderField;

// One HTTP/2 setting as carried by SETTINGS frames.
struct Http2Setting {
  uint16_t id;
  uint32_t val;
  friend bool operator==(const Http2Setting&, const Http2Setting&) = default;
};

enum class cbItemKind : uint8_t {
  registerStream,
  headerFrame,
  cleanupStream,
  dataFrame,
  incomingWindowUpdate,
  outgoingWindowUpdate,
  incomingSettings,
  outgoingSettings,
  incomingGoAway,
  goAway,
  ping,
  outFlowControlSizeRequest,
};

// The item interface. `kind` lets the writer dispatch without dynamic casts.
struct cbItem {
  explicit cbItem(cbItemKind k) : kind(k) {}
  virtual ~cbItem() = default;
  // Whether the item answers the peer.
  virtual bool isTransportResponseFrame() const { return false; }
  // Whether the item counts towards the reader's throttle: every answer, and every item the
  // reader queues for a frame of the peer's that needs no answer (window updates, resets), so
  // a peer that reads nothing cannot make the queue grow without end by sending such frames.
  virtual bool holdsReader() const { return isTransportResponseFrame(); }
  // Type name for "%T" in the unknown-item error.
  virtual const char* TypeName() const = 0;
  const cbItemKind kind;
};

struct registerStream final : cbItem {
  registerStream() : cbItem(cbItemKind::registerStream) {}
  const char* TypeName() const override { return "zarn::internal::transport::registerStream"; }
  uint32_t streamID = 0;
  std::shared_ptr<writeQuota> wq;
};

struct cleanupStream final : cbItem {
  cleanupStream() : cbItem(cbItemKind::cleanupStream) {}
  bool isTransportResponseFrame() const override { return rst; }
  bool holdsReader() const override { return rst || byPeer; }
  const char* TypeName() const override { return "zarn::internal::transport::cleanupStream"; }
  uint32_t streamID = 0;
  bool rst = false;
  bool byPeer = false;  // queued for the peer's RST_STREAM
  uint32_t rstCode = 0;
  std::function<void()> onWrite;  // always set by the queuer
};

struct headerFrame final : cbItem {
  headerFrame() : cbItem(cbItemKind::headerFrame) {}
  bool isTransportResponseFrame() const override { return cleanup && cleanup->rst; }
  bool holdsReader() const override { return cleanup && cleanup->holdsReader(); }
  const char* TypeName() const override { return "zarn::internal::transport::headerFrame"; }
  uint32_t streamID = 0;
  // Fields sent ahead of hf, shared by the blocks that start alike (an answer's status and
  // content type, a channel's request fields); null for none.
  std::shared_ptr<const std::vector<HeaderField>> prefix;
  std::vector<HeaderField> hf;
  bool endStream = false;
  // Client: runs on the writer just before the block is written; returns whether to send a
  // ping right after the header (keepalive wake-up) or an error that drops the stream.
  std::function<std::pair<bool, Error>(uint32_t)> initStream;
  std::function<void()> onWrite;
  std::shared_ptr<writeQuota> wq;
  std::unique_ptr<cleanupStream> cleanup;  // server trailers: the clean-up that follows them
  // Client: runs (under the buffer's lock) when the item is dropped by finish().
  std::function<void(const Error&)> onOrphaned;
  // Client: a field failed to encode; the writer resets the stream instead of sending it
  // without that field (set by the writer through failStream).
  std::function<void(const Error&)> onEncodeError;
  // Client: the transport and the stream the callbacks above act on; the callbacks capture only
  // this item (they run while it is alive), which keeps them free of allocations.
  std::weak_ptr<void> owner;
  std::weak_ptr<Stream> stream;

  std::span<const HeaderField> prefixFields() const {
    if (!prefix) return {};
    return *prefix;
  }
  // The header-list size of every field to send (RFC 7540 6.5.2).
  uint64_t listSize() const {
    uint64_t n = 0;
    for (const HeaderField& f : prefixFields()) n += f.Size();
    for (const HeaderField& f : hf) n += f.Size();
    return n;
  }
};

// One message (or an empty end-of-stream marker) to send as DATA. `h` holds the 5-byte prefix
// and as much of the body as fits the first frame; `d` the rest, shared so a retried attempt
// can send the same bytes without a copy.
class connSendBudget;

struct dataFrame final : cbItem {
  dataFrame() : cbItem(cbItemKind::dataFrame) {}
  ~dataFrame() override;
  const char* TypeName() const override { return "zarn::internal::transport::dataFrame"; }
  uint32_t streamID = 0;
  bool endStream = false;
  std::string h;
  size_t hOff = 0;  // bytes of h already written
  std::shared_ptr<const std::string> d;
  size_t dOff = 0;  // bytes of d already written
  size_t dEnd = 0;  // end of this message inside *d
  std::function<void()> onEachWrite;
  // Server: the connection's budget this message holds `budgeted` bytes of, given back when
  // the item goes (written, or dropped with its stream or connection).
  std::shared_ptr<connSendBudget> budget;
  int64_t budgeted = 0;

  size_t hLeft() const { return h.size() - hOff; }
  size_t dLeft() const { return d ? dEnd - dOff : 0; }
};

struct incomingWindowUpdate final : cbItem {
  incomingWindowUpdate() : cbItem(cbItemKind::incomingWindowUpdate) {}
  bool holdsReader() const override { return true; }
  const char* TypeName() const override {
    return "zarn::internal::transport::incomingWindowUpdate";
  }
  uint32_t streamID = 0;
  uint32_t increment = 0;
};

struct outgoingWindowUpdate final : cbItem {
  outgoingWindowUpdate() : cbItem(cbItemKind::outgoingWindowUpdate) {}
  const char* TypeName() const override {
    return "zarn::internal::transport::outgoingWindowUpdate";
  }
  uint32_t streamID = 0;
  uint32_t increment = 0;
};

struct incomingSettings final : cbItem {
  incomingSettings() : cbItem(cbItemKind::incomingSettings) {}
  bool isTransportResponseFrame() const override { return true; }
  const char* TypeName() const override { return "zarn::internal::transport::incomingSettings"; }
  std::vector<Http2Setting> ss;
};

struct outgoingSettings final : cbItem {
  outgoingSettings() : cbItem(cbItemKind::outgoingSettings) {}
  const char* TypeName() const override { return "zarn::internal::transport::outgoingSettings"; }
  std::vector<Http2Setting> ss;
};

struct incomingGoAway final : cbItem {
  incomingGoAway() : cbItem(cbItemKind::incomingGoAway) {}
  const char* TypeName() const override { return "zarn::internal::transport::incomingGoAway"; }
};

struct goAway final : cbItem {
  goAway() : cbItem(cbItemKind::goAway) {}
  const char* TypeName() const override { return "zarn::internal::transport::goAway"; }
  uint32_t code = 0;
  std::string debugData;
  bool headsUp = false;
  bool closeConn = false;
};

struct ping final : cbItem {
  ping() : cbItem(cbItemKind::ping) {}
  bool isTransportResponseFrame() const override { return true; }
  const char* TypeName() const override { return "zarn::internal::transport::ping"; }
  bool ack = false;
  std::array<uint8_t, 8> data{};
};

// A one-value answer slot: the writer never waits on it, and the asker may give up.
struct outFlowControlSizeResponse {
  std::mutex mu;
  bool has = false;  // guarded by mu
  uint32_t value = 0;
  Notifier ready;
};

struct outFlowControlSizeRequest final : cbItem {
  outFlowControlSizeRequest() : cbItem(cbItemKind::outFlowControlSizeRequest) {}
  const char* TypeName() const override {
    return "zarn::internal::transport::outFlowControlSizeRequest";
  }
  std::shared_ptr<outFlowControlSizeResponse> resp;
};

inline constexpr int maxQueuedTransportResponseFrames = 50;

class controlBuffer {
 public:
  // `done` is the transport's end signal; the buffer keeps the context alive.
  explicit controlBuffer(ContextPtr done);
  controlBuffer(const controlBuffer&) = delete;
  controlBuffer& operator=(const controlBuffer&) = delete;

  // Queues the item; ErrConnClosing once finished.
  Error put(std::unique_ptr<cbItem> it);
  // Runs `check` on the item under the lock (if given) and queues it only when it passes.
  // Returns (queued, error); a refused check gives (false, no error) and queues nothing.
  // The check must not call back into this buffer.
  template <typename Check>
  std::pair<bool, Error> executeAndPut(Check&& check, std::unique_ptr<cbItem>& it);
  std::pair<bool, Error> executeAndPut(std::nullptr_t, std::unique_ptr<cbItem>& it);

  // Writer only. Returns the next item, none (non-blocking and empty), or ErrConnClosing. Items
  // the writer has taken but not yet been handed stay its own: once the buffer is finished the
  // next get drops them (client headers among them orphaned, as finish does).
  std::pair<std::unique_ptr<cbItem>, Error> get(bool block);
  // Writer only, as it stops: drops what it took and was not handed, as above.
  void dropTaken();
  // Frame reader: blocks while maxQueuedTransportResponseFrames items that hold the reader
  // wait (or until done).
  void throttle();
  // Ends the buffer: later calls fail with ErrConnClosing; queued client header items get their
  // onOrphaned called once (under the lock); everything else is dropped.
  void finish();

  // Asks the writer for its connection-level send quota and waits at most a second: -1 once the
  // transport has ended, -2 when the writer did not answer in time. For introspection.
  int64_t outFlowWindow();

  // The lock that guards the fields checks touch (for transports that read them outside a
  // check, e.g. introspection).
  std::mutex& mu() { return mu_; }

 private:
  // Appends under mu_; returns whether the writer must be woken.
  bool enqueueLocked(std::unique_ptr<cbItem> it);
  // Counts one answering item out, under mu_, releasing the reader at the throttle's edge.
  void releaseOneLocked();
  static void orphanHeaders(const std::deque<std::unique_ptr<cbItem>>& items);
  void wake(bool must);

  Notifier ch_;  // wake-up for a waiting writer; holds at most one
  const ContextPtr done_;
  std::mutex mu_;
  // State below is guarded by mu_.
  bool consumerWaiting_ = false;
  std::deque<std::unique_ptr<cbItem>> list_;
  Error err_;
  int transportResponseFrames_ = 0;
  // The current throttle signal, or null. Replaced only under mu_, and read by throttle() under
  // its own small lock, so the frame reader never contends with producers on mu_.
  std::mutex trfMu_;
  std::shared_ptr<Event> trfChan_;  // guarded by trfMu_
  // Whether trfChan_ holds a signal; lets throttle() skip the lock in the common case.
  std::atomic<bool> throttling_{false};
  // Set with err_; read by the writer without the lock.
  std::atomic<bool> ended_{false};
  // Writer only: taken from list_ under one lock, handed out in order by get.
  std::deque<std::unique_ptr<cbItem>> taken_;
};

template <typename Check>
std::pair<bool, Error> controlBuffer::executeAndPut(Check&& check, std::unique_ptr<cbItem>& it) {
  bool must;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return {false, err_};
    if (!check(it.get())) return {false, Error()};
    must = enqueueLocked(std::move(it));
  }
  wake(must);
  return {true, Error()};
}

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_CONTROLBUF_H_
