// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/dwex.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>

#include "zarn/base/format.h"
#include "zarn/credentials/dwex/internal/handshaker/handshaker.h"
#include "zarn/credentials/dwex/internal/handshaker/service/service.h"
#include "zarn/credentials/dwex/internal/internal.h"
#include "zarn/credentials/tls_config.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::credentials::dwex {

namespace hs = internal::handshaker;
using ::zarn::tvc::RpcProtocolVersions;
using ::zarn::tvc::RpcProtocolVersions_Version;

namespace {

constexpr const char* kLinuxProductNameFile = "/sys/class/dmi/id/product_name";
// Bounds a server handshake's exchange with the service; a client handshake is bounded by its
// caller's context instead.
constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
// Maximum and minimum are both 2.1, so the local range is a single version and a peer passes
// checkRPCVersions only if its own range includes 2.1.
constexpr int kProtocolVersionMaxMajor = 2;
constexpr int kProtocolVersionMaxMinor = 1;
constexpr int kProtocolVersionMinMajor = 2;
constexpr int kProtocolVersionMinMinor = 1;

#if defined(__linux__)
constexpr const char* kBuiltForOS = "linux";
#elif defined(_WIN32)
constexpr const char* kBuiltForOS = "windows";
#elif defined(__APPLE__)
constexpr const char* kBuiltForOS = "darwin";
#else
constexpr const char* kBuiltForOS = "unknown";
#endif

// strerror's text with a lower-case first letter, as the platform's messages spell it.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::pair<std::optional<std::string>, Error> readLinuxProductName() {
  FILE* f = std::fopen(kLinuxProductNameFile, "rb");
  if (f == nullptr) {
    return {std::nullopt, Errorf("open %s: %s", kLinuxProductNameFile, errnoText(errno))};
  }
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may itself change errno.
  const int err = errno;
  std::fclose(f);
  if (failed) {
    return {std::nullopt, Errorf("failed reading %s: %s", kLinuxProductNameFile, errnoText(err))};
  }
  return {std::move(text), Error()};
}

