// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the server transport's frame loop: whatever a client sends after a valid
// greeting must end in stream resets or a closed connection, never a crash, hang or leak. The
// input follows the client preface and an empty SETTINGS frame; the first byte picks the
// transport's configuration (window sizes, stream limit, header-list limit). Every stream is
// answered at once with a header and a status, so the writing side runs too.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "zarn/base/net.h"
#include "zarn/codes/codes.h"
#include "zarn/internal/transport/http2/http2_format.h"
#include "zarn/internal/transport/http2_server.h"
#include "zarn/metadata/metadata.h"
#include "zarn/status/status.h"

namespace {

namespace t = zarn::internal::transport;

// A connection that reads the fuzz input (then end of input) and drops what is written.
class MemConn final : public zarn::Conn {
 public:
  explicit MemConn(std::string in) : in_(std::move(in)) {}
  zarn::IOResult Read(void* buf, size_t n) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {0, zarn::ErrClosed()};
    if (off_ == in_.size()) return {0, zarn::ErrEOF()};
    // Short reads, so frames straddle the framer's buffer refills.
    size_t k = std::min({n, in_.size() - off_, size_t{4096}});
    std::copy_n(in_.data() + off_, k, static_cast<char*>(buf));
    off_ += k;
    return {k, zarn::Error()};
  }
  zarn::IOResult Write(const void*, size_t n) override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return {0, zarn::ErrClosed()};
    return {n, zarn::Error()};
  }
  zarn::Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    return zarn::Error();
  }
  zarn::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  zarn::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  zarn::Error SetDeadline(std::optional<zarn::TimePoint>) override { return zarn::Error(); }
  zarn::Error SetReadDeadline(std::optional<zarn::TimePoint>) override { return zarn::Error(); }
  zarn::Error SetWriteDeadline(std::optional<zarn::TimePoint>) override { return zarn::Error(); }

 private:
  std::mutex mu_;
  const std::string in_;
  size_t off_ = 0;       // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  t::ServerConfig cfg;
  uint8_t c = data[0];
  if (c & 1) cfg.InitialWindowSize = 1 << 20;
  if (c & 2) cfg.InitialConnWindowSize = 1 << 20;
  if (c & 4) cfg.MaxStreams = 2;
  if (c & 8) cfg.MaxHeaderListSize = 200;
  cfg.ReadBufferSize = (c & 16) ? 0 : 32768;
  cfg.WriteBufferSize = 32768;
  std::string in(zarn::internal::transport::http2::kClientPreface);
  in.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  in.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto [tr, err] = t::newHTTP2Server(std::make_shared<MemConn>(std::move(in)), cfg);
  if (err) return 0;
  std::weak_ptr<t::http2Server> weak = tr;
  t::http2Server* raw = tr.get();
  tr->HandleStreams(
      [raw](const t::StreamPtr& s) {
        raw->WriteHeader(s, zarn::metadata::Pairs({"x-fuzz", "1"}));
        raw->WriteStatus(s, zarn::status::New(zarn::codes::Code::OK, "done"));
      },
      nullptr);
  tr.reset();
  // The writer and keepalive threads let go of the transport once it is closed; one that never
  // does is a leak, which the bounded wait turns into a hang report.
  for (int i = 0; i < 100000 && !weak.expired(); i++) std::this_thread::yield();
  if (!weak.expired()) __builtin_trap();
  return 0;
}
