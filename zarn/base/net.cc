// SPDX-License-Identifier: Apache-2.0
#include "zarn/base/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "zarn/base/loop.h"

namespace zarn {
namespace {

// Provides TCP connections, listeners and dialling on non-blocking sockets whose waits go through
// IoWatch, so the same code serves tasks and plain threads. Dialling splits the address, resolves
// it, tries the results in turn and wraps the connected socket in a connection; listening does the
// same up to bind and listen, and Accept wraps what arrives. Blocking calls share one loop: check
// the closed flag, take Seq, make the system call, and on EAGAIN wait and start over. Close and
// the deadline setters store their state first and call Wake second, so a woken call finds the new
// state. The constant below stands for "no deadline" in the atomics.
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// A failed socket call: "<op> tcp <addr>: <syscall>: <reason>". Temporary for the errno values
// that may clear by themselves (interrupts, descriptor exhaustion, resets, time-outs).
class OpError final : public ErrorRep {
 public:
  OpError(std::string text, int err) : text_(std::move(text)), errno_(err) {}
  std::string Text() const override { return text_; }
  // Gives a definite answer for any errno: ECONNREFUSED or EPIPE, for example, take the default
  // branch and count as lasting.
  std::optional<bool> Temporary() const override {
    switch (errno_) {
      case EINTR:
      case EMFILE:
      case ENFILE:
      case EAGAIN:
      case ETIMEDOUT:
      case ECONNRESET:
      case ECONNABORTED:
        return true;
      default:
        return false;
    }
  }

 private:
  const std::string text_;
  const int errno_;
};

// The address is left out when empty, which gives "read tcp: read: <reason>" instead of "read tcp
// <addr>: read: <reason>". err comes in as a value, so nothing done here can change which failure
// is reported.
Error MakeOpError(const std::string& op, const std::string& addr, const char* syscall, int err) {
  std::string text = op + " tcp";
  if (!addr.empty()) text += " " + addr;
  text += ": ";
  text += syscall;
  text += ": ";
  text += ErrnoText(err);
  return Error(std::make_shared<OpError>(std::move(text), err));
}

// Packs an optional deadline into one integer so that it fits a lock-free atomic; FromNanos undoes
// it, with kNoDeadline standing for nullopt both ways.
int64_t ToNanos(std::optional<TimePoint> t) {
  if (!t) return kNoDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

std::optional<TimePoint> FromNanos(int64_t ns) {
  if (ns == kNoDeadline) return std::nullopt;
  return TimePoint(std::chrono::nanoseconds(ns));
}

// Uses the same clock and unit as ToNanos, so the two values can be compared directly.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The port is stored in network byte order, hence ntohs. An IPv6 scope is kept as a number:
// fe80::1 with scope 2 and port 80 gives "[fe80::1%2]:80". Families other than IPv4 and IPv6 give
// an empty string.
std::string SockaddrString(const struct sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (in6->sin6_scope_id != 0) host += "%" + std::to_string(in6->sin6_scope_id);
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return "";
}

// Asks the kernel for the bound address, so a socket bound to port 0 reports the port it really
// got. A failed call gives an empty Addr, not an error.
Addr LocalAddrOf(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return {};
  return Addr{"tcp", SockaddrString(reinterpret_cast<struct sockaddr*>(&ss))};
}

// Gives an empty Addr when the peer is already gone, since getpeername then fails. TCPConn calls
// this once, at construction, so its error texts can still name both ends after the connection
// breaks.
Addr RemoteAddrOf(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return {};
  return Addr{"tcp", SockaddrString(reinterpret_cast<struct sockaddr*>(&ss))};
}

// State shared between calls is limited to the watch and three atomics: the closed flag and one
// deadline per direction. Reads and writes take no lock; they reload these atomics on each turn of
// their loops, which is how Close or a new deadline reaches a call that is already waiting.
class TCPConn final : public Conn {
 public:
  // Takes the connected, non-blocking fd inside its watch.
  explicit TCPConn(std::shared_ptr<IoWatch> watch)
      : watch_(std::move(watch)),
        fd_(watch_->fd()),
        local_(LocalAddrOf(fd_)),
        remote_(RemoteAddrOf(fd_)) {
    // The result of setsockopt is not checked: a connection without the option still carries data,
    // only with other timing.
    int one = 1;
    // Frames are written whole, often small; Nagle would only add latency.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // Only the last owner runs this, so no thread is inside a call any more; the watch closes the
  // fd where no event can name it afterwards.
  ~TCPConn() override = default;

  IOResult Read(void* buf, size_t n) override {
    // Without this, recv with a zero length would return 0 and be taken for the end of the stream
    // below.
    if (n == 0) return {0, Error()};
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed()};
      int64_t deadline = read_deadline_.load(std::memory_order_acquire);
      // Tested before recv, so a deadline that has passed fails the call even when data is
      // waiting.
      if (deadline != kNoDeadline && NowNanos() >= deadline) return {0, ErrDeadline()};
      // Must come before recv. If data arrives after recv reports EAGAIN but before Wait, the
      // readiness is newer than seq and Wait returns; a seq taken after recv could miss it and
      // sleep on.
      uint64_t seq = watch_->Seq(IoWatch::kRead);
      ssize_t r = recv(fd_, buf, n, MSG_DONTWAIT);
      if (r > 0) return {static_cast<size_t>(r), Error()};
      // Tested again before the result is read: the shutdown in Close makes recv return 0, which
      // would otherwise be reported as the peer's end of stream.
      if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed()};
      if (r == 0) return {0, ErrEOF()};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {0, MakeOpError("read", Route(), "read", errno)};
      }
      // The result is not needed. Whether the fd became ready, Wake was called or the deadline
      // passed, the next turn checks all three itself.
      watch_->Wait(IoWatch::kRead, seq, FromNanos(deadline));
    }
  }

