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

namespace zarn {
namespace {

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// A failed socket call: "<op> tcp <addr>: <syscall>: <reason>". Temporary for the errno values
// that may clear by themselves (interrupts, descriptor exhaustion, resets, time-outs).
class OpError final : public ErrorRep {
 public:
  OpError(std::string text, int err) : text_(std::move(text)), errno_(err) {}
  std::string Text() const override { return text_; }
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

// strerror's text with a lower-case first letter, as the system's messages spell it.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error MakeOpError(const std::string& op, const std::string& addr, const char* syscall, int err) {
  std::string text = op + " tcp";
  if (!addr.empty()) text += " " + addr;
  text += ": ";
  text += syscall;
  text += ": ";
  text += ErrnoText(err);
  return Error(std::make_shared<OpError>(std::move(text), err));
}

int64_t ToNanos(std::optional<TimePoint> t) {
  if (!t) return kNoDeadline;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Waits for `events` on fd or for the wake eventfd, until the deadline (ns on the steady clock,
// kNoDeadline for none). Returns false when the deadline passed with neither ready.
bool WaitFd(int fd, short events, int wake_fd, int64_t deadline_ns) {
  struct pollfd fds[2];
  fds[0] = {fd, events, 0};
  fds[1] = {wake_fd, POLLIN, 0};
  for (;;) {
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (deadline_ns != kNoDeadline) {
      int64_t left = deadline_ns - NowNanos();
      if (left <= 0) return false;
      ts.tv_sec = static_cast<time_t>(left / 1000000000);
      ts.tv_nsec = static_cast<long>(left % 1000000000);
      tsp = &ts;
    }
    int r = ppoll(fds, 2, tsp, nullptr);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the caller's syscall report the real condition
  }
}

// Takes the pending wake-ups so the next poll blocks again.
void DrainEventFd(int efd) {
  uint64_t v;
  while (read(efd, &v, sizeof v) > 0) {
  }
}

void SignalEventFd(int efd) {
  uint64_t one = 1;
  // A full counter (never in practice) still leaves the fd readable, which is all that matters.
  ssize_t r = write(efd, &one, sizeof one);
  (void)r;
}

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

Addr LocalAddrOf(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return {};
  return Addr{"tcp", SockaddrString(reinterpret_cast<struct sockaddr*>(&ss))};
}

Addr RemoteAddrOf(int fd) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return {};
  return Addr{"tcp", SockaddrString(reinterpret_cast<struct sockaddr*>(&ss))};
}

class TCPConn final : public Conn {
 public:
  // Takes ownership of the connected, non-blocking fd and the two eventfds.
  TCPConn(int fd, int read_wake, int write_wake)
      : fd_(fd),
        read_wake_(read_wake),
        write_wake_(write_wake),
        local_(LocalAddrOf(fd)),
        remote_(RemoteAddrOf(fd)) {
    int one = 1;
    // Frames are written whole, often small; Nagle would only add latency.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // Only the last owner runs this, so no thread is inside a call any more.
  ~TCPConn() override {
    close(fd_);
    close(read_wake_);
    close(write_wake_);
  }

  IOResult Read(void* buf, size_t n) override {
    if (n == 0) return {0, Error()};
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed()};
      int64_t deadline = read_deadline_.load(std::memory_order_acquire);
      if (deadline != kNoDeadline && NowNanos() >= deadline) return {0, ErrDeadline()};
      ssize_t r = recv(fd_, buf, n, MSG_DONTWAIT);
      if (r > 0) return {static_cast<size_t>(r), Error()};
      if (closed_.load(std::memory_order_acquire)) return {0, ErrClosed()};
      if (r == 0) return {0, ErrEOF()};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {0, MakeOpError("read", Route(), "read", errno)};
      }
      if (WaitFd(fd_, POLLIN, read_wake_, deadline)) DrainEventFd(read_wake_);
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
    if (closed_.exchange(true, std::memory_order_acq_rel)) return Error();
    // shutdown() wakes every blocked call and tells the peer; the fd stays ours until the
    // destructor so no thread can poll a descriptor number that was reused.
    shutdown(fd_, SHUT_RDWR);
    SignalEventFd(read_wake_);
    SignalEventFd(write_wake_);
    return Error();
  }

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  Error SetDeadline(std::optional<TimePoint> t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(std::optional<TimePoint> t) override {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed();
    read_deadline_.store(ToNanos(t), std::memory_order_release);
    // A blocked Read re-reads the deadline after it drains the eventfd.
    SignalEventFd(read_wake_);
    return Error();
  }
  Error SetWriteDeadline(std::optional<TimePoint> t) override {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed();
    write_deadline_.store(ToNanos(t), std::memory_order_release);
    SignalEventFd(write_wake_);
    return Error();
  }

  int SyscallFd() const override { return fd_; }

 private:
  std::string Route() const { return local_.address + "->" + remote_.address; }

  IOResult WriteAll(const struct iovec* iov, int count, const char* syscall) {
    // Our own copy of the vector, advanced past what the kernel took after each partial write.
    std::vector<struct iovec> rest(iov, iov + count);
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
      msg.msg_iovlen = std::min<size_t>(rest.size() - idx, IOV_MAX);
      ssize_t r = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) {
        size_t done = static_cast<size_t>(r);
        total += done;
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
      if (closed_.load(std::memory_order_acquire)) return {total, ErrClosed()};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return {total, MakeOpError("write", Route(), syscall, errno)};
      }
      if (WaitFd(fd_, POLLOUT, write_wake_, deadline)) DrainEventFd(write_wake_);
    }
    return {total, Error()};
  }

