// SPDX-License-Identifier: Apache-2.0
// Test aids of the server runtime (test-only): a small test service, written the way generated
// service code is, and a fake server transport that records what a call writes.
//
// The test service "zarn.servertest.TestService":
//   UnaryCall            (unary) replies with the request's body, or response_size bytes of 'a';
//                        ends with status_code/status_message or plain_error when set; no_reply
//                        returns no response object; wait_for_cancel blocks until the call's
//                        context ends. Incoming "x-header" / "x-trailer" values are echoed as
//                        response header / trailer metadata.
//   StreamingInputCall   (client streaming) counts the request messages; one reply.
//   StreamingOutputCall  (server streaming) reads one request, sends response_count replies.
//   FullDuplexCall       (bidirectional) echoes every request message (received = its index)
//                        until the client half-closes; a request with status_code ends the call.
#ifndef ZARN_SERVER_TESTING_H_
#define ZARN_SERVER_TESTING_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zarn/internal/transport/transport.h"
#include "zarn/server.h"
#include "zarn/server_test.pb.h"
#include "zarn/status/status.h"

namespace zarn {

// ---- The test service, as generated code would have it ----

class TestServiceServer : public virtual ServiceImpl {
 public:
  virtual std::pair<std::unique_ptr<servertest::EchoResponse>, Error> UnaryCall(
      const ContextPtr& ctx, const servertest::EchoRequest& req) = 0;
  virtual Error StreamingInputCall(ServerStream& stream) = 0;
  virtual Error StreamingOutputCall(const servertest::EchoRequest& req, ServerStream& stream) = 0;
  virtual Error FullDuplexCall(ServerStream& stream) = 0;
};

const ServiceDesc& TestService_ServiceDesc();
void RegisterTestServiceServer(Server* s, std::shared_ptr<TestServiceServer> srv);

// The behaviour described above.
std::shared_ptr<TestServiceServer> NewTestService();

// ---- A fake transport ----

// What one stream got written.
struct fakeStreamRecord {
  bool headerSent = false;
  metadata::MD header;
  // Each message as written: the 5-byte prefix followed by the payload.
  std::vector<std::string> messages;
  std::vector<bool> lastFlags;
  int statusWrites = 0;  // WriteStatus calls that took effect
  std::optional<status::Status> status;
  metadata::MD trailer;
};

// A ServerTransport that records, for calls run on the test's own thread. Streams are made
// complete (context, reader, quota) as the HTTP/2 transport makes them.
class fakeTransport final : public internal::transport::ServerTransport {
 public:
  struct streamOptions {
    std::string recvCompress;
    std::string contentSubtype;
    metadata::MD md;  // incoming metadata
    std::optional<Duration> timeout;
  };
  internal::transport::StreamPtr NewStream(const std::string& method, streamOptions o);
  internal::transport::StreamPtr NewStream(const std::string& method) {
    return NewStream(method, streamOptions());
  }
  // Request bytes, and the request's end.
  static void Feed(const internal::transport::StreamPtr& s, std::string bytes);
  static void FeedMessage(const internal::transport::StreamPtr& s,
                          const google::protobuf::Message& m);
  static void EndRequest(const internal::transport::StreamPtr& s);

  fakeStreamRecord Record(const internal::transport::StreamPtr& s);

  // When set, Write fails with this error.
  void FailWrites(Error err);

  ::zarn::Error Close() override { return ::zarn::Error(); }
  void Drain() override {}
  void HandleStreams(std::function<void(const internal::transport::StreamPtr&)>,
                     std::function<ContextPtr(const ContextPtr&, const std::string&)>) override {}
  void IncrMsgRecv() override { msgRecv++; }
  void IncrMsgSent() override { msgSent++; }
  Addr RemoteAddr() override { return Addr{"tcp", "127.0.0.1:5555"}; }
  ::zarn::Error Write(const internal::transport::StreamPtr& s, std::string hdr,
                      std::shared_ptr<const std::string> data,
                      const internal::transport::Options& opts) override;
  ::zarn::Error WriteHeader(const internal::transport::StreamPtr& s,
                            const metadata::MD& md) override;
  ::zarn::Error WriteStatus(const internal::transport::StreamPtr& s,
                            const status::Status& st) override;

  std::atomic<int> msgRecv{0};
  std::atomic<int> msgSent{0};

 private:
  std::mutex mu_;
  std::map<const internal::transport::Stream*, fakeStreamRecord> records_;  // guarded by mu_
  Error writeErr_;                                                          // guarded by mu_
};

// The 5-byte prefix and body of one uncompressed message.
std::string frameMessage(const std::string& body);
// Parses one recorded message into m; false when it is not one well-formed frame.
bool parseMessage(const std::string& framed, google::protobuf::Message* m);

}  // namespace zarn

#endif  // ZARN_SERVER_TESTING_H_
