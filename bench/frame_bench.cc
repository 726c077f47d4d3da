// SPDX-License-Identifier: Apache-2.0
// HTTP/2 frame encode/decode and HPACK of a typical request header block.
//
// frames_per_write reports how many frames leave in one write to the connection through the
// batching writer (a 32 KiB batch, as the transports use).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "zarn/internal/transport/http2/buf_writer.h"
#include "zarn/internal/transport/http2/framer.h"
#include "zarn/internal/transport/http2/hpack.h"

namespace zarn::internal::transport::http2 {
namespace {

constexpr int kBatch = 32 * 1024;

std::vector<HeaderField> RequestFields() {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":path", "/zarn.testing.TestService/UnaryCall"},
          {":authority", "localhost:10000"},
          {"content-type", "application/zarn"},
          {"user-agent", "zarn-c++/0.1"},
          {"te", "trailers"},
          {"zarn-timeout", "1S"}};
}

// Discards what it is given; counts the writes.
class NullWriter final : public Writer {
 public:
  IOResult Write(const void*, size_t n) override {
    ++writes;
    return {n, Error()};
  }
  uint64_t writes = 0;
};

// Serves the same bytes over and over; the framer never sees an end.
class RepeatReader final : public Reader {
 public:
  explicit RepeatReader(std::string data) : data_(std::move(data)) {}
  IOResult Read(void* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ = (pos_ + k) % data_.size();
    return {k, Error()};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Appends to a string.
class Append final : public Writer {
 public:
  explicit Append(std::string* s) : s_(s) {}
  IOResult Write(const void* b, size_t n) override {
    s_->append(static_cast<const char*>(b), n);
    return {n, Error()};
  }

 private:
  std::string* s_;
};

class NoReader final : public Reader {
 public:
  IOResult Read(void*, size_t) override { return {0, ErrEOF()}; }
};

// Encoding on a warm connection: after the first call every field is a table reference.
void BM_HpackEncodeRequest(benchmark::State& state) {
  HpackEncoder enc;
  std::vector<HeaderField> fields = RequestFields();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    if (enc.Encode(fields, &out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["block_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_HpackEncodeRequest);

// First block of a connection: literals, Huffman-coded, entering the table.
void BM_HpackEncodeRequestCold(benchmark::State& state) {
  std::vector<HeaderField> fields = RequestFields();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    HpackEncoder enc;
    out.clear();
    if (enc.Encode(fields, &out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["block_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_HpackEncodeRequestCold);

class CountSink final : public HpackDecoder::Sink {
 public:
  void OnHeaderField(std::string_view name, std::string_view value) override {
    bytes += name.size() + value.size();
  }
  size_t bytes = 0;
};

void BM_HpackDecodeRequest(benchmark::State& state) {
  HpackEncoder enc;
  HpackDecoder dec;
  CountSink sink;
  std::vector<uint8_t> first, warm;
  (void)enc.Encode(RequestFields(), &first);
  (void)enc.Encode(RequestFields(), &warm);  // all references: decoding it leaves the table as is
  if (dec.Decode(first, true, sink)) state.SkipWithError("decode failed");
  for (auto _ : state) {
    if (dec.Decode(warm, true, sink)) state.SkipWithError("decode failed");
  }
  benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_HpackDecodeRequest);

void BM_HpackDecodeRequestCold(benchmark::State& state) {
  HpackEncoder enc;
  std::vector<uint8_t> first;
  (void)enc.Encode(RequestFields(), &first);
  CountSink sink;
  for (auto _ : state) {
    HpackDecoder dec;
    if (dec.Decode(first, true, sink)) state.SkipWithError("decode failed");
  }
  benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_HpackDecodeRequestCold);

// One unary call's worth of frames from the client writer: request HEADERS, one DATA with the
// message, and the connection WINDOW_UPDATE it would send back; written until the batch fills.
void BM_WriteUnaryCallFrames(benchmark::State& state) {
  NullWriter conn;
  NoReader none;
  bufWriter w(conn, kBatch);
  Framer fr(none, w);
  HpackEncoder enc;
  std::vector<uint8_t> block;
  std::string msg(static_cast<size_t>(state.range(0)), 'm');
  uint64_t frames = 0;
  uint32_t stream = 1;
  for (auto _ : state) {
    block.clear();
    (void)enc.Encode(RequestFields(), &block);
    (void)fr.WriteHeaders(stream, false, block);
    (void)fr.WriteData(stream, true, AsBytes(msg));
    (void)fr.WriteWindowUpdate(0, static_cast<uint32_t>(msg.size()));
    frames += 3;
    stream = stream + 2 > kMaxStreamID ? 1 : stream + 2;
  }
  (void)w.Flush();
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["frames_per_write"] =
      static_cast<double>(frames) / static_cast<double>(std::max<uint64_t>(conn.writes, 1));
}
BENCHMARK(BM_WriteUnaryCallFrames)->Arg(16)->Arg(1024);

void BM_WriteDataFrames(benchmark::State& state) {
  NullWriter conn;
  NoReader none;
  bufWriter w(conn, kBatch);
  Framer fr(none, w);
  std::string payload(static_cast<size_t>(state.range(0)), 'd');
  uint64_t frames = 0;
  for (auto _ : state) {
    (void)fr.WriteData(1, false, AsBytes(payload));
    ++frames;
  }
  (void)w.Flush();
  state.SetBytesProcessed(static_cast<int64_t>(frames * payload.size()));
  state.counters["frames_per_write"] =
      static_cast<double>(frames) / static_cast<double>(std::max<uint64_t>(conn.writes, 1));
}
BENCHMARK(BM_WriteDataFrames)->Arg(16)->Arg(1024)->Arg(16384);

// Reads a fixed byte string once, then reports the end.
class ViewReader final : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  IOResult Read(void* buf, size_t n) override {
    if (data_.empty()) return {0, ErrEOF()};
    size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return {k, Error()};
  }

 private:
  std::string_view data_;
};

void PutFrameHeader(std::string* out, size_t len, FrameType type, Flags flags, uint32_t sid) {
  const char h[9] = {
      static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len),
      static_cast<char>(type),      static_cast<char>(flags),    static_cast<char>(sid >> 24),
      static_cast<char>(sid >> 16), static_cast<char>(sid >> 8), static_cast<char>(sid)};
  out->append(h, sizeof h);
}

// The header-list bomb: one block puts a 4000-byte entry in the table, the next is 80 KiB of
// one-byte references to it (320 MB decoded). Time per attack block, on a fresh connection
// each time, with the default 16 MiB list limit; the connection ends inside the block.
void BM_HeaderListBomb(benchmark::State& state) {
  std::string entry = "\x40\x06x-bomb";
  entry += "\x7f";  // value length 4000: 127 + 3873 as a varint
  entry += static_cast<char>(0x80 | ((4000 - 127) & 0x7f));
  entry += static_cast<char>((4000 - 127) >> 7);
  entry.append(4000, 'a');
  std::string wire;
  PutFrameHeader(&wire, entry.size(), FrameType::kHeaders, Flags::kEndHeaders, 1);
  wire += entry;
  const size_t refs = 80 * 1024;
  for (size_t off = 0; off < refs; off += 16384) {
    bool last = off + 16384 >= refs;
    PutFrameHeader(&wire, 16384, off == 0 ? FrameType::kHeaders : FrameType::kContinuation,
                   last ? Flags::kEndHeaders : Flags::kNone, 3);
    wire.append(16384, '\xbe');
  }
  NullWriter unused;
  for (auto _ : state) {
    ViewReader r(wire);
    Framer fr(r, unused);
    if (fr.ReadFrame().err) state.SkipWithError("the entry's block failed");
    if (!AsConnectionError(fr.ReadFrame().err)) state.SkipWithError("the bomb was read whole");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HeaderListBomb)->Unit(benchmark::kMillisecond);

void BM_ReadDataFrames(benchmark::State& state) {
  std::string wire;
  {
    Append out(&wire);
    NoReader none;
    Framer writer(none, out);
    std::string payload(static_cast<size_t>(state.range(0)), 'd');
    for (int i = 0; i < 64; ++i) (void)writer.WriteData(1, false, AsBytes(payload));
  }
  RepeatReader r(wire);
  NullWriter unused;
  FramerOptions opts;
  opts.read_buffer_size = kBatch;
  Framer fr(r, unused, opts);
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto [f, err] = fr.ReadFrame();
    if (err) {
      state.SkipWithError("read failed");
      break;
    }
    bytes += f->As<DataFrame>()->data.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ReadDataFrames)->Arg(16)->Arg(1024)->Arg(16384);

// A received request HEADERS frame on a warm connection: frame parse, HPACK decode, field checks
// and the header list as the transport sees it.
void BM_ReadRequestHeaders(benchmark::State& state) {
  std::string wire;
  Append out(&wire);
  NoReader none;
  Framer writer(none, out);
  HpackEncoder enc;
  std::vector<uint8_t> first, warm;
  (void)enc.Encode(RequestFields(), &first);
  (void)enc.Encode(RequestFields(), &warm);
  (void)writer.WriteHeaders(1, false, first);
  size_t first_len = wire.size();
  for (int i = 0; i < 64; ++i) (void)writer.WriteHeaders(3 + 2 * i, false, warm);

  // Read the first block from the front, then the warm blocks over and over.
  class Front final : public Reader {
   public:
    Front(std::string_view head, RepeatReader& rest) : head_(head), rest_(rest) {}
    IOResult Read(void* b, size_t n) override {
      if (!head_.empty()) {
        size_t k = std::min(n, head_.size());
        std::memcpy(b, head_.data(), k);
        head_.remove_prefix(k);
        return {k, Error()};
      }
      return rest_.Read(b, n);
    }
    std::string_view head_;
    RepeatReader& rest_;
  };
  RepeatReader rest(wire.substr(first_len));
  Front r(std::string_view(wire).substr(0, first_len), rest);
  NullWriter unused;
  Framer fr(r, unused);
  size_t fields = 0;
  for (auto _ : state) {
    auto [f, err] = fr.ReadFrame();
    if (err) {
      state.SkipWithError("read failed");
      break;
    }
    fields += f->As<MetaHeadersFrame>()->fields.size();
  }
  benchmark::DoNotOptimize(fields);
}
BENCHMARK(BM_ReadRequestHeaders);

}  // namespace
}  // namespace zarn::internal::transport::http2

BENCHMARK_MAIN();
