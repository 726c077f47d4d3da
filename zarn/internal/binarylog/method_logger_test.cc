// SPDX-License-Identifier: Apache-2.0
// Method loggers: what each entry config becomes, stamping, truncation and left-out keys.
#include "zarn/internal/binarylog/method_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zarn/codes/codes.h"
#include "zarn/status/status.h"
#include "zarn/vantle/protobuf/duration.pb.h"
#include "zarn/vantle/rpc/status.pb.h"
#include "zarn/zarnlog/log_capture.h"

namespace zarn::internal::binarylog {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps every entry written to it.
class CapturingSink final : public Sink {
 public:
  // Takes the lock because the concurrency test writes from several threads through one logger,
  // and Log itself does not serialize its sink writes.
  Error Write(std::unique_ptr<binlogpb::ZarnLogEntry> e) override {
    std::lock_guard<std::mutex> l(mu_);
    entries_.push_back(std::move(e));
    return Error();
  }
  Error Close() override { return Error(); }

  // Hands over what was captured so far and leaves the sink empty, so one test can log, take and
  // log again without seeing earlier entries.
  std::vector<std::unique_ptr<binlogpb::ZarnLogEntry>> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::move(entries_);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<binlogpb::ZarnLogEntry>> entries_;
};

// The sink belongs to the fixture and each LogOne call makes a fresh logger on it, so sequence
// numbers start again at 1 for each call, while tests that need a running sequence build their own
// logger.
class MethodLoggerTest : public ::testing::Test {
 protected:
  // Logs c through a logger with the given limits and returns the one entry it wrote.
  binlogpb::ZarnLogEntry LogOne(const LogEntryConfig& c, uint64_t hdr = maxUInt,
                                uint64_t msg = maxUInt) {
    MethodLogger ml(hdr, msg, 42, sink_);
    ml.Log(c);
    auto entries = sink_->Take();
    EXPECT_EQ(entries.size(), 1u);
    // Falls back to a default entry so that a missing write shows as a failed expectation and not
    // as an out-of-range access.
    return entries.empty() ? binlogpb::ZarnLogEntry() : *entries[0];
  }

  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

// Lists keys in entry order with repeats kept, so a comparison checks order and count as well as
// names.
std::vector<std::string> Keys(const binlogpb::Metadata& md) {
  std::vector<std::string> keys;
  for (const auto& e : md.entry()) keys.push_back(e.key());
  return keys;
}

// Logs three events through one logger, to show that the sequence runs across event types and not
// per type.
TEST_F(MethodLoggerTest, EntriesCarryCallIdAndSequenceFromOne) {
  MethodLogger ml(maxUInt, maxUInt, 7, sink_);
  auto before = std::chrono::system_clock::now();
  ClientHalfClose hc;
  hc.OnClientSide = true;
  Cancel cancel;
  cancel.OnClientSide = true;
  ml.Log(hc);
  ml.Log(cancel);
  // The same config is logged a second time: Log takes it by const reference and builds a new
  // entry, so the two entries share nothing but their content.
  ml.Log(hc);
  auto entries = sink_->Take();
  ASSERT_EQ(entries.size(), 3u);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i]->call_id(), 7u);
    EXPECT_EQ(entries[i]->sequence_id_within_call(), i + 1);
    // The earlier time is cut to whole seconds before the comparison, because the entry's seconds
    // field has no fraction. Comparing with the full time could fail within the same second.
    EXPECT_GE(entries[i]->timestamp().seconds(),
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LT(entries[i]->timestamp().nanos(), 1000000000);
  }
  EXPECT_EQ(entries[1]->type(), binlogpb::ZarnLogEntry::EVENT_TYPE_CANCEL);
  // A cancel entry has nothing beyond the common fields, so neither payload nor peer may be
  // present.
  EXPECT_EQ(entries[1]->payload_case(), binlogpb::ZarnLogEntry::PAYLOAD_NOT_SET);
  EXPECT_FALSE(entries[1]->has_peer());
}

