// SPDX-License-Identifier: Apache-2.0
// Our TLS client against our TLS server over loopback.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "zarn/credentials/credentials.h"

namespace zarn::credentials {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string TestData(const std::string& name) {
  return std::string(ZARN_TESTDATA_DIR) + "/" + name;
}

// Accepts connections, runs the server handshake on each and echoes what it reads.
class EchoServer {
 public:
  // Failures are stored in err instead of being thrown, and they leave listener_ null, so a test
  // has to check err before it calls Port() or Addr(). Port 0 in the default address lets the
  // system pick a free port.
  explicit EchoServer(const std::string& listen = "127.0.0.1:0") {
    auto [creds, cerr] = NewServerTLSFromFile(TestData("server1.pem"), TestData("server1.key"));
    if (cerr) {
      err = cerr;
      return;
    }
    creds_ = creds;
    auto [l, lerr] = ListenTCP(listen);
    if (lerr) {
      err = lerr;
      return;
    }
    listener_ = std::move(l);
    // Started last, because AcceptLoop uses listener_ and its workers use creds_ without a lock;
    // both must be set before the thread exists.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. Closing the listener makes Accept fail and ends AcceptLoop; once that
  // thread is joined, conns_ and workers_ can no longer grow. Closing the connections then wakes
  // workers blocked in Read, so the last joins can finish. After a failed constructor there is no
  // listener or thread, and both loops run over empty vectors.
  ~EchoServer() {
    if (listener_) listener_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<ConnPtr> conns;
    {
      // Only the copy is made under mu_. A worker still in its handshake needs the same mutex to
      // record its result before it can exit.
      std::lock_guard<std::mutex> l(mu_);
      conns = conns_;
    }
    for (auto& c : conns) c->Close();
    for (auto& t : workers_) t.join();
  }

  std::string Port() const { return SplitHostPort(listener_->ListenAddr().address).first.second; }
  std::string Addr() const { return listener_->ListenAddr().address; }
  // The server side's handshake results, once there are n (or after a bounded wait): the client
  // may finish its handshake before the server has.
  std::vector<HandshakeResult> Results(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate is tested before the first wait, so results that arrived earlier are not
    // missed. On a timeout the shorter vector is returned, which is why callers check its size.
    cv_.wait_for(l, seconds(20), [&] { return results_.size() >= n; });
    return results_;
  }

  Error err;

 private:
  void AcceptLoop() {
    for (;;) {
      auto [raw, aerr] = listener_->Accept();
      if (aerr) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Registered before the worker starts, so the destructor can close a connection whose
        // handshake is still running.
        conns_.push_back(raw);
      }
      // A structured binding cannot be captured by name in C++17, hence the init-capture, which
      // also gives the worker its own copy.
      workers_.emplace_back([this, raw = raw] {
        // Bounds the handshake with a client that goes silent. It is lifted before the echo loop,
        // where a connection may idle until the client or the destructor closes it.
        raw->SetDeadline(Clock::now() + seconds(20));
        HandshakeResult r = creds_->ServerHandshake(raw);
        {
          std::lock_guard<std::mutex> l(mu_);
          // Failed handshakes are recorded too, so Results(n) counts attempts and not successes.
          results_.push_back(r);
        }
        cv_.notify_all();
        if (r.err) {
          raw->Close();
          return;
        }
        raw->SetDeadline(std::nullopt);
        std::vector<char> buf(32 * 1024);
        for (;;) {
          auto [n, rerr] = r.conn->Read(buf.data(), buf.size());
          // The bytes are echoed before rerr is looked at, so data returned together with an error
          // still goes back.
          if (n > 0 && r.conn->Write(buf.data(), n).second) break;
          if (rerr) break;
        }
        r.conn->Close();
      });
    }
  }