  IOResult Write(const void* buf, size_t n) override {
    struct iovec iov = {const_cast<void*>(buf), n};
    return WriteAll(&iov, 1, "write");
  }

  IOResult Writev(const struct iovec* iov, int count) override {
    return WriteAll(iov, count, "writev");
  }

  Error Close() override {
    // Only the first Close acts; later ones return no error. The flag is set before shutdown and
    // Wake so that a call woken by either finds it and returns ErrClosed.
    if (closed_.exchange(true, std::memory_order_acq_rel)) return Error();
    // shutdown() wakes every blocked call and tells the peer; the fd stays ours until the
    // destructor so no thread can poll a descriptor number that was reused.
    shutdown(fd_, SHUT_RDWR);
    // Needed besides shutdown for waiters that must return without relying on a socket event.
    watch_->Wake();
    return Error();
  }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  Error SetDeadline(std::optional<TimePoint> t) override {
    // The result can be dropped because SetWriteDeadline makes the same closed check and returns
    // its outcome.
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(std::optional<TimePoint> t) override {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed();
    read_deadline_.store(ToNanos(t), std::memory_order_release);
    // A blocked Read wakes and re-reads the deadline.
    watch_->Wake();
    return Error();
  }
  Error SetWriteDeadline(std::optional<TimePoint> t) override {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed();
    write_deadline_.store(ToNanos(t), std::memory_order_release);
    // Wakes blocked readers too, since Wake has no direction; they find their own deadline
    // unchanged and wait again.
    watch_->Wake();
    return Error();
  }

  int SyscallFd() const override { return fd_; }

 private:
  std::string Route() const { return local_.address + "->" + remote_.address; }

  // Sends the whole vector or returns an error together with the bytes the kernel took before it,
  // so a caller can see a partial write. The caller's iovec array is not modified. A vector with
  // nothing but empty entries returns 0 and no error without touching the socket.
  IOResult WriteAll(const struct iovec* iov, int count, const char* syscall) {
    // Our own copy of the vector, advanced past what the kernel took after each partial write.
    std::vector<struct iovec> rest(iov, iov + count);
    // Index of the first entry not fully sent; total counts bytes over all turns of the loop.
    size_t idx = 0;
    size_t total = 0;
    while (idx < rest.size() && rest[idx].iov_len == 0) ++idx;
    while (idx < rest.size()) {
      if (closed_.load(std::memory_order_acquire)) return {total, ErrClosed()};
      int64_t deadline = write_deadline_.load(std::memory_order_acquire);
      if (deadline != kNoDeadline && NowNanos() >= deadline) return {total, ErrDeadline()};
      struct msghdr msg;
      std::memset(&msg, 0, sizeof msg);
      msg.msg_iov = &rest[idx];
      // sendmsg refuses more than IOV_MAX entries at once, so a longer vector goes out over
      // several turns.
      msg.msg_iovlen = std::min<size_t>(rest.size() - idx, IOV_MAX);
      // Taken before sendmsg for the same reason as in Read: buffer space freed between EAGAIN and
      // Wait must not be missed.
      uint64_t seq = watch_->Seq(IoWatch::kWrite);
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the
      // default SIGPIPE would end the process.
      ssize_t r = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) {
        size_t done = static_cast<size_t>(r);
        total += done;
        // Skips entries that were sent completely. With lengths 5, 0, 10 and 7 bytes taken, done
        // goes 7, 2, 2 and idx stops at 2; the last entry then starts 2 bytes further on with 8
        // left.
        while (idx < rest.size() && done >= rest[idx].iov_len) {
          done -= rest[idx].iov_len;
          ++idx;
        }
        if (done > 0) {
          rest[idx].iov_base = static_cast<char*>(rest[idx].iov_base) + done;
          rest[idx].iov_len -= done;
        }
        while (idx < rest.size() && rest[idx].iov_len == 0) ++idx;
        continue;
      }
      // After a local shutdown sendmsg fails with EPIPE; this check reports ErrClosed instead.
      if (closed_.load(std::memory_order_acquire)) return {total, ErrClosed()};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {total, MakeOpError("write", Route(), syscall, errno)};
      }
      watch_->Wait(IoWatch::kWrite, seq, FromNanos(deadline));
    }
    return {total, Error()};
  }

  // Constant after construction.
  const std::shared_ptr<IoWatch> watch_;  // owns the fd
  // Members are initialised in the order declared here, so fd_ must follow watch_, and the two
  // addresses must follow fd_.
  const int fd_;
  const Addr local_;
  const Addr remote_;

  std::atomic<bool> closed_{false};  // set once by Close; release/acquire with the calls
  // Nanoseconds on the steady clock, kNoDeadline for none.
  std::atomic<int64_t> read_deadline_{kNoDeadline};
  std::atomic<int64_t> write_deadline_{kNoDeadline};
};

