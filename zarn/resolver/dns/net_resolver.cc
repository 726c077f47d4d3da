// SPDX-License-Identifier: Apache-2.0
#include "zarn/resolver/dns/net_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "zarn/base/net.h"
#include "zarn/internal/zarnrand/zarnrand.h"

namespace zarn::resolver::dns {
namespace {

// The library's global set-up must not run twice at the same time, and lookups may start on
// several threads. The once_flag lets the first caller do it while others wait.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// An eventfd that a context's done callback writes, so the poll loop wakes when the context
// ends. Shared with the callback, which may still be running when the lookup has returned.
struct CancelFd {
  // Non-blocking, so that Fire cannot hold up the thread that ends the context.
  CancelFd() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CancelFd() {
    if (fd >= 0) close(fd);
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  void Fire() const {
    // An eventfd accepts only writes of eight bytes. The counter is not read back here, so the
    // descriptor stays readable and a Fire that comes before poll is not lost.
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
  }
  const int fd;
};

Error LookupError(const std::string& name, const std::string& why) {
  return Error::New("lookup " + name + ": " + why);
}

// A name that does not exist and a name without records of the wanted type look the same to
// callers: "lookup gone.test: no such host". Other failures keep the text of c-ares.
Error StatusError(const std::string& name, int status) {
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA) return LookupError(name, "no such host");
  return LookupError(name, ares_strerror(status));
}

// One c-ares channel for one lookup; destroyed when the lookup returns.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }

  // Makes the channel; `server` (an IP address and port) replaces the configured servers.
  Error Init(const std::string& name, const std::optional<sockaddr_storage>& server) {
    LibraryInit();
    struct ares_options opts;
    // Only the lookups field is filled in; the ARES_OPT_LOOKUPS mask tells c-ares to take that one
    // and leave the rest at its defaults.
    std::memset(&opts, 0, sizeof opts);
    // Host names come from the hosts file first, then from DNS, whatever the system's files say.
    char lookups[] = "fb";
    opts.lookups = lookups;
    int status = ares_init_options(&ch_, &opts, ARES_OPT_LOOKUPS);
    if (status != ARES_SUCCESS) {
      // Leaves nothing for the destructor to destroy after a failed set-up.
      ch_ = nullptr;
      return LookupError(name, ares_strerror(status));
    }
    if (server) {
      struct ares_addr_port_node node;
      // Zeroing also sets the next pointer to null, which makes this a list of exactly one server.
      std::memset(&node, 0, sizeof node);
      if (server->ss_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(&*server);
        node.family = AF_INET;
        node.addr.addr4 = sin->sin_addr;
        // ServerAddr stored the port in network byte order, while c-ares wants it in host order
        // here.
        node.udp_port = node.tcp_port = ntohs(sin->sin_port);
      } else {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&*server);
        node.family = AF_INET6;
        std::memcpy(&node.addr.addr6, &sin6->sin6_addr, sizeof sin6->sin6_addr);
        node.udp_port = node.tcp_port = ntohs(sin6->sin6_port);
      }
      status = ares_set_servers_ports(ch_, &node);
      // The channel exists by now and stays in ch_, so the destructor releases it.
      if (status != ARES_SUCCESS) return LookupError(name, ares_strerror(status));
    }
    return Error();
  }

  ares_channel get() const { return ch_; }

