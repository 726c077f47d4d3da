// SPDX-License-Identifier: Apache-2.0
#include "zarn/balancer/balancer.h"

#include <map>
#include <mutex>

#include "zarn/base/fatal.h"
#include "zarn/internal/internal.h"

namespace zarn::balancer {
namespace {

// Keeps one process-wide table of builders behind a mutex, plus two shared error objects. Register
// and Get fold the name through ToLower before touching the table, while unregisterForTesting
// looks up its argument unchanged. Whichever of the three runs first creates the table, and that
// also publishes the unregister hook.
struct Registry {
  Registry() {
    internal::BalancerUnregister().Set([](const std::string& name) { unregisterForTesting(name); });
  }
  std::mutex mu;
  // Lower-cased name -> builder.
  std::map<std::string, std::shared_ptr<Builder>, std::less<>> m;
};

// Never destroyed: lookups may come from threads still running while the process exits.
Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

const zarn::Error& ErrNoSubConnAvailable() {
  // One shared object, because errors compare by identity: a new error with the same text is not
  // equal to it.
  static const auto* const e = new zarn::Error(zarn::Error::New("no SubConn is available"));
  return *e;
}

const zarn::Error& ErrTransientFailure() {
  static const auto* const e =
      new zarn::Error(zarn::Error::New("all SubConns are in TransientFailure"));
  return *e;
}

void Register(std::shared_ptr<Builder> builder) {
  ZARN_CHECK(builder != nullptr);
  // Name() runs before the lock is taken, so a builder's own code never executes under the
  // registry mutex.
  std::string name = ToLower(builder->Name());
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.m[std::move(name)] = std::move(builder);
}

std::shared_ptr<Builder> Get(std::string_view name) {
  const std::string key = ToLower(name);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.m.find(key);
  // The shared_ptr is copied while the lock is held, so the caller's builder stays alive if a
  // later Register replaces the entry.
  return it == r.m.end() ? nullptr : it->second;
}

void unregisterForTesting(std::string_view name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.m.find(name);
  if (it != r.m.end()) r.m.erase(it);
}

}  // namespace zarn::balancer