// The counter is shared by the whole process and other code may have used it already, so the test
// compares the two ids with each other and asks of the first just that it is at least 1.
TEST_F(MethodLoggerTest, NewMethodLoggersTakeConsecutiveCallIds) {
  auto a = newMethodLogger(1, 2);
  auto b = newMethodLogger(3, 4);
  EXPECT_EQ(b->callID(), a->callID() + 1);
  EXPECT_EQ(a->headerMaxLen(), 1u);
  EXPECT_EQ(a->messageMaxLen(), 2u);
  EXPECT_GE(a->callID(), 1u);
}

TEST_F(MethodLoggerTest, EachConfigGivesItsTypeSideAndPayload) {
  struct Case {
    std::unique_ptr<LogEntryConfig> config;
    binlogpb::ZarnLogEntry::EventType type;
    binlogpb::ZarnLogEntry::PayloadCase payload;
  };
  // OnClientSide is a member of each config struct and not of the base class, so it has to be set
  // while the concrete type is still known. The lambda takes the config by value, sets the flag,
  // then moves it to the heap behind a base pointer.
  auto make = [](auto c, bool client) {
    c.OnClientSide = client;
    return std::unique_ptr<LogEntryConfig>(new decltype(c)(std::move(c)));
  };
  // Runs all seven configs for both sides, since the logging side is independent of who sent the
  // event: a client may log a server header, and the reverse.
  for (bool client : {true, false}) {
    std::vector<Case> cases;
    cases.push_back({make(ClientHeader{}, client), binlogpb::ZarnLogEntry::EVENT_TYPE_CLIENT_HEADER,
                     binlogpb::ZarnLogEntry::kClientHeader});
    cases.push_back({make(ServerHeader{}, client), binlogpb::ZarnLogEntry::EVENT_TYPE_SERVER_HEADER,
                     binlogpb::ZarnLogEntry::kServerHeader});
    // The default Message is monostate. The payload case must still be kMessage, because toProto
    // asks for the mutable message before it looks at the value.
    cases.push_back({make(ClientMessage{}, client),
                     binlogpb::ZarnLogEntry::EVENT_TYPE_CLIENT_MESSAGE,
                     binlogpb::ZarnLogEntry::kMessage});
    cases.push_back({make(ServerMessage{}, client),
                     binlogpb::ZarnLogEntry::EVENT_TYPE_SERVER_MESSAGE,
                     binlogpb::ZarnLogEntry::kMessage});
    cases.push_back({make(ClientHalfClose{}, client),
                     binlogpb::ZarnLogEntry::EVENT_TYPE_CLIENT_HALF_CLOSE,
                     binlogpb::ZarnLogEntry::PAYLOAD_NOT_SET});
    cases.push_back({make(ServerTrailer{}, client),
                     binlogpb::ZarnLogEntry::EVENT_TYPE_SERVER_TRAILER,
                     binlogpb::ZarnLogEntry::kTrailer});
    cases.push_back({make(Cancel{}, client), binlogpb::ZarnLogEntry::EVENT_TYPE_CANCEL,
                     binlogpb::ZarnLogEntry::PAYLOAD_NOT_SET});
    for (const Case& c : cases) {
      SCOPED_TRACE(binlogpb::ZarnLogEntry::EventType_Name(c.type));
      zarnlog::LogCapture quiet;  // the empty messages log their info line
      binlogpb::ZarnLogEntry e = LogOne(*c.config);
      EXPECT_EQ(e.type(), c.type);
      // Also covers headers and trailers with no metadata at all: their payload is selected
      // although nothing was filled in.
      EXPECT_EQ(e.payload_case(), c.payload);
      EXPECT_EQ(e.logger(), client ? binlogpb::ZarnLogEntry::LOGGER_CLIENT
                                   : binlogpb::ZarnLogEntry::LOGGER_SERVER);
      EXPECT_FALSE(e.payload_truncated());
    }
  }
}