// Follows the pattern of TCPConn with the closed flag alone: Accept has no deadline, so it waits
// until a connection comes, Close is called or accept4 fails.
class TCPListener final : public Listener {
 public:
  explicit TCPListener(int fd)
      : watch_(std::make_shared<IoWatch>(fd)), fd_(fd), addr_(LocalAddrOf(fd)) {}
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;
  ~TCPListener() override = default;

  std::pair<ConnPtr, Error> Accept() override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return {nullptr, ErrClosed()};
      uint64_t seq = watch_->Seq(IoWatch::kRead);
      int cfd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // The new fd goes straight into its own watch, which closes it with the connection. accept4
      // sets the non-blocking flag itself because Linux does not pass it on from the listening
      // socket.
      if (cfd >= 0) return {std::make_shared<TCPConn>(std::make_shared<IoWatch>(cfd)), Error()};
      // Shutdown of a listening socket makes accept4 fail, so a failure after Close has to be
      // reported as ErrClosed, not as a socket error.
      if (closed_.load(std::memory_order_acquire)) return {nullptr, ErrClosed()};
      int err = errno;
      // A connection that was reset while queued is not this listener's failure.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Running out of descriptors leaves through here with Temporary() true, so a caller can tell
      // it from a lasting failure and call Accept again.
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return {nullptr, MakeOpError("accept", addr_.address, "accept4", err)};
      }
      watch_->Wait(IoWatch::kRead, seq, std::nullopt);
    }
  }

  Error Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return Error();
    shutdown(fd_, SHUT_RDWR);
    watch_->Wake();
    return Error();
  }

  Addr ListenAddr() const override { return addr_; }

 private:
  const std::shared_ptr<IoWatch> watch_;  // owns the fd
  const int fd_;
  const Addr addr_;
  std::atomic<bool> closed_{false};
};

