// SPDX-License-Identifier: Apache-2.0
#include "zarn/stats/stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::stats {
namespace {

TEST(StatsTest, TagsAndTraceCarriers) {
  ContextPtr bg = Background();
  EXPECT_EQ(OutgoingTags(bg), "");
  EXPECT_EQ(OutgoingTrace(bg), "");
  EXPECT_EQ(Tags(bg), "");
  EXPECT_EQ(Trace(bg), "");

  // The explicit length is needed: built from the literal alone, the string would stop at the
  // leading zero byte and be empty. With it, the check at the end shows that tags are carried as
  // raw bytes.
  const std::string bin("\x00\x01\xff", 3);
  ContextPtr ctx = SetTags(bg, bin);
  // Each setter returns a new context on top of the one given, so the result must be passed on to
  // keep all four values. The background context itself stays without any.
  ctx = SetTrace(ctx, "trace");
  ctx = SetIncomingTags(ctx, "in-tags");
  ctx = SetIncomingTrace(ctx, "in-trace");
  EXPECT_EQ(OutgoingTags(ctx), bin);
  EXPECT_EQ(OutgoingTrace(ctx), "trace");
  EXPECT_EQ(Tags(ctx), "in-tags");
  EXPECT_EQ(Trace(ctx), "in-trace");
  // Each key is its own: incoming bytes never read as outgoing ones.
  ContextPtr in_only = SetIncomingTags(SetIncomingTrace(bg, "t"), "g");
  EXPECT_EQ(OutgoingTags(in_only), "");
  EXPECT_EQ(OutgoingTrace(in_only), "");
  // The latest value wins: ctx already carries the binary tags, and the new ones hide them.
  EXPECT_EQ(OutgoingTags(SetTags(ctx, "newer")), "newer");
}

// A handler that records which events it saw, telling them apart as handlers do.
class RecordingHandler final : public Handler {
 public:
  void HandleConn(const ContextPtr&, const ConnStats& s) override {
    // ConnStats has two kinds of record here, so whatever is not a ConnBegin is labelled ConnEnd.
    seen.push_back(std::string(dynamic_cast<const ConnBegin*>(&s) ? "ConnBegin" : "ConnEnd") +
                   (s.IsClient() ? "/client" : "/server"));
  }
  void HandleRPC(const ContextPtr&, const RPCStats& s) override {
    // End is tested first because its label carries the error text in place of the side.
    if (const auto* e = dynamic_cast<const End*>(&s)) {
      seen.push_back("End:" + e->Error.Text());
    } else if (dynamic_cast<const OutTrailer*>(&s)) {
      seen.push_back(std::string("OutTrailer") + (s.IsClient() ? "/client" : "/server"));
    } else {
      seen.push_back(s.IsClient() ? "rpc/client" : "rpc/server");
    }
  }
  ContextPtr TagConn(const ContextPtr& ctx, const ConnTagInfo&) override { return ctx; }
  ContextPtr TagRPC(const ContextPtr& ctx, const RPCTagInfo& info) override {
    // Storing the method name as outgoing tags makes the returned context distinguishable from the
    // one passed in.
    return SetTags(ctx, info.FullMethodName);
  }
  // Labels in order of arrival. There is no lock, so one handler serves one thread.
  std::vector<std::string> seen;
};

TEST(StatsTest, RecordsReportTheirSide) {
  RecordingHandler h;
  ContextPtr ctx = h.TagRPC(Background(), RPCTagInfo{"/svc/M", true});
  EXPECT_EQ(OutgoingTags(ctx), "/svc/M");

  ConnBegin cb;
  cb.Client = true;
  // Client keeps its default, false, here and in the OutTrailer below, so both report the server
  // side.
  ConnEnd ce;
  Begin b;
  b.Client = true;
  OutTrailer ot;
  End e;
  e.Client = true;
  e.Error = Error::New("boom");
  h.HandleConn(ctx, cb);
  h.HandleConn(ctx, ce);
  h.HandleRPC(ctx, b);
  h.HandleRPC(ctx, InHeader{});
  h.HandleRPC(ctx, ot);
  h.HandleRPC(ctx, e);
  EXPECT_EQ(h.seen, (std::vector<std::string>{"ConnBegin/client", "ConnEnd/server", "rpc/client",
                                              "rpc/server", "OutTrailer/server", "End:boom"}));
}

}  // namespace
}  // namespace zarn::stats
