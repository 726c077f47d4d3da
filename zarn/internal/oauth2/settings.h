// SPDX-License-Identifier: Apache-2.0
// Settings of the OAuth layer: endpoints and request bounds.
//
// Thread safety: CurrentSettings may be called from any thread; SetSettingsForTesting affects
// requests that start afterwards.
#ifndef ZARN_INTERNAL_OAUTH2_SETTINGS_H_
#define ZARN_INTERNAL_OAUTH2_SETTINGS_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace zarn::internal::oauth2 {

// The provider's token endpoint, for keys and credentials files that name none.
inline constexpr const char* kDefaultTokenURL = "https://oauth2.vantle.com/token";
// The instance metadata server's host; the same host that serves dwex's handshaker by default.
inline constexpr const char* kDefaultMetadataHost = "metadata.vantle.internal";
// The file whose text tells whether the machine is the platform.
inline constexpr const char* kProductNamePath = "/sys/class/dmi/id/product_name";

struct Settings {
  std::string token_url = kDefaultTokenURL;
  std::string metadata_host = kDefaultMetadataHost;
  std::string product_name_path = kProductNamePath;
  // Bounds of every request: a silent server must not hold a caller for long, and an answer is a
  // few hundred bytes, so a large one is refused rather than buffered.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::size_t max_answer_bytes = 64 * 1024;
};

Settings CurrentSettings();
// Replaces the settings (tests point endpoints at fakes and shorten the bounds).
void SetSettingsForTesting(const Settings& s);

}  // namespace zarn::internal::oauth2

#endif  // ZARN_INTERNAL_OAUTH2_SETTINGS_H_
