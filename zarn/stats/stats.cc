// SPDX-License-Identifier: Apache-2.0
#include "zarn/stats/stats.h"

#include <utility>

namespace zarn::stats {
namespace {

// Context keys: the addresses of these objects.
char outgoingTagsKey;
// Each key is a separate object so that its address is unique; the char's value is never used.
char outgoingTraceKey;
char incomingTagsKey;
char incomingTraceKey;

// Shares the bytes as a const string under key. The value is attached to the returned context, so
// callers must carry that one on.
ContextPtr Store(const ContextPtr& ctx, const void* key, std::string b) {
  return WithValue(ctx, key, std::make_shared<const std::string>(std::move(b)));
}

// A missing value and a stored empty string both come back as empty. ctx must not be null.
std::string Load(const ContextPtr& ctx, const void* key) {
  auto b = ctx->ValueAs<std::string>(key);
  return b ? *b : std::string();
}

}  // namespace

ContextPtr SetTags(const ContextPtr& ctx, std::string b) {
  return Store(ctx, &outgoingTagsKey, std::move(b));
}
ContextPtr SetTrace(const ContextPtr& ctx, std::string b) {
  return Store(ctx, &outgoingTraceKey, std::move(b));
}
std::string OutgoingTags(const ContextPtr& ctx) { return Load(ctx, &outgoingTagsKey); }
std::string OutgoingTrace(const ContextPtr& ctx) { return Load(ctx, &outgoingTraceKey); }

ContextPtr SetIncomingTags(const ContextPtr& ctx, std::string b) {
  return Store(ctx, &incomingTagsKey, std::move(b));
}
ContextPtr SetIncomingTrace(const ContextPtr& ctx, std::string b) {
  return Store(ctx, &incomingTraceKey, std::move(b));
}
// Reads the incoming key, so tags stored with SetTags do not show up here.
std::string Tags(const ContextPtr& ctx) { return Load(ctx, &incomingTagsKey); }
std::string Trace(const ContextPtr& ctx) { return Load(ctx, &incomingTraceKey); }

}  // namespace zarn::stats
