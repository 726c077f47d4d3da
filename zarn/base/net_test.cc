// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/net.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace zarn {
namespace {

using std::chrono::milliseconds;

// A connected pair over loopback: client() dialled, server() accepted.
class ConnPair {
 public:
  // Accept and DialTCP both block, so Accept runs on a helper thread while this one dials the port
  // the listener picked. The join orders the thread's write of accepted before a test reads it.
  // When listening fails the constructor returns early and both client() and server() are null, so
  // a test that may meet this checks listen_err first.
  explicit ConnPair(const std::string& listen = "127.0.0.1:0") {
    auto [l, err] = ListenTCP(listen);
    if (err) {
      listen_err = err;
      return;
    }
    listener = std::move(l);
    std::thread t([this] { accepted = listener->Accept(); });
    dialled = DialTCP(Background(), listener->ListenAddr().address);
    t.join();
  }
  ConnPtr client() const { return dialled.first; }
  ConnPtr server() const { return accepted.first; }

  Error listen_err;
  std::unique_ptr<Listener> listener;
  std::pair<ConnPtr, Error> dialled;
  std::pair<ConnPtr, Error> accepted;
};

// ReadFull gathers the bytes however the stream splits them. Cutting the string to the count
// received means an early error gives a shorter string, not one padded with zero bytes.
std::string ReadN(Conn& c, size_t n) {
  std::string s(n, '\0');
  auto [got, err] = ReadFull(c, s.data(), n);
  s.resize(got);
  return s;
}

TEST(NetTest, DialEchoAndAddresses) {
  ConnPair p;
  ASSERT_FALSE(p.listen_err) << p.listen_err.Text();
  ASSERT_FALSE(p.dialled.second) << p.dialled.second.Text();
  ASSERT_FALSE(p.accepted.second) << p.accepted.second.Text();
  EXPECT_EQ(p.client()->RemoteAddr(), p.listener->ListenAddr());
  // Each end sees the other's address, which shows that the accepted connection is the one
  // dialled.
  EXPECT_EQ(p.client()->LocalAddr(), p.server()->RemoteAddr());
  EXPECT_EQ(p.client()->RemoteAddr().network, "tcp");
  EXPECT_GE(p.client()->SyscallFd(), 0);

  // srv is a copy of the shared pointer, so the thread holds its own reference to the connection.
  // The loop leaves at the first failed Read or Write.
  std::thread echo([srv = p.server()] {
    char buf[256];
    for (int i = 0; i < 1000; ++i) {
      auto [n, err] = srv->Read(buf, sizeof buf);
      if (err) return;
      if (srv->Write(buf, n).second) return;
    }
  });
  const std::string msg = "hello, loopback";
  auto [n, err] = p.client()->Write(msg.data(), msg.size());
  EXPECT_EQ(n, msg.size());
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadN(*p.client(), msg.size()), msg);

  // The peer's orderly close is EOF, not an error of ours.
  p.client()->Close();
  // The client's close ends the echo thread's Read, so this returns before the server side is
  // closed below.
  echo.join();
  char c;
  p.server()->Close();
  // The peer has closed too, yet once this side is closed its own ErrClosed() takes precedence
  // over ErrEOF().
  EXPECT_EQ(p.server()->Read(&c, 1).second, ErrClosed());
  EXPECT_EQ(p.client()->Write("x", 1).second, ErrClosed());
}

TEST(NetTest, PeerCloseIsEOFAndWriteAfterResetFailsWithoutSignal) {
  ConnPair p;
  ASSERT_FALSE(p.accepted.second);
  p.server()->Close();
  char c;
  auto [n, err] = p.client()->Read(&c, 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, ErrEOF());
  // Writing to a closed peer ends in a reset or broken pipe; MSG_NOSIGNAL keeps us alive.
  std::string chunk(64 * 1024, 'x');
  Error werr;
  // The first writes may succeed, because the kernel accepts the bytes before the peer's reset
  // comes back. The loop allows up to 100 chunks of 64 KiB, 6.25 MiB in all, for the failure to
  // show.
  for (int i = 0; i < 100 && !werr; ++i)
    werr = p.client()->Write(chunk.data(), chunk.size()).second;
  ASSERT_TRUE(werr);
  // rfind with position 0 is a prefix test. The tail is left open since it may name either a reset
  // or a broken pipe.
  EXPECT_EQ(werr.Text().rfind("write tcp " + p.client()->LocalAddr().address + "->", 0), 0u)
      << werr.Text();
}

