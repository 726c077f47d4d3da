// SPDX-License-Identifier: Apache-2.0
#include "zarn/resolver/resolver.h"

#include <functional>
#include <map>
#include <mutex>

#include "zarn/base/fatal.h"

namespace zarn::resolver {
namespace {

// Keeps the process-wide table of resolver builders and the default scheme, and implements
// equality, hashing and printing of addresses. Register, Get and the default-scheme functions go
// through registry() and hold its one mutex while they touch the table or the string. The address
// functions share no state, but operator== and AddressHash must stay in step: addresses that
// compare equal have to hash alike.
struct Registry {
  std::mutex mu;
  // Scheme, exactly as the builder gives it -> builder.
  std::map<std::string, std::shared_ptr<Builder>, std::less<>> m;
  std::string defaultScheme = "passthrough";
};

// Never destroyed: lookups may come from threads still running while the process exits.
Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

bool SameMetadata(const std::shared_ptr<const metadata::MD>& a,
                  const std::shared_ptr<const metadata::MD>& b) {
  if (a == b) return true;
  const bool a_empty = a == nullptr || a->empty();
  const bool b_empty = b == nullptr || b->empty();
  // Null against an empty map gives true, null against a filled map false. Past this line both
  // pointers are non-null and can be dereferenced.
  if (a_empty || b_empty) return a_empty && b_empty;
  return *a == *b;
}

}  // namespace

std::string Target::String() const { return "{" + Scheme + " " + Authority + " " + Endpoint + "}"; }

bool operator==(const Address& a, const Address& b) {
  return a.Addr == b.Addr && a.Type == b.Type && a.ServerName == b.ServerName &&
         SameMetadata(a.Metadata, b.Metadata);
}

std::string Address::String() const {
  std::string md = "<nil>";
  if (Metadata != nullptr) {
    md = "map[";
    bool first = true;
    for (const auto& [key, values] : *Metadata) {
      if (!first) md += ' ';
      first = false;
      md += key + ":[";
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) md += ' ';
        md += values[i];
      }
      md += ']';
    }
    md += ']';
  }
  // An empty server name still gets its separators: "a:1" as a Backend without metadata prints as
  // "{a:1 0  <nil>}", with two spaces.
  return "{" + Addr + " " + std::to_string(static_cast<int>(Type)) + " " + ServerName + " " + md +
         "}";
}

size_t AddressHash::operator()(const Address& a) const {
  // Metadata is left out: equal addresses still hash alike, and addresses that differ only in
  // metadata are rare.
  size_t h = std::hash<std::string>()(a.Addr);
  // Multiplying before each addition makes the order of the fields count; overflow of size_t just
  // wraps.
  h = h * 31 + static_cast<size_t>(a.Type);
  h = h * 31 + std::hash<std::string>()(a.ServerName);
  return h;
}

void Register(std::shared_ptr<Builder> builder) {
  ZARN_CHECK(builder != nullptr);
  // Asked for before the lock is taken, so the builder's virtual call does not run under the
  // registry mutex.
  std::string scheme = builder->Scheme();
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.m[std::move(scheme)] = std::move(builder);
}

std::shared_ptr<Builder> Get(std::string_view scheme) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.m.find(scheme);
  // The caller gets shared ownership, so the builder stays alive even if a later Register replaces
  // it.
  return it == r.m.end() ? nullptr : it->second;
}

void SetDefaultScheme(std::string scheme) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.defaultScheme = std::move(scheme);
}

std::string GetDefaultScheme() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  // The copy is made before the lock is released, so a concurrent SetDefaultScheme cannot change
  // it midway.
  return r.defaultScheme;
}

}  // namespace zarn::resolver
