// SPDX-License-Identifier: Apache-2.0
// serverStream: the ServerStream of one streaming call, and the call's processor
// (Server::processStreamingRPC, in server_stream.cc).
//
// A failing SendMsg or RecvMsg writes the call's final status at once (the client learns the
// reason even when the handler then returns something else); the processor writes the status
// again from the handler's result, which the transport ignores for a finished stream.
//
// Thread safety: the handler may send from one thread while it receives on another; `mu`
// serialises their use of the trace with the call's end, which drops it. Nothing else is shared
// between the two sides (serverHeaderBinlogged is used by the sending side only).
#ifndef ZARN_SERVER_STREAM_H_
#define ZARN_SERVER_STREAM_H_

#include <memory>
#include <mutex>

#include "zarn/internal/transport/transport.h"
#include "zarn/rpc_util.h"
#include "zarn/server.h"
#include "zarn/server_internal.h"
#include "zarn/trace.h"

namespace zarn {

class serverStream final : public ServerStream {
 public:
  serverStream(ContextPtr ctx, internal::transport::ServerTransport* t,
               internal::transport::StreamPtr s, const baseCodec* codec,
               int64_t maxReceiveMessageSize, int64_t maxSendMessageSize, traceInfo* trInfo,
               stats::Handler* statsHandler);
  serverStream(const serverStream&) = delete;
  serverStream& operator=(const serverStream&) = delete;

  const ContextPtr& Context() const override { return ctx; }
  Error RecvMsg(google::protobuf::Message* m) override;
  Error SendHeader(const metadata::MD& md) override;
  Error SendMsg(const OutgoingMsg& m) override;
  Error SetHeader(const metadata::MD& md) override;
  void SetTrailer(const metadata::MD& md) override;

  // ---- Set by processStreamingRPC before the handler runs; constant afterwards ----
  const ContextPtr ctx;
  internal::transport::ServerTransport* const t;
  const internal::transport::StreamPtr s;
  serverStreamReader reader;
  parser p;
  const baseCodec* const codec;
  Compressor* cp = nullptr;
  Decompressor* dc = nullptr;
  const encoding::Compressor* comp = nullptr;
  const encoding::Compressor* decomp = nullptr;
  const int64_t maxReceiveMessageSize;
  const int64_t maxSendMessageSize;
  // The call's trace record, or null; its trace is dropped (under mu) when the call ends.
  traceInfo* const trInfo;
  stats::Handler* const statsHandler;
  std::shared_ptr<internal::binarylog::MethodLogger> binlog;

  // Sending side only: whether a ServerHeader entry was logged.
  bool serverHeaderBinlogged = false;
  // Guards the use of trInfo->tr.
  std::mutex mu;

 private:
  // Writes the status of a failed send or receive as the call's final status.
  void writeFailure(const Error& err);
};

}  // namespace zarn

#endif  // ZARN_SERVER_STREAM_H_
