// SPDX-License-Identifier: Apache-2.0
// Test-only probe: dials a scripted peer on loopback and drives a loopyWriter through one
// scenario, with a minimal reader that turns the peer's SETTINGS, WINDOW_UPDATE and PING frames
// into control items. The peer (a python3-h2 script) checks what reaches the wire.
//
//   loopy_probe <port> <client|server> <scenario>
//
// Exits 0 once the peer closes the connection, 1 on a set-up failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "zarn/base/context.h"
#include "zarn/base/net.h"
#include "zarn/internal/transport/conn_framer.h"
#include "zarn/internal/transport/controlbuf.h"
#include "zarn/internal/transport/flowcontrol.h"
#include "zarn/internal/transport/loopy.h"

namespace t = zarn::internal::transport;
namespace h2 = zarn::internal::transport::http2;

namespace {

std::unique_ptr<t::headerFrame> Headers(uint32_t id, std::vector<h2::HeaderField> hf,
                                        bool endStream = false) {
  auto h = std::make_unique<t::headerFrame>();
  h->streamID = id;
  h->hf = std::move(hf);
  h->endStream = endStream;
  h->initStream = [](uint32_t) { return std::pair<bool, zarn::Error>{false, zarn::Error()}; };
  return h;
}

// One message: the 5-byte prefix plus as much body as fits the first frame in h, the rest in d.
std::unique_ptr<t::dataFrame> Message(uint32_t id, size_t len, bool last) {
  auto df = std::make_unique<t::dataFrame>();
  df->streamID = id;
  df->endStream = last;
  auto body = std::make_shared<std::string>(len, 'x');
  df->h.assign("\0\0\0\0\0", 5);
  df->h[1] = static_cast<char>(len >> 24);
  df->h[2] = static_cast<char>(len >> 16);
  df->h[3] = static_cast<char>(len >> 8);
  df->h[4] = static_cast<char>(len);
  size_t first = std::min(len, t::http2MaxFrameLen - 5);
  df->h.append(body->data(), first);
  df->d = body;
  df->dOff = first;
  df->dEnd = len;
  return df;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: loopy_probe <port> <client|server> <scenario>\n");
    return 2;
  }
  std::string port = argv[1];
  bool server = std::string(argv[2]) == "server";
  std::string scenario = argv[3];

  auto [conn, err] = zarn::DialTCP(zarn::Background(), "127.0.0.1:" + port);
  if (err) {
    std::fprintf(stderr, "dial: %s\n", err.Text().c_str());
    return 1;
  }
  t::framer fr(conn, 32 * 1024, 32 * 1024, h2::kDefaultMaxHeaderListSize);
  if (server) {
    char preface[24];
    if (auto [n, e] = zarn::ReadFull(*conn, preface, sizeof preface); e) return 1;
  } else {
    conn->Write(h2::kClientPreface.data(), h2::kClientPreface.size());
  }
  fr.fr().WriteSettings({});
  fr.Flush();

  auto cc = zarn::WithCancel(zarn::Background());
  zarn::CancelFunc cancel = cc.second;
  t::controlBuffer cbuf(cc.first);
  zarn::Event firstSettings;
  std::thread reader([&] {
    for (;;) {
      cbuf.throttle();
      auto [f, e] = fr.fr().ReadFrame();
      if (e) break;
      if (auto* s = f->As<h2::SettingsFrame>()) {
        if (s->IsAck()) continue;
        auto it = std::make_unique<t::incomingSettings>();
        for (const auto& x : s->settings) it->ss.push_back({static_cast<uint16_t>(x.id), x.val});
        cbuf.put(std::move(it));
        firstSettings.Fire();
      } else if (auto* w = f->As<h2::WindowUpdateFrame>()) {
        auto it = std::make_unique<t::incomingWindowUpdate>();
        it->streamID = w->stream_id();
        it->increment = w->increment;
        cbuf.put(std::move(it));
      } else if (auto* p = f->As<h2::PingFrame>()) {
        if (p->IsAck()) continue;
        auto it = std::make_unique<t::ping>();
        it->ack = true;
        it->data = p->data;
        cbuf.put(std::move(it));
      }
    }
    cancel();
  });

  t::loopyWriter loopy(server ? t::side::serverSide : t::side::clientSide, &fr, &cbuf, nullptr);
  std::thread writer([&] { loopy.run(); });

  // Items are queued only once the peer's first SETTINGS is applied, as a real transport would
  // have them.
  firstSettings.Wait(zarn::Clock::now() + std::chrono::seconds(10));
  std::vector<h2::HeaderField> req = {{":method", "POST"},
                                      {":scheme", "http"},
                                      {":path", "/svc/M"},
                                      {":authority", "localhost"},
                                      {"content-type", "application/zarn"},
                                      {"te", "trailers"}};
  if (scenario == "data40000") {
    cbuf.put(Headers(1, req));
    cbuf.put(Message(1, 40000, true));
  } else if (scenario == "window") {
    cbuf.put(Headers(1, req));
    cbuf.put(Message(1, 30000, true));
  } else if (scenario == "header40000") {
    auto hf = req;
    // Digits and letters in a pseudo-random order so Huffman coding saves little.
    std::string v;
    uint32_t x = 12345;
    for (int i = 0; i < 52000; ++i) {
      x = x * 1103515245 + 12345;
      v += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[(x >> 16) % 62];
    }
    hf.push_back({"x-big", v});
    cbuf.put(Headers(1, hf, true));
  } else if (scenario == "emptydata") {
    cbuf.put(Headers(1, req));
    auto df = std::make_unique<t::dataFrame>();
    df->streamID = 1;
    df->endStream = true;
    cbuf.put(std::move(df));
  } else if (scenario == "trailers") {
    // Server side: the peer opened stream 1.
    auto reg = std::make_unique<t::registerStream>();
    reg->streamID = 1;
    cbuf.put(std::move(reg));
    auto resp = std::make_unique<t::headerFrame>();
    resp->streamID = 1;
    resp->hf = {{":status", "200"}, {"content-type", "application/zarn"}};
    cbuf.put(std::move(resp));
    cbuf.put(Message(1, 30000, false));
    auto tr = std::make_unique<t::headerFrame>();
    tr->streamID = 1;
    tr->endStream = true;
    tr->hf = {{"zarn-status", "0"}, {"zarn-message", ""}};
    tr->cleanup = std::make_unique<t::cleanupStream>();
    tr->cleanup->streamID = 1;
    tr->cleanup->onWrite = [] {};
    cbuf.put(std::move(tr));
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  }

  reader.join();
  cbuf.finish();
  writer.join();
  return 0;
}
