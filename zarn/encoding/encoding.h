// SPDX-License-Identifier: Apache-2.0
// Codecs and compressors, and the process-wide registries in which calls find them by name.
//
// The codec registry maps a lower-cased name to a Codec; the system registers exactly one,
// "proto" (zarn/encoding/proto: call zarn::encoding::proto::Init() once before the first
// lookup). The compressor registry maps a name to a Compressor and stays empty in this system;
// "identity" means no compression and is never looked up.
//
// Registration happens at start-up, before any channel or server exists; lookups may come from
// any thread at any time and take no lock (every call looks its codec up). A registered codec or
// compressor is never destroyed, so the pointers the lookups give stay valid until the process
// ends, also after a later registration under the same name replaced it.
#ifndef ZARN_ENCODING_ENCODING_H_
#define ZARN_ENCODING_ENCODING_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/base/io.h"

namespace google::protobuf {
class Message;
namespace io {
class ZeroCopyInputStream;
}  // namespace io
}  // namespace google::protobuf

namespace zarn::encoding {

// Turns messages into bytes and back. Implementations are safe for concurrent use.
class Codec {
 public:
  virtual ~Codec() = default;
  // The encoded message; an error (and no bytes) when it cannot be encoded. The bytes belong to
  // the caller.
  virtual std::pair<std::string, zarn::Error> Marshal(const google::protobuf::Message& v) const = 0;
  // The name the codec registers under, e.g. "proto"; also the content subtype it serves.
  virtual std::string Name() const = 0;
  // Replaces the content of *v (never merges) with the message `data` encodes; the error of
  // the decoding, if any. `data` is only read during the call.
  virtual zarn::Error Unmarshal(std::string_view data, google::protobuf::Message* v) const = 0;
  // Unmarshal of the `size` bytes `in` yields, in pieces; the stream ends after them. The
  // default gathers the pieces and calls Unmarshal; a codec that decodes from pieces overrides
  // it, so a received message is not first copied into one buffer.
  virtual zarn::Error UnmarshalFrom(google::protobuf::io::ZeroCopyInputStream* in, size_t size,
                                    google::protobuf::Message* v) const;
};

// A writer that must be closed to flush what was written through it.
class WriteCloser : public Writer {
 public:
  virtual zarn::Error Close() = 0;
};

// Compresses and decompresses byte streams. Implementations are safe for concurrent use.
class Compressor {
 public:
  virtual ~Compressor() = default;
  // A writer that compresses what is written into it onto `w`; close it to finish. `w` must
  // outlive the returned writer.
  virtual std::pair<std::unique_ptr<WriteCloser>, zarn::Error> Compress(Writer& w) const = 0;
  // A reader of the bytes `r` decompresses to. `r` must outlive the returned reader.
  virtual std::pair<std::unique_ptr<Reader>, zarn::Error> Decompress(Reader& r) const = 0;
  virtual std::string Name() const = 0;
};

// Stores `codec` under its Name lower-cased, replacing an earlier one. A null codec ends the
// process with "cannot register a nil Codec", an empty Name with
// "cannot register Codec with empty string result for Name()": both are programming errors.
void RegisterCodec(std::shared_ptr<const Codec> codec);

// The codec stored under exactly `content_subtype` (callers pass lower-case names), or null.
const Codec* GetCodec(std::string_view content_subtype);

// Stores `c` (not null) under its Name exactly, replacing an earlier one. Nothing in this
// system calls it.
void RegisterCompressor(std::shared_ptr<const Compressor> c);

// The compressor stored under exactly `name`, or null (always null in this system).
const Compressor* GetCompressor(std::string_view name);

}  // namespace zarn::encoding

#endif  // ZARN_ENCODING_ENCODING_H_
