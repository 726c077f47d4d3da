// SPDX-License-Identifier: Apache-2.0
// The generic HTTP/2 server against real clients (curl) on loopback: request fields, streamed
// bodies under manual flow control, declared and later-added trailers, the date header, and
// HTTP/1.x requests reaching the handler.
#include "zarn/internal/transport/httpserver/server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "zarn/base/net.h"
#include "zarn/internal/transport/http2/errors.h"

namespace zarn::internal::transport::httpserver {
namespace {

// Runs a Server on a loopback port in a background thread, drives it with curl and a Python h2
// script, and checks what the client printed or the handler read. The fixture gives each test its
// own server, and Handle picks a behaviour by request path, so a test chooses its scenario through
// the URL. ReadAll makes read failures visible as text: a clean EOF yields just the bytes, while
// another error is appended in angle brackets. The reset test cannot look at a response, so its
// handler passes the result through globals shared under resetMu.
std::string ReadAll(Body& b) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto [n, err] = b.Read(buf, sizeof buf);
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // kept.
    out.append(buf, n);
    if (err) return err == ErrEOF() ? out : out + "<" + err.Text() + ">";
  }
}

std::mutex resetMu;
CondVar resetCv;
// Non-empty means the /reset handler has finished reading. A failed read meets that even with no
// body bytes, because ReadAll adds the error text.
std::string resetResult;  // guarded by resetMu

