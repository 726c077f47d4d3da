// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the frame reader: any input must end in a frame list and an error, never
// a crash. The first two bytes pick the read buffer size, the chunking of reads and the
// header-list limit, so that buffer edges and truncation are explored too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zarn/internal/transport/http2/framer.h"
#include "zarn/internal/transport/http2/test_util.h"

using zarn::internal::transport::http2::DataFrame;
using zarn::internal::transport::http2::Framer;
using zarn::internal::transport::http2::FramerOptions;
using zarn::internal::transport::http2::HeaderBlockFrame;
using zarn::internal::transport::http2::testing::ChunkReader;
using zarn::internal::transport::http2::testing::MemWriter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int kBufferSizes[] = {0, 1, 9, 100, 16384, 32768, 65536, 7};
  FramerOptions opts;
  opts.read_buffer_size = kBufferSizes[data[0] & 7];
  opts.max_header_list_size = (data[0] & 8) ? 64 : 16u << 20;
  size_t chunk = data[1];
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  ChunkReader r(input, chunk);
  MemWriter w;
  Framer fr(r, w, opts);
  size_t sum = 0;
  for (int i = 0; i < 100000; ++i) {
    auto [f, err] = fr.ReadFrame();
    if (err) {
      sum += err.Text().size();
      if (!zarn::internal::transport::http2::AsStreamError(err)) break;
      continue;
    }
    sum += f->String().size();
    if (const auto* d = f->As<DataFrame>()) {
      for (uint8_t b : d->data) sum += b;
    }
    if (const auto* h = f->As<zarn::internal::transport::http2::MetaHeadersFrame>()) {
      for (const auto& field : h->fields) sum += field.name.size() + field.value.size();
    }
  }
  return sum == 1 ? 1 : 0;
}
