// SPDX-License-Identifier: Apache-2.0
#include "zarn/resolver/dns/dns_resolver.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "simdjson.h"
#include "zarn/base/context.h"
#include "zarn/base/format.h"
#include "zarn/base/net.h"
#include "zarn/base/timer.h"
#include "zarn/internal/backoff/backoff.h"
#include "zarn/internal/zarnrand/zarnrand.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::resolver::dns {
namespace {

// Used when a target names no port: "example.com" becomes host "example.com" and port "443".
constexpr char kDefaultPort[] = "443";
constexpr char kDefaultDNSSvrPort[] = "53";
constexpr char kZarnlbService[] = "zarnlb";
constexpr char kZarnlbProto[] = "tcp";
constexpr char kTxtPrefix[] = "_zarn_config.";
// Must open the joined TXT text; lookupTXT removes it and passes on what follows.
constexpr char kTxtAttribute[] = "zarn_config=";

// The replaceable settings, each behind one lock (they are read once per resolver or per use).
struct Settings {
  std::mutex mu;
  std::shared_ptr<netResolver> default_resolver;  // made on first use
  AuthorityResolverFunc authority_resolver;       // empty: the built-in one
  HostnameFunc hostname;                          // empty: the operating system's
};

// The object is allocated once and never deleted, so a resolver thread still running during static
// destruction can go on using it.
Settings& settings() {
  static Settings* s = new Settings();
  return *s;
}

// Nanoseconds; relaxed: a plain setting with no ordering against other memory.
std::atomic<int64_t>& minResRateNs() {
  static std::atomic<int64_t> ns{std::chrono::nanoseconds(std::chrono::seconds(30)).count()};
  return ns;
}

// The authority goes through the same parsing as a target, but with port 53 as the fallback. An IP
// literal comes back from parseTarget as a bare host, so host and port are joined again for the
// server resolver.
std::pair<std::shared_ptr<netResolver>, Error> builtinAuthorityResolver(
    const std::string& authority) {
  auto [host, port, err] = parseTarget(authority, kDefaultDNSSvrPort);
  if (err) return {nullptr, err};
  return {NewServerResolver(JoinHostPort(host, port)), Error()};
}

std::pair<std::string, Error> osHostname() {
  // One byte more than gethostname is told about, and zeroed, so a name that fills the given
  // length is still terminated.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return {"", Error::New(std::string("hostname: ") + std::strerror(errno))};
  }
  // An empty name must not reach canaryingSC: a null element in a clientHostName list is stored as
  // an empty string and would match it.
  if (buf[0] == '\0') return {"", Error::New("hostname: no host name is set")};
  return {buf, Error()};
}

// The function is copied under the lock and called after its release, so a replacement may itself
// call SetHostnameFunc without deadlock, and a slow one does not hold up the other settings.
std::pair<std::string, Error> hostname() {
  HostnameFunc f;
  {
    std::lock_guard<std::mutex> lock(settings().mu);
    f = settings().hostname;
  }
  return f ? f() : osHostname();
}

