// SPDX-License-Identifier: Apache-2.0
// loopyWriter: the single task of a transport side that writes frames once the connection
// preface and first settings are out.
//
// It takes items from the control buffer, keeps its own view of which streams exist and how
// much each may still send, HPACK-encodes header blocks (one encoder per connection, so its
// dynamic table spans every block), splits messages into DATA frames within the peer's stream
// and connection windows, serves streams with data in turn one frame at a time, and batches
// writes: it keeps taking work without blocking and flushes only when the queue runs dry.
//
// Thread safety: every member is touched only by the writer task (run()).
#ifndef ZARN_INTERNAL_TRANSPORT_LOOPY_H_
#define ZARN_INTERNAL_TRANSPORT_LOOPY_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarn/base/error.h"
#include "zarn/internal/transport/conn_framer.h"
#include "zarn/internal/transport/controlbuf.h"
#include "zarn/internal/transport/flowcontrol.h"
#include "zarn/internal/transport/http2/hpack.h"
#include "zarn/internal/transport/transport.h"

namespace zarn::internal::transport {

class bdpEstimator;

enum class side : uint8_t { clientSide = 0, serverSide = 1 };

enum class outStreamState : uint8_t {
  active = 0,                // queued in activeStreams
  empty = 1,                 // nothing to send
  waitingOnStreamQuota = 2,  // data pending, stream window used up
};

// The writer's record of one stream.
// A stream's pending items in order. A vector with a moving head: a unary response's two items
// cost one allocation, where a deque costs two and a slow set-up.
class itemQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  std::unique_ptr<cbItem>& front() { return items_[head_]; }
  void push_back(std::unique_ptr<cbItem> it) {
    if (items_.empty()) items_.reserve(4);
    items_.push_back(std::move(it));
  }
  // Empty, keeping the room it has.
  void clear() {
    items_.clear();
    head_ = 0;
  }
  void pop_front() {
    items_[head_].reset();
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      // A stream whose queue never runs dry: drop the spent slots now and then.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  std::vector<std::unique_ptr<cbItem>> items_;
  size_t head_ = 0;
};

struct outStream {
  uint32_t id = 0;
  outStreamState state = outStreamState::empty;
  // Pending dataFrame items and, on the server, a final trailers headerFrame.
  itemQueue itl;
  // DATA bytes sent and not yet given back by a stream WINDOW_UPDATE. Signed: a lowered initial
  // window can leave more outstanding than the window.
  int64_t bytesOutStanding = 0;
  std::shared_ptr<writeQuota> wq;
  // Links in activeStreams; null when not linked.
  outStream* next = nullptr;
  outStream* prev = nullptr;
};

// Doubly linked list between two sentinels, in service order.
class outStreamList {
 public:
  outStreamList();
  void enqueue(outStream* s);
  outStream* dequeue();  // null when empty
  static void remove(outStream* s);
  bool empty() const { return head_.next == &tail_; }

 private:
  outStream head_;
  outStream tail_;
};

// The largest DATA payload and header-block fragment written, whatever the peer allows.
inline constexpr size_t http2MaxFrameLen = 16384;
// Below this many buffered bytes the writer yields once before flushing, to let more queue.
inline constexpr size_t minBatchSize = 1000;

class loopyWriter {
 public:
  // The framer, control buffer and estimator (may be null) must outlive the writer.
  loopyWriter(side s, transport::framer* fr, controlBuffer* cbuf, bdpEstimator* bdpEst);
  loopyWriter(const loopyWriter&) = delete;
  loopyWriter& operator=(const loopyWriter&) = delete;

  // The loop; returns when the transport is ending. ErrConnClosing (the normal way out) is
  // logged at info and turned into no error.
  Error run();

  // Server side: given a goAway item, writes what the drain requires and returns whether the
  // writer is now draining, or an error that ends the loop.
  std::function<std::pair<bool, Error>(goAway*)> ssGoAwayHandler;

  // Told the id of a stream the writer reset because the peer pushed its send window past
  // 2^31-1; the transport ends the stream locally. Set before run().
  std::function<void(uint32_t)> onStreamFlowControlError;

  // When set, every stream-0 WINDOW_UPDATE written adds its increment here (before the bytes
  // leave, so the count never trails what the peer was told). Set before run().
  std::atomic<uint64_t>* connWindowGranted = nullptr;

  // Exposed for the server's GOAWAY handler, which writes through the same framer.
  transport::framer* connFramer() { return framer_; }
  bool draining() const { return draining_; }

 private:
  Error handle(std::unique_ptr<cbItem> it);
  std::pair<bool, Error> processData();
  Error headerHandler(std::unique_ptr<headerFrame> h);
  Error originateStream(std::unique_ptr<headerFrame> hdr);
  // `sent` (optional) tells whether the block went out (false when it failed to encode).
  Error writeHeader(uint32_t streamID, bool endStream, headerFrame* h, bool* sent = nullptr);
  void preprocessData(std::unique_ptr<dataFrame> df);
  Error pingHandler(const ping& p);
  Error cleanupStreamHandler(cleanupStream* c);
  Error incomingWindowUpdateHandler(const incomingWindowUpdate& w);
  Error resetOverflowingStream(outStream* str);
  Error applySettings(const std::vector<Http2Setting>& ss);
  // After a stream's head item was fully sent: park, write trailers, or requeue.
  Error afterData(outStream* str);

  const side side_;
  controlBuffer* const cbuf_;
  uint32_t sendQuota_ = defaultWindowSize;  // connection send window granted by the peer
  uint32_t oiws_ = defaultWindowSize;       // peer's initial stream window
  using streamMap = std::unordered_map<uint32_t, outStream>;
  // A record for a stream the writer now knows (from a spare when there is one).
  outStream* addStream(uint32_t id, std::shared_ptr<writeQuota> wq);
  // Forgets a stream; its record, emptied, becomes a spare.
  void dropStream(streamMap::iterator it);
  streamMap estdStreams_;
  // Records (with their map nodes and item queues) of streams that ended, for the next ones: a
  // stream per call would otherwise cost three allocations here.
  mapSpares<streamMap> spare_;
  outStreamList activeStreams_;
  transport::framer* const framer_;
  std::vector<uint8_t> hBuf_;  // encoded header block
  http2::HpackEncoder hEnc_;
  bdpEstimator* const bdpEst_;
  bool draining_ = false;
};

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_LOOPY_H_
