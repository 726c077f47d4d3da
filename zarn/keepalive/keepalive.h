// SPDX-License-Identifier: Apache-2.0
// Keepalive settings of client and server transports. Plain values; zero fields mean the
// transport's defaults.
#ifndef ZARN_KEEPALIVE_KEEPALIVE_H_
#define ZARN_KEEPALIVE_KEEPALIVE_H_

#include <chrono>

namespace zarn::keepalive {

struct ClientParameters {
  // After this long without activity the client pings the server. The dial option raises a
  // value below internal::KeepaliveMinPingTime (10s) to it.
  std::chrono::nanoseconds Time{0};
  // How long the client waits for the ping's acknowledgement before closing the connection.
  std::chrono::nanoseconds Timeout{0};
  // Ping even when no call is active.
  bool PermitWithoutStream = false;
};

struct ServerParameters {
  // A connection idle (no active call) for this long is closed with a GOAWAY.
  std::chrono::nanoseconds MaxConnectionIdle{0};
  // A connection older than this is closed with a GOAWAY.
  std::chrono::nanoseconds MaxConnectionAge{0};
  // How long calls may go on after MaxConnectionAge before the connection is closed forcibly.
  std::chrono::nanoseconds MaxConnectionAgeGrace{0};
  // After this long without activity the server pings the client.
  std::chrono::nanoseconds Time{0};
  // How long the server waits for the ping's acknowledgement before closing the connection.
  std::chrono::nanoseconds Timeout{0};
};

struct EnforcementPolicy {
  // The shortest interval between client pings the server tolerates.
  std::chrono::nanoseconds MinTime{0};
  // Whether the server tolerates client pings when no call is active.
  bool PermitWithoutStream = false;
};

}  // namespace zarn::keepalive

#endif  // ZARN_KEEPALIVE_KEEPALIVE_H_
