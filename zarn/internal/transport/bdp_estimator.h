// SPDX-License-Identifier: Apache-2.0
// bdpEstimator: measures the bandwidth-delay product of a connection and grows the inbound
// windows with it, up to bdpLimit (16 MiB).
//
// One measurement at a time: the first DATA frame after the previous measurement ended starts
// a sample (add returns true, and the transport queues bdpPing); every DATA byte received until
// the ping's acknowledgement is counted into the sample; the acknowledgement (calculate) gives a
// round trip, which is smoothed into `rtt`. When the sample filled at least 0.66 of the current
// estimate at the best bandwidth seen so far, the estimate becomes twice the sample and the
// transport is told the new window size through `updateFlowControl`. Once the estimate reaches
// bdpLimit, measuring stops for good.
//
// Thread safety: add and calculate run on the transport's reader task and lock `mu`;
// updateFlowControl is called by calculate after `mu` is released, on the reader task.
// timesnap runs on the writer task without the lock (it only stores `sentAt`, atomically).
#ifndef ZARN_INTERNAL_TRANSPORT_BDP_ESTIMATOR_H_
#define ZARN_INTERNAL_TRANSPORT_BDP_ESTIMATOR_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "zarn/base/wait.h"

namespace zarn::internal::transport {

struct ping;  // control item, controlbuf.h

// The largest window that BDP estimation grants (2^24 bytes, 16 MiB).
inline constexpr uint32_t bdpLimit = 16777216;

// The payload of the measurement ping. A ping or acknowledgement with other data is no
// measurement.
inline constexpr std::array<uint8_t, 8> bdpPingData = {0x02, 0x04, 0x10, 0x10,
                                                       0x09, 0x0E, 0x07, 0x07};

// The measurement ping item: not an acknowledgement, data bdpPingData.
ping bdpPing();

class bdpEstimator {
 public:
  // The clock for round trips; must be monotonic.
  using NowFunc = std::function<TimePoint()>;

  // Starts with the estimate `bdp` (65535 on both sides). `updateFlowControl` is the
  // transport's window update, called with each new estimate.
  bdpEstimator(uint32_t bdp, std::function<void(uint32_t)> updateFlowControl,
               NowFunc now = &Clock::now);
  bdpEstimator(const bdpEstimator&) = delete;
  bdpEstimator& operator=(const bdpEstimator&) = delete;

  // Counts a received DATA frame of `n` bytes (padding included). Returns true when a
  // measurement ping must be sent now (a new sample starts with these bytes); false while a
  // measurement runs or once the estimate has reached bdpLimit.
  bool add(uint32_t n);

  // The writer loop calls it with the data of every non-acknowledgement ping it writes; marks
  // the send time when the ping is bdpPing.
  void timesnap(std::span<const uint8_t, 8> data);

  // Called with the data of every received ping acknowledgement. Only the acknowledgement of an
  // outstanding, already written bdpPing is a measurement; anything else changes nothing.
  void calculate(std::span<const uint8_t, 8> data);

  // A consistent copy of the state, for tests and introspection.
  struct Snapshot {
    uint32_t bdp;
    uint32_t sample;
    double bwMax;
    bool isSent;
    uint64_t sampleCount;
    double rtt;
  };
  Snapshot snapshot() const;

 private:
  // When the outstanding bdpPing was written, as ticks of the clock since its epoch; 0 from
  // add until timesnap. Written by timesnap (writer task) and add, read by calculate: atomic,
  // release/acquire, because the write and the read are ordered only through the peer.
  std::atomic<int64_t> sentAt{0};

  mutable std::mutex mu;
  // State below is written only by the frame reader (add and calculate), under mu but for add's
  // count of a running measurement, which needs no lock: the three atomics are for snapshot,
  // which reads under mu from any thread.
  // The current estimate, bytes; only grows, and stops at bdpLimit.
  std::atomic<uint32_t> bdp;
  // Bytes received since the outstanding ping was triggered.
  std::atomic<uint32_t> sample{0};
  // The largest bandwidth sample seen, bytes per second.
  double bwMax = 0;
  // A measurement ping is outstanding (from add returning true until its acknowledgement).
  std::atomic<bool> isSent{false};

  // Constant after construction.
  const std::function<void(uint32_t)> updateFlowControl;

  // Guarded by mu.
  // Measurement pings triggered so far.
  uint64_t sampleCount = 0;
  // Smoothed round trip, seconds: the plain mean of the first nine, then moved 0.9 of the way
  // to each new one.
  double rtt = 0;

  // Constant after construction.
  const NowFunc now_;
};

}  // namespace zarn::internal::transport

#endif  // ZARN_INTERNAL_TRANSPORT_BDP_ESTIMATOR_H_