// Result of a name lookup run on a helper thread, shared with it so neither side dangles.
struct Lookup {
  Event done;
  std::vector<struct sockaddr_storage> addrs;  // written before done fires
  // Parallel to addrs: lens[i] is the real length of addrs[i], which connect and bind need.
  std::vector<socklen_t> lens;
  int gai_err = 0;
  // Errno of the failed lookup, meaningful only when gai_err is EAI_SYSTEM.
  int sys_err = 0;
};

// Blocks for as long as the resolver takes and does not fire done; a caller that runs it on
// another thread must do that afterwards. An empty host is passed as null, which means the
// wildcard addresses with AI_PASSIVE and loopback without it.
void RunLookup(const std::string& host, const std::string& port, int flags, Lookup* out) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  struct addrinfo* res = nullptr;
  int r = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (r != 0) {
    out->gai_err = r;
    out->sys_err = errno;
    return;
  }
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    // Copied by value because the list is freed below; sockaddr_storage is large enough for both
    // families accepted here.
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out->addrs.push_back(ss);
    out->lens.push_back(ai->ai_addrlen);
  }
  freeaddrinfo(res);
}

// The last branch covers a lookup that succeeded but left no IPv4 or IPv6 address. Only EAI_AGAIN,
// the resolver's own "try again", is marked temporary.
Error LookupError(const std::string& op, const std::string& host, const Lookup& l) {
  std::string reason;
  if (l.gai_err == EAI_NONAME || l.gai_err == EAI_NODATA) {
    reason = "no such host";
  } else if (l.gai_err == EAI_SYSTEM) {
    reason = ErrnoText(l.sys_err);
  } else if (l.gai_err != 0) {
    reason = gai_strerror(l.gai_err);
  } else {
    reason = "no suitable address found";
  }
  bool temporary = l.gai_err == EAI_AGAIN;
  return Error::WithTemporary(op + " tcp: lookup " + host + ": " + reason, temporary);
}

bool IsNumericHost(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  // inet_pton does not accept a zone, so it is cut off first: "fe80::1%eth0" is tested as
  // "fe80::1". Without a '%', find gives npos and substr keeps the whole string.
  std::string h = host.substr(0, host.find('%'));
  return inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Starts a non-blocking connect to one address and waits until it finishes or the context ends.
// The error carries the address it is given, so DialTCP passes the resolved one.
std::pair<ConnPtr, Error> ConnectOne(const ContextPtr& ctx, const struct sockaddr_storage& ss,
                                     socklen_t len, const std::string& address) {
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {nullptr, MakeOpError("dial", address, "socket", errno)};
  auto watch = std::make_shared<IoWatch>(fd);  // closes fd on every failure below
  uint64_t seq = watch->Seq(IoWatch::kWrite);
  int r = connect(fd, reinterpret_cast<const struct sockaddr*>(&ss), len);
  // EINPROGRESS is the normal answer of a non-blocking socket. After EINTR the connect also goes
  // on in the background, so it is waited for in the same way and not repeated.
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
    return {nullptr, MakeOpError("dial", address, "connect", errno)};
  }
  if (r != 0) {
    // The end of the context wakes the wait, which then reports it.
    Context::OnDoneHandle done;
    // The callback holds its own reference to the watch, so the watch stays alive as long as the
    // callback can run.
    if (ctx->CanBeDone()) done = ctx->OnDone([watch] { watch->Wake(); });
    // Unregisters the callback on each way out of this block, the early returns included. It is
    // declared after done, so it is destroyed first, while the handle still exists.
    struct Stop {
      Context::OnDoneHandle& h;
      ~Stop() { h.Stop(); }
    } stop{done};
    for (;;) {
      if (Error e = ctx->Err()) return {nullptr, e};
      // Wait also returns for Wake, so the socket itself is asked, with a zero timeout. Poll
      // reports errors and hang-ups as well as POLLOUT, so a failed connect ends the loop too.
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 0) > 0) break;
      std::optional<TimePoint> deadline = ctx->Deadline();
      if (deadline && Clock::now() >= *deadline) {
        // The context's timer may lag its deadline by a moment; the deadline has passed.
        return {nullptr, ctx->Err() ? ctx->Err() : ErrDeadlineExceeded()};
      }
      watch->Wait(IoWatch::kWrite, seq, deadline);
      // Taken before the next poll, so readiness that comes between that poll and the next Wait is
      // not lost.
      seq = watch->Seq(IoWatch::kWrite);
    }
    // Leaving the loop means the connect has finished, not that it succeeded; SO_ERROR holds the
    // outcome, 0 for success.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return {nullptr, MakeOpError("dial", address, "connect", soerr)};
  }
  return {std::make_shared<TCPConn>(std::move(watch)), Error()};
}

}  // namespace