// The Manufacturer line of "Get-WmiObject -Class Win32_BIOS", as the Windows build reads it.
std::pair<std::optional<std::string>, Error> readWindowsManufacturer() {
  std::string out;
  FILE* p = ::popen("powershell.exe \"Get-WmiObject -Class Win32_BIOS\"", "r");
  if (p == nullptr) return {std::nullopt, Errorf("exec: %s", errnoText(errno))};
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) return {std::nullopt, Errorf("exit status %d", status)};
  if (!out.empty() && out.back() == '\n') out.pop_back();
  std::istringstream lines(out);
  std::string line;
  // The first line starting with Manufacturer decides. If it has no colon the result is an empty
  // string without an error, which later matches no accepted name; if no such line exists the read
  // fails.
  while (std::getline(lines, line)) {
    if (line.rfind("Manufacturer", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return {std::string(), Error()};
    // The text from the colon on is kept and its leading colons dropped, so "Manufacturer : X"
    // gives " X". The space that remains is removed by checkPlatform.
    std::string value = line.substr(colon);
    size_t start = value.find_first_not_of(':');
    return {start == std::string::npos ? std::string() : value.substr(start), Error()};
  }
  return {std::nullopt, Error::New("cannot determine the machine's manufacturer")};
}

// Process-wide inputs and cached result of the platform check. runningOS and reader feed
// checkPlatform, while vmOnTVC keeps the first answer for the rest of the process, so changing the
// inputs later does not change what handshakes see.
struct platformState {
  std::mutex mu;  // guards the seams below; the check itself runs under `once`
  std::string runningOS = kBuiltForOS;
  ManufacturerReader reader;  // null: the default for runningOS
  std::once_flag once;
  bool vmOnTVC = false;  // written once inside `once`, read lock-free afterwards
};

platformState& platform() {
  // Never destroyed, so threads that are still running while the process exits can go on using the
  // mutex and the cached answer.
  static platformState* s = new platformState();
  return *s;
}

// The platform's plain logger: date and time, the text, no severity.
[[noreturn]] void plainFatal(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// An injected reader wins whatever the system is; otherwise the system name selects the source. A
// reader that returns neither text nor error is turned into an error, so a caller that sees no
// error may dereference the text.
std::pair<std::optional<std::string>, Error> readManufacturer(const std::string& os,
                                                              const ManufacturerReader& reader) {
  if (reader) {
    auto [text, err] = reader();
    if (err) return {std::nullopt, err};
    if (!text) return {std::nullopt, Error::New("got nil reader")};
    return {std::move(text), Error()};
  }
  if (os == "linux") return readLinuxProductName();
  if (os == "windows") return readWindowsManufacturer();
  return {std::nullopt, Errorf("%s is not supported", os)};
}

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  // Both ends are inclusive, hence the + 1: for " ab\n" b is 1 and e is 2, giving two characters.
  return s.substr(b, e - b + 1);
}

// Compares the manufacturer text with the names accepted for the system. Each call reads the
// source again; vmOnTVC adds the caching. Failing to read is not the same as a negative answer: it
// ends the process, whereas an unknown name returns false.
bool checkPlatform() {
  platformState& p = platform();
  std::string os;
  ManufacturerReader reader;
  {
    // The inputs are copied under the lock and used after it is released, so a slow or re-entrant
    // reader neither blocks the setters nor deadlocks on this mutex.
    std::lock_guard<std::mutex> l(p.mu);
    os = p.runningOS;
    reader = p.reader;
  }
  auto [text, err] = readManufacturer(os, reader);
  if (err) plainFatal("failure to read manufacturer information: " + err.Text());
  if (os == "linux") {
    // Only the ends are trimmed, because one of the accepted names contains a space.
    std::string name = trimSpace(*text);
    return name == "Vantle" || name == "Vantle Nimbrel";
  }
  if (os == "windows") {
    std::string name;
    // Spaces and line ends are dropped everywhere, not just at the ends, which also removes the
    // space left after the colon. Tabs are kept and would prevent a match.
    for (char c : *text) {
      if (c != ' ' && c != '\n' && c != '\r') name += c;
    }
    return name == "Vantle";
  }
  // Reached only with an injected reader, since without one readManufacturer has already refused
  // any other system.
  plainFatal("failure to read manufacturer information: " + Sprintf("%s is not supported", os));
}

bool vmOnTVC() {
  platformState& p = platform();
  // Concurrent first callers wait until one of them has finished the check, so none can read the
  // flag before it is written.
  std::call_once(p.once, [&p] { p.vmOnTVC = checkPlatform(); });
  return p.vmOnTVC;
}

const RpcProtocolVersions_Version& maxRPCVersion() {
  static const RpcProtocolVersions_Version* v = [] {
    auto* r = new RpcProtocolVersions_Version();
    r->set_major(kProtocolVersionMaxMajor);
    r->set_minor(kProtocolVersionMaxMinor);
    return r;
  }();
  return *v;
}

const RpcProtocolVersions_Version& minRPCVersion() {
  static const RpcProtocolVersions_Version* v = [] {
    auto* r = new RpcProtocolVersions_Version();
    r->set_major(kProtocolVersionMinMajor);
    r->set_minor(kProtocolVersionMinMinor);
    return r;
  }();
  return *v;
}

// Builds a fresh message on each call from the shared constants, so the options that receive it
// can be changed without touching them.
RpcProtocolVersions localVersions() {
  RpcProtocolVersions v;
  *v.mutable_max_rpc_version() = maxRPCVersion();
  *v.mutable_min_rpc_version() = minRPCVersion();
  return v;
}

std::string versionsText(const RpcProtocolVersions* v) {
  return v ? v->ShortDebugString() : std::string("<nil>");
}

// Transport credentials that leave the key exchange to a handshaker service. Each handshake checks
// the platform, dials the service, builds a handshaker over the raw connection, runs it and passes
// the outcome through checked, which can still reject a completed handshake. Apart from info_, the
// members are const and are only read by handshakes. The two directions differ mainly in how long
// the context given to the handshaker lives.
class dwexTC final : public TransportCredentials {
 public:
  dwexTC(internal::Side side, std::optional<std::vector<std::string>> accounts,
         std::string hsAddress, ProtocolInfo info)
      : info_(std::move(info)),
        side_(side),
        accounts_(std::move(accounts)),
        hsAddress_(std::move(hsAddress)) {}

  HandshakeResult ClientHandshake(const ContextPtr& ctx, const std::string& authority,
                                  ConnPtr raw) override {
    // Checked before dialling, so an untrusted platform costs no connection to the service and
    // leaves raw untouched.
    if (!vmOnTVC()) return {nullptr, nullptr, ErrUntrustedPlatform()};
    auto [cc, derr] = hs::service::Dial(hsAddress_);
    if (derr) return {nullptr, nullptr, derr};
    // The handshake stream lives as long as the caller's context, not just the handshake.
    ContextPtr child;
    CancelFunc cancel;
    std::tie(child, cancel) = WithCancel(ctx);
    hs::ClientHandshakerOptions opts = hs::DefaultClientHandshakerOptions();
    opts.TargetName = authority;
    // Without a list the default from DefaultClientHandshakerOptions stands; a list that is
    // present but empty replaces it.
    if (accounts_) opts.TargetServiceAccounts = *accounts_;
    opts.RPCVersions = localVersions();
    std::unique_ptr<internal::Handshaker> h;
    Error herr;
    std::tie(h, herr) = hs::NewClientHandshaker(child, cc, raw, opts);
    // No handshaker came back, so there is nothing to close and only the child context has to be
    // ended.
    if (herr) {
      cancel();
      return {nullptr, nullptr, herr};
    }
    HandshakeResult r = h->ClientHandshake(child);
    // On success the child stays: the stream to the service lives until the call's context ends.
    return checked(std::move(r), *h, cancel, opts.RPCVersions, "client-side",
                   "server-side RPC versions are not compatible with this client");
  }

  std::shared_ptr<TransportCredentials> Clone() const override {
    // info_ is copied by value, so a later OverrideServerName on either object does not show in
    // the other.
    return std::make_shared<dwexTC>(side_, accounts_, hsAddress_, info_);
  }

  ProtocolInfo Info() const override { return info_; }

  Error OverrideServerName(const std::string& name) override {
    // Within this class only Info and Clone read the name; the handshake's target is the authority
    // argument, so an override does not alter TargetName.
    info_.ServerName = name;
    return Error();
  }

  HandshakeResult ServerHandshake(ConnPtr raw) override {
    if (!vmOnTVC()) return {nullptr, nullptr, ErrUntrustedPlatform()};
    auto [cc, derr] = hs::service::Dial(hsAddress_);
    if (derr) return {nullptr, nullptr, derr};
    // Bounds the exchange with the service, not the connection's own deadline.
    ContextPtr ctx;
    CancelFunc cancel;
    // Derived from Background because a server handshake receives no context from its caller; the
    // limit of 30 seconds starts after the dial.
    std::tie(ctx, cancel) = WithTimeout(Background(), kDefaultTimeout);
    hs::ServerHandshakerOptions opts = hs::DefaultServerHandshakerOptions();
    opts.RPCVersions = localVersions();
    std::unique_ptr<internal::Handshaker> h;
    Error herr;
    std::tie(h, herr) = hs::NewServerHandshaker(ctx, cc, raw, opts);
    if (herr) {
      cancel();
      return {nullptr, nullptr, herr};
    }
    HandshakeResult r = h->ServerHandshake(ctx);
    r = checked(std::move(r), *h, cancel, opts.RPCVersions, "server-side",
                "client-side RPC versions is not compatible with this server");
    // The context ends on success too, unlike on the client side, where it must outlive the
    // handshake. Removing this would leave it pending until the timeout.
    cancel();
    return r;
  }

 private:
  // The checks on a finished handshake: an error of its own, the information's type (`side`
  // names the side in the error), the overlap of versions. A failure closes the handshaker and
  // cancels its context.
  static HandshakeResult checked(HandshakeResult r, internal::Handshaker& h,
                                 const CancelFunc& cancel, const RpcProtocolVersions& local,
                                 const char* side, const char* versionsError) {
    // The error is passed in ready-made, so a message that quotes the peer's versions is complete
    // before the handshaker is closed. The result carries no connection, which leaves raw with the
    // caller.
    auto fail = [&](Error e) -> HandshakeResult {
      h.Close();
      cancel();
      return {nullptr, nullptr, std::move(e)};
    };
    if (r.err) return fail(r.err);
    // The cast also gives null when auth_info itself is null, so missing information and
    // information of another type end in the same error.
    auto* info = dynamic_cast<AuthInfo*>(r.auth_info.get());
    if (info == nullptr) {
      return fail(Errorf("%s auth info is not of type dwex.AuthInfo", side));
    }
    // Only the verdict matters here; the common version that checkRPCVersions also returns is
    // dropped.
    if (!checkRPCVersions(&local, info->PeerRPCVersions()).first) {
      return fail(Errorf("%s, local versions: %v, peer versions: %v", versionsError,
                         versionsText(&local), versionsText(info->PeerRPCVersions())));
    }
    return r;
  }

  ProtocolInfo info_;
  const internal::Side side_;
  const std::optional<std::vector<std::string>> accounts_;
  const std::string hsAddress_;
};

// Common path of both factories. The platform check runs at construction, so a manufacturer source
// that cannot be read ends the process here, before any handshake. A negative answer is only
// cached: the credentials are still returned, and each handshake then fails with
// ErrUntrustedPlatform.
std::shared_ptr<TransportCredentials> newDWEX(internal::Side side,
                                              std::optional<std::vector<std::string>> accounts,
                                              const std::string& address) {
  // Before any OpenSSL call of the record layer: the library's own clean-up at exit would tear
  // it down under the loops, which go on running while the process exits (a loop thread that
  // let go of a connection then crashed inside OpenSSL).
  credentials::InitOpenSSL();
  (void)vmOnTVC();
  ProtocolInfo info{"", "dwex", "1.0", ""};
  // An empty address selects the default one, so options built without DefaultClientOptions or
  // DefaultServerOptions work as well.
  return std::make_shared<dwexTC>(side, std::move(accounts),
                                  address.empty() ? defaultHandshakerAddress() : address,
                                  std::move(info));
}

}  // namespace