TEST_F(MethodLoggerTest, ClientHeaderFieldsAndTimeout) {
  ClientHeader h;
  h.OnClientSide = true;
  // One key with two values must give two entries in the order of the values.
  h.Header = metadata::Pairs({"k", "v1", "k", "v2"});
  h.MethodName = "/pkg.Svc/Get";
  h.Authority = "example:443";
  // A value with a fraction of a second, so that both parts of the split are checked: 1 second and
  // 500000000 nanos.
  h.Timeout = std::chrono::milliseconds(1500);
  binlogpb::ZarnLogEntry e = LogOne(h);
  const binlogpb::ClientHeader& ch = e.client_header();
  EXPECT_EQ(ch.method_name(), "/pkg.Svc/Get");
  EXPECT_EQ(ch.authority(), "example:443");
  ASSERT_TRUE(ch.has_timeout());
  EXPECT_EQ(ch.timeout().seconds(), 1);
  EXPECT_EQ(ch.timeout().nanos(), 500000000);
  ASSERT_EQ(ch.metadata().entry_size(), 2);
  EXPECT_EQ(ch.metadata().entry(0).value(), "v1");
  EXPECT_EQ(ch.metadata().entry(1).value(), "v2");
  EXPECT_FALSE(e.has_peer());

  // Zero is the boundary and -5 stands for a deadline already passed. Both must leave the field
  // unset, which has_timeout can tell apart from a timeout of 0.
  for (auto t : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    h.Timeout = t;
    EXPECT_FALSE(LogOne(h).client_header().has_timeout());
  }
}

// Covers limits below, equal to and above the size, no limit, and zero. Data exactly as long as
// the limit is not cut, and so empty data with limit 0 does not count as truncated.
TEST_F(MethodLoggerTest, MessageTruncation) {
  struct Case {
    std::string data;
    uint64_t max;
    size_t kept;
    bool truncated;
  };
  for (const Case& c : std::vector<Case>{{"0123456789", 4, 4, true},
                                         {"0123456789", 10, 10, false},
                                         {"0123456789", 11, 10, false},
                                         {"0123456789", maxUInt, 10, false},
                                         {"0123456789", 0, 0, true},
                                         {"", 0, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << c.data.size() << " bytes, max " << c.max);
    ServerMessage m;
    // The view borrows from the case, which outlives the LogOne call below.
    m.Message = std::string_view(c.data);
    binlogpb::ZarnLogEntry e = LogOne(m, maxUInt, c.max);
    // length must report the size before the cut: with limit 4 the entry holds "0123" and a length
    // of 10.
    EXPECT_EQ(e.message().length(), c.data.size());
    EXPECT_EQ(e.message().data(), c.data.substr(0, c.kept));
    EXPECT_EQ(e.payload_truncated(), c.truncated);
  }
}

TEST_F(MethodLoggerTest, ProtoMessagesAreEncodedAndOtherValuesGiveNoData) {
  vantle::protobuf::Duration d;
  d.set_seconds(3);
  ClientMessage m;
  m.Message = static_cast<const google::protobuf::MessageLite*>(&d);
  binlogpb::ZarnLogEntry e = LogOne(m);
  // The logged bytes must be the plain encoding of the message, with no framing around it.
  EXPECT_EQ(e.message().data(), d.SerializeAsString());
  EXPECT_EQ(e.message().length(), d.ByteSizeLong());

  // The capture begins after the first message, so the exact match below covers just the lines
  // logged for the monostate value.
  zarnlog::LogCapture log;
  m.Message = std::monostate{};
  e = LogOne(m);
  EXPECT_EQ(e.message().data(), "");
  EXPECT_EQ(e.message().length(), 0u);
  EXPECT_THAT(
      log.Messages(),
      ElementsAre("INFO: binarylogging: message to log is neither proto.message nor []byte"));
}

// Builds the entries directly and not through mdToMetadataProto, so the order is the one written
// in the case and no key is left out before truncation is tested.
binlogpb::Metadata Md(const std::vector<std::pair<std::string, std::string>>& kv) {
  binlogpb::Metadata md;
  for (const auto& [k, v] : kv) {
    auto* e = md.add_entry();
    e->set_key(k);
    e->set_value(v);
  }
  return md;
}

TEST(TruncateMetadataTest, BudgetCountsValueBytesAndStopsAtTheFirstMisfit) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> md;
    uint64_t max;
    std::vector<std::string> kept;
    bool truncated;
  };
  // Far larger than any finite limit in the cases, so counting it by mistake would change the
  // result.
  const std::string big(100, 'x');
  // The zero case shows that cutting works on a prefix: "a" and "b" cost nothing, "c" needs one
  // byte and stops the walk, and "d" is dropped although it is empty. In the trace case, 2 + 2
  // bytes just fill the limit of 4, as the 100-byte trace value is free. A trace entry behind the
  // stopping point has no such protection.
  for (const Case& c : std::vector<Case>{
           {"3,4,5 in 8", {{"a", "abc"}, {"b", "abcd"}, {"c", "abcde"}}, 8, {"a", "b"}, true},
           {"3,4,5 in 12",
            {{"a", "abc"}, {"b", "abcd"}, {"c", "abcde"}},
            12,
            {"a", "b", "c"},
            false},
           {"no limit", {{"a", big}}, maxUInt, {"a"}, false},
           {"zero keeps leading empties",
            {{"a", ""}, {"b", ""}, {"c", "x"}, {"d", ""}},
            0,
            {"a", "b"},
            true},
           {"trace before the stop is kept uncounted",
            {{"a", "ab"}, {"zarn-trace-bin", big}, {"b", "ab"}},
            4,
            {"a", "zarn-trace-bin", "b"},
            false},
           {"trace after the stop is dropped",
            {{"a", "abcde"}, {"zarn-trace-bin", "x"}},
            4,
            {},
            true},
           {"keys never count", {{std::string(50, 'k'), "ab"}}, 2, {std::string(50, 'k')}, false},
           {"empty", {}, 0, {}, false}}) {
    SCOPED_TRACE(c.name);
    // A null sink is enough, because truncateMetadata is called directly and nothing is written.
    MethodLogger ml(c.max, maxUInt, 1, nullptr);
    binlogpb::Metadata md = Md(c.md);
    EXPECT_EQ(ml.truncateMetadata(&md), c.truncated);
    EXPECT_EQ(Keys(md), c.kept);
  }
}

