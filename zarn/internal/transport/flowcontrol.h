// SPDX-License-Identifier: Apache-2.0
// Inbound flow-control accounting and the outbound write quota of an HTTP/2 transport.
//
// Three records, shared by the client and the server transport:
//   - writeQuota bounds how much of one stream's outgoing data may wait in the control buffer
//     ahead of the writer loop. The stream's writing task takes quota; the writer loop gives it
//     back as it writes DATA frames.
//   - inFlow keeps one stream's receive window and decides when a stream WINDOW_UPDATE is due.
//   - trInFlow does the same for the connection (stream 0).
// A non-zero result of inFlow/trInFlow is an increment the caller announces with a
// WINDOW_UPDATE for the stream (or for stream 0); a zero result means nothing to send.
//
// Arithmetic is unsigned 32-bit and wraps where the protocol's numbers do (newLimit returns
// the change as n - limit even when the window shrinks); the peer's numbers are checked before
// any sum that could overflow.
//
// Thread safety: see each class.
#ifndef ZARN_INTERNAL_TRANSPORT_FLOWCONTROL_H_
#define ZARN_INTERNAL_TRANSPORT_FLOWCONTROL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "zarn/base/error.h"
#include "zarn/base/wait.h"
#include "zarn/internal/zarnsync/event.h"

namespace zarn::internal::transport {

// The window every HTTP/2 stream and connection starts with (RFC 7540 6.9.2).
inline constexpr uint32_t defaultWindowSize = 65535;
// The stream window a transport advertises until BDP estimation grows it.
inline constexpr uint32_t initialWindowSize = defaultWindowSize;
// The largest window HTTP/2 allows (2^31 - 1).
inline constexpr uint32_t maxWindowSize = 2147483647;
// Bytes of one stream's data that may be queued ahead of the writer loop.
inline constexpr int32_t defaultWriteQuota = 65536;

// "the stream is done": a writer waited for quota on a stream that has finished.
const Error& errStreamDone();

// writeQuota: how many more bytes of one stream's data may be queued for the writer loop.
//
// The quota is taken whole per message: get succeeds whenever any quota is left, so one message
// larger than the quota is queued at once and drives the quota negative by the excess; the next
// get then waits until the writer has given back enough to make it positive again.
//
// Thread safety: get is called by the stream's one writing task, replenish by the writer loop;
// both may run at once. `done` must outlive every get call (the stream owns it).
class writeQuota {
 public:
  // A quota of `sz` bytes bound to the stream's done signal.
  writeQuota(int32_t sz, Event* done);
  writeQuota(const writeQuota&) = delete;
  writeQuota& operator=(const writeQuota&) = delete;

  // Takes `sz` (>= 0) bytes. Returns at once when the quota is above 0 (the quota may end below
  // 0); otherwise waits until the writer gives quota back, or fails with errStreamDone() when
  // `done` fires first. Blocks only the calling task.
  Error get(int32_t sz);

  // Gives back `n` bytes (the writer loop calls it with each DATA frame's payload size). Wakes
  // a waiting get when the quota turns from 0 or less to above 0. Never blocks.
  void realReplenish(int32_t n);

  // realReplenish of this record, kept as a value so that the writer loop can reach it through
  // its own record of the stream. Constant after construction.
  const std::function<void(int32_t)> replenish;

 private:
  // Signed: may drop below 0 when a message larger than what is left was taken whole. Only
  // read and changed atomically; relaxed is enough because the wake-up goes through `ch`, whose
  // lock orders it with the waiter's next look.
  std::atomic<int32_t> quota;
  // At most one pending wake-up; a get that found no quota waits on it.
  Notifier ch;
  // The stream's done signal; not owned.
  Event* const done;
};

// connSendBudget: bytes of one connection's outgoing messages that may wait for its writer,
// across all its streams (each stream's writeQuota bounds only that stream, so without it a peer
// that reads nothing makes the queue grow with the number of streams).
//
// Taken whole per message while any budget is left, like writeQuota; given back whole when the
// writer lets go of the message, sent or dropped. Any number of streams may wait at once.
//
// Thread safety: any thread.
class connSendBudget final : public Waitable {
 public:
  explicit connSendBudget(int64_t n) : left_(n) {}
  connSendBudget(const connSendBudget&) = delete;
  connSendBudget& operator=(const connSendBudget&) = delete;