TEST(NetTest, ReadDeadlineGivesErrDeadlinePromptlyAndKeepsData) {
  ConnPair p;
  ASSERT_FALSE(p.accepted.second);
  // Taken before the deadline is computed, so a Read that lasts until the deadline can't measure
  // under 50 ms.
  auto start = Clock::now();
  p.client()->SetReadDeadline(Clock::now() + milliseconds(50));
  char buf[8];
  auto [n, err] = p.client()->Read(buf, sizeof buf);
  auto took = Clock::now() - start;
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, ErrDeadline());
  EXPECT_EQ(err.Text(), "i/o timeout");
  EXPECT_EQ(err.Temporary(), std::optional<bool>(true));
  EXPECT_GE(took, milliseconds(50));
  EXPECT_LT(took, milliseconds(2000));

  // A passed deadline fails at once; clearing it makes the connection usable again.
  p.client()->SetReadDeadline(Clock::now() - milliseconds(1));
  EXPECT_EQ(p.client()->Read(buf, 1).second, ErrDeadline());
  p.client()->SetReadDeadline(std::nullopt);
  p.server()->Write("ab", 2);
  EXPECT_EQ(ReadN(*p.client(), 2), "ab");
}

TEST(NetTest, DeadlineSetWhileReadIsBlockedWakesIt) {
  ConnPair p;
  ASSERT_FALSE(p.accepted.second);
  Error got;
  std::thread reader([&] {
    char c;
    got = p.client()->Read(&c, 1).second;
  });
  // Whether the reader has blocked yet or not, the new deadline must end its Read.
  p.client()->SetReadDeadline(Clock::now());
  reader.join();
  EXPECT_EQ(got, ErrDeadline());
}

TEST(NetTest, CloseWakesBlockedReadAndAccept) {
  ConnPair p;
  ASSERT_FALSE(p.accepted.second);
  Error read_err;
  std::thread reader([&] {
    char c;
    read_err = p.client()->Read(&c, 1).second;
  });
  std::pair<ConnPtr, Error> acc;
  // The only connection dialled was already accepted by ConnPair, so this Accept has nothing to
  // return until the listener closes.
  std::thread acceptor([&] { acc = p.listener->Accept(); });
  p.client()->Close();
  p.listener->Close();
  reader.join();
  acceptor.join();
  EXPECT_EQ(read_err, ErrClosed());
  EXPECT_EQ(read_err.Text(), "use of closed network connection");
  EXPECT_EQ(acc.second, ErrClosed());
  EXPECT_FALSE(p.client()->Close());  // idempotent
  EXPECT_FALSE(p.listener->Close());
}

TEST(NetTest, WriteDeadlineAndCloseWakeABlockedWriter) {
  ConnPair p;
  ASSERT_FALSE(p.accepted.second);
  // Nobody reads the server side, so the socket buffers fill and the writer blocks.
  std::string chunk(1 << 20, 'w');
  p.client()->SetWriteDeadline(Clock::now() + milliseconds(50));
  Error err;
  size_t total = 0;
  // The deadline is one point in time shared by all the writes, not 50 ms for each. The bound of
  // 256 writes of 1 MiB keeps the loop finite if the deadline is never honoured.
  for (int i = 0; i < 256 && !err; ++i) {
    auto r = p.client()->Write(chunk.data(), chunk.size());
    total += r.first;
    err = r.second;
  }
  EXPECT_EQ(err, ErrDeadline());
  EXPECT_GT(total, 0u);

  p.client()->SetWriteDeadline(std::nullopt);
  Error closed_err;
  // The server side has still read nothing, so the buffers stay full and, with the deadline
  // cleared, only Close can end this Write.
  std::thread writer([&] { closed_err = p.client()->Write(chunk.data(), chunk.size()).second; });
  p.client()->Close();
  writer.join();
  EXPECT_EQ(closed_err, ErrClosed());
}