void Handle(ResponseWriter& w, Request& r) {
  if (r.Path == "/echo") {
    std::string body = ReadAll(*r.body);
    w.header().Set("content-type", "application/x-echo");
    // Declares the trailer while the headers are still open; its value is set only after the body
    // has been written.
    w.header().Add("trailer", "X-Len");
    w.header().Suppress("date");
    w.WriteHeader(200);
    w.Flush();
    w.Write(body.data(), body.size());
    w.header().Set("x-len", std::to_string(body.size()));
    // The "trailer:" prefix marks a trailer that was not declared up front. The client is expected
    // to see it as plain "x-late: late".
    w.header().Set("trailer:x-late", "late");
  } else if (r.Path == "/info") {
    std::string s = r.Method + " " + std::to_string(r.ProtoMajor) + " " + r.Host + " " +
                    r.Headers.Get("x-a") + " " + (r.RemoteAddr.empty() ? "-" : "addr");
    w.Write(s.data(), s.size());
  } else if (r.Path == "/reset") {
    // Reads until the client resets the stream; the test sees what the read gave.
    std::string got = ReadAll(*r.body);
    std::lock_guard<std::mutex> l(resetMu);
    resetResult = got;
    resetCv.NotifyAll();
  } else if (r.Path == "/closed") {
    // Closing before reading forces the error path, and the error text then becomes the response
    // body.
    r.body->Close();
    std::string s = ReadAll(*r.body);
    w.Write(s.data(), s.size());
  }
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [lis, err] = ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    lis_ = std::move(lis);
    port_ = lis_->ListenAddr().address.substr(lis_->ListenAddr().address.rfind(':') + 1);
    server_ = std::make_unique<Server>(&Handle);
    serving_ = std::thread([this] { server_->Serve(*lis_); });
  }
  void TearDown() override {
    // Close has to come before join: Serve returns only once it is closed or accepting fails.
    server_->Close();
    serving_.join();
  }
  // Runs curl (bounded by --max-time) and gives what it printed.
  std::string Curl(const std::string& args) {
    // The string goes through a shell, so callers quote arguments that contain spaces. Stderr is
    // merged in, so curl's own complaints show up in a failed comparison.
    std::string cmd = "curl -s --max-time 10 " + args + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + port_ + path; }

  // Declared before server_ and therefore destroyed after it, as the server only borrows the
  // listener.
  std::unique_ptr<Listener> lis_;
  std::string port_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(HttpServerTest, RequestFieldsOverBothProtocols) {
  struct Case {
    std::string flags;
    std::string want;
  } cases[] = {
      {"--http2-prior-knowledge -X PUT", "PUT 2 127.0.0.1:" + port_ + " va addr"},
      {"--http1.1", "GET 1 127.0.0.1:" + port_ + " va addr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(Curl(c.flags + " -H 'X-A: va' " + Url("/info")), c.want);
  }
}

TEST_F(HttpServerTest, EchoesBodiesPastTheWindowsWithTrailers) {
  // 1 MiB: sixteen stream windows, so the body only arrives if reads credit flow control.
  std::string body(1 << 20, 'x');
  // Varies one byte in every 4093 ('a', 'l', 'w', 'h' and so on), so lost or swapped chunks change
  // the content and not just the length.
  for (size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('a' + i % 26);
  std::string path = ::testing::TempDir() + "/httpserver_body";
  std::ofstream(path, std::ios::binary) << body;
  // Headers and trailers go to stdout and the body to a file, so out can be searched without a
  // megabyte of payload in it.
  std::string out = Curl("--http2-prior-knowledge -D - -o " + path + ".out --data-binary @" + path +
                         " " + Url("/echo"));
  EXPECT_NE(out.find("HTTP/2 200"), std::string::npos) << out;
  EXPECT_NE(out.find("content-type: application/x-echo"), std::string::npos) << out;
  EXPECT_NE(out.find("trailer: X-Len"), std::string::npos) << out;
  EXPECT_NE(out.find("x-len: 1048576"), std::string::npos) << out;
  EXPECT_NE(out.find("x-late: late"), std::string::npos) << out;
  EXPECT_EQ(out.find("date:"), std::string::npos) << out;
  std::ifstream in(path + ".out", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared as a bool so that a mismatch prints the size received, not both bodies.
  EXPECT_TRUE(got == body) << got.size();
}

TEST_F(HttpServerTest, DateUnlessSuppressed) {
  EXPECT_NE(Curl("--http2-prior-knowledge -D - " + Url("/info")).find("date: "), std::string::npos);
}

TEST_F(HttpServerTest, ReadAfterCloseSaysTheHandlerClosedIt) {
  EXPECT_EQ(Curl("--http2-prior-knowledge --data-binary abc " + Url("/closed")),
            "<http2: request body closed by handler>");
}

TEST_F(HttpServerTest, ClientResetReadsAsAStreamError) {
  // python3-h2: part of a body, then RST_STREAM CANCEL.
  std::string script =
      "import socket, h2.connection\n"
      "s = socket.create_connection(('127.0.0.1', " +
      port_ +
      "), timeout=10)\n"
      "c = h2.connection.H2Connection()\n"
      "c.initiate_connection()\n"
      "c.send_headers(1, [(':method', 'POST'), (':scheme', 'http'), (':path', '/reset'),"
      " (':authority', 'x')])\n"
      "c.send_data(1, b'abc')\n"
      "c.reset_stream(1, 8)\n"
      "s.sendall(c.data_to_send())\n"
      "s.recv(100)\n";
  std::string path = ::testing::TempDir() + "/httpserver_reset.py";
  std::ofstream(path) << script;
  ASSERT_EQ(std::system(("timeout 10 /usr/bin/python3 " + path).c_str()), 0);
  std::unique_lock<std::mutex> l(resetMu);
  TimePoint end = Clock::now() + std::chrono::seconds(10);
  // The script may exit before the handler has stored its result, so this polls for up to 10 s.
  // The lock is released around each yield to let the handler in.
  while (resetResult.empty() && Clock::now() < end) {
    l.unlock();
    std::this_thread::yield();
    l.lock();
  }
  // Bytes still unread when the reset arrived are dropped with the stream.
  std::string err =
      "<" +
      http2::NewStreamError(1, http2::ErrCode::kCancel, "stream closed by the client").Text() + ">";
  EXPECT_TRUE(resetResult == err || resetResult == "abc" + err) << resetResult;
}

}  // namespace
}  // namespace zarn::internal::transport::httpserver