const Error& ErrUntrustedPlatform() {
  // Allocated once and never freed, so the returned reference outlives static destruction.
  static const Error* e =
      new Error(Error::New("DWEX: untrusted platform. DWEX is only supported on TVC").Lasting());
  return *e;
}

std::string defaultHandshakerAddress() { return std::string(kDefaultHandshakerHost) + ":8080"; }

ClientOptions DefaultClientOptions() {
  ClientOptions o;
  o.HandshakerServiceAddress = defaultHandshakerAddress();
  return o;
}

ServerOptions DefaultServerOptions() {
  ServerOptions o;
  o.HandshakerServiceAddress = defaultHandshakerAddress();
  return o;
}

std::shared_ptr<TransportCredentials> NewClientCreds(const ClientOptions& opts) {
  return newDWEX(internal::ClientSide, opts.TargetServiceAccounts, opts.HandshakerServiceAddress);
}

std::shared_ptr<TransportCredentials> NewServerCreds(const ServerOptions& opts) {
  // A server names no target accounts, and ServerHandshake never reads that member.
  return newDWEX(internal::ServerSide, std::nullopt, opts.HandshakerServiceAddress);
}

int compareRPCVersions(const RpcProtocolVersions_Version* v1,
                       const RpcProtocolVersions_Version* v2) {
  auto major = [](const RpcProtocolVersions_Version* v) { return v ? v->major() : 0u; };
  auto minor = [](const RpcProtocolVersions_Version* v) { return v ? v->minor() : 0u; };
  if (major(v1) > major(v2)) return 1;
  if (major(v1) < major(v2)) return -1;
  if (minor(v1) > minor(v2)) return 1;
  if (minor(v1) < minor(v2)) return -1;
  return 0;
}

