// SPDX-License-Identifier: Apache-2.0
// Metric sources for the registry's tests: each reports fixed figures and counts its calls.
#ifndef ZARN_INTERNAL_CHANNELZ_TEST_SOURCES_H_
#define ZARN_INTERNAL_CHANNELZ_TEST_SOURCES_H_

#include <atomic>
#include <memory>
#include <string>

#include "zarn/internal/channelz/channelz.h"

namespace zarn::internal::channelz::testing {

// Gives registry tests metric records with known contents. The New functions return shared
// pointers to the interfaces, as the tests pass them to the Register calls, and each later query
// builds a fresh record. Only FakeChannel counts its calls, and a test that reads the count must
// hold a FakeChannel itself, since Channel has no such member.
class FakeChannel final : public Channel {
 public:
  explicit FakeChannel(std::string target = "fake") : target_(std::move(target)) {}
  ChannelInternalMetric ChannelzMetric() override {
    calls.fetch_add(1, std::memory_order_relaxed);
    ChannelInternalMetric m;
    // State, Target and CallsStarted differ from the record's defaults (Idle, empty, 0), so a test
    // can tell live figures from the all-zero ones of a removed entry.
    m.State = connectivity::State::Ready;
    m.Target = target_;
    m.CallsStarted = 7;
    return m;
  }
  std::atomic<int> calls{0};

 private:
  const std::string target_;
};

class FakeServer final : public Server {
 public:
  ServerInternalMetric ChannelzMetric() override {
    ServerInternalMetric m;
    m.CallsStarted = 3;
    return m;
  }
};

class FakeSocket final : public Socket {
 public:
  SocketInternalMetric ChannelzMetric() override {
    SocketInternalMetric m;
    m.StreamsStarted = 5;
    m.RemoteName = "peer";
    return m;
  }
};

inline std::shared_ptr<Channel> NewChannel(std::string target = "fake") {
  return std::make_shared<FakeChannel>(std::move(target));
}
inline std::shared_ptr<Server> NewServer() { return std::make_shared<FakeServer>(); }
inline std::shared_ptr<Socket> NewSocket() { return std::make_shared<FakeSocket>(); }

}  // namespace zarn::internal::channelz::testing

#endif  // ZARN_INTERNAL_CHANNELZ_TEST_SOURCES_H_