TEST_F(MethodLoggerTest, HeadersAreCutButTrailersNever) {
  metadata::MD md = metadata::Pairs({"a", "abc", "b", "abcd", "c", "abcde"});
  ServerHeader h;
  h.Header = md;
  // Value sizes 3, 4 and 5 against 8 bytes: two fit with one byte left, so "c" goes. This repeats
  // a case of the direct test through Log, to check that the flag reaches the entry.
  binlogpb::ZarnLogEntry e = LogOne(h, 8);
  EXPECT_THAT(Keys(e.server_header().metadata()), ElementsAre("a", "b"));
  EXPECT_TRUE(e.payload_truncated());

  ServerTrailer t;
  t.Trailer = metadata::Pairs({"a", std::string(1000, 'x'), "b", std::string(1000, 'y')});
  // The limit of 1 byte is far below the 2000 bytes of trailer values, so any cutting of trailers
  // would show here.
  e = LogOne(t, 1);
  EXPECT_THAT(Keys(e.trailer().metadata()), ElementsAre("a", "b"));
  EXPECT_FALSE(e.payload_truncated());
}

TEST(MdToMetadataProtoTest, LeavesOutReservedKeysAndSecrets) {
  metadata::MD md;
  // "Authorization" stands next to its lower-case form because leftOut lowers a key before it
  // compares. The "zarn-" keys are covered by the prefix rule and not by the list of names.
  for (const char* k :
       {"lb-token", ":path", ":authority", "content-encoding", "content-type", "user-agent", "te",
        "authorization", "Authorization", "zarn-encoding", "zarn-timeout", "zarn-status"}) {
    md.map()[k] = {"secret"};
  }
  EXPECT_EQ(mdToMetadataProto(md).entry_size(), 0);

  // The length is given explicitly, since a string built from the literal alone would end at the
  // zero byte.
  md.map()["zarn-trace-bin"] = {std::string("\x00\x01", 2)};
  md.map()["x-user"] = {"a", "b"};
  md.map()["x-bin"] = {std::string("\xff\x00", 2)};
  binlogpb::Metadata out = mdToMetadataProto(md);
  // The entries come in key order and not in the order of insertion; the indexes used below depend
  // on that.
  EXPECT_THAT(Keys(out), ElementsAre("x-bin", "x-user", "x-user", "zarn-trace-bin"));
  // Values of binary keys must pass through as raw bytes, with the zero byte kept.
  EXPECT_EQ(out.entry(0).value(), std::string("\xff\x00", 2));
  EXPECT_EQ(out.entry(3).value(), std::string("\x00\x01", 2));
}

