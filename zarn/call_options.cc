// SPDX-License-Identifier: Apache-2.0
#include "zarn/call_options.h"

#include <algorithm>
#include <cctype>

#include "zarn/stream.h"

namespace zarn {

// Turns call options into settings on a call's callInfo or into copies of its results. The
// factories wrap each record in a shared handle, and combine puts the channel's defaults ahead of
// the call's own. The setting options simply assign their field in before, so the last of a kind
// in the list wins. Header, Trailer and Peer do nothing there and read the call's stream in after.
Error HeaderCallOption::before(callInfo*) const { return Error(); }

void HeaderCallOption::after(callInfo* c) const {
  if (c->stream == nullptr || HeaderAddr == nullptr) return;
  auto [md, err] = c->stream->Header();
  // On an error the caller's object keeps what it held before the call.
  if (!err) *HeaderAddr = std::move(md);
}

Error TrailerCallOption::before(callInfo*) const { return Error(); }

void TrailerCallOption::after(callInfo* c) const {
  if (c->stream == nullptr || TrailerAddr == nullptr) return;
  *TrailerAddr = c->stream->Trailer();
}

Error PeerCallOption::before(callInfo*) const { return Error(); }

void PeerCallOption::after(callInfo* c) const {
  if (c->stream == nullptr || PeerAddr == nullptr) return;
  auto [p, ok] = peer::FromContext(c->stream->Context());
  // Copies the record out of the context, so the caller does not hold a pointer into it.
  if (ok && p) *PeerAddr = *p;
}

Error FailFastCallOption::before(callInfo* c) const {
  c->failFast = FailFast;
  return Error();
}

Error MaxRecvMsgSizeCallOption::before(callInfo* c) const {
  c->maxReceiveMessageSize = MaxRecvMsgSize;
  return Error();
}

Error MaxSendMsgSizeCallOption::before(callInfo* c) const {
  c->maxSendMessageSize = MaxSendMsgSize;
  return Error();
}

Error PerRPCCredsCallOption::before(callInfo* c) const {
  // Copies the shared handle rather than moving it, since the same option may serve other calls.
  c->creds = Creds;
  return Error();
}

Error CompressorCallOption::before(callInfo* c) const {
  c->compressorType = CompressorType;
  return Error();
}

ContentSubtypeCallOption::ContentSubtypeCallOption(std::string subtype)
    : ContentSubtype(std::move(subtype)) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold for bytes above 0x7F. "Proto" is stored as "proto".
  std::transform(ContentSubtype.begin(), ContentSubtype.end(), ContentSubtype.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
}

Error ContentSubtypeCallOption::before(callInfo* c) const {
  c->contentSubtype = ContentSubtype;
  return Error();
}

Error MaxRetryRPCBufferSizeCallOption::before(callInfo* c) const {
  c->maxRetryRPCBufferSize = MaxRetryRPCBufferSize;
  return Error();
}

CallOptionPtr Header(metadata::MD* md) { return std::make_shared<HeaderCallOption>(md); }
CallOptionPtr Trailer(metadata::MD* md) { return std::make_shared<TrailerCallOption>(md); }
CallOptionPtr Peer(peer::Peer* p) { return std::make_shared<PeerCallOption>(p); }
CallOptionPtr FailFast(bool failFast) { return std::make_shared<FailFastCallOption>(failFast); }
CallOptionPtr WaitForReady(bool waitForReady) {
  // Both factories set the same field, so in one list a later FailFast(true) undoes an earlier
  // WaitForReady(true).
  return std::make_shared<FailFastCallOption>(!waitForReady);
}
CallOptionPtr MaxCallRecvMsgSize(int64_t bytes) {
  return std::make_shared<MaxRecvMsgSizeCallOption>(bytes);
}
CallOptionPtr MaxCallSendMsgSize(int64_t bytes) {
  return std::make_shared<MaxSendMsgSizeCallOption>(bytes);
}
CallOptionPtr PerRPCCredentials(std::shared_ptr<credentials::PerRPCCredentials> creds) {
  return std::make_shared<PerRPCCredsCallOption>(std::move(creds));
}
CallOptionPtr UseCompressor(std::string name) {
  return std::make_shared<CompressorCallOption>(std::move(name));
}
CallOptionPtr CallContentSubtype(std::string subtype) {
  return std::make_shared<ContentSubtypeCallOption>(std::move(subtype));
}
CallOptionPtr MaxRetryRPCBufferSize(int64_t bytes) {
  return std::make_shared<MaxRetryRPCBufferSizeCallOption>(bytes);
}

std::vector<CallOptionPtr> combine(const std::vector<CallOptionPtr>& defaults,
                                   std::vector<CallOptionPtr> own) {
  if (defaults.empty()) return own;
  if (own.empty()) return defaults;
  std::vector<CallOptionPtr> all;
  all.reserve(defaults.size() + own.size());
  all.insert(all.end(), defaults.begin(), defaults.end());
  // The default handles are copied because the list belongs to the caller, while own is a by-value
  // parameter and can be moved from. Defaults {A, B} with own {C} give {A, B, C}.
  all.insert(all.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return all;
}

}  // namespace zarn
