// SPDX-License-Identifier: Apache-2.0
// Unary calls: Invoke and the unary invoker.
#include "zarn/call_options.h"
#include "zarn/clientconn.h"
#include "zarn/stream.h"

namespace zarn {

Error ClientConn::Invoke(const ContextPtr& ctx, const std::string& method,
                         const google::protobuf::Message& args, google::protobuf::Message* reply,
                         std::vector<CallOptionPtr> opts) {
  opts = combine(dopts_.callOptions, std::move(opts));
  if (dopts_.unaryInt) return dopts_.unaryInt(ctx, method, args, reply, this, invoke, opts);
  return invoke(ctx, method, args, reply, this, opts);
}

Error invoke(const ContextPtr& ctx, const std::string& method, const google::protobuf::Message& req,
             google::protobuf::Message* reply, ClientConn* cc,
             const std::vector<CallOptionPtr>& opts) {
  auto [cs, err] = newClientStream(ctx, unaryStreamDesc(), cc->shared_from_this(), method, opts);
  if (err) return err;
  if (Error serr = cs->SendMsg(req)) return serr;
  // For a unary call this reads the one response, checks that nothing follows and ends the call
  // with its status.
  return cs->RecvMsg(reply);
}

}  // namespace zarn
