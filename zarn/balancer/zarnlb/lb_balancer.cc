// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/zarnlb/lb_balancer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "simdjson.h"
#include "zarn/balancer/base/base.h"
#include "zarn/base/format.h"
#include "zarn/base/loop.h"
#include "zarn/internal/channelz/channelz.h"
#include "zarn/internal/internal.h"
#include "zarn/keepalive/keepalive.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::balancer::zarnlb {

using connectivity::State;

namespace {

// Runs a policy that takes its backends from a remote balancer and falls back to the resolver's
// own. Resolver updates are split by address type: balancer addresses feed a separate channel, the
// others are kept for fallback. A server list, the fallback timer, a mode switch or the loss of
// both balancer and Ready subchannels leads to refreshSubConnsLocked, which changes the subchannel
// set. Subchannel states are then aggregated into the state and picker reported to the channel.
// Methods ending in Locked need mu_ held. Close fires doneCh_ before taking mu_, so late tasks
// stop there.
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

Error jsonError(simdjson::error_code e) {
  return Error::New(std::string("invalid JSON: ") + simdjson::error_message(e));
}

// The value's text as it stands in the document.
Error rawText(simdjson::ondemand::value v, std::string* out) {
  simdjson::ondemand::json_type t;
  if (auto e = v.type().get(t)) return jsonError(e);
  std::string_view raw;
  // Asking an object or array for its raw text also walks past it, so the caller's loop can go on
  // with the next field.
  if (t == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object o;
    if (auto e = v.get_object().get(o)) return jsonError(e);
    if (auto e = o.raw_json().get(raw)) return jsonError(e);
  } else if (t == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array a;
    if (auto e = v.get_array().get(a)) return jsonError(e);
    if (auto e = a.raw_json().get(raw)) return jsonError(e);
  } else {
    // A scalar's token runs up to the next one: trim the blanks between them.
    raw = v.raw_json_token();
    // For `7 }` the token is "7 " and one blank is cut off.
    while (!raw.empty() &&
           (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\t' || raw.back() == '\r')) {
      raw.remove_suffix(1);
    }
  }
  *out = std::string(raw);
  return Error();
}

// One child-policy list: objects of policy name -> raw JSON.
Error readChildPolicy(simdjson::ondemand::value v, zarnlbServiceConfig* out) {
  simdjson::ondemand::json_type t;
  if (auto e = v.type().get(t)) return jsonError(e);
  // An explicit null undoes what an earlier duplicate of the member set, leaving the same result
  // as an absent one.
  if (t == simdjson::ondemand::json_type::null) {
    out->ChildPolicy.reset();
    return Error();
  }
  simdjson::ondemand::array arr;
  if (auto e = v.get_array().get(arr)) return jsonError(e);
  // Filled aside and moved over at the end, so a bad element leaves `out` as it was.
  std::vector<std::map<std::string, std::string>> list;
  for (auto elr : arr) {
    simdjson::ondemand::object obj;
    if (auto e = std::move(elr).get_object().get(obj)) return jsonError(e);
    std::map<std::string, std::string> entry;
    for (auto fr : obj) {
      simdjson::ondemand::field f;
      if (auto e = std::move(fr).get(f)) return jsonError(e);
      std::string_view key;
      if (auto e = f.unescaped_key().get(key)) return jsonError(e);
      // Copied because the view points into the parser's buffer, which the config outlives.
      std::string name(key);
      std::string raw;
      if (Error err = rawText(f.value(), &raw)) return err;
      // A policy name repeated within one object keeps its last value.
      entry[std::move(name)] = std::move(raw);
    }
    list.push_back(std::move(entry));
  }
  out->ChildPolicy = std::move(list);
  return Error();
}

// "%d" of a signed value in base 36, digits 0-9 then a-z.
std::string base36(int64_t v) {
  const bool neg = v < 0;
  // Work in unsigned so that the most negative value has a magnitude.
  uint64_t u = neg ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  std::string out;
  // Digits come lowest first and are reversed below: 71 gives z, then 1, so "1z". The body runs
  // once even for zero, which gives "0".
  do {
    out.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  } while (u != 0);
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

// The update as %+v prints a record: its fields in braces.
std::string updateString(const ClientConnState& ccs) {
  std::string addrs;
  for (const auto& a : ccs.ResolverState.Addresses) {
    if (!addrs.empty()) addrs += ' ';
    addrs += a.String();
  }
  // The two configs are printed as pointers, so the text shows whether they changed but not what
  // they hold.
  return Sprintf("{ResolverState:{Addresses:[%s] ServiceConfig:%p} BalancerConfig:%p}", addrs,
                 static_cast<const void*>(ccs.ResolverState.ServiceConfig.get()),
                 static_cast<const void*>(ccs.BalancerConfig.get()));
}

}  // namespace

// The first entry naming a known policy decides, and others are skipped: a list of x, pick_first,
// round_robin gives true. Within one entry round_robin wins. A null or missing list means round
// robin.
bool childIsPickFirst(const zarnlbServiceConfig* cfg) {
  if (!cfg || !cfg->ChildPolicy) return false;
  for (const auto& entry : *cfg->ChildPolicy) {
    if (entry.count("round_robin")) return false;
    if (entry.count("pick_first")) return true;
  }
  return false;
}

std::pair<std::shared_ptr<const zarnlbServiceConfig>, Error> parseConfig(std::string_view json) {
  auto cfg = std::make_shared<zarnlbServiceConfig>();
  simdjson::ondemand::parser parser;
  // The parser and this copy must outlive the document and the views taken from it.
  simdjson::padded_string padded(json);
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return {nullptr, jsonError(e)};
  simdjson::ondemand::object obj;
  if (auto e = doc.get_object().get(obj)) return {nullptr, jsonError(e)};
  for (auto fr : obj) {
    simdjson::ondemand::field f;
    if (auto e = std::move(fr).get(f)) return {nullptr, jsonError(e)};
    std::string_view key;
    if (auto e = f.unescaped_key().get(key)) return {nullptr, jsonError(e)};
    // A later duplicate wins, as with the rest of the service config.
    if (!equalFold(key, "ChildPolicy")) continue;
    if (Error err = readChildPolicy(f.value(), cfg.get())) return {nullptr, err};
  }
  // Trailing content is not looked for: the service-config reader has read the whole document
  // before it hands this member's text over.
  return {cfg, Error()};
}

// Turns a list entry into a dialable address, or nullopt when the port is outside 1 to 65535 or
// the IP is neither 4 nor 16 bytes long.
std::optional<resolver::Address> backendAddress(const lb::v1::Server& s) {
  const std::string& ip = s.ip_address();
  if (s.port() < 1 || s.port() > 65535) return std::nullopt;
  // The size includes the terminator and fits the text of both families, so inet_ntop cannot run
  // out of room.
  char text[INET6_ADDRSTRLEN];
  std::string host;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), text, sizeof text);
    host = text;
  } else if (ip.size() == 16 &&
             std::equal(kMapped, kMapped + 12, ip.data(), [](unsigned char a, char b) {
               return a == static_cast<unsigned char>(b);
             })) {
    inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
    host = text;
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), text, sizeof text);
    // The brackets keep the colons of the IPv6 text apart from the one before the port.
    host = std::string("[") + text + "]";
  } else {
    return std::nullopt;
  }
  resolver::Address addr;
  addr.Addr = Sprintf("%s:%d", host, s.port());
  addr.Type = resolver::AddressType::Backend;
  // The token travels as metadata of the address; withoutMetadata takes it off again where
  // addresses serve as keys.
  addr.Metadata =
      std::make_shared<const metadata::MD>(metadata::Pairs({"lb-token", s.load_balance_token()}));
  return addr;
}

