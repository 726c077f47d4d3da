// SPDX-License-Identifier: Apache-2.0
// The "proto" codec: Protocol Buffers messages to their wire bytes and back.
//
// Init() registers it with zarn/encoding; every program calls Init() once at the start of main
// (it is idempotent and thread-safe) so that GetCodec("proto") finds it.
//
// Marshal encodes with a pooled cachedProtoBuffer record that remembers how long the last
// message it encoded was, and reserves at least that much room for the next result, so that
// streams of similar messages encode with a single allocation. Unmarshal replaces the message's
// content (it is cleared first) and needs no record.
//
// Thread safety: the codec and its pool may be used from any number of threads at once; a record
// is used by one call at a time.
#ifndef ZARN_ENCODING_PROTO_PROTO_H_
#define ZARN_ENCODING_PROTO_PROTO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "zarn/base/error.h"
#include "zarn/encoding/encoding.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace zarn::encoding::proto {

// The codec's name and content subtype.
inline constexpr char Name[] = "proto";

// Registers the proto codec under "proto". Idempotent.
void Init();

class codec final : public Codec {
 public:
  // Errors: "proto: required fields not set: ..." for a message missing required fields,
  // "proto: message too large: N bytes" above 2147483647 bytes. No bytes with an error.
  std::pair<std::string, zarn::Error> Marshal(const google::protobuf::Message& v) const override;
  std::string Name() const override { return proto::Name; }
  // Errors: "proto: cannot parse invalid wire-format data" (also for more than 2147483647
  // bytes), "proto: required fields not set: ...". After an error *v holds whatever the
  // decoding got to; callers discard it.
  zarn::Error Unmarshal(std::string_view data, google::protobuf::Message* v) const override;
  // The same, decoding straight from the pieces.
  zarn::Error UnmarshalFrom(google::protobuf::io::ZeroCopyInputStream* in, size_t size,
                            google::protobuf::Message* v) const override;
};

// An encoder record of the pool.
struct cachedProtoBuffer {
  // The length of the last message this record encoded, capped at 2147483647; the room the
  // next encoding with this record reserves at least. A fresh record starts at 16.
  uint32_t lastMarshaledSize = 16;
};

// Encodes `v` using `cb` (what Marshal does with a pooled record): the result string is reserved
// with room for max(cb->lastMarshaledSize, the encoded length), and on success
// cb->lastMarshaledSize becomes capMarshaledSize(the length). The result keeps no tie to `cb`.
std::pair<std::string, zarn::Error> marshal(const google::protobuf::Message& v,
                                            cachedProtoBuffer* cb);

// `n`, or 2147483647 when n is 2147483648 or more.
uint32_t capMarshaledSize(size_t n);

}  // namespace zarn::encoding::proto

#endif  // ZARN_ENCODING_PROTO_PROTO_H_