  // Drives the channel until *pending is 0, or until ctx ends: then every query is cancelled
  // (their callbacks run with ARES_ECANCELLED before this returns) and ctx's error is returned.
  Error Run(const ContextPtr& ctx, const int* pending) {
    // Shared ownership keeps the descriptor open until the last of this call and the callback lets
    // go; otherwise a late write could hit a closed or reused descriptor.
    auto cancel = std::make_shared<CancelFd>();
    if (cancel->fd < 0) {
      ares_cancel(ch_);
      return Error::New(std::string("eventfd: ") + std::strerror(errno));
    }
    auto handle = ctx->OnDone([cancel] { cancel->Fire(); });
    Error result;
    // May be false from the start: an answer from the hosts file can arrive before Run is even
    // called.
    while (*pending > 0) {
      // The sockets are asked for anew in each round, because processing may open or close some of
      // them.
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> pfds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events != 0) pfds.push_back({socks[i], events, 0});
      }
      // Always the last entry. The cancel check uses back() and the socket loop below stops one
      // short of it.
      pfds.push_back({cancel->fd, POLLIN, 0});
      struct timeval tv;
      struct timeval* tvp = ares_timeout(ch_, nullptr, &tv);
      // A negative value lets poll wait without limit, which is right when c-ares has no timer
      // running.
      int timeout_ms = -1;
      if (tvp != nullptr) {
        // Rounds up to whole milliseconds, so that poll does not wake just before the deadline and
        // spin. 1 s and 1500 µs give 1000 + 2499 / 1000 = 1002 ms.
        timeout_ms = static_cast<int>(tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000);
      }
      int n = poll(pfds.data(), pfds.size(), timeout_ms);
      if (n < 0) {
        // A signal is no failure: go round again with a newly computed timeout.
        if (errno == EINTR) continue;
        result = Error::New(std::string("poll: ") + std::strerror(errno));
        ares_cancel(ch_);
        break;
      }
      // Looked at before the sockets, so the end of the context wins even if an answer arrived in
      // the same round.
      if (pfds.back().revents != 0) {
        result = ctx->Err();
        ares_cancel(ch_);
        break;
      }
      if (n == 0) {
        // No socket is ready, but a timer has run out. This call lets c-ares resend, try another
        // server or give up, which then runs the callback.
        ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (size_t i = 0; i + 1 < pfds.size(); ++i) {
        short re = pfds[i].revents;
        if (re == 0) continue;
        // An error or hang-up is passed on as both readable and writable, so c-ares touches the
        // socket and finds out about the failure itself.
        ares_socket_t r = (re & (POLLIN | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t w = (re & (POLLOUT | POLLERR | POLLHUP)) ? pfds[i].fd : ARES_SOCKET_BAD;
        ares_process_fd(ch_, r, w);
      }
    }
    handle.Stop();
    return result;
  }

 private:
  ares_channel ch_ = nullptr;
};

// The printed form of an address record. An IPv4-mapped IPv6 answer prints in dotted form, so
// that it joins with a port into a valid host:port.
std::string AddressText(const sockaddr* sa) {
  // Zero-filled, so a family other than the two below yields an empty text, which OnAddrInfo
  // leaves out.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, &a6.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    }
  }
  return buf;
}

struct HostResult {
  int pending = 0;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// Runs on the thread that drives the channel, from within a c-ares call, so the result needs no
// lock. It also runs for cancelled queries, with a status other than success.
void OnAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
  auto* out = static_cast<HostResult*>(arg);
  out->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (auto* n = res->nodes; n != nullptr; n = n->ai_next) {
      std::string text = AddressText(n->ai_addr);
      if (!text.empty()) out->addrs.push_back(std::move(text));
    }
  }
  // The callback owns the list and must free it whatever the status; the addresses have been
  // turned into strings by then.
  if (res != nullptr) ares_freeaddrinfo(res);
  out->pending--;
}

struct QueryResult {
  int pending = 0;
  int status = ARES_SUCCESS;
  std::vector<unsigned char> answer;
};

// The answer buffer belongs to c-ares and is valid only during the callback, so the bytes are
// copied for parsing later.
void OnQuery(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* out = static_cast<QueryResult*>(arg);
  out->status = status;
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) out->answer.assign(abuf, abuf + alen);
  out->pending--;
}

