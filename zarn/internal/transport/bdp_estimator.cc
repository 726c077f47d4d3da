// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/bdp_estimator.h"

#include <algorithm>
#include <chrono>

#include "zarn/internal/transport/controlbuf.h"

namespace zarn::internal::transport {

namespace {

// Weight of a new round trip once the mean of the first ones is established.
constexpr double kAlpha = 0.9;
// A sample that fills at least this share of the estimate may grow it.
constexpr double kBeta = 0.66;
// The new estimate is this many times the sample.
constexpr uint64_t kGamma = 2;
// Bandwidth is the sample over this many round trips.
constexpr double kBandwidthDivisor = 1.5;
// Below this many pings the round trip is a plain mean.
constexpr uint64_t kBootstrapPings = 10;

bool isBdpPingData(std::span<const uint8_t, 8> data) {
  return std::equal(data.begin(), data.end(), bdpPingData.begin());
}

}  // namespace

ping bdpPing() {
  ping p;
  p.ack = false;
  std::copy(bdpPingData.begin(), bdpPingData.end(), std::begin(p.data));
  return p;
}

bdpEstimator::bdpEstimator(uint32_t initial, std::function<void(uint32_t)> update, NowFunc now)
    : bdp(initial), updateFlowControl(std::move(update)), now_(std::move(now)) {}

bool bdpEstimator::add(uint32_t n) {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (bdp.load(relaxed) >= bdpLimit) return false;
  if (isSent.load(relaxed)) {
    // A measurement runs: only this task writes the count, so no lock and no locked step.
    sample.store(sample.load(relaxed) + n, relaxed);
    return false;
  }
  std::lock_guard<std::mutex> l(mu);
  isSent.store(true, relaxed);
  sample.store(n, relaxed);
  sentAt.store(0, relaxed);
  sampleCount++;
  return true;
}

void bdpEstimator::timesnap(std::span<const uint8_t, 8> data) {
  if (!isBdpPingData(data)) return;
  sentAt.store(now_().time_since_epoch().count(), std::memory_order_release);
}

void bdpEstimator::calculate(std::span<const uint8_t, 8> data) {
  if (!isBdpPingData(data)) return;
  uint32_t grown;
  {
    std::lock_guard<std::mutex> l(mu);
    int64_t sent = sentAt.load(std::memory_order_acquire);
    // The payload is fixed, so a peer can acknowledge it unasked, twice, or before we wrote it.
    // Without an outstanding, written ping there is no round trip to measure; the genuine
    // acknowledgement, if any, still comes.
    if (!isSent.load(std::memory_order_relaxed) || sent == 0) return;
    double r = std::chrono::duration<double>(now_() - TimePoint(Clock::duration(sent))).count();
    if (sampleCount < kBootstrapPings) {
      rtt += (r - rtt) / static_cast<double>(sampleCount);
    } else {
      rtt += (r - rtt) * kAlpha;
    }
    isSent.store(false, std::memory_order_relaxed);
    const uint32_t got = sample.load(std::memory_order_relaxed);
    const uint32_t est = bdp.load(std::memory_order_relaxed);
    double bwCurrent = static_cast<double>(got) / (rtt * kBandwidthDivisor);
    if (bwCurrent > bwMax) bwMax = bwCurrent;
    if (!(static_cast<double>(got) >= kBeta * static_cast<double>(est) && bwCurrent == bwMax &&
          est != bdpLimit)) {
      return;
    }
    // In 64 bits, so that a huge sample is cut to the limit instead of wrapping.
    grown =
        static_cast<uint32_t>(std::min<uint64_t>(kGamma * static_cast<uint64_t>(got), bdpLimit));
    bdp.store(grown, std::memory_order_relaxed);
  }
  updateFlowControl(grown);
}

bdpEstimator::Snapshot bdpEstimator::snapshot() const {
  std::lock_guard<std::mutex> l(mu);
  constexpr auto relaxed = std::memory_order_relaxed;
  return Snapshot{bdp.load(relaxed),    sample.load(relaxed), bwMax,
                  isSent.load(relaxed), sampleCount,          rtt};
}

}  // namespace zarn::internal::transport
