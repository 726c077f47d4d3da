// SPDX-License-Identifier: Apache-2.0
// Connections: a byte stream with deadlines, addresses and access to the operating-system socket.
//
// Conn is what transports read and write. The TCP implementation uses a non-blocking socket with
// poll() on the fd plus a cancel eventfd, so Close() and deadlines wake a blocked Read or Write.
// A secured connection (TLS, dwex) implements Conn over a raw one and forwards SyscallFd() to it.
//
// Thread safety: one thread may Read while another Writes; Close and the deadline setters may be
// called from any thread at any time. Close is idempotent; the fd itself is released only when
// the last owner drops the Conn, so no thread ever polls a reused descriptor.
#ifndef ZARN_BASE_NET_H_
#define ZARN_BASE_NET_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "zarn/base/context.h"
#include "zarn/base/io.h"

namespace zarn {

// A network address as %v prints it: "host:port" ("[::1]:80" for IPv6).
struct Addr {
  std::string network;  // "tcp"; empty for no address
  std::string address;
  std::string String() const { return address; }
  bool empty() const { return address.empty(); }
  friend bool operator==(const Addr&, const Addr&) = default;
};

// The error a Read or Write returns when its deadline passed: "i/o timeout", temporary.
const Error& ErrDeadline();
// The error of an operation on a connection this side closed: "use of closed network connection".
const Error& ErrClosed();

class Conn : public Reader, public Writer {
 public:
  ~Conn() override = default;
  // Read/Write/Writev: see Reader and Writer. A passed deadline gives ErrDeadline(); Close()
  // gives ErrClosed(); the peer's orderly close gives ErrEOF() on Read. Other socket failures
  // read "read tcp <local>-><remote>: read: connection reset by peer" and the like, temporary for
  // resets, interrupts and descriptor exhaustion. Write and Writev write everything or fail, and
  // never raise SIGPIPE.
  // Closes the connection (shutdown() first, so blocked calls on other threads return). Idempotent.
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // Deadlines apply to calls in progress and later ones; nullopt clears.
  virtual Error SetDeadline(std::optional<TimePoint> t) = 0;
  virtual Error SetReadDeadline(std::optional<TimePoint> t) = 0;
  virtual Error SetWriteDeadline(std::optional<TimePoint> t) = 0;
  // The operating-system socket, or -1 when the connection offers none.
  virtual int SyscallFd() const { return -1; }
};

using ConnPtr = std::shared_ptr<Conn>;

// Thread safety: Close may be called from any thread and wakes a blocked Accept; the owner destroys
// the listener only once no thread is inside Accept.
class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection. After Close returns ErrClosed().
  virtual std::pair<ConnPtr, Error> Accept() = 0;
  // Stops accepting. Idempotent.
  virtual Error Close() = 0;
  virtual Addr ListenAddr() const = 0;
};

// Dials "host:port" over TCP; bounded by ctx (its deadline or cancel ends the attempt with the
// context's error itself, ErrCanceled() or ErrDeadlineExceeded()). Host names resolve through
// the system resolver; each address is tried in turn and the first failure is reported
// ("dial tcp 127.0.0.1:1: connect: connection refused"). Connections have TCP_NODELAY set.
std::pair<ConnPtr, Error> DialTCP(const ContextPtr& ctx, const std::string& address);
// Listens on "host:port" (":port" means every interface; port 0 picks a free one).
std::pair<std::unique_ptr<Listener>, Error> ListenTCP(const std::string& address);

// Splits "host:port", "[v6]:port"; an error for a missing port ("missing port in address").
std::pair<std::pair<std::string, std::string>, Error> SplitHostPort(const std::string& hostport);
// Joins with brackets around a host holding ':'.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace zarn

#endif  // ZARN_BASE_NET_H_