  // Constant after construction.
  const int fd_;
  const int read_wake_;   // eventfd: Close and SetReadDeadline wake a blocked Read
  const int write_wake_;  // eventfd: Close and SetWriteDeadline wake a blocked Write
  const Addr local_;
  const Addr remote_;

  std::atomic<bool> closed_{false};  // set once by Close; release/acquire with the calls
  // Nanoseconds on the steady clock, kNoDeadline for none.
  std::atomic<int64_t> read_deadline_{kNoDeadline};
  std::atomic<int64_t> write_deadline_{kNoDeadline};
};

// Two eventfds for a new connection, or an error (descriptor exhaustion).
bool MakeWakeFds(int* a, int* b) {
  *a = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (*a < 0) return false;
  *b = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (*b < 0) {
    close(*a);
    return false;
  }
  return true;
}

class TCPListener final : public Listener {
 public:
  TCPListener(int fd, int wake) : fd_(fd), wake_(wake), addr_(LocalAddrOf(fd)) {}
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;
  ~TCPListener() override {
    close(fd_);
    close(wake_);
  }

  std::pair<ConnPtr, Error> Accept() override {
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return {nullptr, ErrClosed()};
      int cfd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd >= 0) {
        int a, b;
        if (!MakeWakeFds(&a, &b)) {
          int err = errno;
          close(cfd);
          return {nullptr, MakeOpError("accept", addr_.address, "eventfd", err)};
        }
        return {std::make_shared<TCPConn>(cfd, a, b), Error()};
      }
      if (closed_.load(std::memory_order_acquire)) return {nullptr, ErrClosed()};
      int err = errno;
      // A connection that was reset while queued is not this listener's failure.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return {nullptr, MakeOpError("accept", addr_.address, "accept4", err)};
      }
      if (WaitFd(fd_, POLLIN, wake_, kNoDeadline)) DrainEventFd(wake_);
    }
  }

  Error Close() override {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return Error();
    shutdown(fd_, SHUT_RDWR);
    SignalEventFd(wake_);
    return Error();
  }

  Addr ListenAddr() const override { return addr_; }

 private:
  const int fd_;
  const int wake_;
  const Addr addr_;
  std::atomic<bool> closed_{false};
};

// Result of a name lookup run on a helper thread, shared with it so neither side dangles.
struct Lookup {
  Event done;
  std::vector<struct sockaddr_storage> addrs;  // written before done fires
  std::vector<socklen_t> lens;
  int gai_err = 0;
  int sys_err = 0;
};

void RunLookup(const std::string& host, const std::string& port, int flags, Lookup* out) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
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
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out->addrs.push_back(ss);
    out->lens.push_back(ai->ai_addrlen);
  }
  freeaddrinfo(res);
}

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
  std::string h = host.substr(0, host.find('%'));
  return inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Signals an eventfd when a context ends, so a poll() on sockets can watch the context too.
class ContextWake {
 public:
  explicit ContextWake(const ContextPtr& ctx) : ctx_(ctx) {
    if (!ctx_->CanBeDone()) return;
    efd_ = std::make_shared<EventFd>();
    if (efd_->fd < 0) {
      efd_.reset();
      return;
    }
    std::shared_ptr<EventFd> efd = efd_;
    handle_ = ctx_->OnDone([efd] { SignalEventFd(efd->fd); });
  }
  ~ContextWake() {
    if (efd_) handle_.Stop();
  }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

  // -1 when the context can never end.
  int fd() const { return efd_ ? efd_->fd : -1; }

 private:
  struct EventFd {
    EventFd() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~EventFd() {
      if (fd >= 0) close(fd);
    }
    int fd;
  };
  ContextPtr ctx_;
  // Shared with the callback, which may still run on the cancelling thread after Stop().
  std::shared_ptr<EventFd> efd_;
  Context::OnDoneHandle handle_;
};