TEST_F(MethodLoggerTest, HeaderOfLeftOutKeysOnlyIsEmptyAndNotTruncated) {
  ClientHeader h;
  h.Header = metadata::Pairs({"content-type", "application/zarn", "zarn-encoding", "gzip"});
  // With limit 0 any counted value byte would set the flag. It stays false because the keys are
  // left out before the budget is applied.
  binlogpb::ZarnLogEntry e = LogOne(h, 0);
  // The metadata message is present but empty, which differs from a header that has no metadata
  // field.
  EXPECT_TRUE(e.client_header().has_metadata());
  EXPECT_EQ(e.client_header().metadata().entry_size(), 0);
  EXPECT_FALSE(e.payload_truncated());
}

TEST_F(MethodLoggerTest, TrailerStatus) {
  zarnlog::LogCapture log;
  ServerTrailer ok;
  // A default Err is null, the success case: code 0, empty message and no info line.
  binlogpb::ZarnLogEntry e = LogOne(ok);
  EXPECT_EQ(e.trailer().status_code(), 0u);
  EXPECT_EQ(e.trailer().status_message(), "");
  EXPECT_EQ(e.trailer().status_details(), "");
  EXPECT_THAT(log.Messages(), IsEmpty());

  ServerTrailer plain;
  // An error that carries no status is logged as Unknown, code 2, with its own text as the
  // message.
  plain.Err = Error::New("boom");
  e = LogOne(plain);
  EXPECT_EQ(e.trailer().status_code(), 2u);
  EXPECT_EQ(e.trailer().status_message(), "boom");
  EXPECT_EQ(e.trailer().status_details(), "");
  // The capture has run since the start of the test, so the exact match also shows that the
  // successful trailer added no line.
  EXPECT_THAT(log.Messages(),
              ElementsAre("INFO: binarylogging: error in trailer is not a status error"));

  ServerTrailer withStatus;
  withStatus.Err = status::Errorf(codes::Code::NotFound, "no %s", "thing");
  e = LogOne(withStatus);
  EXPECT_EQ(e.trailer().status_code(), 5u);
  EXPECT_EQ(e.trailer().status_message(), "no thing");
  // A real status without details leaves this field empty; its code and message are in their own
  // fields.
  EXPECT_EQ(e.trailer().status_details(), "");

  vantle::protobuf::Duration detail;
  detail.set_seconds(9);
  auto [st, derr] = status::New(codes::Code::Internal, "with details").WithDetails({&detail});
  ASSERT_FALSE(derr);
  ServerTrailer withDetails;
  withDetails.Err = st.Err();
  e = LogOne(withDetails);
  EXPECT_EQ(e.trailer().status_code(), 13u);
  vantle::rpc::Status decoded;
  // The field holds the whole status message and not just the list of details, so code and message
  // can be read from it a second time.
  ASSERT_TRUE(decoded.ParseFromString(e.trailer().status_details()));
  EXPECT_EQ(decoded.code(), 13);
  EXPECT_EQ(decoded.message(), "with details");
  EXPECT_EQ(decoded.details_size(), 1);
}

