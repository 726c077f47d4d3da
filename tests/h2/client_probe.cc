// SPDX-License-Identifier: Apache-2.0
// Test-only probe: opens one HTTP/2 client transport to a peer and runs calls on it, printing
// what it saw, one fact per line, for the peer tests to check:
//
//   client_probe --addr=H:P [--authority=A] [--ca=FILE] [--method=/s/M] [--md=k:v]...
//                [--timeout_ms=N] [--size=N] [--streams=N] [--delay_ms=N] [--no_send]
//                [--keepalive_ms=T --keepalive_timeout_ms=T] [--permit_without_stream]
//                [--hold_ms=N] [--fixed_window] [--serial]
//
// Lines: "transport error: <text>", "stream error: <text>", "header k=v", "trailer k=v",
// "message N", "status <code> <message>", "unprocessed <0|1>", "closed". With --serial the calls
// run one after another, each one's lines together.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/codes/codes.h"
#include "zarn/credentials/credentials.h"
#include "zarn/internal/transport/http2_client.h"
#include "zarn/metadata/metadata.h"
#include "zarn/status/status.h"

namespace t = zarn::internal::transport;
using namespace std::chrono_literals;

namespace {

// Filled once by main and only read afterwards, so concurrent RunCall threads share one instance
// without a lock. A zero timeout_ms, delay_ms or hold_ms skips that step. size counts the message
// body alone, without its 5-byte prefix.
struct Flags {
  std::string addr, authority, ca, method = "/svc/M";
  std::vector<std::string> md;
  long timeout_ms = 0, size = 3, streams = 1, delay_ms = 0, keepalive_ms = 0,
       keepalive_timeout_ms = 0, hold_ms = 0;
  bool permit = false, no_send = false, fixed_window = false, serial = false;
};

// The "=" is part of the match, so "keepalive_ms" does not take "--keepalive_timeout_ms=5" and the
// order of the tests in main does not matter. On a mismatch *out is left alone, which keeps the
// defaults in Flags.
bool Take(const std::string& a, const char* name, std::string* out) {
  std::string p = std::string("--") + name + "=";
  if (a.rfind(p, 0) != 0) return false;
  *out = a.substr(p.size());
  return true;
}

// Calls run on threads of their own; each line is written whole.
void Print(const std::string& line) {
  // One mutex for all callers, held over text, newline and flush, so lines from parallel calls
  // cannot mix. The flush lets a test reading a pipe see each line while the probe still runs.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void RunCall(const std::shared_ptr<t::ClientTransport>& tr, const Flags& f) {
  zarn::ContextPtr ctx = zarn::Background();
  zarn::CancelFunc cancel = [] {};
  if (f.timeout_ms > 0) {
    // The timeout starts per call, so under --serial a slow call does not use up the time of the
    // next.
    auto [c, cn] = zarn::WithTimeout(ctx, std::chrono::milliseconds(f.timeout_ms));
    ctx = c;
    cancel = cn;
  }
  if (!f.md.empty()) {
    std::vector<std::string> kv;
    for (const auto& m : f.md) {
      // Splits at the first colon only: "k:a:b" gives key "k" and value "a:b", and "k" alone gives
      // an empty value.
      auto pos = m.find(':');
      kv.push_back(m.substr(0, pos));
      kv.push_back(pos == std::string::npos ? "" : m.substr(pos + 1));
    }
    zarn::metadata::MD md;
    // Appending keeps every value of a repeated key, in command-line order.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) md.map()[kv[i]].push_back(kv[i + 1]);
    ctx = zarn::metadata::NewOutgoingContext(ctx, md);
  }
  t::CallHdr hdr;
  hdr.Host = f.authority.empty() ? f.addr : f.authority;
  hdr.Method = f.method;
  auto [s, err] = tr->NewStream(ctx, hdr);
  if (err) {
    Print("stream error: " + err.Text());
    cancel();
    return;
  }
  if (!f.no_send) {
    // Byte 0 stays zero and the other four carry the size, high byte first: size 300 gives 0, 0,
    // 0, 1, 44.
    std::string prefix(5, '\0');
    prefix[1] = static_cast<char>(f.size >> 24);
    prefix[2] = static_cast<char>(f.size >> 16);
    prefix[3] = static_cast<char>(f.size >> 8);
    prefix[4] = static_cast<char>(f.size);
    auto body = std::make_shared<const std::string>(static_cast<size_t>(f.size), 'q');
    // A failed write does not end the call: the header, trailer and status are still read and
    // printed.
    if (auto werr = tr->Write(s, prefix, body, t::Options{true})) {
      Print("write error: " + werr.Text());
    }
  }
  auto [md, herr] = s->Header();
  for (const auto& [k, vs] : md) {
    for (const auto& v : vs) Print("header " + k + "=" + v);
  }
  for (;;) {
    char prefix[5];
    auto [n, rerr] = s->Read(prefix, 5);
    if (rerr) {
      // End of stream is the normal way out of the loop, so it prints nothing.
      if (!(rerr == zarn::ErrEOF())) Print("read error " + rerr.Text());
      break;
    }
    // The uint8_t casts matter where char is signed: byte 0x80 would otherwise widen to 0xFFFFFF80
    // and spoil the higher bytes of the length.
    uint32_t len = (uint32_t(uint8_t(prefix[1])) << 24) | (uint32_t(uint8_t(prefix[2])) << 16) |
                   (uint32_t(uint8_t(prefix[3])) << 8) | uint32_t(uint8_t(prefix[4]));
    std::string body(len, '\0');
    auto [m, berr] = s->Read(body.data(), len);
    if (berr) break;
    Print("message " + std::to_string(len));
  }
  // Trailer and status are read only after this wait, which is capped so that a stream that never
  // finishes cannot hang the probe here.
  s->Done().Wait(zarn::Clock::now() + 30s);
  for (const auto& [k, vs] : s->Trailer()) {
    for (const auto& v : vs) Print("trailer " + k + "=" + v);
  }
  zarn::status::Status st = s->Status();
  Print("status " + zarn::codes::ToString(st.Code()) + " " + st.Message());
  Print(std::string("unprocessed ") + (s->Unprocessed() ? "1" : "0"));
  cancel();
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (Take(a, "addr", &f.addr)) continue;
    if (Take(a, "authority", &f.authority)) continue;
    if (Take(a, "ca", &f.ca)) continue;
    if (Take(a, "method", &f.method)) continue;
    if (Take(a, "md", &v)) {
      f.md.push_back(v);
      continue;
    }
    // Number flags share v as scratch space. The switches below must match the whole argument, so
    // "--serial=1" counts as unknown and exits with 2.
    if (Take(a, "timeout_ms", &v))
      f.timeout_ms = std::stol(v);
    else if (Take(a, "size", &v))
      f.size = std::stol(v);
    else if (Take(a, "streams", &v))
      f.streams = std::stol(v);
    else if (Take(a, "delay_ms", &v))
      f.delay_ms = std::stol(v);
    else if (Take(a, "hold_ms", &v))
      f.hold_ms = std::stol(v);
    else if (Take(a, "keepalive_ms", &v))
      f.keepalive_ms = std::stol(v);
    else if (Take(a, "keepalive_timeout_ms", &v))
      f.keepalive_timeout_ms = std::stol(v);
    else if (a == "--permit_without_stream")
      f.permit = true;
    else if (a == "--no_send")
      f.no_send = true;
    else if (a == "--fixed_window")
      f.fixed_window = true;
    else if (a == "--serial")
      f.serial = true;
    else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  t::ConnectOptions opts;
  opts.UserAgent = "zarn-c++/probe";
  if (!f.ca.empty()) {
    auto [creds, cerr] = zarn::credentials::NewClientTLSFromFile(f.ca, "");
    if (cerr) {
      // A set-up failure is a result for the tests to check, so it goes to stdout and the exit
      // code stays 0.
      Print("transport error: " + cerr.Text());
      return 0;
    }
    opts.TransportCredentials = creds;
  }
  if (f.fixed_window) {
    // 65535 bytes is the initial window HTTP/2 itself defines.
    opts.InitialWindowSize = 65535;
    opts.InitialConnWindowSize = 65535;
  }
  opts.KeepaliveParams.Time = std::chrono::milliseconds(f.keepalive_ms);
  opts.KeepaliveParams.Timeout = std::chrono::milliseconds(f.keepalive_timeout_ms);
  opts.KeepaliveParams.PermitWithoutStream = f.permit;
  t::TargetInfo target;
  target.Addr = f.addr;
  target.Authority = f.authority.empty() ? f.addr : f.authority;
  // Declared before the transport because the close callback holds a reference to it; locals are
  // destroyed in reverse order, so it outlives made and tr.
  zarn::Event closed;
  // The 20 s limit covers only the connection attempt; the second context passed below has no
  // deadline.
  auto [connectCtx, cancelConnect] = zarn::WithTimeout(zarn::Background(), 20s);
  auto made = t::NewClientTransport(
      connectCtx, zarn::Background(), target, opts, [] {},
      [](t::GoAwayReason r) { Print("goaway reason " + std::to_string(int(r))); },
      [&closed] { closed.Fire(); });
  cancelConnect();
  if (made.second) {
    Print("transport error: " + made.second.Text());
    return 0;
  }
  std::shared_ptr<t::ClientTransport> tr = made.first;
  if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
  std::vector<std::thread> calls;
  // Serial calls run on the main thread. The others capture tr and f by reference, which holds
  // because every thread is joined before main returns. With --streams=0 the connection is opened
  // but no call is made.
  for (long i = 0; i < f.streams; ++i) {
    if (f.serial) {
      RunCall(tr, f);
    } else {
      calls.emplace_back([&] { RunCall(tr, f); });
    }
  }
  for (auto& c : calls) c.join();
  if (f.hold_ms > 0) {
    // Returns early if the close callback fires. It comes before the probe's own Close() below, so
    // that call cannot be what prints "closed".
    if (closed.Wait(zarn::Clock::now() + std::chrono::milliseconds(f.hold_ms))) Print("closed");
  }
  tr->Close();
  return 0;
}
