// SPDX-License-Identifier: Apache-2.0
// Interop constants shared by the test cases of `client` and the test service of `server`: the
// payload sizes the cases ask for and the metadata keys the service echoes.
//
// The metadata maps are built on first use (function-local statics) and never changed; every
// function here may be called from any thread.
#ifndef ZARN_INTEROP_CONSTANTS_H_
#define ZARN_INTEROP_CONSTANTS_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "zarn/metadata/metadata.h"

namespace zarn::interop {

// Request payload sizes of client_streaming and ping_pong (sum 74922).
inline constexpr std::array<int32_t, 4> reqSizes = {27182, 8, 1828, 45904};
// Response payload sizes of server_streaming and ping_pong.
inline constexpr std::array<int32_t, 4> respSizes = {31415, 9, 2653, 58979};
inline constexpr int32_t largeReqSize = 271828;
inline constexpr int32_t largeRespSize = 314159;

// The server sends the value received under this key back in the response header.
inline constexpr const char* initialMetadataKey = "x-zarn-test-echo-initial";
inline constexpr const char* initialMetadataValue = "test_initial_metadata_value";
// The server sends the value received under this binary key back in the trailer.
inline constexpr const char* trailingMetadataKey = "x-zarn-test-echo-trailing-bin";
// Six raw bytes: 0a 0b 0a 0b 0a 0b.
inline constexpr std::string_view trailingMetadataValue = "\x0a\x0b\x0a\x0b\x0a\x0b";

// "key1": ["value1"], "key2": ["value2"] (cancel_after_begin).
const metadata::MD& testMetadata();
// One value under each echo key (custom_metadata).
const metadata::MD& customMetadata();

}  // namespace zarn::interop

#endif  // ZARN_INTEROP_CONSTANTS_H_
