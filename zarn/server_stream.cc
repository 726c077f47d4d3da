// SPDX-License-Identifier: Apache-2.0
// Streaming calls: the server stream's operations and the streaming call's processor.
#include "zarn/server_stream.h"

#include <google/protobuf/message.h>

#include <chrono>

#include "zarn/codes/codes.h"
#include "zarn/internal/binarylog/method_logger.h"
#include "zarn/stats/stats.h"
#include "zarn/status/status.h"

namespace zarn {

namespace transport = internal::transport;
namespace blog = ::zarn::internal::binarylog;
using codes::Code;

namespace {

stats::WallTime wallNow() { return std::chrono::system_clock::now(); }

bool isEOF(const Error& err) { return err == ErrEOF(); }

}  // namespace

// reader borrows the stream through the member s, because st has already been moved from. p is
// given the address of reader, so this object must stay where it was built.
serverStream::serverStream(ContextPtr c, transport::ServerTransport* tr, transport::StreamPtr st,
                           const baseCodec* cdc, int64_t maxRecv, int64_t maxSend, traceInfo* info,
                           stats::Handler* sh)
    : ctx(std::move(c)),
      t(tr),
      s(std::move(st)),
      reader(s.get()),
      p(&reader),
      codec(cdc),
      maxReceiveMessageSize(maxRecv),
      maxSendMessageSize(maxSend),
      trInfo(info),
      statsHandler(sh) {}

Error serverStream::SetHeader(const metadata::MD& md) {
  // Empty metadata succeeds without reaching the stream, so it cannot pick up an error the stream
  // might return.
  if (md.Len() == 0) return Error();
  return s->SetHeader(md);
}

Error serverStream::SendHeader(const metadata::MD& md) {
  Error err = t->WriteHeader(s, md);
  // SendMsg tests the same flag, so the log gets one header entry per call whichever of the two
  // comes first. The entry is read back from the stream, not taken from md.
  if (binlog && !serverHeaderBinlogged) {
    blog::ServerHeader h;
    h.Header = s->Header().first;
    binlog->Log(h);
    serverHeaderBinlogged = true;
  }
  return err;
}

void serverStream::SetTrailer(const metadata::MD& md) {
  if (md.Len() == 0) return;
  (void)s->SetTrailer(md);
}

// Turns the error into a status and ends the call with it. SendMsg and RecvMsg use this from their
// exit steps, so a failed message operation also ends the RPC.
void serverStream::writeFailure(const Error& err) {
  (void)t->WriteStatus(s, status::Convert(toRPCErr(err)));
}

Error serverStream::SendMsg(const OutgoingMsg& m) {
  Error err;
  // Runs on every way out and reads err by reference, which is why each failing path assigns err
  // before returning.
  deferred exit([&] {
    if (trInfo) {
      std::lock_guard<std::mutex> l(mu);
      // tr becomes null, under this same mutex, once processStreamingRPC has finished the trace.
      if (trInfo->tr) {
        if (!err) {
          trInfo->tr->LazyLog(std::make_shared<payload>(true, m.message()), true);
        } else {
          trInfo->tr->LazyPrintf("%v", err);
          trInfo->tr->SetError();
        }
      }
    }
    if (err && !isEOF(err)) {
      writeFailure(err);
    } else if (!err && channelz::IsOn()) {
      t->IncrMsgSent();
    }
  });

  auto [hdr, data, encoded, perr] = prepareMsg(m, codec, cp, comp);
  if (perr) {
    err = perr;
    return err;
  }
  // The limit is inclusive and applies to the bytes about to be written: with a maximum of 100, a
  // size of 100 passes and 101 fails with ResourceExhausted before anything of the message is
  // sent.
  if (static_cast<int64_t>(data->size()) > maxSendMessageSize) {
    err = status::Errorf(Code::ResourceExhausted,
                         "trying to send message larger than max (%d vs. %d)", data->size(),
                         maxSendMessageSize);
    return err;
  }
  // Taken now because data is moved into the write below, while the stats need the size
  // afterwards.
  const size_t payloadLength = data->size();
  transport::Options wopts;
  wopts.Last = false;
  if (Error werr = t->Write(s, std::move(hdr), std::move(data), wopts)) {
    err = toRPCErr(werr);
    return err;
  }
  if (binlog) {
    // A handler may send messages without ever calling SendHeader; the header entry then goes in
    // here, ahead of the first message.
    if (!serverHeaderBinlogged) {
      blog::ServerHeader h;
      h.Header = s->Header().first;
      binlog->Log(h);
      serverHeaderBinlogged = true;
    }
    blog::ServerMessage sm;
    // encoded may be null; the log entry then carries an empty message.
    sm.Message = encoded ? std::string_view(*encoded) : std::string_view();
    binlog->Log(sm);
  }
  if (statsHandler) {
    stats::OutPayload op;
    op.Client = false;
    op.Payload = m.message();
    if (encoded) op.Data = *encoded;
    op.Length = static_cast<int>(op.Data.size());
    // Length counts the encoded bytes, whereas this counts the written payload plus its message
    // header.
    op.WireLength = static_cast<int>(payloadLength + headerLen);
    op.SentTime = wallNow();
    statsHandler->HandleRPC(s->Context(), op);
  }
  return err;
}

Error serverStream::RecvMsg(google::protobuf::Message* m) {
  Error err;
  deferred exit([&] {
    if (trInfo) {
      std::lock_guard<std::mutex> l(mu);
      if (trInfo->tr) {
        if (!err) {
          trInfo->tr->LazyLog(std::make_shared<payload>(false, m), true);
        } else if (!isEOF(err)) {
          trInfo->tr->LazyPrintf("%v", err);
          trInfo->tr->SetError();
        }
      }
    }
    // End of input is the normal end of the client's messages: no status is written and nothing is
    // counted, and the handler gets the EOF unchanged so it can stop reading.
    if (err && !isEOF(err)) {
      writeFailure(err);
    } else if (!err && channelz::IsOn()) {
      t->IncrMsgRecv();
    }
  });

  std::unique_ptr<payloadInfo> payInfo;
  // Allocated only when someone will read it; the stats and binlog blocks below dereference it
  // under these same conditions.
  if (statsHandler || binlog) payInfo = std::make_unique<payloadInfo>();
  if (Error e = recv(&p, codec, *s, dc, m, maxReceiveMessageSize, payInfo.get(), decomp)) {
    if (isEOF(e)) {
      if (binlog) binlog->Log(blog::ClientHalfClose());
      err = e;
      return err;
    }
    // Input that ends inside a message is a failure, unlike a plain EOF, and is reported as
    // Internal.
    if (e == ErrUnexpectedEOF()) e = status::NewError(Code::Internal, e.Text());
    err = toRPCErr(e);
    return err;
  }
  if (statsHandler) {
    stats::InPayload in;
    in.Client = false;
    in.RecvTime = wallNow();
    in.Payload = m;
    in.Data = payInfo->uncompressedBytes;
    in.Length = static_cast<int>(payInfo->uncompressedBytes.size());
    in.WireLength = static_cast<int>(payInfo->wireLength);
    statsHandler->HandleRPC(s->Context(), in);
  }
  if (binlog) {
    blog::ClientMessage cm;
    cm.Message = std::string_view(payInfo->uncompressedBytes);
    binlog->Log(cm);
  }
  return err;
}

Error Server::processStreamingRPC(transport::ServerTransport* t, const transport::StreamPtr& stream,
                                  service* srv, const StreamDesc* sd, traceInfo* trInfo) {
  // The call's result, as the exit steps below see it.
  Error err;

  // Holds err by reference and is declared before the other locals, so it is destroyed after them,
  // once the trace has ended.
  callAccounting accounting(this, stream, err);
  stats::Handler* const sh = opts.statsHandler.get();

  ContextPtr ctx = NewContextWithServerTransportStream(stream->Context(),
                                                       std::make_shared<transportStream>(stream));
  serverStream ss(ctx, t, stream, getCodec(stream->ContentSubtype()), opts.maxReceiveMessageSize,
                  opts.maxSendMessageSize, trInfo, sh);
  ss.binlog = methodLogger(stream->Method());
  if (ss.binlog) logClientHeader(ss.binlog.get(), ss.ctx, stream->Method());

  // The trace ends on every way out, also when the call ends at the decompressor check; after
  // that the handler's tasks log nothing more to it.
  if (trInfo) trInfo->tr->LazyLog(trInfo->firstLine, false);
  // Must be declared after ss: it locks ss.mu, so it has to run before ss is destroyed.
  deferred traceExit([&] {
    if (!trInfo) return;
    std::lock_guard<std::mutex> l(ss.mu);
    if (!trInfo->tr) return;
    if (err && !isEOF(err)) {
      trInfo->tr->LazyPrintf("%v", err);
      trInfo->tr->SetError();
    }
    trInfo->tr->Finish();
    trInfo->tr = nullptr;
  });

  auto [choice, compStatus] = chooseCompression(opts, stream.get());
  // A present status means the compression choice failed; it is sent to the client and the handler
  // never runs.
  if (!compStatus.absent()) {
    (void)t->WriteStatus(stream, compStatus);
    err = compStatus.Err();
    return err;
  }
  // SendMsg and RecvMsg read these four fields, so they are set before the handler can use the
  // stream.
  ss.dc = choice.dc;
  ss.decomp = choice.decomp;
  ss.cp = choice.cp;
  ss.comp = choice.comp;

  // srv may be null, in which case the handler receives a null implementation.
  ServiceImpl* const server = srv ? srv->server.get() : nullptr;
  Error appErr;
  if (!opts.streamInt) {
    appErr = sd->Handler(server, ss);
  } else {
    StreamServerInfo info;
    info.FullMethod = stream->Method();
    info.IsClientStream = sd->ClientStreams;
    info.IsServerStream = sd->ServerStreams;
    // The interceptor gets the handler as an argument, so whether and when it runs is up to the
    // interceptor.
    appErr = opts.streamInt(server, ss, info, sd->Handler);
  }
  if (appErr) {
    status::Status appStatus = status::Convert(appErr);
    // An error without a status is replaced by its converted form, so the binary log and the
    // caller see a status error matching what the client is sent.
    if (!appErr.As<status::StatusCarrier>()) appErr = appStatus.Err();
    if (trInfo) {
      std::lock_guard<std::mutex> l(ss.mu);
      if (trInfo->tr) {
        trInfo->tr->LazyLog(std::make_shared<stringer>(appStatus.Message()), true);
        trInfo->tr->SetError();
      }
    }
    (void)t->WriteStatus(stream, appStatus);
    if (ss.binlog) {
      blog::ServerTrailer st;
      st.Trailer = stream->Trailer();
      st.Err = appErr;
      ss.binlog->Log(st);
    }
    err = appErr;
    return err;
  }
  if (trInfo) {
    std::lock_guard<std::mutex> l(ss.mu);
    if (trInfo->tr) trInfo->tr->LazyLog(std::make_shared<stringer>("OK"), false);
  }
  // A failure to send the final OK becomes the call's result, and the trace exit then records it
  // as an error even though "OK" was already logged.
  err = t->WriteStatus(stream, status::LastingOK());
  if (ss.binlog) {
    blog::ServerTrailer st;
    st.Trailer = stream->Trailer();
    ss.binlog->Log(st);
  }
  return err;
}

}  // namespace zarn
