// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/balancerload/load.h"

#include <mutex>
#include <utility>

namespace zarn::internal::balancerload {
namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<const Parser> parser;
};

// Never destroyed: calls ending while the process exits may still ask.
Slot& parser() {
  static Slot* const s = new Slot();
  return *s;
}

}  // namespace

void SetParser(std::shared_ptr<const Parser> p) {
  Slot& s = parser();
  std::lock_guard<std::mutex> lock(s.mu);
  s.parser = std::move(p);
}

std::any Parse(const metadata::MD& md) {
  std::shared_ptr<const Parser> p;
  {
    Slot& s = parser();
    std::lock_guard<std::mutex> lock(s.mu);
    p = s.parser;
  }
  return p == nullptr ? std::any() : p->Parse(md);
}

}  // namespace zarn::internal::balancerload
