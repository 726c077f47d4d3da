// SPDX-License-Identifier: Apache-2.0
// The test cases against a real server on loopback: every case passes against the test service,
// and a server that misbehaves in one way ends the case with its fatal line (death tests: the
// cases end the process, as they must).
#include "zarn/interop/test_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "zarn/base/loop.h"
#include "zarn/base/net.h"
#include "zarn/clientconn.h"
#include "zarn/codes/codes.h"
#include "zarn/interop/constants.h"
#include "zarn/interop/test_server.h"
#include "zarn/server.h"
#include "zarn/status/status.h"

namespace zarn::interop {
namespace {

namespace zt = zarn_testing;
using codes::Code;

// The test service with every method forwarded; a test overrides the one it breaks.
using delegatingServer = DelegatingTestServer;

// An ERE matching s literally.
std::string Re(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

class CasesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void Start(std::shared_ptr<zt::TestServiceServer> impl, std::vector<ServerOptionPtr> opts = {}) {
    InitChannel();
    server_ = NewServer(std::move(opts));
    zt::RegisterTestServiceServer(server_.get(), std::move(impl));
    auto [lis, err] = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(err.ok()) << err.Text();
    std::string addr = lis->ListenAddr().address;
    std::shared_ptr<Listener> l(std::move(lis));
    std::shared_ptr<Server> s = server_;
    serve_ = std::thread([s, l] { (void)s->Serve(l); });
    auto dialed = Dial(addr, {WithInsecure(), WithBlock()});
    ASSERT_TRUE(dialed.second.ok()) << dialed.second.Text();
    cc_ = dialed.first;
    tc_ = zt::NewTestServiceClient(cc_);
  }

  void TearDown() override {
    if (cc_) (void)cc_->Close();
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
  }

  std::shared_ptr<Server> server_;
  std::thread serve_;
  std::shared_ptr<ClientConn> cc_;
  std::shared_ptr<zt::TestServiceClient> tc_;
};

TEST_F(CasesTest, EveryCaseThatCanPassPasses) {
  Start(NewTestServer());
  zt::TestServiceClient* tc = tc_.get();
  DoEmptyUnaryCall(tc, {});
  DoLargeUnaryCall(tc, {});
  DoClientStreaming(tc, {});
  DoServerStreaming(tc, {});
  DoPingPong(tc, {});
  DoEmptyStream(tc, {});
  DoTimeoutOnSleepingServer(tc, {});
  DoCancelAfterBegin(tc, {});
  DoCancelAfterFirstResponse(tc, {});
  DoStatusCodeAndMessage(tc, {});
  DoSpecialStatusMessage(tc, {});
  DoCustomMetadata(tc, {});
  DoUnimplementedMethod(cc_.get());
  DoUnimplementedService(zt::NewUnimplementedServiceClient(cc_).get());
}

TEST_F(CasesTest, AnEndedContextWinsOverTheServersQuickAnswer) {
  // The test service answers an empty client stream at once, so its OK can reach the client
  // before anything the client does about the ended context: the call must still report the
  // context's end. Each case runs on a connection of its own, and fewer calls than the
  // server's bound of 200 reset streams a second, past which it would close the connection.
  constexpr int kCalls = 150;
  struct Case {
    const char* name;
    // Ends ctx (through cancel, or by waiting out its deadline), half-closing before or after
    // that as the case wants.
    std::function<void(const ContextPtr& ctx, const CancelFunc& cancel,
                       zt::TestService_StreamingInputCallClient* s)>
        end;
    bool withDeadline;
    Code want;
  } cases[] = {
      {"cancel before CloseAndRecv",
       [](const ContextPtr&, const CancelFunc& cancel, zt::TestService_StreamingInputCallClient*) {
         cancel();
       },
       false, Code::Canceled},
      {"deadline passed before CloseAndRecv",
       [](const ContextPtr& ctx, const CancelFunc&, zt::TestService_StreamingInputCallClient*) {
         ASSERT_TRUE(ctx->Done().Wait(Clock::now() + std::chrono::seconds(10)));
       },
       true, Code::DeadlineExceeded},
      {"cancel between CloseSend and the receive",
       [](const ContextPtr&, const CancelFunc& cancel,
          zt::TestService_StreamingInputCallClient* s) {
         ASSERT_TRUE(s->CloseSend().ok());
         cancel();
       },
       false, Code::Canceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    Start(NewTestServer());
    int wrong = 0;
    std::string first;
    for (int i = 0; i < kCalls; ++i) {
      auto [ctx, cancel] = c.withDeadline ? WithTimeout(Background(), std::chrono::milliseconds(2))
                                          : WithCancel(Background());
      auto [stream, err] = tc_->StreamingInputCall(ctx, {});
      if (err) {
        // Only a deadline can end the call this early.
        ASSERT_TRUE(c.withDeadline) << err.Text();
        ASSERT_EQ(status::Code(err), Code::DeadlineExceeded) << err.Text();
        cancel();
        continue;
      }
      c.end(ctx, cancel, stream.get());
      auto reply = stream->CloseAndRecv();
      if (status::Code(reply.second) != c.want) {
        if (wrong++ == 0) first = reply.second.ok() ? "OK" : reply.second.Text();
      }
      cancel();
    }
    EXPECT_EQ(wrong, 0) << "of " << kCalls << " calls; the first: " << first;
  }
}

// Answers each request with its own payload.
class echoStreamServer final : public delegatingServer {
 public:
  Error FullDuplexCall(zt::TestService_FullDuplexCallServer& s) override {
    for (;;) {
      auto [in, err] = s.Recv();
      if (err == ErrEOF()) return Error();
      if (err) return err;
      zt::StreamingOutputCallResponse out;
      *out.mutable_payload() = in->payload();
      if (Error e = s.Send(out)) return e;
    }
  }
};

// Bytes that differ from message to message, so a piece lost, repeated or overwritten while a
// message was in flight shows.
std::string patterned(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<char>(x >> 24);
  }
  return b;
}

TEST_F(CasesTest, LargeMessagesCrossIntactBothWays) {
  // Well past the stream and connection windows and the receive blocks a connection keeps, in
  // sizes that put message boundaries anywhere in a frame; both sides decode where the bytes
  // were received. Ends within the test's time only if no window is lost on the way.
  Start(std::make_shared<echoStreamServer>());
  auto [stream, err] = tc_->FullDuplexCall(Background(), {});
  ASSERT_TRUE(err.ok()) << err.Text();
  const size_t sizes[] = {1 << 20, (1 << 20) + 7, 3 << 20, 16384 - 5, 4096, 65536 + 13, 1};
  for (uint32_t i = 0; i < 40; ++i) {
    zt::StreamingOutputCallRequest req;
    const std::string body = patterned(sizes[i % std::size(sizes)], i);
    req.mutable_payload()->set_body(body);
    ASSERT_TRUE(stream->Send(req).ok()) << "message " << i;
    // One at a time: the echo of a message larger than the windows can only leave the server
    // while this side reads it.
    auto [resp, rerr] = stream->Recv();
    ASSERT_TRUE(rerr.ok()) << "reply " << i << ": " << rerr.Text();
    ASSERT_TRUE(resp->payload().body() == body) << "reply " << i << " differs";
  }
  ASSERT_TRUE(stream->CloseSend().ok());
  auto end = stream->Recv();
  EXPECT_EQ(end.second, ErrEOF());
}

TEST_F(CasesTest, CallersOnTasksFollowTheirConnectionUnlessItsLoopIsBusier) {
  LoopGroup& g = LoopGroup::Default();
  if (g.Size() < 2) GTEST_SKIP() << "one event loop only: nowhere to move";
  Start(NewTestServer());
  // Runs one call on a task started on `from`; the loop the task is on after each of two calls.
  auto callFrom = [&](EventLoop* from) {
    std::pair<EventLoop*, EventLoop*> after{nullptr, nullptr};
    Event done;
    EXPECT_TRUE(from->Go([&] {
      auto r = tc_->EmptyCall(Background(), zt::Empty(), {});
      EXPECT_TRUE(r.second.ok()) << r.second.Text();
      after.first = EventLoop::Current();
      r = tc_->EmptyCall(Background(), zt::Empty(), {});
      EXPECT_TRUE(r.second.ok()) << r.second.Text();
      after.second = EventLoop::Current();
      done.Fire();
    }));
    EXPECT_TRUE(done.Wait(Clock::now() + std::chrono::seconds(20)));
    return after;
  };
  // Callers from every loop end on one loop (the connection's) and stay there.
  EventLoop* home = nullptr;
  for (int i = 0; i < g.Size(); ++i) {
    auto [first, second] = callFrom(g.At(i));
    if (home == nullptr) home = first;
    EXPECT_EQ(first, home) << "caller from loop " << i;
    EXPECT_EQ(second, home) << "caller from loop " << i;
  }
  // With the connection's loop much busier than the caller's, the caller stays where it is.
  // (The busy tasks share the event: they still leave their waits after the test returned.)
  auto release = std::make_shared<Event>();
  constexpr int kBusy = 200;
  for (int i = 0; i < kBusy; ++i) ASSERT_TRUE(home->Go([release] { release->Wait(); }));
  EventLoop* other = g.At(0) == home ? g.At(1) : g.At(0);
  auto [first, second] = callFrom(other);
  EXPECT_EQ(first, other);
  EXPECT_EQ(second, other);
  release->Fire();
}

TEST_F(CasesTest, SpecialStatusMessageIsSixtyTwoBytes) {
  EXPECT_EQ(std::string(kSpecialStatusMessage).size(), 62u);
}

// Reports one server id for every call.
class idServer final : public delegatingServer {
 public:
  explicit idServer(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  std::pair<std::unique_ptr<zt::SimpleResponse>, Error> UnaryCall(
      const ContextPtr& ctx, const zt::SimpleRequest& in) override {
    auto r = delegatingServer::UnaryCall(ctx, in);
    if (r.first) r.first->set_server_id(ids_[std::min(n_.fetch_add(1), ids_.size() - 1)]);
    return r;
  }

 private:
  std::vector<std::string> ids_;
  std::atomic<size_t> n_{0};
};

TEST_F(CasesTest, PickFirstUnaryPassesWithOneServerId) {
  Start(std::make_shared<idServer>(std::vector<std::string>{"server-a"}));
  DoPickFirstUnary(tc_.get());
}

using CasesDeathTest = CasesTest;

TEST_F(CasesDeathTest, PickFirstUnaryFailures) {
  EXPECT_EXIT(
      {
        Start(NewTestServer());
        DoPickFirstUnary(tc_.get());
      },
      ::testing::ExitedWithCode(1), "FATAL: .* iteration 0, got empty server ID");
  EXPECT_EXIT(
      {
        Start(std::make_shared<idServer>(std::vector<std::string>{"a", "b"}));
        DoPickFirstUnary(tc_.get());
      },
      ::testing::ExitedWithCode(1), Re("iteration 1, got different server ids: \"a\" vs \"b\""));
}

TEST_F(CasesDeathTest, ClientNewPayloadRefusesBadArguments) {
  EXPECT_EXIT(ClientNewPayload(zt::COMPRESSABLE, -1), ::testing::ExitedWithCode(1),
              "Requested a response with invalid length -1");
  EXPECT_EXIT(ClientNewPayload(zt::UNCOMPRESSABLE, 1), ::testing::ExitedWithCode(1),
              "PayloadType UNCOMPRESSABLE is not supported");
  EXPECT_EXIT(ClientNewPayload(zt::RANDOM, 1), ::testing::ExitedWithCode(1),
              "Unsupported payload type: 2");
  EXPECT_EQ(ClientNewPayload(zt::COMPRESSABLE, 0).body(), "");
}

class noPayloadServer final : public delegatingServer {
 public:
  std::pair<std::unique_ptr<zt::SimpleResponse>, Error> UnaryCall(
      const ContextPtr&, const zt::SimpleRequest&) override {
    return {std::make_unique<zt::SimpleResponse>(), Error()};
  }
  std::pair<std::unique_ptr<zt::Empty>, Error> EmptyCall(const ContextPtr&,
                                                         const zt::Empty&) override {
    auto e = std::make_unique<zt::Empty>();
    e->GetReflection()->MutableUnknownFields(e.get())->AddVarint(5, 1);
    return {std::move(e), Error()};
  }
};

TEST_F(CasesDeathTest, UnaryReplyChecks) {
  EXPECT_EXIT(
      {
        Start(std::make_shared<noPayloadServer>());
        DoLargeUnaryCall(tc_.get(), {});
      },
      ::testing::ExitedWithCode(1), Re("Got the reply with type 0 len 0; want 0, 314159"));
  EXPECT_EXIT(
      {
        Start(std::make_shared<noPayloadServer>());
        DoEmptyUnaryCall(tc_.get(), {});
      },
      ::testing::ExitedWithCode(1), Re("/TestService/EmptyCall receives 5: 1, want "));
}

// Streams `count` replies of the asked sizes (repeating the last), then ends with `end`.
class streamingServer final : public delegatingServer {
 public:
  streamingServer(int count, Error end) : count_(count), end_(std::move(end)) {}
  Error StreamingOutputCall(const zt::StreamingOutputCallRequest& in,
                            zt::TestService_StreamingOutputCallServer& s) override {
    for (int i = 0; i < count_; ++i) {
      int n = std::min(i, in.response_parameters_size() - 1);
      zt::StreamingOutputCallResponse out;
      out.mutable_payload()->mutable_body()->assign(in.response_parameters(n).size(), '\0');
      if (Error err = s.Send(out)) return err;
    }
    return end_;
  }

