// SPDX-License-Identifier: Apache-2.0
// The dwex record frame, shared by the sealing and the opening side of the record connection.
//
// Frame: message length (4 bytes), message type (4 bytes), ciphertext (n bytes), tag (16 bytes).
// Integers are unsigned little-endian; the message length counts the bytes after its own field
// (4 + n + 16), so a whole frame is 4 + message length bytes.
//
// Thread safety: pure functions.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_RECORD_FORMAT_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_RECORD_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "zarn/base/error.h"

namespace zarn::credentials::dwex::conn {

// Size of the message length field at the start of every frame.
inline constexpr size_t MsgLenFieldSize = 4;
// Size of the message type field behind it.
inline constexpr size_t msgTypeFieldSize = 4;
// The type of a data record. Only the lowest byte of a received type is compared with it.
inline constexpr uint32_t dwexRecordMsgType = 6;
// A full frame as writers make it; also the most one raw read asks for.
inline constexpr size_t dwexRecordDefaultLength = 4096;
// The largest message length a reader accepts.
inline constexpr uint32_t dwexRecordLengthLimit = 1024 * 1024;
// The output buffer a connection starts with, and the most one raw write carries (128 full
// frames): large writes go out in batches without holding the whole ciphertext at once.
inline constexpr size_t dwexWriteBufferInitialSize = 32 * 1024;
inline constexpr size_t dwexWriteBufferMaxSize = 512 * 1024;

inline uint32_t LoadU32LE(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void StoreU32LE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// What ParseFramedMsg finds. `frame` and `rest` view the bytes passed in.
struct FramedMsg {
  // The first whole frame, length field included; empty when the bytes hold no whole frame yet.
  std::span<const uint8_t> frame;
  // The bytes behind the frame; all the bytes when no whole frame was found.
  std::span<const uint8_t> rest;
  // "received the frame length %d larger than the limit %d" for a message length above
  // `limit`, decided from the 4 length bytes alone (frame empty, rest all the bytes).
  Error err;
};

// Finds the first whole frame in b. Fewer than 4 bytes, or fewer than 4 + message length, is no
// frame and no error: the caller reads more.
FramedMsg ParseFramedMsg(std::span<const uint8_t> b, uint32_t limit);

}  // namespace zarn::credentials::dwex::conn

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_RECORD_FORMAT_H_
