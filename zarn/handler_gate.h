// SPDX-License-Identifier: Apache-2.0
// handlerGate: how many call handlers a server runs at once.
//
// Every stream a peer opens would otherwise start a handler at once, and a peer that opens
// streams it never finishes (or never reads) can make the server hold one running handler, with
// its stack and its messages, per stream. The gate runs at most `maxRunning` handlers; past that
// a new stream waits in one FIFO of at most `maxQueued` (a waiting stream holds only its own
// record, no task), and past that it is refused, which a client retries transparently.
//
// Thread safety: admit and the end of a handler may run on any thread at once. A stream that
// waited is started, through the same starter, by the end of the handler that made room (for a
// connection's gate: on the connection's loop, where all its handlers run).
#ifndef ZARN_HANDLER_GATE_H_
#define ZARN_HANDLER_GATE_H_

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace zarn {

class handlerGate {
 public:
  using Starter = std::function<bool(std::function<void()>)>;

  // `start` starts a task (false: it could not, the stream is refused). 0 for maxRunning means
  // no bound (nothing ever waits).
  handlerGate(size_t maxRunning, size_t maxQueued, Starter start);
  handlerGate(const handlerGate&) = delete;
  handlerGate& operator=(const handlerGate&) = delete;

  // Runs `run` as a task now or, when the gate is full, once a running handler ends. Returns
  // false when it can do neither; then nothing ran and `refuse` is not called. A waiting stream
  // whose task cannot be started when its turn comes gets `refuse` instead (on the thread that
  // ended the handler before it).
  bool admit(std::function<void()> run, std::function<void()> refuse);

  // Handlers running and streams waiting now (for tests and introspection).
  size_t running() const { return running_.load(std::memory_order_relaxed); }
  size_t queued() const { return queued_.load(std::memory_order_relaxed); }

  // Replaces how tasks are started (test seam); before the first admit only.
  void setStarter(Starter start) { start_ = std::move(start); }

 private:
  struct waiting {
    std::function<void()> run;
    std::function<void()> refuse;
  };

  // `run` wrapped so that its end releases its slot.
  std::function<void()> wrap(std::function<void()> run);
  // Starts waiting streams while slots are free.
  void drain();
  void release();
  bool takeSlot();

  const size_t maxRunning_;
  const size_t maxQueued_;
  Starter start_;
  std::atomic<size_t> running_{0};
  std::atomic<size_t> queued_{0};
  std::mutex mu_;
  std::deque<waiting> queue_;  // guarded by mu_
};

}  // namespace zarn

#endif  // ZARN_HANDLER_GATE_H_
