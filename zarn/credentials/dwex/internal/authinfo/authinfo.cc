// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/authinfo/authinfo.h"

#include <utility>

namespace zarn::credentials::dwex::internal::authinfo {

namespace {

// Turns a finished handshake's result into the auth info the credentials hand out. The constructor
// copies what it needs into ctx_, which the accessors read, except that the peer's versions come
// straight from result_. serviceAccount yields an empty string when the chosen identity is absent
// or is not a service account.
std::string serviceAccount(const ::zarn::tvc::HandshakerResult& r, bool peer) {
  if (peer ? !r.has_peer_identity() : !r.has_local_identity()) return std::string();
  const ::zarn::tvc::Identity& id = peer ? r.peer_identity() : r.local_identity();
  return id.identity_oneof_case() == ::zarn::tvc::Identity::kServiceAccount ? id.service_account()
                                                                            : std::string();
}

}  // namespace

// The result must not be null: it is dereferenced at once.
dwexAuthInfo::dwexAuthInfo(std::shared_ptr<const ::zarn::tvc::HandshakerResult> result)
    : result_(std::move(result)) {
  // Read through result_, since the move above has emptied the parameter.
  ctx_.set_application_protocol(result_->application_protocol());
  ctx_.set_record_protocol(result_->record_protocol());
  // A constant, not something the handshaker reported.
  ctx_.set_security_level(::zarn::tvc::INTEGRITY_AND_PRIVACY);
  ctx_.set_peer_service_account(serviceAccount(*result_, true));
  ctx_.set_local_service_account(serviceAccount(*result_, false));
  if (result_->has_peer_rpc_versions()) {
    *ctx_.mutable_peer_rpc_versions() = result_->peer_rpc_versions();
  }
}

std::string dwexAuthInfo::ApplicationProtocol() const { return ctx_.application_protocol(); }
std::string dwexAuthInfo::LocalServiceAccount() const { return ctx_.local_service_account(); }
std::string dwexAuthInfo::PeerServiceAccount() const { return ctx_.peer_service_account(); }
std::string dwexAuthInfo::RecordProtocol() const { return ctx_.record_protocol(); }
::zarn::tvc::SecurityLevel dwexAuthInfo::SecurityLevel() const { return ctx_.security_level(); }

// The pointer leads into the shared result, so it must not be used after the last owner of that
// result is gone.
const ::zarn::tvc::RpcProtocolVersions* dwexAuthInfo::PeerRPCVersions() const {
  return result_->has_peer_rpc_versions() ? &result_->peer_rpc_versions() : nullptr;
}

std::shared_ptr<credentials::AuthInfo> New(std::shared_ptr<const ::zarn::tvc::HandshakerResult> r) {
  return std::make_shared<dwexAuthInfo>(std::move(r));
}

}  // namespace zarn::credentials::dwex::internal::authinfo