  std::shared_ptr<TransportCredentials> creds_;
  std::unique_ptr<Listener> listener_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor only, joined after it
  std::mutex mu_;
  std::condition_variable cv_;            // signalled when results_ grows
  std::vector<ConnPtr> conns_;            // guarded by mu_
  std::vector<HandshakeResult> results_;  // guarded by mu_
};

struct Client {
  // Stays null when loading the CA file or dialing failed; otherwise it is the connection beneath
  // hs.conn.
  ConnPtr raw;
  HandshakeResult hs;
};

// Any failure, from loading the CA file to the handshake itself, ends up in hs.err, so callers
// have one place to check. With an empty override_name the server's certificate is verified
// against the host in authority.
Client Connect(const std::string& addr, const std::string& authority,
               const std::string& override_name) {
  Client c;
  auto [creds, cerr] = NewClientTLSFromFile(TestData("ca.pem"), override_name);
  if (cerr) {
    c.hs.err = cerr;
    return c;
  }
  auto [raw, derr] = DialTCP(Background(), addr);
  if (derr) {
    c.hs.err = derr;
    return c;
  }
  c.raw = raw;
  // A cancellable context, as a dial has; the raw connection's deadline bounds a hang.
  auto [ctx, cancel] = WithCancel(Background());
  raw->SetDeadline(Clock::now() + seconds(20));
  c.hs = creds->ClientHandshake(ctx, authority, raw);
  raw->SetDeadline(std::nullopt);
  // Cancelled only once the handshake has returned. The tests go on using the connection
  // afterwards, so it must not depend on this context.
  cancel();
  if (c.hs.err) raw->Close();  // the handshake leaves that to us
  return c;
}

// The error of ReadFull is dropped: if the stream ends or fails early, the string is cut to the
// bytes that arrived, and the caller notices by comparing content or length.
std::string ReadN(Conn& c, size_t n) {
  std::string s(n, '\0');
  auto [got, err] = ReadFull(c, s.data(), n);
  s.resize(got);
  return s;
}

TEST(TLSLoopbackTest, HandshakeStateAndEchoBothWays) {
  EchoServer srv;
  ASSERT_FALSE(srv.err) << srv.err.Text();
  Client c = Connect(srv.Addr(), "localhost:" + srv.Port(), "");
  ASSERT_FALSE(c.hs.err) << c.hs.err.Text();

  auto info = std::dynamic_pointer_cast<TLSInfo>(c.hs.auth_info);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->AuthType(), "tls");
  EXPECT_TRUE(info->State.HandshakeComplete);
  EXPECT_EQ(info->State.NegotiatedProtocol, "h2");
  EXPECT_EQ(info->State.ServerName, "localhost");
  EXPECT_GE(info->State.Version, 0x0303);
  ASSERT_FALSE(info->State.PeerCertificates.empty());
  auto sv = std::dynamic_pointer_cast<TLSChannelzSecurityValue>(info->GetSecurityValue());
  // TLS sends the peer's own certificate first in its list, so entry 0 is the one to report.
  EXPECT_EQ(sv->RemoteCertificate, info->State.PeerCertificates[0]);
  // The socket stays reachable through TLS.
  EXPECT_EQ(c.hs.conn->SyscallFd(), c.raw->SyscallFd());
  EXPECT_EQ(c.hs.conn->RemoteAddr(), c.raw->RemoteAddr());

  auto results = srv.Results(1);
  ASSERT_EQ(results.size(), 1u);
  auto sinfo = std::dynamic_pointer_cast<TLSInfo>(results[0].auth_info);
  ASSERT_NE(sinfo, nullptr);
  EXPECT_EQ(sinfo->State.NegotiatedProtocol, "h2");
  EXPECT_EQ(sinfo->State.ServerName, "localhost");  // the SNI it received
  // The client was given a CA file but no certificate of its own, so the server has none to show.
  EXPECT_TRUE(sinfo->State.PeerCertificates.empty());