std::shared_ptr<Balancer> lbBuilder::Build(std::shared_ptr<balancer::ClientConn> cc,
                                           const BuildOptions& opt) {
  return std::make_shared<lbBalancer>(std::move(cc), opt, fallbackTimeout_, kSubConnCacheTimeout,
                                      dial_);
}

std::pair<std::shared_ptr<const serviceconfig::LoadBalancingConfig>, Error> lbBuilder::ParseConfig(
    std::string_view json) {
  // parseConfig returns the concrete type, and the pair is rebuilt here to convert it to the base
  // type of the interface.
  auto [cfg, err] = parseConfig(json);
  if (err) return {nullptr, err};
  return {cfg, Error()};
}

namespace {

BuildOptions ownCopy(BuildOptions opt) {
  // The policy overrides the server name of its credentials for the balancer channel; the
  // channel's own credentials must not change.
  if (opt.DialCreds) opt.DialCreds = opt.DialCreds->Clone();
  return opt;
}

std::shared_ptr<credentials::Bundle> bundleMode(const BuildOptions& opt, const char* mode,
                                                const char* warning) {
  // Without a bundle there is nothing to derive. A failed derivation is logged and construction
  // goes on.
  if (!opt.CredsBundle) return nullptr;
  auto [b, err] = opt.CredsBundle->NewWithMode(mode);
  if (err) zarnlog::Warningf(warning, err);
  return b;
}

}  // namespace

