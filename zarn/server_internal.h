// SPDX-License-Identifier: Apache-2.0
// Pieces of the server runtime shared by its source files and its tests; not part of the
// package's surface.
#ifndef ZARN_SERVER_INTERNAL_H_
#define ZARN_SERVER_INTERNAL_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "zarn/base/io.h"
#include "zarn/internal/transport/transport.h"
#include "zarn/server.h"
#include "zarn/stats/stats.h"

namespace zarn {

// Runs a function when the scope ends (the exit steps of the call processors).
template <typename F>
class deferred {
 public:
  explicit deferred(F f) : f_(std::move(f)) {}
  deferred(const deferred&) = delete;
  deferred& operator=(const deferred&) = delete;
  ~deferred() { f_(); }

 private:
  F f_;
};

// The introspection counters and the stats Begin/End of one call, shared by the unary and the
// streaming path: made when processing starts, it reports the end from the call's final error
// (read when the scope ends) in the order the paths need: stats End first, then the counters.
class callAccounting {
 public:
  callAccounting(Server* s, const internal::transport::StreamPtr& stream, const Error& err);
  ~callAccounting();
  callAccounting(const callAccounting&) = delete;
  callAccounting& operator=(const callAccounting&) = delete;

 private:
  Server* const s_;
  const internal::transport::StreamPtr& stream_;
  const Error& err_;
  const bool cz_;
  stats::Handler* const sh_;
  stats::WallTime beginTime_;
};

// The transport stream as the framing parser's reader (the server's; the channel has its own,
// settable one, streamReader).
class serverStreamReader final : public Reader {
 public:
  explicit serverStreamReader(internal::transport::Stream* s) : s_(s) {}
  IOResult Read(void* p, size_t n) override { return s_->Read(p, n); }
  IOResult ReadAppend(std::string* out, size_t n) override { return s_->ReadAppend(out, n); }
  bool HasViews() const override { return true; }
  IOResult ReadView(const char** p, size_t n) override { return s_->ReadView(p, n); }

 private:
  internal::transport::Stream* const s_;
};

// The transport stream as a handler sees it in its call context.
class transportStream final : public ServerTransportStream {
 public:
  explicit transportStream(internal::transport::StreamPtr s) : s_(std::move(s)) {}
  std::string Method() const override { return s_->Method(); }
  Error SendHeader(const metadata::MD& md) override { return s_->SendHeader(md); }
  Error SetHeader(const metadata::MD& md) override { return s_->SetHeader(md); }
  Error SetTrailer(const metadata::MD& md) override { return s_->SetTrailer(md); }

 private:
  const internal::transport::StreamPtr s_;
};

// The compression choices of one call.
struct compressionChoice {
  Decompressor* dc = nullptr;
  const encoding::Compressor* decomp = nullptr;
  Compressor* cp = nullptr;
  const encoding::Compressor* comp = nullptr;
};

// Chooses the request decompressor and the response compressor of a call from the options and
// the stream's announced encoding (setting the stream's send compression). A request encoding
// that nothing here decompresses gives the Unimplemented status to end the call with.
std::pair<compressionChoice, status::Status> chooseCompression(const serverOptions& opts,
                                                               internal::transport::Stream* stream);

// One listener given to Serve: the key of the server's listener set.
class Server::listenSocket final : public channelz::Socket {
 public:
  explicit listenSocket(std::shared_ptr<Listener> l) : lis(std::move(l)) {}
  // Closes the listener (waking its Accept), then leaves the introspection registry.
  Error Close();
  // Only LocalAddr is set: the listener's address.
  channelz::SocketInternalMetric ChannelzMetric() override;

  const std::shared_ptr<Listener> lis;
  // Written once by Serve before the socket is shared with other threads; 0 when unregistered.
  int64_t channelzID = 0;

 private:
  std::once_flag removeOnce_;
};

// The stream-context hook handed to every transport: with tracing on, attaches a new trace
// ("zarn.Recv." and the method family, titled with the path); otherwise returns ctx itself.
ContextPtr serverTraceContext(const ContextPtr& ctx, const std::string& method);

// Logs the ClientHeader entry of a call: the incoming metadata, method, authority, time left and
// peer address of the call context.
void logClientHeader(internal::binarylog::MethodLogger* binlog, const ContextPtr& ctx,
                     const std::string& method);

// Test seams of a server. Set them before Serve; they are read without a lock.
class ServerInternal {
 public:
  // How Serve waits out an accept back-off; returns true when the server is quitting.
  static void SetAcceptWait(Server* s, std::function<bool(Duration)> wait) {
    s->acceptWait_ = std::move(wait);
  }
  // Where calls get their binary logger.
  static void SetMethodLoggerSource(
      Server* s,
      std::function<std::shared_ptr<internal::binarylog::MethodLogger>(std::string_view)> f) {
    s->getMethodLogger_ = std::move(f);
  }
  // How a stream task is started; false refuses the stream.
  static void SetStreamTaskStarter(Server* s, std::function<bool(std::function<void()>)> f) {
    s->startStreamTask_ = std::move(f);
  }
  static Event& Quit(Server* s) { return s->quit; }
  static const serverOptions& Options(Server* s) { return s->opts; }
  static std::shared_ptr<trace::EventLog> Events(Server* s) {
    std::lock_guard<std::mutex> l(s->mu);
    return s->events;
  }
  static int64_t ChannelzID(Server* s) { return s->channelzID; }
  // The number of live transports; -1 once stopped.
  static int Conns(Server* s) {
    std::lock_guard<std::mutex> l(s->mu);
    return s->conns ? static_cast<int>(s->conns->size()) : -1;
  }
  // The number of live listeners; -1 once stopped.
  static int Listeners(Server* s) {
    std::lock_guard<std::mutex> l(s->mu);
    return s->lis ? static_cast<int>(s->lis->size()) : -1;
  }
  // Runs the dispatch of one stream on the calling thread, as a stream task does.
  static void HandleStream(Server* s, internal::transport::ServerTransport* t,
                           const internal::transport::StreamPtr& stream) {
    auto tr = s->newTraceInfo(t, stream);
    s->handleStream(t, stream, tr.get());
  }
  static std::unique_ptr<traceInfo> NewTraceInfo(Server* s, internal::transport::ServerTransport* t,
                                                 const internal::transport::StreamPtr& stream) {
    return s->newTraceInfo(t, stream);
  }
};

}  // namespace zarn

#endif  // ZARN_SERVER_INTERNAL_H_