// RFC 2782 order: by priority, and within one priority a weighted random order.
void SortSRV(std::vector<SRV>& recs) {
  std::stable_sort(recs.begin(), recs.end(),
                   [](const SRV& a, const SRV& b) { return a.Priority < b.Priority; });
  // Each round handles one run of equal priority, the records from i up to but not including j.
  for (size_t i = 0; i < recs.size();) {
    size_t j = i;
    int64_t sum = 0;
    while (j < recs.size() && recs[j].Priority == recs[i].Priority) sum += recs[j++].Weight;
    // Each pass picks the record for place k. It stops when only zero weights are left, so those
    // records come after the weighted ones of their priority.
    for (size_t k = i; k + 1 < j && sum > 0; ++k) {
      // The draw falls on the record where the running sum first exceeds it. With weights 10 and
      // 30 the draw is 0 to 39: 0 to 9 takes the first, 10 to 39 the second, a chance of one to
      // three.
      int64_t n = internal::zarnrand::Int63n(sum);
      int64_t s = 0;
      for (size_t l = k; l < j; ++l) {
        s += recs[l].Weight;
        if (s > n) {
          std::swap(recs[k], recs[l]);
          break;
        }
      }
      // The chosen record now stands at k, so the sum again covers just the places after it.
      sum -= recs[k].Weight;
    }
    i = j;
  }
}

class AresResolver final : public netResolver {
 public:
  // `server` empty: the system's servers.
  explicit AresResolver(std::string server) : server_(std::move(server)) {}