// parent_ is the channel itself and cc_ the caching layer over it; a subchannel must be removed
// through the one that made it. The scheme comes from the clock in nanoseconds, to tell the
// resolvers of different policies apart. Until the first report, the picker fails with
// ErrNoSubConnAvailable.
lbBalancer::lbBalancer(std::shared_ptr<balancer::ClientConn> cc, const BuildOptions& opt,
                       Duration fallbackTimeout, Duration subConnCacheTimeout, RemoteDialFunc dial)
    : parent_(cc),
      cc_(lbCacheClientConn::New(cc, subConnCacheTimeout)),
      target_(opt.Target.Endpoint),
      opt_(ownCopy(opt)),
      scheme_("zarnlb_internal_" + base36(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count())),
      manualResolver_(std::make_shared<lbManualResolver>(scheme_, cc)),
      zarnlbClientConnCreds_(bundleMode(
          opt, "balancer", "lbBalancer: client connection creds NewWithMode failed: %v")),
      zarnlbBackendCreds_(bundleMode(opt, "backend-from-balancer",
                                     "lbBalancer: backend creds NewWithMode failed: %v")),
      fallbackTimeout_(fallbackTimeout),
      dial_(std::move(dial)),
      picker_(base::NewErrPicker(ErrNoSubConnAvailable())) {}

void lbBalancer::HandleResolvedAddrs(const std::vector<resolver::Address>&, Error) {
  zarnlog::Fatal("not used");
}

void lbBalancer::HandleSubConnStateChange(const std::shared_ptr<SubConn>&, State) {
  zarnlog::Fatal("not used");
}

void lbBalancer::handleServiceConfig(const zarnlbServiceConfig* cfg) {
  std::lock_guard<std::mutex> lock(mu_);
  // A null config, from a missing one or one of another type, selects round robin.
  const bool newUsePickFirst = childIsPickFirst(cfg);
  if (newUsePickFirst == usePickFirst_) return;
  if (zarnlog::V(2)) {
    zarnlog::Infof("lbBalancer: switching mode, new usePickFirst: %+v", newUsePickFirst);
  }
  // The same backends are passed again, so only the mode changes; usePickFirst_ is set inside.
  refreshSubConnsLocked(backendAddrs_, inFallback_, newUsePickFirst);
}

void lbBalancer::UpdateClientConnState(const ClientConnState& ccs) {
  if (zarnlog::V(2)) {
    zarnlog::Infof("lbBalancer: UpdateClientConnState: %+v", updateString(ccs));
  }
  // Comes before the check for empty addresses, so a mode switch takes effect even when the update
  // names no address.
  handleServiceConfig(dynamic_cast<const zarnlbServiceConfig*>(ccs.BalancerConfig.get()));
  const auto& addrs = ccs.ResolverState.Addresses;
  // An empty result keeps the earlier balancer and fallback addresses.
  if (addrs.empty()) return;

  std::vector<resolver::Address> remoteBalancerAddrs, backendAddrs;
  for (const auto& a : addrs) {
    if (a.Type == resolver::AddressType::ZARNLB) {
      resolver::Address b = a;
      // To the channel that dials it, the balancer is an ordinary server.
      b.Type = resolver::AddressType::Backend;
      remoteBalancerAddrs.push_back(std::move(b));
    } else {
      backendAddrs.push_back(a);
    }
  }

  if (!dialled_ && remoteBalancerAddrs.empty()) {
    zarnlog::Error("zarnlb: no remote balancer address is available, should never happen");
    // Still keep the backends (below) and start the one fallback timer: otherwise calls, and a
    // blocking dial, would wait forever for a balancer that the resolver never named.
    startFallbackTimer();
  } else {
    if (!dialled_) {
      // Only the first update that names a balancer dials, using its first server name; later ones
      // just replace the resolver's addresses. The name is read before the list is moved away
      // below.
      dialRemoteLB(remoteBalancerAddrs[0].ServerName);
      startFallbackTimer();
    }
    resolver::State rs;
    rs.Addresses = std::move(remoteBalancerAddrs);
    manualResolver_->UpdateState(rs);
  }

  // Taken only now because handleServiceConfig and startFallbackTimer lock mu_ themselves, and a
  // std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(mu_);
  resolvedBackendAddrs_ = std::move(backendAddrs);
  // Outside fallback the addresses are just stored, ready for a later switch.
  if (inFallback_) refreshSubConnsLocked(resolvedBackendAddrs_, true, usePickFirst_);
}