TEST(AddrToProtoTest, Forms) {
  struct Case {
    Addr addr;
    binlogpb::Address::Type type;
    std::string address;
    uint32_t port;
  };
  // The 2001:DB8 case checks normalization: upper-case digits become lower-case and the run of
  // zeros shrinks to "::". For ":80" and "example.com:80" the port parses, but the host is no IP
  // address, so the expected port is 0.
  for (const Case& c : std::vector<Case>{
           {{"tcp", "127.0.0.1:443"}, binlogpb::Address::TYPE_IPV4, "127.0.0.1", 443},
           {{"tcp", "[::ffff:127.0.0.1]:80"}, binlogpb::Address::TYPE_IPV4, "127.0.0.1", 80},
           {{"tcp", "[::1]:8080"}, binlogpb::Address::TYPE_IPV6, "::1", 8080},
           {{"tcp", "[2001:DB8:0:0:0:0:0:1]:1"}, binlogpb::Address::TYPE_IPV6, "2001:db8::1", 1},
           {{"tcp", "[fe80::1%eth0]:9"}, binlogpb::Address::TYPE_IPV6, "fe80::1", 9},
           {{"tcp", ":80"}, binlogpb::Address::TYPE_UNKNOWN, "", 0},
           {{"tcp", "example.com:80"}, binlogpb::Address::TYPE_UNKNOWN, "", 0},
           {{"unix", "/tmp/zarn.sock"}, binlogpb::Address::TYPE_UNIX, "/tmp/zarn.sock", 0},
           {{"udp", "127.0.0.1:53"}, binlogpb::Address::TYPE_UNKNOWN, "", 0}}) {
    SCOPED_TRACE(c.addr.network + " " + c.addr.address);
    binlogpb::Address a = addrToProto(c.addr);
    EXPECT_EQ(a.type(), c.type);
    EXPECT_EQ(a.address(), c.address);
    EXPECT_EQ(a.ip_port(), c.port);
  }
}

// Each half uses one config type, header and trailer, because each sets the peer in its own
// toProto.
TEST_F(MethodLoggerTest, PeerIsSetOnlyWhenKnown) {
  ServerHeader h;
  h.PeerAddr = Addr{"tcp", "127.0.0.1:443"};
  binlogpb::ZarnLogEntry e = LogOne(h);
  ASSERT_TRUE(e.has_peer());
  EXPECT_EQ(e.peer().address(), "127.0.0.1");
  ServerTrailer t;
  // An Addr with both parts empty counts as unknown, so the field must be absent and not present
  // with TYPE_UNKNOWN.
  EXPECT_FALSE(LogOne(t).has_peer());
  t.PeerAddr = Addr{"tcp", "[::1]:1"};
  EXPECT_EQ(LogOne(t).peer().type(), binlogpb::Address::TYPE_IPV6);
}

// The view points straight into data. The limit of 2 forces a cut, which must act on the copy in
// the entry and leave the borrowed bytes alone.
TEST_F(MethodLoggerTest, CutsNeverChangeTheCallersBytes) {
  const std::string data = "0123456789";
  ClientMessage m;
  m.Message = std::string_view(data);
  LogOne(m, maxUInt, 2);
  EXPECT_EQ(data, "0123456789");
}

// Several tasks of one call log at once: every entry gets its own sequence number.
TEST_F(MethodLoggerTest, ConcurrentLogsGetDistinctSequenceNumbers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  // A limit of 4 makes every call truncate: the 8-byte payload is cut to 4 bytes, and the 7-byte
  // header value is dropped whole.
  MethodLogger ml(4, 4, 9, sink_);
  std::vector<std::thread> threads;
  const std::string payload = "abcdefgh";
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run. The logger and payload are captured by reference and outlive the threads, which are
    // joined below.
    threads.emplace_back([&ml, &payload, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Even threads log messages and odd ones log headers, so both truncation paths run at the
        // same time on one logger.
        if (t % 2 == 0) {
          ClientMessage m;
          m.Message = std::string_view(payload);
          ml.Log(m);
        } else {
          ClientHeader h;
          h.Header = metadata::Pairs({"k", "0123456"});
          ml.Log(h);
        }
      }
    });
  }
  // All writers must have finished before the entries are taken, or the count below could miss
  // some.
  for (auto& t : threads) t.join();
  auto entries = sink_->Take();
  ASSERT_EQ(entries.size(), size_t{kThreads} * kPerThread);
  std::set<uint64_t> seqs;
  for (const auto& e : entries) {
    seqs.insert(e->sequence_id_within_call());
    EXPECT_EQ(e->call_id(), 9u);
    EXPECT_TRUE(e->payload_truncated());
  }
  // A set drops duplicates, so equal sizes mean that all 800 numbers differ. With a smallest value
  // of 1 and a largest of 800, there can be no gap either. The order of arrival at the sink is not
  // checked, as it is not guaranteed.
  EXPECT_EQ(seqs.size(), entries.size());
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), entries.size());
}

}  // namespace
}  // namespace zarn::internal::binarylog
