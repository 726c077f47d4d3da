// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/oauth2/settings.h"

#include <mutex>

namespace zarn::internal::oauth2 {
namespace {

struct Store {
  std::mutex mu;
  Settings settings;  // guarded by mu
};

Store& store() {
  static Store* s = new Store();  // never destroyed: requests may run during exit
  return *s;
}

}  // namespace

Settings CurrentSettings() {
  Store& s = store();
  std::lock_guard<std::mutex> l(s.mu);
  return s.settings;
}

void SetSettingsForTesting(const Settings& settings) {
  Store& s = store();
  std::lock_guard<std::mutex> l(s.mu);
  s.settings = settings;
}

}  // namespace zarn::internal::oauth2
