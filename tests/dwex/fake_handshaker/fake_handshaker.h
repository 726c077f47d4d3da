// SPDX-License-Identifier: Apache-2.0
// A stand-in for the dwex handshaker service (tests only). It runs a toy handshake in which each
// side sends one 16-byte hello, then hands out a fixed result, so that the handshaker client and
// the credentials can be tested against the real stream and message shapes without the real
// service. Faults on request break exactly one thing the client must check.
//
// One DoHandshake stream is one handshake:
//   client_start -> out_frames "dwex-fake-client", no result yet.
//   server_start, then next requests -> gathers in_bytes until the client's hello is complete;
//                   bytes_consumed counts only the hello bytes of each request; then answers
//                   out_frames "dwex-fake-server" and the result.
//   next (client side) -> the same, waiting for the server's hello; the result, no frames.
// Every response carries status code 0 unless the fault says otherwise. A request that does not
// fit (a second start, `next` before a start, a start that does not offer dwex with
// "DWEXRP_GCM_AES128_REKEY" and "zarn", a wrong hello) is answered with status 3 and a text
// beginning "fake handshaker: ", and ends the call. So does the `status` fault's failure. The
// call ends with OK after the result, and when the client half-closes.
//
// Threads: one handshaker serves any number of streams at once; it keeps no state between them.
#ifndef TESTS_DWEX_FAKE_HANDSHAKER_FAKE_HANDSHAKER_H_
#define TESTS_DWEX_FAKE_HANDSHAKER_FAKE_HANDSHAKER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/credentials/dwex/internal/proto/zarn_tvc/handshaker_service.h"

namespace dwex_fake_handshaker {

namespace zarn_tvc = zarn::credentials::dwex::internal::proto::zarn_tvc;

inline constexpr std::string_view kClientHello = "dwex-fake-client";
inline constexpr std::string_view kServerHello = "dwex-fake-server";
inline constexpr std::string_view kClientServiceAccount = "client@fake.test";
inline constexpr std::string_view kServerServiceAccount = "server@fake.test";
inline constexpr std::string_view kRecordProtocol = "DWEXRP_GCM_AES128_REKEY";
inline constexpr std::string_view kApplicationProtocol = "zarn";
inline constexpr size_t kShortKeyLength = 43;

enum class Fault {
  kNone,
  // The first response carries status {2, "fake handshaker failure"} (and is otherwise normal).
  kStatus,
  // Every answer to a request with in_bytes reports one byte more consumed than it was sent.
  kConsumed,
  // key_data is the first kShortKeyLength bytes of the key: one short of what the record
  // protocol needs.
  kShortKey,
  // The result's record protocol is "DWEXRP_UNKNOWN".
  kProtocol,
  // The peer supports versions 2.2 to 3.0.
  kVersions,
  // The result carries no peer versions.
  kNoVersions,
  // No request is ever answered; the call ends when the client half-closes or goes away.
  kHold,
};

// The --fault names: "status", "consumed", "short_key", "protocol", "versions", "no_versions",
// "hold"; the empty name is kNone. nullopt for any other.
std::optional<Fault> ParseFault(std::string_view name);

// The 44 bytes 00 01 ... 2b.
std::string DefaultKey();

// Hex digits (either case, an even number of them) as bytes; nullopt when malformed.
std::optional<std::string> ParseHex(std::string_view hex);

struct Options {
  // key_data of every result.
  std::string key = DefaultKey();
  Fault fault = Fault::kNone;
};

std::shared_ptr<zarn_tvc::HandshakerServiceServer> NewFakeHandshaker(Options opts);

}  // namespace dwex_fake_handshaker

#endif  // TESTS_DWEX_FAKE_HANDSHAKER_FAKE_HANDSHAKER_H_
