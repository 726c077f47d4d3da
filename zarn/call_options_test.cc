// SPDX-License-Identifier: Apache-2.0
// Call options in-process: what each `before` edits, the precedence of merged option lists, and
// the `after` steps against a stub stream (including a stream whose header failed and a call
// that never had a stream).
#include "zarn/call_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn/codes/codes.h"
#include "zarn/status/status.h"
#include "zarn/stream.h"

namespace zarn {
namespace {

using ::testing::ElementsAre;

// A stream whose header, trailer and context are fixed by the test.
class stubStream final : public ClientStream {
 public:
  Error CloseSend() override { return Error(); }
  ContextPtr Context() override { return ctx; }
  std::pair<metadata::MD, Error> Header() override { return {header, headerErr}; }
  Error RecvMsg(google::protobuf::Message*) override { return ErrEOF(); }
  Error SendMsg(const OutgoingMsg&) override { return Error(); }
  metadata::MD Trailer() override { return trailer; }

  ContextPtr ctx = Background();
  metadata::MD header, trailer;
  Error headerErr;
};

callInfo runBefore(const std::vector<CallOptionPtr>& opts) {
  callInfo c;
  for (const auto& o : opts) EXPECT_FALSE(o->before(&c));
  return c;
}

TEST(CallOptionsTest, DefaultsAreAChannelCall) {
  callInfo c;
  EXPECT_TRUE(c.failFast);
  EXPECT_EQ(c.maxRetryRPCBufferSize, 262144);
  EXPECT_FALSE(c.maxReceiveMessageSize);
  EXPECT_FALSE(c.maxSendMessageSize);
  EXPECT_TRUE(c.contentSubtype.empty());
  EXPECT_EQ(c.stream, nullptr);
}

TEST(CallOptionsTest, BeforeStepsSetTheirField) {
  auto creds = std::shared_ptr<credentials::PerRPCCredentials>();
  callInfo c =
      runBefore({WaitForReady(true), MaxCallRecvMsgSize(10), MaxCallSendMsgSize(20),
                 UseCompressor("gzip"), CallContentSubtype("JSON"), MaxRetryRPCBufferSize(7)});
  EXPECT_FALSE(c.failFast);
  EXPECT_EQ(c.maxReceiveMessageSize, 10);
  EXPECT_EQ(c.maxSendMessageSize, 20);
  EXPECT_EQ(c.compressorType, "gzip");
  EXPECT_EQ(c.contentSubtype, "json");  // lower-cased
  EXPECT_EQ(c.maxRetryRPCBufferSize, 7);

  // Options that only report after the call leave the settings alone.
  metadata::MD md;
  peer::Peer p;
  callInfo d = runBefore({Header(&md), Trailer(&md), Peer(&p)});
  EXPECT_TRUE(d.failFast);
  EXPECT_TRUE(d.compressorType.empty());
}

TEST(CallOptionsTest, CombinePutsDefaultsFirstSoTheCallsOwnWins) {
  const std::vector<CallOptionPtr> defaults = {FailFast(false), MaxCallRecvMsgSize(1)};
  const std::vector<CallOptionPtr> own = {FailFast(true)};
  std::vector<CallOptionPtr> all = combine(defaults, own);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], defaults[0]);
  EXPECT_EQ(all[2], own[0]);
  callInfo c = runBefore(all);
  EXPECT_TRUE(c.failFast);
  EXPECT_EQ(c.maxReceiveMessageSize, 1);

  // One side empty: the other list as is.
  EXPECT_EQ(combine({}, own), own);
  EXPECT_EQ(combine(defaults, {}), defaults);
  EXPECT_TRUE(combine({}, {}).empty());
}

TEST(CallOptionsTest, AfterStepsCopyFromTheCallsStream) {
  stubStream s;
  s.header = metadata::Pairs({"h", "1"});
  s.trailer = metadata::Pairs({"t", "2"});
  peer::Peer want;
  want.Addr = Addr{"tcp", "127.0.0.1:9"};
  s.ctx = peer::NewContext(Background(), std::make_shared<const peer::Peer>(want));

  metadata::MD header, trailer;
  peer::Peer got;
  std::vector<CallOptionPtr> opts = {Header(&header), Trailer(&trailer), Peer(&got)};
  callInfo c;
  c.stream = &s;
  for (const auto& o : opts) o->after(&c);
  EXPECT_THAT(header.Get("h"), ElementsAre("1"));
  EXPECT_THAT(trailer.Get("t"), ElementsAre("2"));
  EXPECT_EQ(got.Addr, want.Addr);
}

TEST(CallOptionsTest, AfterStepsLeaveTargetsAloneWithoutAStreamOrHeader) {
  const metadata::MD sentinel = metadata::Pairs({"untouched", "yes"});
  metadata::MD header = sentinel, trailer = sentinel;
  peer::Peer got;
  got.Addr = Addr{"tcp", "sentinel:1"};
  std::vector<CallOptionPtr> opts = {Header(&header), Trailer(&trailer), Peer(&got)};

  callInfo noStream;
  for (const auto& o : opts) o->after(&noStream);
  EXPECT_EQ(header, sentinel);
  EXPECT_EQ(trailer, sentinel);
  EXPECT_EQ(got.Addr.address, "sentinel:1");

  // A header that could not be had stores nothing; the peerless context stores no peer.
  stubStream s;
  s.header = metadata::Pairs({"h", "1"});
  s.headerErr = status::NewError(codes::Code::Canceled, "context canceled");
  callInfo c;
  c.stream = &s;
  for (const auto& o : opts) o->after(&c);
  EXPECT_EQ(header, sentinel);
  EXPECT_TRUE(trailer.empty());
  EXPECT_EQ(got.Addr.address, "sentinel:1");
}

TEST(CallOptionsTest, UnaryDescriptionIsRecognisedByIdentity) {
  const StreamDesc& u = unaryStreamDesc();
  EXPECT_EQ(&u, &unaryStreamDesc());
  EXPECT_FALSE(u.ClientStreams);
  EXPECT_FALSE(u.ServerStreams);
}

}  // namespace
}  // namespace zarn
