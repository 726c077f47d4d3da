// SPDX-License-Identifier: Apache-2.0
#include "zarn/interop/constants.h"

namespace zarn::interop {

// Both maps are allocated once and never deleted, so the returned references stay valid even while
// other static objects are destroyed at exit.
const metadata::MD& testMetadata() {
  static const metadata::MD* const md =
      new metadata::MD(metadata::MD::Map{{"key1", {"value1"}}, {"key2", {"value2"}}});
  return *md;
}

const metadata::MD& customMetadata() {
  static const metadata::MD* const md = new metadata::MD(metadata::Pairs(
      {initialMetadataKey, initialMetadataValue, trailingMetadataKey, trailingMetadataValue}));
  return *md;
}

}  // namespace zarn::interop