  std::pair<std::vector<std::string>, Error> LookupHost(const ContextPtr& ctx,
                                                        const std::string& host) override {
    auto [server, serr] = ServerAddr(ctx, host);
    if (serr) return {{}, serr};
    Channel ch;
    if (Error err = ch.Init(host, server)) return {{}, err};
    HostResult res;
    // Set before the query starts, as the callback may run inside ares_getaddrinfo and count it
    // down there.
    res.pending = 1;
    struct ares_addrinfo_hints hints;
    std::memset(&hints, 0, sizeof hints);
    // Asks for IPv4 and IPv6 addresses in one request.
    hints.ai_family = AF_UNSPEC;
    // Keeps c-ares from reordering the addresses by its own preference rules.
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, OnAddrInfo, &res);
    Error err = ch.Run(ctx, &res.pending);
    if (err) return {{}, LookupError(host, err.Text())};
    if (res.status != ARES_SUCCESS) return {{}, StatusError(host, res.status)};
    // A success thus always carries at least one address, which ServerAddr relies on when it takes
    // the first.
    if (res.addrs.empty()) return {{}, LookupError(host, "no such host")};
    return {std::move(res.addrs), Error()};
  }

  std::tuple<std::string, std::vector<SRV>, Error> LookupSRV(const ContextPtr& ctx,
                                                             const std::string& service,
                                                             const std::string& proto,
                                                             const std::string& name) override {
    // The service and protocol labels get their underscores here; callers pass them bare. The same
    // text serves as the query, as the name in errors and as the returned name.
    std::string target = "_" + service + "._" + proto + "." + name;
    auto [answer, err] = Query(ctx, target, ns_t_srv);
    if (err) return {"", {}, err};
    struct ares_srv_reply* reply = nullptr;
    int status = ares_parse_srv_reply(answer.data(), static_cast<int>(answer.size()), &reply);
    if (status != ARES_SUCCESS) return {"", {}, StatusError(target, status)};
    std::vector<SRV> recs;
    for (auto* r = reply; r != nullptr; r = r->next) {
      recs.push_back({r->host, r->port, r->priority, r->weight});
    }
    // Frees the whole list from its head, so it must come after the loop that reads it.
    ares_free_data(reply);
    SortSRV(recs);
    return {target, std::move(recs), Error()};
  }

  std::pair<std::vector<std::string>, Error> LookupTXT(const ContextPtr& ctx,
                                                       const std::string& name) override {
    auto [answer, err] = Query(ctx, name, ns_t_txt);
    if (err) return {{}, err};
    struct ares_txt_ext* reply = nullptr;
    int status = ares_parse_txt_reply_ext(answer.data(), static_cast<int>(answer.size()), &reply);
    if (status != ARES_SUCCESS) return {{}, StatusError(name, status)};
    std::vector<std::string> texts;
    for (auto* t = reply; t != nullptr; t = t->next) {
      // c-ares delivers a record in pieces, with record_start set on the first. Later pieces are
      // appended, so one record of several strings becomes one text. The empty() test makes sure
      // back() has an element.
      if (t->record_start || texts.empty()) texts.emplace_back();
      // The length is passed because the data may contain zero bytes.
      texts.back().append(reinterpret_cast<const char*>(t->txt), t->length);
    }
    ares_free_data(reply);
    return {std::move(texts), Error()};
  }

 private:
  std::pair<std::vector<unsigned char>, Error> Query(const ContextPtr& ctx, const std::string& name,
                                                     int type) {
    auto [server, serr] = ServerAddr(ctx, name);
    if (serr) return {{}, serr};
    Channel ch;
    if (Error err = ch.Init(name, server)) return {{}, err};
    QueryResult res;
    res.pending = 1;
    // Unlike ares_query, this also tries the name with the configured search domains.
    ares_search(ch.get(), name.c_str(), ns_c_in, type, OnQuery, &res);
    Error err = ch.Run(ctx, &res.pending);
    if (err) return {{}, LookupError(name, err.Text())};
    if (res.status != ARES_SUCCESS) return {{}, StatusError(name, res.status)};
    return {std::move(res.answer), Error()};
  }

  // The socket address of the configured server; nullopt for the system's servers.
  std::pair<std::optional<sockaddr_storage>, Error> ServerAddr(const ContextPtr& ctx,
                                                               const std::string& name) {
    if (server_.empty()) return {std::nullopt, Error()};
    auto [hp, err] = SplitHostPort(server_);
    if (err) return {std::nullopt, LookupError(name, err.Text())};
    const auto& [host, port_text] = hp;
    int port = 0;
    for (char c : port_text) {
      // Checking the size before the next digit keeps port from overflowing on long input:
      // "6553600" reaches 65536 after five digits and is refused at the sixth. A five-digit value
      // such as 70000 is caught after the loop.
      if (c < '0' || c > '9' || port > 65535) return {std::nullopt, BadPort(name)};
      port = port * 10 + (c - '0');
    }
    if (port_text.empty() || port > 65535) return {std::nullopt, BadPort(name)};
    std::string ip = host;
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // Only finds out whether the host is a literal. For a name, the nested resolver has no server
    // of its own, so its lookup goes no deeper, and it ends with the same context.
    if (inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) != 1 &&
        inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr) != 1) {
      // A server named by host name: find its address the system's way, at each lookup.
      auto [addrs, lerr] = AresResolver("").LookupHost(ctx, host);
      if (lerr) return {std::nullopt, LookupError(name, "dial " + server_ + ": " + lerr.Text())};
      ip = addrs.front();
      std::memset(&ss, 0, sizeof ss);
    }
    if (inet_pton(AF_INET, ip.c_str(), &sin->sin_addr) == 1) {
      // Init reads the family to decide which of the two address layouts to use.
      sin->sin_family = AF_INET;
      sin->sin_port = htons(static_cast<uint16_t>(port));
    } else if (inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr) == 1) {
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      return {std::nullopt, LookupError(name, "bad DNS server address " + server_)};
    }
    return {ss, Error()};
  }

  Error BadPort(const std::string& name) const {
    return LookupError(name, "bad DNS server port in " + server_);
  }

  // Never changes, and each lookup makes its own channel, so concurrent lookups on one resolver
  // share no changing state.
  const std::string server_;
};

}  // namespace

std::shared_ptr<netResolver> NewSystemResolver() { return std::make_shared<AresResolver>(""); }

// The text is not checked here. A bad port or an unknown server name shows up as the error of each
// lookup.
std::shared_ptr<netResolver> NewServerResolver(std::string server) {
  return std::make_shared<AresResolver>(std::move(server));
}

}  // namespace zarn::resolver::dns
