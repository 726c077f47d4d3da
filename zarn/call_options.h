// SPDX-License-Identifier: Apache-2.0
// The call options: per-call adjustments handed to Invoke and NewStream (zarn/clientconn.h).
//
// Each option is a plain record with its field filled; the factory functions below make the
// shared handles that the entry points take. `before` runs on the calling thread when the call
// starts (after the method's service-config entry was applied, before the size limits, codec and
// compression are settled); `after` runs once when the call ends, on whichever thread ends it,
// and only when the call's current attempt had a transport stream.
//
// Ownership: options are immutable values that may be shared by many calls. An option that
// writes results out (Header, Trailer, Peer) holds a pointer to the caller's object, which must
// outlive the call and must not be read until the call has ended. None of the options of this
// file fails in `before`.
//
// Thread safety: option records are immutable; `after` writes only into the caller's object.
#ifndef ZARN_CALL_OPTIONS_H_
#define ZARN_CALL_OPTIONS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "zarn/dialoptions.h"
#include "zarn/metadata/metadata.h"
#include "zarn/peer/peer.h"
#include "zarn/rpc_util.h"

namespace zarn {

// Stores the response header metadata into *HeaderAddr after the call (nothing when the header
// could not be had).
struct HeaderCallOption final : CallOption {
  explicit HeaderCallOption(metadata::MD* addr) : HeaderAddr(addr) {}
  Error before(callInfo* c) const override;
  void after(callInfo* c) const override;
  metadata::MD* HeaderAddr;
};

// Stores the trailer metadata into *TrailerAddr after the call.
struct TrailerCallOption final : CallOption {
  explicit TrailerCallOption(metadata::MD* addr) : TrailerAddr(addr) {}
  Error before(callInfo* c) const override;
  void after(callInfo* c) const override;
  metadata::MD* TrailerAddr;
};

// Stores the peer of the call's transport stream into *PeerAddr after the call (nothing when
// the stream's context carries no peer).
struct PeerCallOption final : CallOption {
  explicit PeerCallOption(peer::Peer* addr) : PeerAddr(addr) {}
  Error before(callInfo* c) const override;
  void after(callInfo* c) const override;
  peer::Peer* PeerAddr;
};

// Sets the call's fail-fast flag: true fails the call at once when no connection is ready;
// false (wait for ready) waits for one until the call's context ends.
struct FailFastCallOption final : CallOption {
  explicit FailFastCallOption(bool failFast) : FailFast(failFast) {}
  Error before(callInfo* c) const override;
  void after(callInfo*) const override {}
  bool FailFast;
};

// The largest response message the call accepts, in bytes (the smaller of this and the
// service config's limit applies).
struct MaxRecvMsgSizeCallOption final : CallOption {
  explicit MaxRecvMsgSizeCallOption(int64_t n) : MaxRecvMsgSize(n) {}
  Error before(callInfo* c) const override;
  void after(callInfo*) const override {}
  int64_t MaxRecvMsgSize;
};

// The largest request message the call sends, in bytes (the smaller of this and the service
// config's limit applies).
struct MaxSendMsgSizeCallOption final : CallOption {
  explicit MaxSendMsgSizeCallOption(int64_t n) : MaxSendMsgSize(n) {}
  Error before(callInfo* c) const override;
  void after(callInfo*) const override {}
  int64_t MaxSendMsgSize;
};

// Per-call credentials whose pairs the transport adds to the request header.
struct PerRPCCredsCallOption final : CallOption {
  explicit PerRPCCredsCallOption(std::shared_ptr<credentials::PerRPCCredentials> creds)
      : Creds(std::move(creds)) {}
  Error before(callInfo* c) const override;
  void after(callInfo*) const override {}
  std::shared_ptr<credentials::PerRPCCredentials> Creds;
};

// Sends with the registry compressor of that name ("identity": announce it, compress nothing).
// A name without a registered compressor fails the call with Internal.
struct CompressorCallOption final : CallOption {
  explicit CompressorCallOption(std::string name) : CompressorType(std::move(name)) {}
  Error before(callInfo* c) const override;
  void after(callInfo*) const override {}
  std::string CompressorType;
};

// The codec (by its registered name) and the content-type suffix of the call; stored lower-cased.
// A subtype without a registered codec fails the call with Internal.
struct ContentSubtypeCallOption final : CallOption {
  explicit ContentSubtypeCallOption(std::string subtype);
  Error before(callInfo* c) const override;
  void after(callInfo*) const override {}
  std::string ContentSubtype;
};

// Bytes of sent messages the call keeps for replay on a retry; a larger stream commits to its
// attempt once its frames exceed this.
struct MaxRetryRPCBufferSizeCallOption final : CallOption {
  explicit MaxRetryRPCBufferSizeCallOption(int64_t n) : MaxRetryRPCBufferSize(n) {}
  Error before(callInfo* c) const override;
  void after(callInfo*) const override {}
  int64_t MaxRetryRPCBufferSize;
};

// Factories for the records above.
CallOptionPtr Header(metadata::MD* md);
CallOptionPtr Trailer(metadata::MD* md);
CallOptionPtr Peer(peer::Peer* p);
CallOptionPtr FailFast(bool failFast);
// WaitForReady(b) is FailFast(!b).
CallOptionPtr WaitForReady(bool waitForReady);
CallOptionPtr MaxCallRecvMsgSize(int64_t bytes);
CallOptionPtr MaxCallSendMsgSize(int64_t bytes);
CallOptionPtr PerRPCCredentials(std::shared_ptr<credentials::PerRPCCredentials> creds);
CallOptionPtr UseCompressor(std::string name);
CallOptionPtr CallContentSubtype(std::string subtype);
CallOptionPtr MaxRetryRPCBufferSize(int64_t bytes);

// The options one call runs with: the channel's defaults first, then the call's own, so that a
// call's option overrides a default of the same kind. A new list is made only when both are
// non-empty.
std::vector<CallOptionPtr> combine(const std::vector<CallOptionPtr>& defaults,
                                   std::vector<CallOptionPtr> own);

}  // namespace zarn

#endif  // ZARN_CALL_OPTIONS_H_