// Accepts bare literals only. A bracketed form such as "[::1]" fails here and is left to
// SplitHostPort in parseTarget.
bool isIP(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// ---------------------------------------------------------------------------------------------
// The choice document.

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* typeName(simdjson::ondemand::json_type t) {
  switch (t) {
    case simdjson::ondemand::json_type::array:
      return "array";
    case simdjson::ondemand::json_type::object:
      return "object";
    case simdjson::ondemand::json_type::number:
      return "number";
    case simdjson::ondemand::json_type::string:
      return "string";
    case simdjson::ondemand::json_type::boolean:
      return "bool";
    case simdjson::ondemand::json_type::null:
      return "null";
  }
  return "value";
}

Error jsonError(simdjson::error_code e) {
  return Error::New(std::string("invalid JSON: ") + simdjson::error_message(e));
}

Error typeError(simdjson::ondemand::json_type t, const std::string& field, const char* want) {
  return Error::New(
      Sprintf("cannot unmarshal %s into choice field %s of type %s", typeName(t), field, want));
}

// A list of strings (a JSON null element reads as the empty string).
Error readStringList(simdjson::ondemand::value v, const std::string& field,
                     std::optional<std::vector<std::string>>* out) {
  simdjson::ondemand::json_type t;
  if (auto e = v.type().get(t)) return jsonError(e);
  // Null makes the list absent, which canaryingSC takes as no restriction, and it undoes an
  // earlier member of the same name. An empty array is different: the list is present and nothing
  // matches it.
  if (t == simdjson::ondemand::json_type::null) {
    out->reset();
    return Error();
  }
  if (t != simdjson::ondemand::json_type::array) return typeError(t, field, "[]string");
  simdjson::ondemand::array arr;
  if (auto e = v.get_array().get(arr)) return jsonError(e);
  // Filled separately and moved to the result at the end, so a bad element leaves the earlier
  // value untouched.
  std::vector<std::string> list;
  for (auto elr : arr) {
    simdjson::ondemand::value ev;
    if (auto e = std::move(elr).get(ev)) return jsonError(e);
    simdjson::ondemand::json_type et;
    if (auto e = ev.type().get(et)) return jsonError(e);
    if (et == simdjson::ondemand::json_type::null) {
      list.emplace_back();
      continue;
    }
    if (et != simdjson::ondemand::json_type::string) return typeError(et, field, "string");
    std::string_view s;
    if (auto e = ev.get_string().get(s)) return jsonError(e);
    // Makes an owned copy; the view belongs to the parser, which is gone once parseChoices
    // returns.
    list.emplace_back(s);
  }
  *out = std::move(list);
  return Error();
}

// Raw tokens from simdjson can include the whitespace that follows them, so "5 " is cut to "5"
// before it is stored or shown in an error.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Members are handled in document order and each overwrites its field, so the last of several
// duplicates wins and a later null clears an earlier value. The first error ends the walk, and
// parseChoices then rejects the whole document, not just this choice.
Error readChoice(simdjson::ondemand::object obj, rawChoice* c) {
  for (auto fr : obj) {
    simdjson::ondemand::field f;
    if (auto e = std::move(fr).get(f)) return jsonError(e);
    std::string_view key;
    // Escapes in the name are decoded before the comparison, so an escaped spelling of a member
    // name is recognised too.
    if (auto e = f.unescaped_key().get(key)) return jsonError(e);
    simdjson::ondemand::value v = f.value();
    simdjson::ondemand::json_type t;
    if (auto e = v.type().get(t)) return jsonError(e);
    bool null = t == simdjson::ondemand::json_type::null;
    if (equalFold(key, "clientLanguage")) {
      if (Error err = readStringList(v, "clientLanguage", &c->ClientLanguage)) return err;
    } else if (equalFold(key, "clientHostName")) {
      if (Error err = readStringList(v, "clientHostName", &c->ClientHostName)) return err;
    } else if (equalFold(key, "percentage")) {
      if (null) {
        c->Percentage.reset();
        continue;
      }
      if (t != simdjson::ondemand::json_type::number) return typeError(t, "percentage", "int");
      int64_t n = 0;
      // A number that is no 64-bit integer, such as 50.5, fails here. The range 0 to 100 is not
      // enforced; canaryingSC just compares the value.
      if (v.get_int64().get(n) != simdjson::SUCCESS) {
        std::string_view raw = v.raw_json_token();
        return Error::New(
            Sprintf("cannot unmarshal number %s into choice field percentage of "
                    "type int",
                    std::string(trimRight(raw))));
      }
      c->Percentage = n;
    } else if (equalFold(key, "serviceConfig")) {
      if (null) {
        c->ServiceConfig.reset();
        continue;
      }
      // The value is kept as its source text, whatever its JSON type, and is not interpreted here.
      // Objects and arrays need raw_json to span the whole value, since a raw token would give
      // just the opening bracket.
      std::string_view raw;
      simdjson::error_code e = simdjson::SUCCESS;
      if (t == simdjson::ondemand::json_type::object) {
        simdjson::ondemand::object o;
        e = v.get_object().get(o);
        if (!e) e = o.raw_json().get(raw);
      } else if (t == simdjson::ondemand::json_type::array) {
        simdjson::ondemand::array a;
        e = v.get_array().get(a);
        if (!e) e = a.raw_json().get(raw);
      } else {
        // For a scalar the token is the whole value; a string keeps its quotes.
        raw = v.raw_json_token();
      }
      if (e) return jsonError(e);
      // Copied because the raw view points into the padded buffer that parseChoices owns and drops
      // on return.
      c->ServiceConfig = std::string(trimRight(raw));
    }
    // Other members are ignored (skipped by the iteration).
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Resolvers.

// The one-address resolver of an IP-literal target.
class ipResolver final : public resolver::Resolver {
 public:
  // The state sits in a shared object that the thread also holds, so it remains valid for a thread
  // that was detached by the destructor.
  ipResolver(std::shared_ptr<resolver::ClientConn> cc, resolver::Address addr)
      : state_(std::make_shared<State>()) {
    state_->cc = std::move(cc);
    state_->ip = {std::move(addr)};
  }
  ~ipResolver() override {
    Close();
    if (thread_.joinable()) {
      // The client may drop the last reference during a report, which runs this destructor on the
      // reporting thread. A thread cannot join itself, so it is detached and ends once it sees the
      // event fired by Close.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  // Reports once on the caller's thread, then starts the thread that reports on request.
  void Start() {
    // The client gets its address before Start, and so Build, returns.
    state_->report();
    thread_ = std::thread([s = state_] {
      while (WaitAny({&s->q, &s->rn}) == 1) s->report();
    });
  }

  void ResolveNow(const resolver::ResolveNowOption&) override { state_->rn.Notify(); }

  void Close() override {
    {
      // The client is dropped before the event fires, so a request that is still pending finds no
      // client and reports nothing.
      std::lock_guard<std::recursive_mutex> lock(state_->mu);
      state_->cc.reset();
    }
    state_->q.Fire();
  }

 private:
  struct State {
    // Held across a report, so that Close waits for one in progress; recursive, since a report
    // may call Close on this very thread.
    std::recursive_mutex mu;
    std::shared_ptr<resolver::ClientConn> cc;  // guarded by mu; null once closed
    std::vector<resolver::Address> ip;         // constant after construction
    Notifier rn;                               // a pending re-resolution request
    Event q;                                   // fired by Close: the thread ends

    void report() {
      std::lock_guard<std::recursive_mutex> lock(mu);
      // The local copy keeps the client alive through the call even if NewAddress calls Close,
      // which resets the member.
      if (auto c = cc) c->NewAddress(ip);
    }
  };

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Resolves a host name on a thread of its own. The watcher waits for a timer tick or a request,
// looks up, re-arms the timer, reports to the client and pauses. It holds the state through its
// own shared pointer, so the state survives a detached thread, while Close stops everything by
// cancelling the context.
class dnsResolver final : public resolver::Resolver {
 public:
  dnsResolver(Duration freq, std::string host, std::string port,
              std::shared_ptr<netResolver> resolver, std::shared_ptr<resolver::ClientConn> cc,
              bool disableServiceConfig)
      : state_(std::make_shared<State>(freq)) {
    state_->host = std::move(host);
    state_->port = std::move(port);
    state_->resolver = std::move(resolver);
    state_->cc = std::move(cc);
    state_->disableServiceConfig = disableServiceConfig;
    auto [ctx, cancel] = WithCancel(Background());
    state_->ctx = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~dnsResolver() override { Close(); }

  void Start() {
    // Under the lock, so that a Close made by the first report sees the thread it runs on.
    std::lock_guard<std::mutex> lock(close_mu_);
    // The thread passes its shared pointer on to the watcher, which armTimer needs to make the
    // timer callback's weak one.
    thread_ = std::thread([s = state_] { s->watcher(s); });
  }

  void ResolveNow(const resolver::ResolveNowOption&) override { state_->rn.Notify(); }

  void Close() override {
    // Cancelled before the lock is taken and before any join: this wakes the watcher from its
    // waits, and without it the join could last until the next tick and beyond.
    cancel_();
    std::lock_guard<std::mutex> lock(close_mu_);
    // Either Start was not called or an earlier Close has already joined or detached the thread.
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Called from a report: this thread cannot wait for itself. No report follows, and the
      // thread ends in the pause after this one.
      {
        std::lock_guard<std::mutex> cc_lock(state_->cc_mu);
        // The watcher fetches the client afresh for each call, so a Close made inside
        // NewServiceConfig also suppresses the NewAddress of the same round.
        state_->cc.reset();
      }
      thread_.detach();
      return;
    }
    // Joined without holding cc_mu, because the watcher takes that lock to fetch the client and
    // again on its way out.
    thread_.join();
    std::lock_guard<std::mutex> cc_lock(state_->cc_mu);
    state_->cc.reset();
  }

 private:
  struct State {
    explicit State(Duration f) : freq(f), backoff(f) {}

    // Constant after construction.
    const Duration freq;
    // Gives the delay after a lookup without addresses, from the number of such lookups in a row.
    const internal::backoff::Exponential backoff;
    std::string host;
    std::string port;
    std::shared_ptr<netResolver> resolver;
    bool disableServiceConfig = false;
    ContextPtr ctx;

    std::mutex cc_mu;
    std::shared_ptr<resolver::ClientConn> cc;  // guarded by cc_mu; null once closed

    Notifier rn;  // a pending re-resolution request (capacity one: requests merge)

    // The periodic or back-off timer. A tick counts only for the arming it belongs to, so a
    // callback already under way when the timer is re-armed or stopped cannot leave a stale
    // tick behind.
    std::mutex timer_mu;
    uint64_t timer_gen = 0;        // guarded by timer_mu; bumped at every arm and stop
    std::shared_ptr<Timer> timer;  // guarded by timer_mu
    Notifier timer_fired;          // a tick of the current arming

    // Touched by the watcher thread only.
    int retryCount = 0;

    // A tick that has already reached timer_fired is not cleared here, which is why the watcher
    // calls stopTimer first when a request wakes it.
    void armTimer(Duration d, const std::shared_ptr<State>& self) {
      std::lock_guard<std::mutex> lock(timer_mu);
      if (timer) timer->Stop();
      // The first arming gets 1 and the next 2; a late callback that carries 1 then finds 2 and
      // sends no tick.
      uint64_t gen = ++timer_gen;
      // The state owns the timer, so a strong pointer in the callback would form a cycle and keep
      // both alive.
      std::weak_ptr<State> weak = self;
      timer = AfterFunc(d, [weak, gen] {
        auto s = weak.lock();
        if (!s) return;
        // Comparison and notification share one hold of the lock, so no tick of an old arming can
        // arrive after the generation has been bumped.
        std::lock_guard<std::mutex> l(s->timer_mu);
        if (s->timer_gen == gen) s->timer_fired.Notify();
      });
    }

    void stopTimer() {
      {
        std::lock_guard<std::mutex> lock(timer_mu);
        ++timer_gen;
        if (timer) timer->Stop();
        timer.reset();
      }
      // Drained after the bump. In the opposite order a callback could slip a tick in between, and
      // the next wait would wake for it.
      timer_fired.TryTake();
    }

    // Returns a copy so that the client is called without cc_mu held; Close, which the client may
    // call from a report, takes the same lock.
    std::shared_ptr<resolver::ClientConn> client() {
      std::lock_guard<std::mutex> lock(cc_mu);
      return cc;
    }

    void watcher(const std::shared_ptr<State>& self) {
      // A zero delay sends the first lookup through the same wait as later ones.
      armTimer(Duration::zero(), self);
      while (true) {
        // The result is the position in the list: 0 is cancellation, 1 the timer and 2 a
        // re-resolution request.
        int which = WaitAny({&ctx->Done(), &timer_fired, &rn});
        if (which == 0) break;
        // The request replaces the scheduled lookup; a tick left over would cause another one
        // right after this.
        if (which == 2) stopTimer();
        auto [addrs, sc] = lookup();
        // Failed lookups and empty answers look the same here, and both are retried with back-off.
        // The TXT result has no influence. The empty list is still reported to the client below.
        if (addrs.empty()) {
          ++retryCount;
          armTimer(backoff.Backoff(retryCount), self);
        } else {
          retryCount = 0;
          armTimer(freq, self);
        }
        if (auto c = client()) c->NewServiceConfig(sc);
        if (auto c = client()) c->NewAddress(addrs);
        // Sets a minimum gap between rounds. The timer is already running, so with the default of
        // 30 seconds a back-off of 2 seconds still leads to a lookup only after the pause.
        // Requests made meanwhile merge into one. The value is read each round, so a change
        // applies from the next pause.
        Duration pause = minDNSResRate();
        if (pause > Duration::zero() && WaitAny({&ctx->Done()}, Clock::now() + pause) == 0) {
          break;
        }
        // Catches a cancellation when the pause is zero or negative and the wait above was
        // skipped.
        if (ctx->Err()) break;
      }
      stopTimer();
      std::lock_guard<std::mutex> lock(cc_mu);
      // Releases the client on every way out of the loop, so a finished watcher does not keep it
      // alive.
      cc.reset();
    }

    // Finds load balancers in two steps: the SRV records give target names and ports, then each
    // target is looked up as a host. A target that fails or an unparsable address is skipped and
    // the rest are kept; a failed SRV lookup gives an empty list.
    std::vector<resolver::Address> lookupSRV() {
      std::vector<resolver::Address> out;
      auto [cname, srvs, err] = resolver->LookupSRV(ctx, kZarnlbService, kZarnlbProto, host);
      if (err) {
        zarnlog::Infof("zarn: failed dns SRV record lookup due to %v.\n", err);
        return out;
      }
      for (const SRV& s : srvs) {
        auto [lbAddrs, lerr] = resolver->LookupHost(ctx, s.Target);
        if (lerr) {
          zarnlog::Infof("zarn: failed load balancer address dns lookup due to %v.\n", lerr);
          continue;
        }
        for (const std::string& a : lbAddrs) {
          auto ip = formatIP(a);
          if (!ip) {
            zarnlog::Errorf("zarn: failed IP parsing due to %v.\n", notIP(a));
            continue;
          }
          resolver::Address addr;
          // The port comes from the SRV record, not from the dialled target. formatIP has already
          // bracketed IPv6, so the colon is unambiguous.
          addr.Addr = *ip + ":" + std::to_string(s.Port);
          addr.Type = resolver::AddressType::ZARNLB;
          // The address holds just an IP, so the balancer's name is carried separately.
          addr.ServerName = s.Target;
          out.push_back(std::move(addr));
        }
      }
      return out;
    }

    // Finds the backends themselves. They all get the target's port, and their address type is
    // left at its default, unlike the balancers from lookupSRV.
    std::vector<resolver::Address> lookupHost() {
      std::vector<resolver::Address> out;
      auto [addrs, err] = resolver->LookupHost(ctx, host);
      if (err) {
        zarnlog::Warningf("zarn: failed dns A record lookup due to %v.\n", err);
        return out;
      }
      for (const std::string& a : addrs) {
        auto ip = formatIP(a);
        if (!ip) {
          zarnlog::Errorf("zarn: failed IP parsing due to %v.\n", notIP(a));
          continue;
        }
        resolver::Address addr;
        addr.Addr = *ip + ":" + port;
        out.push_back(std::move(addr));
      }
      return out;
    }

    std::string lookupTXT() {
      auto [texts, err] = resolver->LookupTXT(ctx, kTxtPrefix + host);
      if (err) {
        zarnlog::Infof("zarn: failed dns TXT record lookup due to %v.\n", err);
        return "";
      }
      std::string res;
      // A configuration may be split over several strings. They are joined in the order returned,
      // so just the first should carry the attribute.
      for (const std::string& t : texts) res += t;
      // The size includes the terminating zero, hence 13 - 1 = 12 characters. Shorter text,
      // including none at all, compares unequal and gives an empty result.
      if (res.compare(0, sizeof kTxtAttribute - 1, kTxtAttribute) != 0) {
        zarnlog::Warningf("zarn: TXT record %v missing %v attribute", res, kTxtAttribute);
        return "";
      }
      return res.substr(sizeof kTxtAttribute - 1);
    }

    // Balancers come before backends in the list, and either kind alone is enough for the watcher
    // to count the lookup as successful.
    std::pair<std::vector<resolver::Address>, std::string> lookup() {
      std::vector<resolver::Address> addrs = lookupSRV();
      std::vector<resolver::Address> backends = lookupHost();
      addrs.insert(addrs.end(), std::make_move_iterator(backends.begin()),
                   std::make_move_iterator(backends.end()));
      std::string sc;
      // When disabled, the TXT query is not sent at all, and the client is given an empty
      // configuration.
      if (!disableServiceConfig) sc = canaryingSC(lookupTXT());
      return {std::move(addrs), std::move(sc)};
    }

    static Error notIP(const std::string& a) {
      return Error::New(Sprintf("%q is not an IP address", a));
    }
  };

  std::shared_ptr<State> state_;
  CancelFunc cancel_;
  std::mutex close_mu_;  // serialises Close with itself (the destructor calls it too)
  std::thread thread_;   // guarded by close_mu_ once started
};

class dnsBuilder final : public resolver::Builder {
 public:
  explicit dnsBuilder(Duration minFreq) : minFreq_(minFreq) {}

  // An IP literal gets the fixed-address resolver and needs no DNS; any other host gets the
  // watcher-based one. Parsing and authority errors return before a resolver is created.
  std::pair<std::shared_ptr<resolver::Resolver>, Error> Build(
      const resolver::Target& target, std::shared_ptr<resolver::ClientConn> cc,
      const resolver::BuildOption& option) override {
    auto [host, port, err] = parseTarget(target.Endpoint, kDefaultPort);
    if (err) return {nullptr, err};

    if (auto ip = formatIP(host)) {
      resolver::Address addr;
      addr.Addr = *ip + ":" + port;
      auto r = std::make_shared<ipResolver>(std::move(cc), std::move(addr));
      r->Start();
      return {r, Error()};
    }

    std::shared_ptr<netResolver> lookups;
    // Without an authority all targets share the process-wide resolver; with one, the replaceable
    // function chooses the server. The choice is made once, so later changes to the settings do
    // not affect a resolver already built.
    if (target.Authority.empty()) {
      lookups = defaultResolver();
    } else {
      auto [custom, aerr] = customAuthorityResolver()(target.Authority);
      if (aerr) return {nullptr, aerr};
      lookups = std::move(custom);
    }
    auto r = std::make_shared<dnsResolver>(minFreq_, host, port, std::move(lookups), std::move(cc),
                                           option.DisableServiceConfig);
    r->Start();
    return {r, Error()};
  }

  std::string Scheme() const override { return "dns"; }

 private:
  const Duration minFreq_;
};

}  // namespace

void Init() {
  // Registration happens once per process, however often and from however many threads Init is
  // called.
  static std::once_flag once;
  std::call_once(once, [] { resolver::Register(NewBuilder(defaultFreq)); });
}

std::shared_ptr<resolver::Builder> NewBuilder(Duration minFreq) {
  return std::make_shared<dnsBuilder>(minFreq);
}

const Error& errMissingAddr() {
  static const Error* e = new Error(Error::New("dns resolver: missing address").Lasting());
  return *e;
}

const Error& errEndsWithColon() {
  static const Error* e =
      new Error(Error::New("dns resolver: missing port after port-separator colon").Lasting());
  return *e;
}

Duration minDNSResRate() { return Duration(minResRateNs().load(std::memory_order_relaxed)); }

// Returns the previous interval so that a caller can restore it. Zero or a negative value turns
// the watcher's pause off.
Duration SetMinDNSResRate(Duration d) {
  return Duration(minResRateNs().exchange(d.count(), std::memory_order_relaxed));
}

std::shared_ptr<netResolver> defaultResolver() {
  std::lock_guard<std::mutex> lock(settings().mu);
  if (!settings().default_resolver) settings().default_resolver = NewSystemResolver();
  return settings().default_resolver;
}

// Returns the previous resolver, which is null if none was made yet. Storing null is valid: the
// next defaultResolver call creates the system one again.
std::shared_ptr<netResolver> SetDefaultResolver(std::shared_ptr<netResolver> r) {
  std::lock_guard<std::mutex> lock(settings().mu);
  std::swap(settings().default_resolver, r);
  return r;
}

AuthorityResolverFunc customAuthorityResolver() {
  std::lock_guard<std::mutex> lock(settings().mu);
  if (settings().authority_resolver) return settings().authority_resolver;
  return builtinAuthorityResolver;
}

// An empty function selects the built-in one. The return value is never empty, so it can be passed
// back to restore the earlier behaviour.
AuthorityResolverFunc SetCustomAuthorityResolver(AuthorityResolverFunc f) {
  std::lock_guard<std::mutex> lock(settings().mu);
  std::swap(settings().authority_resolver, f);
  return f ? f : AuthorityResolverFunc(builtinAuthorityResolver);
}

HostnameFunc SetHostnameFunc(HostnameFunc f) {
  std::lock_guard<std::mutex> lock(settings().mu);
  std::swap(settings().hostname, f);
  return f ? f : HostnameFunc(osHostname);
}

// With default port 443, "example.com:80" keeps port 80, ":80" becomes "localhost" and 80,
// "example.com:" is an error, and "example.com" gets 443. The returned host is without brackets
// for a bare IPv6 literal.
std::tuple<std::string, std::string, Error> parseTarget(const std::string& target,
                                                        const std::string& defaultPort) {
  if (target.empty()) return {"", "", errMissingAddr()};
  // Tested before splitting, because the colons of a bare IPv6 literal would be taken for port
  // separators.
  if (isIP(target)) return {target, defaultPort, Error()};
  if (auto [hp, err] = SplitHostPort(target); !err) {
    auto [host, port] = hp;
    if (port.empty()) return {"", "", errEndsWithColon()};
    if (host.empty()) host = "localhost";
    return {host, port, Error()};
  }
  // The first split also fails when there is simply no port, so it is tried once more with the
  // default added. If that fails too, the target itself is malformed.
  auto [hp, err] = SplitHostPort(target + ":" + defaultPort);
  if (!err) return {hp.first, hp.second, Error()};
  return {"", "", Errorf("invalid target address %v, error info: %v", target, err)};
}

// Returns the address in a form to which ":port" can be appended, or nothing if it is no IP: "::1"
// becomes "[::1]", and IPv4 stays as it is.
std::optional<std::string> formatIP(const std::string& addr) {
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return addr;
  struct in6_addr a6;
  if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    // The dotted form keeps "ip:port" a valid host and port.
    char text[INET_ADDRSTRLEN] = {0};
    // In an IPv4-mapped address the last four of the 16 bytes, from index 12, are the IPv4
    // address.
    inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    return std::string(text);
  }
  return "[" + addr + "]";
}

std::pair<std::vector<rawChoice>, Error> parseChoices(std::string_view doc) {
  // The DOM parser checks the whole document (ignored members included); the on-demand walk
  // then reads members in order, duplicates included, with the raw text of "serviceConfig".
  {
    simdjson::dom::parser dom;
    simdjson::dom::element root;
    if (auto e = dom.parse(doc.data(), doc.size()).get(root)) return {{}, jsonError(e)};
  }
  // simdjson reads past the end of the text, so it needs this padded copy. The views handed out
  // during the walk point into it or the parser, and both must outlive the loop.
  simdjson::padded_string padded(doc);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document d;
  if (auto e = parser.iterate(padded).get(d)) return {{}, jsonError(e)};
  simdjson::ondemand::json_type t;
  if (auto e = d.type().get(t)) return {{}, jsonError(e)};
  std::vector<rawChoice> choices;
  // A null document is an empty list and no error, so no choice applies.
  if (t == simdjson::ondemand::json_type::null) return {choices, Error()};
  if (t != simdjson::ondemand::json_type::array) {
    return {{}, Error::New(Sprintf("cannot unmarshal %s into the list of choices", typeName(t)))};
  }
  simdjson::ondemand::array arr;
  if (auto e = d.get_array().get(arr)) return {{}, jsonError(e)};
  for (auto elr : arr) {
    simdjson::ondemand::value v;
    if (auto e = std::move(elr).get(v)) return {{}, jsonError(e)};
    simdjson::ondemand::json_type et;
    if (auto e = v.type().get(et)) return {{}, jsonError(e)};
    rawChoice c;
    if (et == simdjson::ondemand::json_type::object) {
      simdjson::ondemand::object obj;
      if (auto e = v.get_object().get(obj)) return {{}, jsonError(e)};
      if (Error err = readChoice(obj, &c)) return {{}, err};
    } else if (et != simdjson::ondemand::json_type::null) {
      return {{}, Error::New(Sprintf("cannot unmarshal %s into a choice", typeName(et)))};
    }
    choices.push_back(std::move(c));
  }
  return {std::move(choices), Error()};
}

// Returns the service config text of the first choice that fits this client, or an empty string if
// none fits or anything fails. Order in the document therefore matters: a choice without
// restrictions hides those after it.
std::string canaryingSC(std::string_view doc) {
  if (doc.empty()) return "";
  auto [choices, err] = parseChoices(doc);
  if (err) {
    zarnlog::Warningf("zarn: failed to parse service config json string due to %v.\n", err);
    return "";
  }
  auto [host, herr] = hostname();
  if (herr) {
    zarnlog::Warningf("zarn: failed to get client hostname due to %v.\n", herr);
    return "";
  }
  auto contains = [](const std::vector<std::string>& list, std::string_view s) {
    for (const auto& e : list) {
      if (e == s) return true;
    }
    return false;
  };
  for (const rawChoice& c : choices) {
    if (c.ClientLanguage && !contains(*c.ClientLanguage, kClientLanguage)) continue;
    // The draw is 1 to 100, so 30 lets through 1 to 30, 0 lets through nothing and 100 everything.
    // Each choice draws anew at every lookup, so the outcome can change from one round to the
    // next.
    if (c.Percentage && internal::zarnrand::Intn(100) + 1 > *c.Percentage) continue;
    if (c.ClientHostName && !contains(*c.ClientHostName, host)) continue;
    // A fitting choice without a config does not end the search.
    if (!c.ServiceConfig) continue;
    return *c.ServiceConfig;
  }
  return "";
}

}  // namespace zarn::resolver::dns
