// SPDX-License-Identifier: Apache-2.0
// The dwex record connection: the secured Conn a dwex handshake returns, and the table of record
// protocols by name.
//
// Write cuts the outgoing bytes into frames of at most 4072 plaintext bytes (a full frame is
// 4096 bytes, record_format.h), seals them with the negotiated protocol's crypter and writes
// them to the raw connection in batches of up to 128 frames per raw write. Read collects
// received bytes until a whole frame is there, checks and opens it in place, and hands out its
// plaintext; frames already received are opened by later Reads without a raw read. Close,
// the addresses, the deadline setters and SyscallFd go to the raw connection unchanged.
//
// Read errors:
//   - any error of the raw connection, as it is (ErrEOF() at its end, even inside a frame;
//     ErrDeadline()); the bytes received so far stay buffered, so a Read after a deadline goes on
//     where the last one stopped.
//   - "received the frame length %d larger than the limit %d": a message length above 1048576,
//     seen from the 4 length bytes alone;
//   - "received the frame length %d smaller than the message type field size 4";
//   - "received frame with incorrect message type %v, expected lower byte 6";
//   - the crypter's "message authentication failed" or "invalid counter".
//   The four record-layer errors are sticky: the stream position means nothing after them, and
//   every later Read returns the same error without reading.
// Read returns at least one byte or an error: a frame with empty plaintext is opened (its
// counter advances) and the Read goes on to the next frame.
// Write errors: the crypter's error, with the bytes of the batches written before; the raw
// connection's error, with the bytes of earlier batches plus the plaintext of the full frames
// of this batch that reached the connection.
//
// Thread safety: one thread may Read while another Writes (they share only the crypter, whose
// halves are independent); Close and the deadline setters may be called from any thread, as the
// raw connection allows. Two concurrent Reads, or two concurrent Writes, are not supported.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_RECORD_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/base/net.h"
#include "zarn/credentials/dwex/internal/conn/record_crypto.h"
#include "zarn/credentials/dwex/internal/conn/record_format.h"
#include "zarn/credentials/dwex/internal/internal.h"

namespace zarn::credentials::dwex::conn {

// Adds a record protocol to the process-wide table. Errors: "protocol %v is already registered".
// Only during start-up, before the first NewConn and from one thread: the table is read without
// a lock afterwards.
Error RegisterProtocol(std::string_view name, DWEXRecordFunc f);

// The secured connection over `c` for the record protocol `recordProtocol`, whose crypter is
// made from `side` and `key` (copied). `leftover` holds the bytes the peer sent behind its last
// handshake frame, the start of its record stream; they are copied and opened before anything
// is read from c. The connection shares c; closing it closes c.
// Errors: "negotiated unknown next_protocol %q" for a name not in the table; "protocol %q: %v"
// when the crypter cannot be made (its error is the cause).
std::pair<ConnPtr, Error> NewConn(ConnPtr c, internal::Side side, std::string_view recordProtocol,
                                  std::span<const uint8_t> key, std::span<const uint8_t> leftover);

// Builds one frame of `piece` at the start of dst, which must hold piece.size() + 8 +
// crypto.EncryptionOverhead() bytes and not overlap piece: length, type 6, then the crypter's
// ciphertext and tag. Returns the frame's size, or the crypter's error.
std::pair<size_t, Error> SealFrame(DWEXRecordCrypto& crypto, std::span<uint8_t> dst,
                                   std::span<const uint8_t> piece);

// Checks and opens one whole frame (as ParseFramedMsg found it, so 4 + its message length
// bytes) in place; the plaintext is a view into `frame`. Errors: the last three record-layer
// errors of Read above.
std::pair<std::span<uint8_t>, Error> OpenFrame(DWEXRecordCrypto& crypto, std::span<uint8_t> frame);

}  // namespace zarn::credentials::dwex::conn

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_CONN_RECORD_H_