TEST(NetTest, WritevWritesEverything) {
  ConnPair p;
  ASSERT_FALSE(p.accepted.second);
  // More buffers than one writev takes, of uneven sizes, some empty, several MiB in all.
  std::vector<std::string> parts;
  std::string expect;
  for (int i = 0; i < 3000; ++i) {
    // Sizes run from 0 to 3999: i = 0 gives 0, i = 1 gives 3919, i = 2 gives 3838. The letter
    // changes with each part, so misplaced parts show up in the comparison.
    std::string s(static_cast<size_t>((i * 7919) % 4000), static_cast<char>('a' + i % 26));
    expect += s;
    parts.push_back(std::move(s));
  }
  // Built only after parts is complete: growing the vector moves its strings, and a short string's
  // data() may change when it moves.
  std::vector<struct iovec> iov;
  for (auto& s : parts) iov.push_back({s.data(), s.size()});

  std::string got;
  // Must run alongside Writev, which could otherwise fill the socket buffers and block with no
  // deadline to end it.
  std::thread reader([&] { got = ReadN(*p.server(), expect.size()); });
  auto [n, err] = p.client()->Writev(iov.data(), static_cast<int>(iov.size()));
  reader.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(n, expect.size());
  // A plain truth check keeps a mismatch from printing megabytes of text.
  EXPECT_TRUE(got == expect);
}

TEST(NetTest, DialClosedPortIsRefused) {
  auto [l, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err);
  // Copied out first, since the listener is gone after the reset.
  std::string addr = l->ListenAddr().address;
  l.reset();  // the port is free again, and nothing listens there
  auto [conn, derr] = DialTCP(Background(), addr);
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(derr.Text(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(NetTest, DialEndsWithTheContextsOwnError) {
  auto [l, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err);
  auto [cctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(DialTCP(cctx, l->ListenAddr().address).second, ErrCanceled());
  auto [dctx, dcancel] = WithDeadline(Background(), Clock::now() - milliseconds(1));
  EXPECT_EQ(DialTCP(dctx, l->ListenAddr().address).second, ErrDeadlineExceeded());
  dcancel();
  // A live context with a deadline still dials.
  auto [tctx, tcancel] = WithTimeout(Background(), std::chrono::seconds(10));
  // No thread is in Accept here; the kernel completes the handshake from the listen backlog.
  auto [conn, derr] = DialTCP(tctx, l->ListenAddr().address);
  EXPECT_FALSE(derr) << derr.Text();
  tcancel();
}

TEST(NetTest, DialByNameAndBadAddresses) {
  auto lr = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(lr.second);
  Listener* l = lr.first.get();
  auto [hp, serr] = SplitHostPort(l->ListenAddr().address);
  ASSERT_FALSE(serr);
  std::thread t([&] { l->Accept(); });
  // The name may also resolve to ::1, where this listener isn't; trying each address in turn still
  // reaches 127.0.0.1.
  auto [conn, derr] = DialTCP(Background(), "localhost:" + hp.second);
  t.join();
  EXPECT_FALSE(derr) << derr.Text();
  EXPECT_EQ(DialTCP(Background(), "127.0.0.1").second.Text(),
            "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST(NetTest, IPv6Loopback) {
  ConnPair p("[::1]:0");
  if (p.listen_err) GTEST_SKIP() << "no IPv6 loopback: " << p.listen_err.Text();
  ASSERT_FALSE(p.dialled.second) << p.dialled.second.Text();
  EXPECT_EQ(p.listener->ListenAddr().address.rfind("[::1]:", 0), 0u);
  EXPECT_EQ(p.client()->RemoteAddr(), p.listener->ListenAddr());
}

TEST(NetTest, SplitAndJoinHostPort) {
  // An empty err means the split must succeed; host and port are compared only then.
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"localhost:80", "localhost", "80", ""},
      {"127.0.0.1:0", "127.0.0.1", "0", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:8", "fe80::1%eth0", "8", ""},
      {":8080", "", "8080", ""},
      {"host:", "host", "", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"a:b:c:443", "", "", "address a:b:c:443: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [hp, err] = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(hp.first, c.host);
      EXPECT_EQ(hp.second, c.port);
      // JoinHostPort adds brackets only around a host holding ':', so "[::1]:443" comes back
      // unchanged, while a bracketed name such as "[localhost]:80" would return as "localhost:80"
      // and is left out of the round trip.
      if (c.in[0] != '[' || c.host.find(':') != std::string::npos) {
        EXPECT_EQ(JoinHostPort(hp.first, hp.second), c.in);
      }
    } else {
      EXPECT_EQ(err.Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace zarn
