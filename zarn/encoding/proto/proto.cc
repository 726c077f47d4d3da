// SPDX-License-Identifier: Apache-2.0
#include "zarn/encoding/proto/proto.h"

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "zarn/base/format.h"

namespace zarn::encoding::proto {
namespace {

constexpr size_t kMaxMessageSize = INT_MAX;

// The pool of encoder records. A record is needed only for the length of one Marshal, and
// Marshal never re-enters the codec, so one record per thread serves every call of that thread
// without a lock; a thread's record goes when the thread ends.
cachedProtoBuffer* protoBufferPool() {
  thread_local cachedProtoBuffer record;
  return &record;
}

zarn::Error RequiredFieldsError(const google::protobuf::Message& v) {
  return zarn::Error::New("proto: required fields not set: " + v.InitializationErrorString());
}

}  // namespace

uint32_t capMarshaledSize(size_t n) {
  return n >= size_t{2147483648u} ? 2147483647u : static_cast<uint32_t>(n);
}

std::pair<std::string, zarn::Error> marshal(const google::protobuf::Message& v,
                                            cachedProtoBuffer* cb) {
  // Checked here rather than left to the runtime, which would log the failure itself.
  if (!v.IsInitialized()) return {std::string(), RequiredFieldsError(v)};
  const size_t size = v.ByteSizeLong();
  if (size > kMaxMessageSize) {
    return {std::string(), Errorf("proto: message too large: %d bytes", size)};
  }
  std::string out;
  // The remembered length makes a run of similar messages cost one allocation each; the exact
  // length is known too, so a bigger message never makes the string grow a second time.
  out.reserve(std::max<size_t>(cb->lastMarshaledSize, size));
  out.resize(size);
  v.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data()));
  cb->lastMarshaledSize = capMarshaledSize(size);
  return {std::move(out), zarn::Error()};
}

std::pair<std::string, zarn::Error> codec::Marshal(const google::protobuf::Message& v) const {
  return marshal(v, protoBufferPool());
}

zarn::Error codec::Unmarshal(std::string_view data, google::protobuf::Message* v) const {
  // Decoding replaces, never merges.
  v->Clear();
  if (data.size() > kMaxMessageSize ||
      !v->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return zarn::Error::New("proto: cannot parse invalid wire-format data");
  }
  if (!v->IsInitialized()) return RequiredFieldsError(*v);
  return zarn::Error();
}

zarn::Error codec::UnmarshalFrom(google::protobuf::io::ZeroCopyInputStream* in, size_t size,
                                 google::protobuf::Message* v) const {
  v->Clear();
  if (size > kMaxMessageSize)
    return zarn::Error::New("proto: cannot parse invalid wire-format data");
  // A message in one piece (most small ones) is decoded from that piece: the decoder's stream
  // setup costs several times what a small message's fields do.
  const void* data = nullptr;
  int n = 0;
  bool ok;
  if (!in->Next(&data, &n)) {
    ok = v->ParsePartialFromArray(nullptr, 0);
  } else if (static_cast<size_t>(n) == size) {
    ok = v->ParsePartialFromArray(data, n);
  } else {
    in->BackUp(n);
    ok = v->ParsePartialFromZeroCopyStream(in);
  }
  if (!ok) return zarn::Error::New("proto: cannot parse invalid wire-format data");
  if (!v->IsInitialized()) return RequiredFieldsError(*v);
  return zarn::Error();
}

void Init() {
  static const bool registered = [] {
    RegisterCodec(std::make_shared<codec>());
    return true;
  }();
  (void)registered;
}

}  // namespace zarn::encoding::proto
