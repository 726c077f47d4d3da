// SPDX-License-Identifier: Apache-2.0
// Our TLS client credentials against `openssl s_server` on a loopback port.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "zarn/credentials/credentials.h"

// Runs client handshakes against a live openssl server and, in one test, against a listener that
// never answers. SServer finds a port, spawns the process and waits until it reports that it
// accepts; Handshake then dials it and returns the raw connection beside the handshake result, so
// a test can check both. The tests read the negotiated state from TLSInfo, and some also fetch a
// page over the secured connection. A test must check ok() before it uses the address, because a
// failed start leaves the port empty.
extern char** environ;

namespace zarn::credentials {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string TestData(const std::string& name) {
  return std::string(ZARN_TESTDATA_DIR) + "/" + name;
}

// One `openssl s_server` process, stopped when this goes away.
class SServer {
 public:
  // Starts the server on a free loopback port; extra arguments are appended. Retries with
  // another port when the one picked was taken meanwhile.
  explicit SServer(const std::vector<std::string>& extra) {
    // port_ is set only after a successful start, so a non-empty value both ends the loop and
    // serves as the answer of ok().
    for (int attempt = 0; attempt < 5 && port_.empty(); ++attempt) {
      std::string port = FreePort();
      if (port.empty()) continue;
      if (Start(port, extra)) port_ = port;
    }
  }
  ~SServer() { Stop(); }

  bool ok() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + port_; }
  const std::string& output() const { return output_; }

 private:
  // Listening on port 0 lets the kernel choose. The listener is dropped on return so that openssl
  // can bind the port; another process may get there first, which the constructor's retries allow
  // for.
  static std::string FreePort() {
    auto [l, err] = ListenTCP("127.0.0.1:0");
    if (err) return "";
    return SplitHostPort(l->ListenAddr().address).first.second;
  }