std::pair<ConnPtr, Error> ConnectOne(const ContextPtr& ctx, const ContextWake& wake,
                                     const struct sockaddr_storage& ss, socklen_t len,
                                     const std::string& address) {
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {nullptr, MakeOpError("dial", address, "socket", errno)};
  int r = connect(fd, reinterpret_cast<const struct sockaddr*>(&ss), len);
  if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
    int err = errno;
    close(fd);
    return {nullptr, MakeOpError("dial", address, "connect", err)};
  }
  if (r != 0) {
    int64_t deadline = ToNanos(ctx->Deadline());
    for (;;) {
      if (Error e = ctx->Err()) {
        close(fd);
        return {nullptr, e};
      }
      struct pollfd fds[2];
      fds[0] = {fd, POLLOUT, 0};
      fds[1] = {wake.fd(), POLLIN, 0};
      int nfds = wake.fd() >= 0 ? 2 : 1;
      struct timespec ts;
      struct timespec* tsp = nullptr;
      if (deadline != kNoDeadline) {
        int64_t left = deadline - NowNanos();
        if (left <= 0) {
          // The context's timer may lag its deadline by a moment; the deadline has passed.
          close(fd);
          return {nullptr, ctx->Err() ? ctx->Err() : ErrDeadlineExceeded()};
        }
        ts.tv_sec = static_cast<time_t>(left / 1000000000);
        ts.tv_nsec = static_cast<long>(left % 1000000000);
        tsp = &ts;
      }
      int pr = ppoll(fds, nfds, tsp, nullptr);
      if (pr < 0 && errno == EINTR) continue;
      if (pr > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) break;
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) {
      close(fd);
      return {nullptr, MakeOpError("dial", address, "connect", soerr)};
    }
  }
  int a, b;
  if (!MakeWakeFds(&a, &b)) {
    int err = errno;
    close(fd);
    return {nullptr, MakeOpError("dial", address, "eventfd", err)};
  }
  return {std::make_shared<TCPConn>(fd, a, b), Error()};
}

}  // namespace

const Error& ErrDeadline() {
  static const Error* e = new Error(Error::WithTemporary("i/o timeout", true));
  return *e;
}

const Error& ErrClosed() {
  static const Error* e = new Error(Error::New("use of closed network connection"));
  return *e;
}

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
    if (end + 1 != i) {
      // Either ']' is followed by something other than the last ':' or there are more colons.
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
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

  ContextWake wake(ctx);
  auto lookup = std::make_shared<Lookup>();
  if (host.empty() || IsNumericHost(host)) {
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
      std::thread([lookup, host, port] {
        RunLookup(host, port, AI_ADDRCONFIG, lookup.get());
        lookup->done.Fire();
      }).detach();
    } catch (const std::system_error& e) {
      return {nullptr, Error::New("dial tcp " + address + ": " + e.what())};
    }
    int which =
        ctx->CanBeDone() ? WaitAny({&lookup->done, &ctx->Done()}) : WaitAny({&lookup->done});
    if (which != 0) return {nullptr, ctx->Err() ? ctx->Err() : ErrCanceled()};
  }
  if (lookup->gai_err != 0 || lookup->addrs.empty()) {
    return {nullptr, LookupError("dial", host, *lookup)};
  }

  Error first;
  for (size_t i = 0; i < lookup->addrs.size(); ++i) {
    std::string target = SockaddrString(reinterpret_cast<struct sockaddr*>(&lookup->addrs[i]));
    auto [conn, cerr] = ConnectOne(ctx, wake, lookup->addrs[i], lookup->lens[i], target);
    if (!cerr) return {conn, Error()};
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
  bool dual_stack = false;
  if (host.empty()) {
    // Every interface: an IPv6 socket that also takes IPv4, where the machine has IPv6.
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    len = sizeof *in6;
    dual_stack = true;
    Lookup l;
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
  if (fd < 0 && dual_stack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: every IPv4 interface instead.
    uint16_t p = reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port;
    std::memset(&ss, 0, sizeof ss);
    auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = p;
    len = sizeof *in;
    dual_stack = false;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  }
  if (fd < 0) return {nullptr, MakeOpError("listen", address, "socket", errno)};
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len) != 0) {
    int e = errno;
    close(fd);
    return {nullptr, MakeOpError("listen", address, "bind", e)};
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    close(fd);
    return {nullptr, MakeOpError("listen", address, "listen", e)};
  }
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    close(fd);
    return {nullptr, MakeOpError("listen", address, "eventfd", e)};
  }
  return {std::make_unique<TCPListener>(fd, wake), Error()};
}

}  // namespace zarn