  // Several MiB each way, the client reading on one thread while it writes on another, with
  // gathered writes of many small buffers mixed in. A deadline bounds a hang.
  c.hs.conn->SetDeadline(Clock::now() + seconds(30));
  std::string plain;
  // The pattern repeats every 23 bytes, which shares no factor with power-of-two block sizes, so a
  // lost or swapped block of such a size shifts the letters and shows up in the comparison.
  for (int i = 0; i < 3 * 1024 * 1024; ++i) plain.push_back(static_cast<char>('a' + i % 23));
  std::vector<struct iovec> iov;
  for (size_t off = 0; off < plain.size(); off += 100) {
    // 3145728 bytes make 31457 buffers of 100 and a last one of 28, which the min() cuts to size.
    // The entries point into plain, so it must not change until Writev returns.
    iov.push_back({plain.data() + off, std::min<size_t>(100, plain.size() - off)});
  }
  std::string echoed;
  // Reading has to run beside the writes. The server does not read while its own echo write is
  // blocked, so a client that wrote everything first could fill the buffers both ways and stall
  // until the deadline.
  std::thread reader([&] { echoed = ReadN(*c.hs.conn, 2 * plain.size()); });
  auto [n1, e1] = c.hs.conn->Write(plain.data(), plain.size());
  auto [n2, e2] = c.hs.conn->Writev(iov.data(), static_cast<int>(iov.size()));
  reader.join();
  EXPECT_FALSE(e1);
  EXPECT_FALSE(e2);
  EXPECT_EQ(n1, plain.size());
  EXPECT_EQ(n2, plain.size());
  ASSERT_EQ(echoed.size(), 2 * plain.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 6 MiB each.
  EXPECT_TRUE(echoed == plain + plain);
  c.hs.conn->Close();
}

TEST(TLSLoopbackTest, VerifiesTheServerName) {
  EchoServer srv;
  ASSERT_FALSE(srv.err) << srv.err.Text();
  struct Case {
    std::string authority, override_name, err;
  };
  const std::string port = srv.Port();
  const Case cases[] = {
      {"localhost:" + port, "", ""},
      {"127.0.0.1:" + port, "", ""},  // verified against the IP address
      {"ignored.example:" + port, "foo.test.zarn.example", ""},
      {"ignored.example:" + port, "127.0.0.1", ""},
      {"localhost", "", ""},  // no ':' at all: the whole authority
      {"wrong.example:" + port, "", "tls: failed to verify certificate: hostname mismatch"},
      {"localhost:" + port, "wrong.example",
       "tls: failed to verify certificate: hostname mismatch"},
      {"127.0.0.2:" + port, "", "tls: failed to verify certificate: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority + " / " + c.override_name);
    Client cl = Connect(srv.Addr(), c.authority, c.override_name);
    if (c.err.empty()) {
      EXPECT_FALSE(cl.hs.err) << cl.hs.err.Text();
      if (cl.hs.conn) cl.hs.conn->Close();
    } else {
      EXPECT_EQ(cl.hs.err.Text(), c.err);
      EXPECT_EQ(cl.hs.conn, nullptr);
    }
  }
}

TEST(TLSLoopbackTest, BracketedIPv6AuthorityVerifiesTheIPAddress) {
  EchoServer srv("[::1]:0");
  if (srv.err) GTEST_SKIP() << "no IPv6 loopback: " << srv.err.Text();
  // With a port, in brackets alone, and bare: each form must come down to the address ::1. The
  // explicit std::string values give the braced list the single element type that the loop has to
  // deduce.
  for (const std::string& authority :
       {"[::1]:" + srv.Port(), std::string("[::1]"), std::string("::1")}) {
    Client c = Connect(srv.Addr(), authority, "");
    EXPECT_FALSE(c.hs.err) << authority << ": " << c.hs.err.Text();
    if (c.hs.conn) c.hs.conn->Close();
  }
}

TEST(TLSLoopbackTest, ABlockedReaderDoesNotStopAWriter) {
  EchoServer srv;
  ASSERT_FALSE(srv.err) << srv.err.Text();
  Client c = Connect(srv.Addr(), "localhost:" + srv.Port(), "");
  ASSERT_FALSE(c.hs.err) << c.hs.err.Text();
  c.hs.conn->SetDeadline(Clock::now() + seconds(30));
  // The reader blocks first with nothing to read; the write must still go out, and the reader
  // then gets its echo.
  std::string got;
  // If a pending Read held something that Write needs, neither could move on: the reader waits for
  // an echo that only the write can cause.
  std::thread reader([&] { got = ReadN(*c.hs.conn, 5); });
  auto [n, err] = c.hs.conn->Write("hello", 5);
  reader.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(got, "hello");
  c.hs.conn->Close();
}

TEST(TLSLoopbackTest, DeadlinesAndCloseReachThroughTLS) {
  EchoServer srv;
  ASSERT_FALSE(srv.err) << srv.err.Text();
  Client c = Connect(srv.Addr(), "localhost:" + srv.Port(), "");
  ASSERT_FALSE(c.hs.err) << c.hs.err.Text();
  char buf[16];
  c.hs.conn->SetReadDeadline(Clock::now() + milliseconds(30));
  // The server sends nothing before it receives something, so only the deadline can end this read.
  EXPECT_EQ(c.hs.conn->Read(buf, sizeof buf).second, ErrDeadline());
  // Nothing is lost by a timed-out read.
  c.hs.conn->SetReadDeadline(Clock::now() + seconds(20));
  ASSERT_FALSE(c.hs.conn->Write("ping", 4).second);
  EXPECT_EQ(ReadN(*c.hs.conn, 4), "ping");

  Error read_err;
  // Close may come before this Read starts or while it blocks; the result must be ErrClosed in
  // both cases. buf belongs to the reader until the join.
  std::thread reader([&] { read_err = c.hs.conn->Read(buf, sizeof buf).second; });
  c.hs.conn->Close();
  reader.join();
  EXPECT_EQ(read_err, ErrClosed());
  EXPECT_EQ(c.hs.conn->Write("x", 1).second, ErrClosed());
  // A second Close is allowed and reports no error.
  EXPECT_FALSE(c.hs.conn->Close());
}

TEST(TLSLoopbackTest, PeerCloseIsEOF) {
  auto cr = NewServerTLSFromFile(TestData("server1.pem"), TestData("server1.key"));
  ASSERT_FALSE(cr.second);
  auto lr = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lr.second);
  auto creds = cr.first;
  // lr keeps ownership; the server thread borrows the pointer, so lr has to outlive the join.
  Listener* l = lr.first.get();
  std::thread server([&] {
    auto [raw, aerr] = l->Accept();
    if (aerr) return;
    auto r = creds->ServerHandshake(raw);
    if (r.err) {
      raw->Close();
      return;
    }
    r.conn->Write("bye", 3);
    r.conn->Close();  // sends close_notify
  });
  Client c = Connect(l->ListenAddr().address, "localhost", "");
  ASSERT_FALSE(c.hs.err) << c.hs.err.Text();
  c.hs.conn->SetReadDeadline(Clock::now() + seconds(20));
  EXPECT_EQ(ReadN(*c.hs.conn, 3), "bye");
  char b;
  // The bytes written before the close must arrive first, and only then a clean end of stream
  // instead of a connection error.
  EXPECT_EQ(c.hs.conn->Read(&b, 1).second, ErrEOF());
  server.join();
  c.hs.conn->Close();
}

TEST(TLSLoopbackTest, ServerHandshakeEndsAtTheRawDeadline) {
  auto [creds, cerr] = NewServerTLSFromFile(TestData("server1.pem"), TestData("server1.key"));
  ASSERT_FALSE(cerr);
  auto [l, lerr] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr);
  // The system completes a loopback connect from the listen backlog, so dialing before Accept
  // works on a single thread.
  auto [silent, derr] = DialTCP(Background(), l->ListenAddr().address);
  ASSERT_FALSE(derr);
  auto [raw, aerr] = l->Accept();
  ASSERT_FALSE(aerr);
  raw->SetDeadline(Clock::now() + milliseconds(50));
  auto start = Clock::now();
  // The peer never sends its first handshake message, so the 50 ms deadline on raw is what ends
  // this call. The 5 s limit below leaves room for a slow machine.
  HandshakeResult r = creds->ServerHandshake(raw);
  EXPECT_EQ(r.err, ErrDeadline());
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ(r.conn, nullptr);
  raw->Close();
  silent->Close();
}