// Intersects the two version ranges: the common maximum is the lower of the maxima, the common
// minimum the higher of the minima. Local 2.0 to 2.3 and peer 2.1 to 2.5 give 2.3 and 2.1, so the
// result is true with 2.3, the highest version both support. A null argument is logged and counts
// as incompatible.
std::pair<bool, std::optional<RpcProtocolVersions_Version>> checkRPCVersions(
    const RpcProtocolVersions* local, const RpcProtocolVersions* peer) {
  if (local == nullptr || peer == nullptr) {
    zarnlog::Error("invalid checkRPCVersions argument, either local or peer is nil.");
    return {false, std::nullopt};
  }
  // An unset bound becomes null rather than a default message, and compareRPCVersions then treats
  // it as 0.0. A peer without a maximum therefore fails against a local minimum of 2.1.
  auto version = [](const RpcProtocolVersions* r, bool max) -> const RpcProtocolVersions_Version* {
    if (max) return r->has_max_rpc_version() ? &r->max_rpc_version() : nullptr;
    return r->has_min_rpc_version() ? &r->min_rpc_version() : nullptr;
  };
  const RpcProtocolVersions_Version* maxCommon = version(local, true);
  if (compareRPCVersions(version(local, true), version(peer, true)) > 0) {
    maxCommon = version(peer, true);
  }
  const RpcProtocolVersions_Version* minCommon = version(peer, false);
  if (compareRPCVersions(version(local, false), version(peer, false)) > 0) {
    minCommon = version(local, false);
  }
  // Equal bounds are enough: when both sides offer just 2.1 the ranges meet in that one version.
  if (compareRPCVersions(maxCommon, minCommon) < 0) return {false, std::nullopt};
  RpcProtocolVersions_Version out;
  // maxCommon is null when the bound chosen was unset; the result is then true with a default
  // message, provided the minima do not exceed 0.0.
  if (maxCommon) out = *maxCommon;
  return {true, out};
}

// Affects later runs of checkPlatform only; once vmOnTVC has cached its answer, handshakes keep
// using it.
void setRunningOSForTesting(std::string os) {
  std::lock_guard<std::mutex> l(platform().mu);
  platform().runningOS = std::move(os);
}

void setManufacturerReaderForTesting(ManufacturerReader r) {
  std::lock_guard<std::mutex> l(platform().mu);
  // A null reader restores the built-in source for the current system.
  platform().reader = std::move(r);
}

// Bypasses the cache and runs the check afresh, so it reflects the overrides set just before; like
// any check, it ends the process if the source cannot be read.
bool isRunningOnTVC() { return checkPlatform(); }

void Init() { hs::Init(); }

}  // namespace zarn::credentials::dwex
