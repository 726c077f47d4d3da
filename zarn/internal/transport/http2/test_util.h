// SPDX-License-Identifier: Apache-2.0
// In-memory readers and writers for the frame tests and benchmarks.
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP2_TEST_UTIL_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP2_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/base/io.h"
#include "zarn/internal/transport/http2/hpack.h"
#include "zarn/internal/transport/http2/http2_format.h"

namespace zarn::internal::transport::http2 {

// Readable test failures.
inline void PrintTo(const HeaderField& f, std::ostream* os) { *os << f.name << ": " << f.value; }

namespace testing {

// Appends everything to `out`; counts the calls. Fails every call from the `fail_at`-th on
// (0-based; -1 never), after taking nothing.
class MemWriter final : public Writer {
 public:
  IOResult Write(const void* buf, size_t n) override {
    ++calls;
    if (fail_at >= 0 && calls > fail_at) return {0, Error::New("broken pipe")};
    out.append(static_cast<const char*>(buf), n);
    return {n, Error()};
  }
  IOResult Writev(const struct iovec* iov, int count) override {
    ++calls;
    if (fail_at >= 0 && calls > fail_at) return {0, Error::New("broken pipe")};
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
      out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      total += iov[i].iov_len;
    }
    return {total, Error()};
  }

  std::string out;
  int calls = 0;
  int fail_at = -1;
};

// Serves `data` in pieces: at most `max_chunk` bytes per Read (0: no limit), and never across
// one of the `splits` offsets, so a test controls exactly where reads end. Then EOF.
class ChunkReader final : public Reader {
 public:
  explicit ChunkReader(std::string_view data, size_t max_chunk = 0, std::vector<size_t> splits = {})
      : data_(data), max_chunk_(max_chunk), splits_(std::move(splits)) {
    std::sort(splits_.begin(), splits_.end());
  }

  IOResult Read(void* buf, size_t n) override {
    ++calls;
    if (n == 0) return {0, Error()};
    if (pos_ >= data_.size()) return {0, ErrEOF()};
    size_t end = data_.size();
    if (max_chunk_ > 0) end = std::min(end, pos_ + max_chunk_);
    for (size_t s : splits_) {
      if (s > pos_) {
        end = std::min(end, s);
        break;
      }
    }
    size_t k = std::min(n, end - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    if (eof_with_last_bytes && pos_ == data_.size()) return {k, ErrEOF()};
    return {k, Error()};
  }

  int calls = 0;
  // Report the end together with the last bytes, as Reader allows.
  bool eof_with_last_bytes = false;

 private:
  std::string_view data_;
  size_t pos_ = 0;
  size_t max_chunk_;
  std::vector<size_t> splits_;
};

// One raw frame: header plus payload, no checks.
inline std::string RawFrame(FrameType type, Flags flags, uint32_t stream_id,
                            std::string_view payload) {
  std::string f;
  size_t len = payload.size();
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>(stream_id >> 24));
  f.push_back(static_cast<char>(stream_id >> 16));
  f.push_back(static_cast<char>(stream_id >> 8));
  f.push_back(static_cast<char>(stream_id));
  f.append(payload);
  return f;
}

inline std::string U32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

// An HPACK "literal header field without indexing, new name" representation with raw (not
// Huffman) strings; lengths below 2^21.
inline std::string LiteralField(std::string_view name, std::string_view value) {
  auto put_len = [](std::string* out, size_t len) {
    if (len < 127) {
      out->push_back(static_cast<char>(len));
      return;
    }
    out->push_back(static_cast<char>(127));
    len -= 127;
    while (len >= 128) {
      out->push_back(static_cast<char>((len & 0x7f) | 0x80));
      len >>= 7;
    }
    out->push_back(static_cast<char>(len));
  };
  std::string out(1, '\0');
  put_len(&out, name.size());
  out.append(name);
  put_len(&out, value.size());
  out.append(value);
  return out;
}

}  // namespace testing
}  // namespace zarn::internal::transport::http2

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP2_TEST_UTIL_H_