// A client handshake with a peer that never answers ends with its context's error, and the
// raw connection stays usable for the caller to close.
TEST(TLSLoopbackTest, ClientHandshakeEndsWithItsContext) {
  auto [l, lerr] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lerr);
  auto [raw, derr] = DialTCP(Background(), l->ListenAddr().address);
  ASSERT_FALSE(derr);
  auto [silent, aerr] = l->Accept();
  ASSERT_FALSE(aerr);
  // No server certificate ever arrives in this test, so verification is never reached.
  auto creds = NewClientTLSFromCert(nullptr, "localhost");
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(50));
  auto start = Clock::now();
  HandshakeResult r = creds->ClientHandshake(ctx, "localhost:1", raw);
  // The context's own error, unlike the connection's ErrDeadline in the server test above. No
  // deadline is set on raw, so only the context can end the wait.
  EXPECT_EQ(r.err, ErrDeadlineExceeded()) << r.err.Text();
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_EQ(r.conn, nullptr);
  cancel();
  raw->Close();
  silent->Close();
}

TEST(TLSLoopbackTest, PlaintextPeerFailsTheHandshake) {
  auto lr = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lr.second);
  Listener* l = lr.first.get();
  std::thread server([&] {
    auto [raw, aerr] = l->Accept();
    if (aerr) return;
    const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    // The - 1 leaves out the string's terminating NUL.
    raw->Write(reply, sizeof reply - 1);
    raw->Close();
  });
  Client c = Connect(l->ListenAddr().address, "localhost", "");
  server.join();
  ASSERT_TRUE(c.hs.err);
  // rfind with position 0 is a starts-with test. The prefix shows that the handshake failed and
  // not the dial; the detail after it is left open.
  EXPECT_EQ(c.hs.err.Text().rfind("tls: handshake failed: ", 0), 0u) << c.hs.err.Text();
}

}  // namespace
}  // namespace zarn::credentials