// Allocated once and never destroyed, so the reference stays valid even while static objects are
// torn down at exit. Reads and writes return it for their own deadlines; a dial that runs out of
// time returns ErrDeadlineExceeded instead.
const Error& ErrDeadline() {
  static const Error* e = new Error(Error::WithTemporary("i/o timeout", true).Lasting());
  return *e;
}

const Error& ErrClosed() {
  static const Error* e = new Error(Error::New("use of closed network connection").Lasting());
  return *e;
}

// Splits at the last ':'. "[::1]:80" gives "::1" and "80", while "::1:80" fails because a host
// with colons needs brackets. Either part may be empty, as in ":80", and the port is not checked
// to be a number.
std::pair<std::pair<std::string, std::string>, Error> SplitHostPort(const std::string& hostport) {
  auto fail = [&hostport](const char* why) {
    return std::pair<std::pair<std::string, std::string>, Error>{
        {}, Error::New("address " + hostport + ": " + why)};
  };
  size_t i = hostport.rfind(':');
  if (i == std::string::npos) return fail("missing port in address");
  std::string host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The port's ':' must directly follow ']'. "[::1]:80:90" is told it has too many colons,
    // "[::1]x:80" that the port is missing.
    if (end + 1 != i) {
      // Either ']' is followed by something other than the last ':' or there are more colons.
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    // The offsets step over the one legal bracket pair, so the searches below find only stray
    // brackets. For "[::1]:80", j is 1 and k is 5.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string::npos) return fail("unexpected ']' in address");
  return {{host, hostport.substr(i + 1)}, Error()};
}

// The inverse of SplitHostPort: a host with a colon gets brackets, so "::1" and "80" give
// "[::1]:80".
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::pair<ConnPtr, Error> DialTCP(const ContextPtr& ctx, const std::string& address) {
  if (Error e = ctx->Err()) return {nullptr, e};
  auto [hp, err] = SplitHostPort(address);
  if (err) return {nullptr, Error::New("dial tcp " + address + ": " + err.Text())};
  const std::string& host = hp.first;
  const std::string& port = hp.second;

  auto lookup = std::make_shared<Lookup>();
  if (host.empty() || IsNumericHost(host)) {
    // A numeric host needs no name service, and AI_NUMERICHOST rules one out, so this runs on the
    // calling thread.
    RunLookup(host, port, AI_NUMERICHOST, lookup.get());
    if (lookup->gai_err != 0 && !host.empty()) {
      return {nullptr, LookupError("dial", host, *lookup)};
    }
    if (host.empty()) {
      // No host: the local system, which getaddrinfo gives as the loopback addresses.
      lookup = std::make_shared<Lookup>();
      RunLookup("", port, 0, lookup.get());
    }
  } else {
    // The system resolver blocks; run it on its own thread so the context bounds the wait. The
    // thread owns a reference to the result and ends with the lookup.
    try {
      // Captures by value: when the context ends first, DialTCP returns while this thread still
      // uses host, port and the result.
      std::thread([lookup, host, port] {
        RunLookup(host, port, AI_ADDRCONFIG, lookup.get());
        // Must follow RunLookup: the waiter reads the result without a lock once done has fired.
        lookup->done.Fire();
      }).detach();
    } catch (const std::system_error& e) {
      return {nullptr, Error::New("dial tcp " + address + ": " + e.what())};
    }
    // Index 0 is the lookup; another result means the context ended. A context that can never be
    // done is left out of the wait.
    int which =
        ctx->CanBeDone() ? WaitAny({&lookup->done, &ctx->Done()}) : WaitAny({&lookup->done});
    if (which != 0) return {nullptr, ctx->Err() ? ctx->Err() : ErrCanceled()};
  }
  if (lookup->gai_err != 0 || lookup->addrs.empty()) {
    return {nullptr, LookupError("dial", host, *lookup)};
  }

  // Addresses are tried one after another in the resolver's order, all under the same context. If
  // none connects, the error of the first is returned, since that was the preferred address.
  Error first;
  for (size_t i = 0; i < lookup->addrs.size(); ++i) {
    std::string target = SockaddrString(reinterpret_cast<struct sockaddr*>(&lookup->addrs[i]));
    auto [conn, cerr] = ConnectOne(ctx, lookup->addrs[i], lookup->lens[i], target);
    if (!cerr) return {conn, Error()};
    // The end of the context applies to the remaining addresses as well, so there is no point in
    // trying them.
    if (cerr == ErrCanceled() || cerr == ErrDeadlineExceeded()) return {nullptr, cerr};
    if (!first) first = cerr;
  }
  return {nullptr, first};
}

