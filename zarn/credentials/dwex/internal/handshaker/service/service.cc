// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/handshaker/service/service.h"

#include <mutex>

namespace zarn::credentials::dwex::internal::handshaker::service {

namespace {

// Keeps one lazily dialed channel for the process: Dial holds the mutex while it tests, dials and
// stores, so concurrent first callers cannot open two.
struct shared {
  std::mutex mu;
  std::shared_ptr<ClientConn> hsConn;  // guarded by mu
  Dialer hsDialer = [](const std::string& target, std::vector<DialOption> opts) {
    return ::zarn::Dial(target, std::move(opts));
  };
};

shared& state() {
  static shared* s = new shared();
  return *s;
}

}  // namespace

std::pair<std::shared_ptr<ClientConn>, Error> Dial(const std::string& address) {
  shared& s = state();
  std::lock_guard<std::mutex> l(s.mu);
  if (!s.hsConn) {
    auto [cc, err] = s.hsDialer(address, {WithInsecure()});
    if (err) return {nullptr, err};
    s.hsConn = std::move(cc);
  }
  return {s.hsConn, Error()};
}

// Has an effect only while no channel is stored, since Dial does not consult the dialer after
// that.
void setDialerForTesting(Dialer d) {
  std::lock_guard<std::mutex> l(state().mu);
  state().hsDialer = std::move(d);
}

}  // namespace zarn::credentials::dwex::internal::handshaker::service