  // Spawns the server and waits (bounded) for it to say it accepts.
  bool Start(const std::string& port, const std::vector<std::string>& extra) {
    // -www makes the server answer a GET with a status page, which FetchStatusPage relies on, and
    // -alpn h2 is what lets the tests expect "h2" as the negotiated protocol.
    std::vector<std::string> args = {"openssl", "s_server",
                                     "-alpn",   "h2",
                                     "-accept", "127.0.0.1:" + port,
                                     "-cert",   TestData("server1.pem"),
                                     "-key",    TestData("server1.key"),
                                     "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Standard error shares the pipe with standard output, so output_ also holds the reason for a
    // failed start, which the tests print.
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int r = posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, read returns 0 as soon as the child exits, rather than
    // the loop waiting out the full ten seconds.
    close(out[1]);
    if (r != 0) {
      close(out[0]);
      // After a failed spawn the content of pid_ is not a child of ours; -1 keeps Stop from
      // signalling it.
      pid_ = -1;
      return false;
    }
    out_fd_ = out[0];
    auto deadline = Clock::now() + seconds(10);
    std::string buf;
    while (Clock::now() < deadline) {
      struct pollfd p = {out_fd_, POLLIN, 0};
      // The deadline can pass between the loop test and this line, making the difference negative.
      // poll takes a negative timeout as "wait forever", so the call below uses at least 1 ms.
      int left = static_cast<int>(
          std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
      if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char chunk[512];
      ssize_t n = read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) break;  // it exited: most likely the port was taken
      output_.append(chunk, static_cast<size_t>(n));
      // The search covers all the output so far, since one read may end in "ACC" and the next
      // begin with "EPT".
      if (output_.find("ACCEPT") != std::string::npos) return true;
    }
    // Reached on timeout and on early exit alike. It reaps the child and closes the pipe, so the
    // next attempt starts with pid_ and out_fd_ unset.
    Stop();
    return false;
  }

  // Can be called repeatedly: both members return to -1, so the destructor does nothing more after
  // a failed start. waitpid blocks until the process has really ended and leaves no zombie.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_fd_ >= 0) {
      close(out_fd_);
      out_fd_ = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string port_;
  std::string output_;
};

// Forwards to a raw connection and fires `released` when the last owner lets it go, so a test can
// see that a handshake thread left nothing behind.
class TrackedConn final : public Conn {
 public:
  TrackedConn(ConnPtr raw, std::shared_ptr<Event> released)
      : raw_(std::move(raw)), released_(std::move(released)) {}
  // Runs when the last shared pointer to this wrapper goes, whichever thread held it; a handshake
  // thread still holding one keeps the event from firing.
  ~TrackedConn() override { released_->Fire(); }
  IOResult Read(void* buf, size_t n) override { return raw_->Read(buf, n); }
  IOResult Write(const void* buf, size_t n) override { return raw_->Write(buf, n); }
  Error Close() override { return raw_->Close(); }
  zarn::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  zarn::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetDeadline(std::optional<TimePoint> t) override { return raw_->SetDeadline(t); }
  Error SetReadDeadline(std::optional<TimePoint> t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(std::optional<TimePoint> t) override { return raw_->SetWriteDeadline(t); }

 private:
  ConnPtr raw_;
  std::shared_ptr<Event> released_;
};

// raw is kept apart from hs.conn because a failed handshake gives no hs.conn, yet the socket must
// still be closed. A null raw means that the failure came before or during the dial.
struct Dialled {
  ConnPtr raw;
  HandshakeResult hs;
};

Dialled Handshake(const std::string& ca_file, const std::string& override_name,
                  const std::string& addr, const std::string& authority) {
  Dialled d;
  auto [creds, err] = NewClientTLSFromFile(ca_file, override_name);
  if (err) {
    d.hs.err = err;
    return d;
  }
  auto [raw, derr] = DialTCP(Background(), addr);
  if (derr) {
    d.hs.err = derr;
    return d;
  }
  d.raw = raw;
  // A cancellable context runs the handshake on its own thread, as a dial does; the raw
  // connection's deadline bounds a hang.
  auto [ctx, cancel] = WithCancel(Background());
  raw->SetDeadline(Clock::now() + seconds(20));
  d.hs = creds->ClientHandshake(ctx, authority, raw);
  // The deadline was meant for the handshake alone; left in place, it would also cut off later
  // reads and writes on the same connection.
  raw->SetDeadline(std::nullopt);
  cancel();
  return d;
}

// Sends a request to the -www page and reads the whole answer (bounded by a deadline).
std::string FetchStatusPage(Conn& conn) {
  const std::string req = "GET / HTTP/1.0\r\n\r\n";
  if (conn.Write(req.data(), req.size()).second) return "";
  conn.SetReadDeadline(Clock::now() + seconds(20));
  std::string page;
  char buf[4096];
  // The answer has no length check: the server closes the connection at its end, so an error is
  // the normal way out. Bytes are appended before the error is looked at, because one Read may
  // return both. The count caps the page at 10000 * 4096 bytes.
  for (int i = 0; i < 10000; ++i) {
    auto [n, err] = conn.Read(buf, sizeof buf);
    page.append(buf, n);
    if (err) break;
  }
  return page;
}

TEST(TLSPeerTest, HandshakeNegotiatesH2AndCarriesData) {
  SServer srv({});
  ASSERT_TRUE(srv.ok()) << srv.output();
  Dialled d = Handshake(TestData("ca.pem"), "", srv.addr(), "localhost:" + srv.port());
  ASSERT_FALSE(d.hs.err) << d.hs.err.Text();
  auto info = std::dynamic_pointer_cast<TLSInfo>(d.hs.auth_info);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->State.NegotiatedProtocol, "h2");
  EXPECT_EQ(info->State.ServerName, "localhost");
  EXPECT_FALSE(info->State.PeerCertificates.empty());
  EXPECT_EQ(d.hs.conn->SyscallFd(), d.raw->SyscallFd());
  std::string page = FetchStatusPage(*d.hs.conn);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
  d.hs.conn->Close();
}

TEST(TLSPeerTest, TLS12SuiteHasItsStandardName) {
  SServer srv({"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
  ASSERT_TRUE(srv.ok()) << srv.output();
  Dialled d = Handshake(TestData("ca.pem"), "", srv.addr(), "localhost:" + srv.port());
  ASSERT_FALSE(d.hs.err) << d.hs.err.Text();
  auto info = std::dynamic_pointer_cast<TLSInfo>(d.hs.auth_info);
  ASSERT_NE(info, nullptr);
  // 0x0303 is the protocol's own number for TLS 1.2, and 0xc02f the registered number of the suite
  // that the server was started with. OpenSSL's name for it differs from the standard name checked
  // below.
  EXPECT_EQ(info->State.Version, 0x0303);
  EXPECT_EQ(info->State.CipherSuite, 0xc02f);
  auto v = std::dynamic_pointer_cast<TLSChannelzSecurityValue>(info->GetSecurityValue());
  EXPECT_EQ(v->StandardName, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(v->RemoteCertificate, info->State.PeerCertificates.at(0));
  EXPECT_EQ(info->State.NegotiatedProtocol, "h2");
  d.hs.conn->Close();
}

TEST(TLSPeerTest, VerificationFailures) {
  SServer srv({});
  ASSERT_TRUE(srv.ok()) << srv.output();
  struct Case {
    std::string name, ca, override_name, authority, err_prefix;
  };
  // Each case breaks one thing. The first has the right CA but an override that replaces
  // "localhost" as the name to verify; the second has the right name but a CA that did not sign
  // the chain, and its prefix stops before the detailed reason.
  const Case cases[] = {
      {"wrong server name", "ca.pem", "wrong.example", "localhost:" + srv.port(),
       "tls: failed to verify certificate: hostname mismatch"},
      {"wrong CA", "other_ca.pem", "", "localhost:" + srv.port(),
       "tls: failed to verify certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dialled d = Handshake(TestData(c.ca), c.override_name, srv.addr(), c.authority);
    ASSERT_TRUE(d.hs.err);
    EXPECT_EQ(d.hs.err.Text().rfind(c.err_prefix, 0), 0u) << d.hs.err.Text();
    EXPECT_EQ(d.hs.conn, nullptr);
    // The raw connection is still ours to close.
    ASSERT_NE(d.raw, nullptr);
    EXPECT_FALSE(d.raw->Close());
  }
}

TEST(TLSPeerTest, IPLiteralAuthorityVerifiesTheIPSAN) {
  SServer srv({});
  ASSERT_TRUE(srv.ok()) << srv.output();
  Dialled d = Handshake(TestData("ca.pem"), "", srv.addr(), "127.0.0.1:" + srv.port());
  ASSERT_FALSE(d.hs.err) << d.hs.err.Text();
  EXPECT_EQ(std::dynamic_pointer_cast<TLSInfo>(d.hs.auth_info)->State.NegotiatedProtocol, "h2");
  std::string page = FetchStatusPage(*d.hs.conn);
  EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
  d.hs.conn->Close();
}

TEST(TLSPeerTest, SilentServerEndsWithTheContextsError) {
  // A plain listener: the TCP connection completes, but nobody ever answers the ClientHello.
  auto lr = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lr.second);
  const std::string addr = lr.first->ListenAddr().address;
  auto [creds, cerr] = NewClientTLSFromFile(TestData("ca.pem"), "");
  ASSERT_FALSE(cerr);

  struct Case {
    std::string name;
    bool cancel;  // cancelled from another thread; otherwise a 200 ms deadline
  };
  for (const Case& c : {Case{"deadline", false}, Case{"cancel", true}}) {
    SCOPED_TRACE(c.name);
    auto [tcp, derr] = DialTCP(Background(), addr);
    ASSERT_FALSE(derr);
    auto released = std::make_shared<Event>();
    ConnPtr raw = std::make_shared<TrackedConn>(tcp, released);
    tcp.reset();

    ContextPtr ctx;
    CancelFunc cancel;
    if (c.cancel) {
      std::tie(ctx, cancel) = WithCancel(Background());
    } else {
      std::tie(ctx, cancel) = WithTimeout(Background(), milliseconds(200));
    }
    std::thread canceller;
    // The cancel may land before or during the handshake; the expected error is the same either
    // way, so the test needs no synchronisation.
    if (c.cancel) canceller = std::thread([cancel = cancel] { cancel(); });
    auto start = Clock::now();
    HandshakeResult r = creds->ClientHandshake(ctx, "localhost", raw);
    auto took = Clock::now() - start;
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_EQ(r.err, c.cancel ? ErrCanceled() : ErrDeadlineExceeded());
    EXPECT_EQ(r.conn, nullptr);
    EXPECT_EQ(r.auth_info, nullptr);
    if (!c.cancel) {
      EXPECT_EQ(r.err.Text(), "context deadline exceeded");
      // The context's 200 ms begin at WithTimeout, slightly before start is taken, so the measured
      // time may fall a little short of 200.
      EXPECT_GE(took, milliseconds(190));
    }
    EXPECT_LT(took, seconds(2));
    // Closing the raw connection ends the handshake still running on its thread, which then
    // lets go of the connection.
    raw->Close();
    // Drops the test's own reference. From here only the handshake thread can keep the wrapper
    // alive, so the wait below succeeds only if that thread lets go.
    raw.reset();
    EXPECT_TRUE(released->Wait(Clock::now() + seconds(10)));
  }
}

}  // namespace
}  // namespace zarn::credentials