std::pair<std::unique_ptr<Listener>, Error> ListenTCP(const std::string& address) {
  auto [hp, err] = SplitHostPort(address);
  if (err) return {nullptr, Error::New("listen tcp " + address + ": " + err.Text())};
  const std::string& host = hp.first;
  const std::string& port = hp.second;

  struct sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  socklen_t len = 0;
  // True only while the socket is the IPv6 wildcard; it allows the fallback to IPv4 and the
  // clearing of IPV6_V6ONLY below.
  bool dual_stack = false;
  if (host.empty()) {
    // Every interface: an IPv6 socket that also takes IPv4, where the machine has IPv6.
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    len = sizeof *in6;
    dual_stack = true;
    Lookup l;
    // Only the port of the result is used, which lets getaddrinfo translate a service name. It is
    // already in network byte order and is copied as it is.
    RunLookup("", port, AI_PASSIVE | AI_NUMERICHOST, &l);
    if (l.gai_err != 0 || l.addrs.empty()) return {nullptr, LookupError("listen", host, l)};
    uint16_t p = l.addrs[0].ss_family == AF_INET
                     ? reinterpret_cast<struct sockaddr_in*>(&l.addrs[0])->sin_port
                     : reinterpret_cast<struct sockaddr_in6*>(&l.addrs[0])->sin6_port;
    in6->sin6_port = p;
  } else {
    Lookup l;
    RunLookup(host, port, AI_PASSIVE | (IsNumericHost(host) ? AI_NUMERICHOST : 0), &l);
    if (l.gai_err != 0 || l.addrs.empty()) return {nullptr, LookupError("listen", host, l)};
    // A name with both families listens on its IPv4 address, which every client can reach.
    size_t pick = 0;
    for (size_t i = 0; i < l.addrs.size(); ++i) {
      if (l.addrs[i].ss_family == AF_INET) {
        pick = i;
        break;
      }
    }
    ss = l.addrs[pick];
    len = l.lens[pick];
  }

  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  // Only the wildcard falls back. A caller who named an IPv6 address gets the error, not a
  // listener on some other address.
  if (fd < 0 && dual_stack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: every IPv4 interface instead.
    uint16_t p = reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port;
    // The port had to be read out before this, because clearing ss wipes it.
    std::memset(&ss, 0, sizeof ss);
    auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = p;
    len = sizeof *in;
    // Keeps the IPv6-only option from being set on an IPv4 socket further down.
    dual_stack = false;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  }
  if (fd < 0) return {nullptr, MakeOpError("listen", address, "socket", errno)};
  int one = 1, zero = 0;
  // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Must be done before bind. The system default may be IPv6 only, in which case IPv4 clients
  // could not connect.
  if (dual_stack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(fd);
    return {nullptr, MakeOpError("listen", address, "bind", e)};
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    close(fd);
    return {nullptr, MakeOpError("listen", address, "listen", e)};
  }
  // From here the listener's watch owns the fd; until this point each failure has to close it by
  // hand.
  return {std::make_unique<TCPListener>(fd), Error()};
}

}  // namespace zarn