void lbBalancer::UpdateSubConnState(const std::shared_ptr<SubConn>& sc, const SubConnState& scs) {
  const State s = scs.ConnectivityState;
  if (zarnlog::V(2)) {
    zarnlog::Infof("lbBalancer: handle SubConn state change: %p, %v",
                   static_cast<const void*>(sc.get()), s);
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = scStates_.find(sc);
  if (it == scStates_.end()) {
    if (zarnlog::V(2)) {
      zarnlog::Infof("lbBalancer: got state changes for an unknown SubConn: %p, %v",
                     static_cast<const void*>(sc.get()), s);
    }
    return;
  }
  const State oldS = it->second;
  it->second = s;
  switch (s) {
    case State::Idle:
      // An Idle subchannel is asked to connect again at once, so backends stay connected between
      // calls.
      sc->Connect();
      break;
    case State::Shutdown:
      // Shutdown is where a record ends. Removal alone keeps it, since the cache may hand the
      // subchannel back.
      scStates_.erase(it);
      break;
    default:
      break;
  }
  // The picker must change when a subchannel enters or leaves Ready: Ready to Idle forces it,
  // while Connecting to TransientFailure does so only if the aggregate changes.
  updateStateAndPickerLocked((oldS == State::Ready) != (s == State::Ready), false);
  // With nothing Ready and no balancer to send another list, the resolver's backends are used
  // right away, without waiting for the timer.
  if (state_ != State::Ready && !inFallback_ && !remoteBalancerConnected_) {
    refreshSubConnsLocked(resolvedBackendAddrs_, true, usePickFirst_);
  }
}

void lbBalancer::updateStateAndPickerLocked(bool forceRegeneratePicker, bool resetDrop) {
  const State oldAggrState = state_;
  state_ = aggregateSubConnStatesLocked();
  if (forceRegeneratePicker || state_ != oldAggrState) regeneratePickerLocked(resetDrop);
  // Reported under mu_, so that reports reach the channel in the order they were made.
  cc_->UpdateBalancerState(state_, picker_);
}

State lbBalancer::aggregateSubConnStatesLocked() const {
  int numConnecting = 0;
  // Goes over subConns_ and not scStates_, which may also hold removed subchannels that must not
  // count.
  for (const auto& [addr, sc] : subConns_) {
    auto it = scStates_.find(sc);
    if (it == scStates_.end()) continue;
    if (it->second == State::Ready) return State::Ready;
    if (it->second == State::Connecting) ++numConnecting;
  }
  return numConnecting > 0 ? State::Connecting : State::TransientFailure;
}

void lbBalancer::regeneratePickerLocked(bool resetDrop) {
  if (state_ == State::TransientFailure) {
    picker_ = base::NewErrPicker(ErrTransientFailure());
    return;
  }
  if (state_ == State::Connecting) {
    picker_ = base::NewErrPicker(ErrNoSubConnAvailable());
    return;
  }
  std::vector<std::shared_ptr<SubConn>> readySCs;
  // In this mode subConns_ holds a single subchannel, so an aggregate of Ready means that this one
  // is Ready.
  if (usePickFirst_) {
    for (const auto& [addr, sc] : subConns_) {
      readySCs.push_back(sc);
      break;
    }
  } else {
    // Following the address list keeps its order and its repeats: for a, b, a with all Ready, the
    // picker gets a twice.
    for (const auto& a : backendAddrsWithoutMetadata_) {
      auto it = subConns_.find(a);
      if (it == subConns_.end()) continue;
      auto st = scStates_.find(it->second);
      if (st != scStates_.end() && st->second == State::Ready) readySCs.push_back(it->second);
    }
  }
  if (readySCs.empty()) {
    picker_ = base::NewErrPicker(ErrNoSubConnAvailable());
    return;
  }
  // The resolver's backends come without a server list, so a plain round-robin picker does.
  if (inFallback_) {
    picker_ = newRRPicker(std::move(readySCs));
    return;
  }
  if (!resetDrop) {
    // The picker in use is kept and just given the new Ready list. An error or fallback picker
    // fails the cast and is replaced below, as is one built for an older server list, through
    // resetDrop.
    if (auto* p = dynamic_cast<lbPicker*>(picker_.get())) {
      p->updateReadySCs(std::move(readySCs));
      return;
    }
  }
  picker_ = newLBPicker(fullServerList_, std::move(readySCs), clientStats_);
}

// The addresses are taken by value because callers pass members, even backendAddrs_ itself, which
// is assigned below. resolvedBackendAddrs_ thus stays intact for the next fallback.
void lbBalancer::refreshSubConnsLocked(std::vector<resolver::Address> backendAddrs, bool fallback,
                                       bool pickFirst) {
  NewSubConnOptions opts;
  // These credentials are for backends named by the balancer; fallback backends go without them.
  if (!fallback) opts.CredsBundle = zarnlbBackendCreds_;
  opts.HealthCheckEnabled = false;

  backendAddrs_ = std::move(backendAddrs);
  backendAddrsWithoutMetadata_.clear();

  // Both comparisons must come before the members are overwritten.
  const bool fallbackModeChanged = inFallback_ != fallback;
  inFallback_ = fallback;
  const bool balancingPolicyChanged = usePickFirst_ != pickFirst;
  const bool oldUsePickFirst = usePickFirst_;
  usePickFirst_ = pickFirst;

  if (fallbackModeChanged || balancingPolicyChanged) {
    // Every subchannel is asked for again with the options of the new state; the cache hands
    // back a round-robin one whose address is on both lists.
    for (const auto& [addr, sc] : subConns_) {
      // The old mode tells where the subchannels came from: pick-first ones were made by parent_,
      // past the cache.
      if (oldUsePickFirst) {
        parent_->RemoveSubConn(sc);
      } else {
        cc_->RemoveSubConn(sc);
      }
    }
    subConns_.clear();
  }

  if (usePickFirst_) {
    // Still filled means the mode did not change, so the one subchannel takes the new addresses in
    // place.
    if (!subConns_.empty()) {
      std::shared_ptr<SubConn> sc = subConns_.begin()->second;
      sc->UpdateAddresses(backendAddrs_);
      sc->Connect();
      return;
    }
    // Past the cache: it keeps only one-address subchannels.
    auto [sc, err] = parent_->NewSubConn(backendAddrs_, opts);
    if (err) {
      zarnlog::Warningf("zarnlb: failed to create new SubConn: %v", err);
      return;
    }
    // No state is reported from this branch; the subchannel's own state changes bring the next
    // report.
    sc->Connect();
    subConns_[backendAddrs_[0]] = sc;
    scStates_[sc] = State::Idle;
    return;
  }

  std::unordered_set<resolver::Address, resolver::AddressHash> wanted;
  for (const auto& addr : backendAddrs_) {
    // Keys leave out the metadata, so a backend whose token alone has changed keeps its
    // subchannel.
    resolver::Address key = withoutMetadata(addr);
    wanted.insert(key);
    backendAddrsWithoutMetadata_.push_back(key);
    if (subConns_.count(key)) continue;  // its subchannel and token stay
    // The full address goes in here, token included.
    auto [sc, err] = cc_->NewSubConn({addr}, opts);
    if (err) {
      zarnlog::Warningf("zarnlb: failed to create new SubConn: %v", err);
      // The address stays on the list without a subchannel; the picker build skips it, and the
      // next refresh tries again.
      continue;
    }
    subConns_[key] = sc;
    // A subchannel handed back by the cache keeps its recorded state, possibly Ready.
    scStates_.try_emplace(sc, State::Idle);
    sc->Connect();
  }
  // Drops what the new list no longer names. Going through the cache lets a backend that soon
  // returns get its subchannel back.
  for (auto it = subConns_.begin(); it != subConns_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    cc_->RemoveSubConn(it->second);
    it = subConns_.erase(it);
  }
  // Always rebuilt: subchannels handed back by the cache may already be Ready.
  updateStateAndPickerLocked(true, true);
}

void lbBalancer::startFallbackTimer() {
  // One timer for the life of the policy, however many updates arrive.
  if (fallbackStarted_) return;
  fallbackStarted_ = true;
  // Weak, so that a pending timer does not keep the policy alive.
  std::weak_ptr<lbBalancer> weak = weak_from_this();
  auto timer = AfterFunc(fallbackTimeout_, [weak] {
    // The check takes mu_ and makes subchannels: not on the timer thread.
    Go([weak] {
      if (auto self = weak.lock()) self->fallbackToBackendsAfter();
    });
  });
  // Close reads the timer under the same lock.
  std::lock_guard<std::mutex> lock(mu_);
  fallbackTimer_ = std::move(timer);
}

void lbBalancer::fallbackToBackendsAfter() {
  std::lock_guard<std::mutex> lock(mu_);
  // Looked at under mu_: Close takes mu_ after firing doneCh_, so a check that passes here
  // finishes before Close returns, and no subchannel is made once it has.
  if (doneCh_.HasFired()) return;
  // A server list that came in time makes the timer's check do nothing, and so does a fallback
  // already entered.
  if (inFallback_ || serverListReceived_) return;
  refreshSubConnsLocked(resolvedBackendAddrs_, true, usePickFirst_);
}

void lbBalancer::processServerList(const lb::v1::ServerList& l) {
  if (zarnlog::V(2)) {
    zarnlog::Infof("lbBalancer: processing server list: %+v", l.ShortDebugString());
  }
  std::lock_guard<std::mutex> lock(mu_);
  // A list read while Close runs makes no subchannel after it (see fallbackToBackendsAfter).
  if (doneCh_.HasFired()) return;
  // Set even when the list turns out to be unchanged: any list shows that the balancer answers,
  // which is what the fallback check asks.
  serverListReceived_ = true;
  // Equal in every field, the unknown ones included: compare the encodings.
  const auto& servers = l.servers();
  bool same = static_cast<size_t>(servers.size()) == fullServerList_->size();
  // Sizes are compared first, so the index stays within both lists, and the loop ends at the first
  // difference.
  for (int i = 0; same && i < servers.size(); ++i) {
    same = servers[i].SerializeAsString() ==
           (*fullServerList_)[static_cast<size_t>(i)].SerializeAsString();
  }
  if (same) {
    if (zarnlog::V(2))
      zarnlog::Info("lbBalancer: new serverlist same as the previous one, ignoring");
    return;
  }
  // A new vector replaces the old one, which is never edited, so a picker holding the old list is
  // not disturbed.
  fullServerList_ =
      std::make_shared<const std::vector<lb::v1::Server>>(servers.begin(), servers.end());

  std::vector<resolver::Address> backendAddrs;
  for (int i = 0; i < servers.size(); ++i) {
    const lb::v1::Server& s = servers[i];
    // A drop entry names no backend, but it stays in fullServerList_, which the picker receives.
    if (s.drop()) continue;
    std::optional<resolver::Address> addr = backendAddress(s);
    if (!addr) {
      // The entry keeps its place in the picker's list; it just names no backend.
      zarnlog::Warningf(
          "zarnlb: server list entry[%d] has no usable address: ip of %d bytes, port %d", i,
          s.ip_address().size(), s.port());
      continue;
    }
    if (zarnlog::V(2)) {
      // Cut at the last colon, since IPv6 text has colons of its own.
      std::string ipStr = addr->Addr.substr(0, addr->Addr.rfind(':'));
      zarnlog::Infof(
          "lbBalancer: server list entry[%d]: ipStr:|%s|, port:|%d|, load balancer token:|%v|", i,
          ipStr, s.port(), s.load_balance_token());
    }
    backendAddrs.push_back(std::move(*addr));
  }
  // Passing false ends fallback, if it was on.
  refreshSubConnsLocked(std::move(backendAddrs), false, usePickFirst_);
}

// Transport credentials win over the bundle. With neither, the result is empty and dialRemoteLB
// dials insecurely. The override changes only the policy's own clone from ownCopy.
BalancerChannelSecurity lbBalancer::balancerChannelSecurity(const std::string& remoteLBName) const {
  BalancerChannelSecurity sec;
  if (opt_.DialCreds) {
    if (Error err = opt_.DialCreds->OverrideServerName(remoteLBName)) {
      // Never fall back to an insecure balancer channel when the channel is secured: the clone
      // still checks the certificate against the name it had.
      zarnlog::Warningf(
          "zarnlb: failed to override the server name in the credentials: %v, using the "
          "channel's name",
          err);
    }
    sec.creds = opt_.DialCreds;
  } else if (zarnlbClientConnCreds_) {
    sec.bundle = zarnlbClientConnCreds_;
  }
  return sec;
}

void lbBalancer::dialRemoteLB(const std::string& remoteLBName) {
  // Later updates see this and go to the manual resolver instead of dialling again.
  dialled_ = true;
  std::vector<DialOption> dopts;
  BalancerChannelSecurity sec = balancerChannelSecurity(remoteLBName);
  if (sec.creds) {
    dopts.push_back(WithTransportCredentials(sec.creds));
  } else if (sec.bundle) {
    dopts.push_back(WithCredentialsBundle(sec.bundle));
  } else {
    dopts.push_back(WithInsecure());
  }
  if (opt_.Dialer) dopts.push_back(WithContextDialer(opt_.Dialer));
  dopts.push_back(WithBalancerName("pick_first"));
  // The manual resolver supplies the balancer addresses, so updates reach this channel without
  // another dial.
  if (auto withResolver = internal::WithResolverBuilder().Get()) {
    dopts.push_back(withResolver(manualResolver_));
  }
  if (internal::channelz::IsOn()) dopts.push_back(WithChannelzParentID(opt_.ChannelzParentID));
  keepalive::ClientParameters kp;
  kp.Time = std::chrono::seconds(20);
  kp.Timeout = std::chrono::seconds(10);
  kp.PermitWithoutStream = true;
  dopts.push_back(WithKeepaliveParams(kp));

  auto [conn, err] = dial_(remoteLBName, std::move(dopts));
  if (err) zarnlog::Fatalf("failed to dial: %v", err);
  ccRemoteLB_ = std::move(conn);
  if (!ccRemoteLB_) return;  // a test's dial that makes no channel
  // The watcher holds the policy until Close ends it.
  std::shared_ptr<lbBalancer> self = shared_from_this();
  if (!Go([self] { self->watchRemoteBalancer(); })) {
    zarnlog::Fatalf("failed to dial: %v", Error::New("zarnlb: cannot start the balancer watcher"));
  }
}

void lbBalancer::Close() {
  // A second call finds the event fired and returns, so the steps below run once.
  if (!doneCh_.Fire()) return;
  std::shared_ptr<Timer> timer;
  {
    // Also waits out a task that holds mu_ and saw doneCh_ unfired (the fallback check, a
    // server list, a stream's clean-up): those look at doneCh_ under mu_, so none of them makes
    // a subchannel once Close has returned.
    std::lock_guard<std::mutex> lock(mu_);
    timer = fallbackTimer_;
  }
  // Either pointer may be null, when no address ever arrived or no balancer was dialled. Stopping
  // and closing happen outside mu_, so they cannot block on a task waiting for it.
  if (timer) timer->Stop();
  if (ccRemoteLB_) ccRemoteLB_->Close();
  cc_->close();
}

std::shared_ptr<balancer::Builder> newLBBuilderWithFallbackTimeout(Duration fallbackTimeout) {
  return std::make_shared<lbBuilder>(fallbackTimeout,
                                     [](const std::string& target, std::vector<DialOption> opts) {
                                       // A background context, so the balancer channel is not tied
                                       // to the deadline of any call.
                                       return DialContext(Background(), target, std::move(opts));
                                     });
}

void Init() {
  static std::once_flag once;
  std::call_once(
      once, [] { balancer::Register(newLBBuilderWithFallbackTimeout(std::chrono::seconds(10))); });
}

}  // namespace zarn::balancer::zarnlb
