// SPDX-License-Identifier: Apache-2.0
#include "zarn/resolver/passthrough/passthrough.h"

#include <mutex>

namespace zarn::resolver::passthrough {
namespace {

// Reports a dial target's endpoint to the channel as a single address, without resolving it. Build
// makes the resolver and calls start on it, which pushes one State through the ClientConn;
// ResolveNow has nothing to redo. Init puts the builder in the process-wide registry.
class passthroughResolver final : public Resolver {
 public:
  passthroughResolver(Target target, std::shared_ptr<ClientConn> cc)
      : target_(std::move(target)), cc_(std::move(cc)) {}
  void start() {
    State s;
    Address a;
    a.Addr = target_.Endpoint;
    s.Addresses.push_back(a);
    cc_->UpdateState(s);
  }
  void ResolveNow(const ResolveNowOption&) override {}
  void Close() override {}

 private:
  const Target target_;
  const std::shared_ptr<ClientConn> cc_;
};

class passthroughBuilder final : public Builder {
 public:
  std::pair<std::shared_ptr<Resolver>, zarn::Error> Build(const Target& target,
                                                          std::shared_ptr<ClientConn> cc,
                                                          const BuildOption&) override {
    auto r = std::make_shared<passthroughResolver>(target, std::move(cc));
    // The channel's UpdateState runs inside this call, before the caller of Build holds the
    // resolver.
    r->start();
    return {r, zarn::Error()};
  }
  std::string Scheme() const override { return "passthrough"; }
};

}  // namespace

std::shared_ptr<Builder> NewBuilder() { return std::make_shared<passthroughBuilder>(); }

void Init() {
  static std::once_flag once;
  // Register replaces an existing entry, so repeated or concurrent Init calls must not reach it
  // twice.
  std::call_once(once, [] { Register(NewBuilder()); });
}

}  // namespace zarn::resolver::passthrough
