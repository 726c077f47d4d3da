// SPDX-License-Identifier: Apache-2.0
// Test aids (tests only): a ServerStream and a ServerTransportStream that record what a handler
// does, so the adapters and the test service can be driven without a transport.
//
// Thread safety: one test thread drives them.
#ifndef ZARN_INTEROP_ZARN_TESTING_FAKE_SERVER_STREAM_H_
#define ZARN_INTEROP_ZARN_TESTING_FAKE_SERVER_STREAM_H_

#include <google/protobuf/message.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "zarn/base/context.h"
#include "zarn/base/io.h"
#include "zarn/metadata/metadata.h"
#include "zarn/server.h"

namespace zarn::interop::zarn_testing {

// What a unary handler reaches through zarn::SendHeader / zarn::SetTrailer.
class fakeTransportStream final : public ServerTransportStream {
 public:
  std::string Method() const override { return "/fake/Method"; }
  Error SendHeader(const metadata::MD& md) override {
    ++headerSends;
    header = metadata::Join({&header, &md});
    return Error();
  }
  Error SetHeader(const metadata::MD& md) override {
    header = metadata::Join({&header, &md});
    return Error();
  }
  Error SetTrailer(const metadata::MD& md) override {
    trailer = metadata::Join({&trailer, &md});
    return Error();
  }

  int headerSends = 0;
  metadata::MD header;
  metadata::MD trailer;
};

// A call context carrying `incoming` metadata and `ts` as the call's transport stream.
inline ContextPtr fakeCallContext(const metadata::MD& incoming,
                                  std::shared_ptr<ServerTransportStream> ts) {
  return NewContextWithServerTransportStream(metadata::NewIncomingContext(Background(), incoming),
                                             std::move(ts));
}

// A server stream that hands out queued requests, then `endErr` (ErrEOF() by default), and
// records every response with the number of requests received before it was sent.
class fakeServerStream final : public ServerStream {
 public:
  explicit fakeServerStream(const metadata::MD& incoming = {})
      : ctx_(fakeCallContext(incoming, std::make_shared<fakeTransportStream>())) {}

  void Queue(const google::protobuf::Message& m) { requests_.push_back(m.SerializeAsString()); }

  const ContextPtr& Context() const override { return ctx_; }
  Error RecvMsg(google::protobuf::Message* m) override {
    if (requests_.empty()) return endErr;
    bool ok = m->ParseFromString(requests_.front());
    requests_.pop_front();
    ++received;
    return ok ? Error() : Error::New("fake: bad request bytes");
  }
  Error SendHeader(const metadata::MD& md) override {
    ++headerSends;
    header = metadata::Join({&header, &md});
    return Error();
  }
  Error SendMsg(const OutgoingMsg& m) override {
    if (sendErr) return sendErr;
    sent.push_back(m.message() ? m.message()->SerializeAsString() : std::string());
    receivedBeforeSend.push_back(received);
    return Error();
  }
  Error SetHeader(const metadata::MD& md) override {
    header = metadata::Join({&header, &md});
    return Error();
  }
  void SetTrailer(const metadata::MD& md) override { trailer = metadata::Join({&trailer, &md}); }

  // The responses decoded as M.
  template <typename M>
  std::vector<M> Sent() const {
    std::vector<M> out(sent.size());
    for (size_t i = 0; i < sent.size(); ++i) out[i].ParseFromString(sent[i]);
    return out;
  }

  Error endErr = ErrEOF();
  Error sendErr;
  int received = 0;
  int headerSends = 0;
  metadata::MD header;
  metadata::MD trailer;
  std::vector<std::string> sent;
  std::vector<int> receivedBeforeSend;

 private:
  ContextPtr ctx_;
  std::deque<std::string> requests_;
};

}  // namespace zarn::interop::zarn_testing

#endif  // ZARN_INTEROP_ZARN_TESTING_FAKE_SERVER_STREAM_H_