  // Takes `sz` bytes, waiting while none is left; errStreamDone() when `done` fires first.
  Error get(int64_t sz, Waitable* done);
  // Gives `n` bytes back; wakes the waiters when the budget turns positive.
  void put(int64_t n);
  int64_t left() const { return left_.load(std::memory_order_relaxed); }

  bool TryTake() override { return left_.load(std::memory_order_acquire) > 0; }
  void AddWaiter(Waiter* w) override;
  void RemoveWaiter(Waiter* w) override;

 private:
  std::atomic<int64_t> left_;
  std::mutex mu_;
  WaiterList waiters_;  // guarded by mu_
};

// inFlow: the receive window of one stream.
//
// `limit` is what this side advertises; `pendingData` counts bytes received and not yet read by
// the application, `pendingUpdate` bytes read and not yet announced, `delta` window granted
// beyond `limit` so that a read larger than the window can complete.
//
// Thread safety: every operation locks `mu`; shared by the reader task (onData) and the
// application's reading task (maybeAdjust, onRead) and the window-growth path (newLimit).
class inFlow {
 public:
  explicit inFlow(uint32_t n) : limit(n) {}
  inFlow(const inFlow&) = delete;
  inFlow& operator=(const inFlow&) = delete;

  // Sets the window to `n`; returns n minus the old limit (wrapping when the window shrinks).
  uint32_t newLimit(uint32_t n);

  // Called before the application reads `n` bytes. When the sender cannot send the rest of the
  // read within the window it has, grants the whole read (cut so that the window stays within
  // 2^31 - 1) and returns that extra window to announce now; else returns 0.
  uint32_t maybeAdjust(uint32_t n);

  // Counts `n` received bytes. Fails with "received %d-bytes data exceeding the limit %d bytes"
  // when the bytes not yet given back exceed the window (the bytes stay counted).
  Error onData(uint32_t n);

  // Counts `n` bytes read by the application (or padding given back at once). Returns the
  // window update to send now, once a quarter of the window is due, else 0.
  uint32_t onRead(uint32_t n);

 private:
  std::mutex mu;
  // State below is written under mu. The window and the updates not yet announced are also read
  // without it, by maybeAdjust's quick answer.
  std::atomic<uint32_t> limit;
  uint32_t pendingData = 0;
  std::atomic<uint32_t> pendingUpdate{0};
  uint32_t delta = 0;
};

// trInFlow: the receive window of the connection.
//
// Thread safety: every operation but getSize belongs to the transport's reader task alone;
// getSize may be called from any thread (introspection).
class trInFlow {
 public:
  explicit trInFlow(uint32_t n) : limit(n), effectiveWindowSize(n) {}
  trInFlow(const trInFlow&) = delete;
  trInFlow& operator=(const trInFlow&) = delete;

  // Sets the window to `n`; returns n minus the old limit (wrapping when the window shrinks).
  uint32_t newLimit(uint32_t n);
  // Counts `n` received bytes; returns the window update to send now (all unannounced bytes once
  // they reach a quarter of the window), else 0.
  uint32_t onData(uint32_t n);
  // Returns every unannounced byte and starts counting from 0.
  uint32_t reset();
  // The window the peer may still use: limit minus unannounced bytes.
  uint32_t getSize() const { return effectiveWindowSize.load(std::memory_order_relaxed); }

 private:
  void updateEffectiveWindowSize();

  // Reader task only.
  uint32_t limit;
  uint32_t unacked = 0;
  // limit - unacked, refreshed after every change; read by other threads (relaxed: a
  // statistic, nothing else is published through it).
  std::atomic<uint32_t> effectiveWindowSize;
};

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_FLOWCONTROL_H_