 private:
  const int count_;
  const Error end_;
};

TEST_F(CasesDeathTest, ServerStreamingCountsAndStatus) {
  struct Case {
    int count;
    Error end;
    std::string line;
  } cases[] = {
      {3, Error(), Re("Got 3 reply, want 4")},
      {5, Error(), Re("Got 5 reply, want 4")},
      {4, status::NewError(Code::Internal, "boom"),
       Re("Failed to finish the server streaming rpc: rpc error: code = Internal desc = boom")},
  };
  for (Case& c : cases) {
    EXPECT_EXIT(
        {
          Start(std::make_shared<streamingServer>(c.count, c.end));
          DoServerStreaming(tc_.get(), {});
        },
        ::testing::ExitedWithCode(1), c.line);
  }
}

class shortSumServer final : public delegatingServer {
 public:
  Error StreamingInputCall(zt::TestService_StreamingInputCallServer& s) override {
    int32_t sum = 0;
    for (auto r = s.Recv(); r.second.ok(); r = s.Recv()) {
      sum += static_cast<int32_t>(r.first->payload().body().size());
    }
    zt::StreamingInputCallResponse out;
    out.set_aggregated_payload_size(sum - 1);
    return s.SendAndClose(out);
  }
};

TEST_F(CasesDeathTest, ClientStreamingAggregate) {
  EXPECT_EXIT(
      {
        Start(std::make_shared<shortSumServer>());
        DoClientStreaming(tc_.get(), {});
      },
      ::testing::ExitedWithCode(1),
      Re(".CloseAndRecv().GetAggregatePayloadSize() = 74921; want 74922"));
}

// Answers like the test service, plus one reply more once the client half-closes.
class extraReplyServer final : public delegatingServer {
 public:
  Error FullDuplexCall(zt::TestService_FullDuplexCallServer& s) override {
    for (auto r = s.Recv(); r.second.ok(); r = s.Recv()) {
      for (const auto& p : r.first->response_parameters()) {
        zt::StreamingOutputCallResponse out;
        out.mutable_payload()->mutable_body()->assign(p.size(), '\0');
        if (Error err = s.Send(out)) return err;
      }
    }
    return s.Send(zt::StreamingOutputCallResponse());
  }
};

TEST_F(CasesDeathTest, FullDuplexEndings) {
  EXPECT_EXIT(
      {
        Start(std::make_shared<extraReplyServer>());
        DoPingPong(tc_.get(), {});
      },
      ::testing::ExitedWithCode(1), Re(" failed to complele the ping pong test: <nil>"));
  EXPECT_EXIT(
      {
        Start(std::make_shared<extraReplyServer>());
        DoEmptyStream(tc_.get(), {});
      },
      ::testing::ExitedWithCode(1), Re(" failed to complete the empty stream test: <nil>"));
}

// Echoes the initial metadata value twice.
class doubleEchoServer final : public delegatingServer {
 public:
  std::pair<std::unique_ptr<zt::SimpleResponse>, Error> UnaryCall(
      const ContextPtr& ctx, const zt::SimpleRequest& in) override {
    (void)ServerTransportStreamFromContext(ctx)->SetHeader(
        metadata::Pairs({initialMetadataKey, initialMetadataValue}));
    return delegatingServer::UnaryCall(ctx, in);
  }
};

// Returns the asked status with one blank added to its message.
class blankStatusServer final : public delegatingServer {
 public:
  std::pair<std::unique_ptr<zt::SimpleResponse>, Error> UnaryCall(
      const ContextPtr&, const zt::SimpleRequest& in) override {
    return {nullptr, status::NewError(Code::Unknown, in.response_status().message() + " ")};
  }
};

TEST_F(CasesDeathTest, MetadataAndStatusMismatches) {
  EXPECT_EXIT(
      {
        Start(std::make_shared<doubleEchoServer>());
        DoCustomMetadata(tc_.get(), {});
      },
      ::testing::ExitedWithCode(1), "Expected exactly one header from server. Received 2");
  EXPECT_EXIT(
      {
        Start(std::make_shared<blankStatusServer>());
        DoStatusCodeAndMessage(tc_.get(), {});
      },
      ::testing::ExitedWithCode(1),
      Re(" = _, rpc error: code = Unknown desc = test status message , want _, rpc error: code "
         "= Unknown desc = test status message"));
}

TEST_F(CasesDeathTest, UnimplementedMethodAnsweredWithAnotherCode) {
  auto notFound = std::make_shared<StreamDesc>();
  notFound->Handler = [](ServiceImpl*, ServerStream&) {
    return status::NewError(Code::NotFound, "nope");
  };
  notFound->ServerStreams = notFound->ClientStreams = true;
  std::vector<ServerOptionPtr> opts = {std::make_shared<funcServerOption>(
      [notFound](serverOptions* o) { o->unknownStreamDesc = notFound; })};
  EXPECT_EXIT(
      {
        Start(NewTestServer(), opts);
        DoUnimplementedMethod(cc_.get());
      },
      ::testing::ExitedWithCode(1),
      Re("ClientConn.Invoke(_, _, _, _, _) = rpc error: code = NotFound desc = nope, want error "
         "code Unimplemented"));
}

}  // namespace
}  // namespace zarn::interop
