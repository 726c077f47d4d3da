// SPDX-License-Identifier: Apache-2.0
// What a dwex handshake learned about the peer, as the framework and the dwex credentials read it.
#ifndef ZARN_CREDENTIALS_DWEX_INTERNAL_AUTHINFO_AUTHINFO_H_
#define ZARN_CREDENTIALS_DWEX_INTERNAL_AUTHINFO_AUTHINFO_H_

#include <memory>

#include "zarn/credentials/dwex/dwex.h"
#include "zarn/tvc/dwexcontext.pb.h"
#include "zarn/tvc/handshaker.pb.h"

namespace zarn::credentials::dwex::internal::authinfo {

// Made once from a handshake's result and never changed afterwards.
class dwexAuthInfo final : public dwex::AuthInfo {
 public:
  explicit dwexAuthInfo(std::shared_ptr<const ::zarn::tvc::HandshakerResult> result);

  std::string AuthType() const override { return "dwex"; }
  std::string ApplicationProtocol() const override;
  std::string LocalServiceAccount() const override;
  const ::zarn::tvc::RpcProtocolVersions* PeerRPCVersions() const override;
  std::string PeerServiceAccount() const override;
  std::string RecordProtocol() const override;
  ::zarn::tvc::SecurityLevel SecurityLevel() const override;

  const ::zarn::tvc::DwexContext& Context() const { return ctx_; }

 private:
  // The peer's versions are the result's own message; the result is kept alive for them.
  const std::shared_ptr<const ::zarn::tvc::HandshakerResult> result_;
  ::zarn::tvc::DwexContext ctx_;
};

std::shared_ptr<credentials::AuthInfo> New(std::shared_ptr<const ::zarn::tvc::HandshakerResult> r);

}  // namespace zarn::credentials::dwex::internal::authinfo

#endif  // ZARN_CREDENTIALS_DWEX_INTERNAL_AUTHINFO_AUTHINFO_H_
