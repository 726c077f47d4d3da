// SPDX-License-Identifier: Apache-2.0
#include "zarn/trace.h"

#include <gtest/gtest.h>

#include "zarn/server_test.pb.h"

namespace zarn {
namespace {

// Pins down the text of trace records and the moment at which it is produced. Table-driven paths
// check the family name, then firstLine and payload are rendered directly. The last two tests go
// through a Trace, from logging to Finish to Lines, and through a context that carries it.
TEST(MethodFamilyTest, Table) {
  const struct {
    const char* path;
    const char* family;
  } cases[] = {
      {"/zarn.testing.TestService/UnaryCall", "TestService"},
      {"/a/b", "a"},
      {"/x.y.Z/M", "Z"},
      {"zarn.testing.TestService/UnaryCall", "TestService"},
      {"/NoSlashes", "NoSlashes"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(methodFamily(c.path), c.family) << c.path;
}

TEST(TraceRecordsTest, FirstLineRendersSideAddressAndDeadline) {
  firstLine server(false, Addr{"tcp", "127.0.0.1:80"}, Duration::zero());
  EXPECT_EQ(server.String(), "RPC: from 127.0.0.1:80 deadline:none");
  // An empty address stands for a peer not known yet, and 1500 ms must print as "1.5s".
  firstLine client(true, Addr{}, std::chrono::milliseconds(1500));
  EXPECT_EQ(client.String(), "RPC: to <nil> deadline:1.5s");
  client.SetRemoteAddr(Addr{"tcp", "[::1]:9"});
  EXPECT_EQ(client.String(), "RPC: to [::1]:9 deadline:1.5s");
}

TEST(TraceRecordsTest, PayloadIsCutToTruncateSizeAndOwnsItsMessage) {
  std::string text;
  {
    servertest::EchoResponse m;
    // 250 bytes of body push the line well past truncateSize, so the cut must happen.
    m.set_body(std::string(250, 'x'));
    payload p(false, &m);
    text = m.ShortDebugString();
    // Changed after p was built: a payload that kept only the pointer would now render the new
    // body and fail both checks below.
    m.set_body("changed after logging");
    std::string s = p.String();
    EXPECT_EQ(s.size(), truncateSize);
    EXPECT_EQ(s, ("recv: " + text).substr(0, truncateSize));
  }
  servertest::EchoResponse small;
  small.set_received(3);
  EXPECT_EQ(payload(true, &small).String(), "sent: received: 3");
  EXPECT_EQ(payload(true, nullptr).String(), "sent: <nil>");
}

TEST(TraceTest, ItemsRenderWhenReadAndStopAtFinish) {
  auto tr = trace::New("zarn.Recv.X", "/a/X");
  auto line = std::make_shared<firstLine>(false, Addr{}, Duration::zero());
  tr->LazyLog(line, false);
  tr->LazyPrintf("%v and %d", std::string("text"), 7);
  // Set after LazyLog but before Lines, so the address appears only if rendering waits for the
  // read.
  line->SetRemoteAddr(Addr{"tcp", "1.2.3.4:5"});
  tr->SetError();
  tr->Finish();
  // Must be missing from Lines, since Finish has already run.
  tr->LazyLog(std::make_shared<stringer>("after finish"), false);
  EXPECT_EQ(tr->Lines(),
            (std::vector<std::string>{"RPC: from 1.2.3.4:5 deadline:none", "text and 7"}));
  EXPECT_TRUE(tr->Failed());
  EXPECT_TRUE(tr->Finished());
}

TEST(TraceTest, ContextCarriesTheTrace) {
  EXPECT_EQ(trace::FromContext(Background()), nullptr);
  auto tr = trace::New("f", "t");
  ContextPtr ctx = trace::NewContext(Background(), tr);
  EXPECT_EQ(trace::FromContext(ctx), tr);
}

}  // namespace
}  // namespace zarn
