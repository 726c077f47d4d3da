// SPDX-License-Identifier: Apache-2.0
// The zarn.lb.v1 schema against the layout the balancers on the other end of the stream expect:
// registered file and type names, field numbers and types, and wire bytes worked out by hand.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn/lb/v1/load_balancer.pb.h"

namespace zarn::lb::v1 {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Works from descriptors to bytes: names and field tables are looked up by reflection first, then
// messages are encoded, and at last hand-written bytes are parsed back. The expected bytes go
// through one helper that takes the literal's array size less its terminator, so zero bytes inside
// survive where a plain char pointer would stop at the first. Table rows are walked in a loop
// under a trace that names the failing row.
template <size_t N>
std::string B(const char (&s)[N]) {
  return std::string(s, N - 1);
}

std::string Encode(const pb::Message& m) {
  std::string out;
  // EXPECT rather than ASSERT, since ASSERT returns void and cannot be used in a function that
  // returns a string.
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

TEST(LoadBalancerSchema, FileRegistersWithTypesInIndexOrder) {
  const pb::FileDescriptor* f =
      pb::DescriptorPool::generated_pool()->FindFileByName("zarn/lb/v1/load_balancer.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "zarn.lb.v1");
  EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(f->dependency_count(), 2);
  EXPECT_EQ(f->dependency(0)->name(), "zarn/vantle/protobuf/duration.proto");
  EXPECT_EQ(f->dependency(1)->name(), "zarn/vantle/protobuf/timestamp.proto");
  const std::vector<std::string> names = {
      "LoadBalanceRequest",  "InitialLoadBalanceRequest",  "ClientStatsPerToken", "ClientStats",
      "LoadBalanceResponse", "InitialLoadBalanceResponse", "ServerList",          "Server"};
  // Checked before the loop so that an added type fails the test and the index stays in range for
  // a missing one.
  ASSERT_EQ(f->message_type_count(), static_cast<int>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(f->message_type(static_cast<int>(i))->full_name(), "zarn.lb.v1." + names[i]);
  }
  ASSERT_EQ(f->service_count(), 1);
  const pb::MethodDescriptor* m = f->service(0)->FindMethodByName("BalanceLoad");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(f->service(0)->full_name(), "zarn.lb.v1.LoadBalancer");
  EXPECT_TRUE(m->client_streaming());
  EXPECT_TRUE(m->server_streaming());
  // Comparing pointers is enough: a generated type has a single descriptor in the pool.
  EXPECT_EQ(m->input_type(), LoadBalanceRequest::descriptor());
  EXPECT_EQ(m->output_type(), LoadBalanceResponse::descriptor());
}

// One expected field. A null `oneof` is a claim too: the field must then belong to no oneof.
struct FieldRow {
  const pb::Descriptor* msg;
  const char* name;
  int number;
  FD::Type type;
  bool repeated;
  const char* oneof;  // or null
};

TEST(LoadBalancerSchema, FieldNumbersAndTypes) {
  const FieldRow rows[] = {
      {LoadBalanceRequest::descriptor(), "initial_request", 1, FD::TYPE_MESSAGE, false,
       "load_balance_request_type"},
      {LoadBalanceRequest::descriptor(), "client_stats", 2, FD::TYPE_MESSAGE, false,
       "load_balance_request_type"},
      {InitialLoadBalanceRequest::descriptor(), "name", 1, FD::TYPE_STRING, false, nullptr},
      {ClientStatsPerToken::descriptor(), "load_balance_token", 1, FD::TYPE_STRING, false, nullptr},
      {ClientStatsPerToken::descriptor(), "num_calls", 2, FD::TYPE_INT64, false, nullptr},
      {ClientStats::descriptor(), "timestamp", 1, FD::TYPE_MESSAGE, false, nullptr},
      {ClientStats::descriptor(), "num_calls_started", 2, FD::TYPE_INT64, false, nullptr},
      {ClientStats::descriptor(), "num_calls_finished", 3, FD::TYPE_INT64, false, nullptr},
      {ClientStats::descriptor(), "num_calls_finished_with_client_failed_to_send", 6,
       FD::TYPE_INT64, false, nullptr},
      {ClientStats::descriptor(), "num_calls_finished_known_received", 7, FD::TYPE_INT64, false,
       nullptr},
      {ClientStats::descriptor(), "calls_finished_with_drop", 8, FD::TYPE_MESSAGE, true, nullptr},
      {LoadBalanceResponse::descriptor(), "initial_response", 1, FD::TYPE_MESSAGE, false,
       "load_balance_response_type"},
      {LoadBalanceResponse::descriptor(), "server_list", 2, FD::TYPE_MESSAGE, false,
       "load_balance_response_type"},
      {InitialLoadBalanceResponse::descriptor(), "load_balancer_delegate", 1, FD::TYPE_STRING,
       false, nullptr},
      {InitialLoadBalanceResponse::descriptor(), "client_stats_report_interval", 2,
       FD::TYPE_MESSAGE, false, nullptr},
      {ServerList::descriptor(), "servers", 1, FD::TYPE_MESSAGE, true, nullptr},
      {Server::descriptor(), "ip_address", 1, FD::TYPE_BYTES, false, nullptr},
      {Server::descriptor(), "port", 2, FD::TYPE_INT32, false, nullptr},
      {Server::descriptor(), "load_balance_token", 3, FD::TYPE_STRING, false, nullptr},
      {Server::descriptor(), "drop", 4, FD::TYPE_BOOL, false, nullptr},
  };
  for (const FieldRow& row : rows) {
    SCOPED_TRACE(row.msg->name() + "." + row.name);
    const FD* fd = row.msg->FindFieldByName(row.name);
    // Ends the whole test, not just this row, because the checks below dereference fd.
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->number(), row.number);
    EXPECT_EQ(fd->type(), row.type);
    EXPECT_EQ(fd->is_repeated(), row.repeated);
    if (row.oneof) {
      // The "real" variant skips the synthetic oneof that protobuf makes for a proto3 `optional`
      // field, so such a field would count as being in none.
      ASSERT_NE(fd->real_containing_oneof(), nullptr);
      EXPECT_EQ(fd->real_containing_oneof()->name(), row.oneof);
    } else {
      EXPECT_EQ(fd->real_containing_oneof(), nullptr);
    }
  }
  // Matches the six ClientStats rows above, so a field added to the message without a row is
  // noticed. Numbers 4 and 5 must stay unused.
  EXPECT_EQ(ClientStats::descriptor()->field_count(), 6);
  EXPECT_EQ(ClientStats::descriptor()->FindFieldByNumber(4), nullptr);
  EXPECT_EQ(ClientStats::descriptor()->FindFieldByNumber(5), nullptr);
  // The table says only TYPE_MESSAGE, so the exact message type is checked here.
  EXPECT_EQ(ClientStats::descriptor()->FindFieldByName("timestamp")->message_type()->full_name(),
            "vantle.protobuf.Timestamp");
  EXPECT_EQ(InitialLoadBalanceResponse::descriptor()
                ->FindFieldByName("client_stats_report_interval")
                ->message_type()
                ->full_name(),
            "vantle.protobuf.Duration");
}

TEST(LoadBalancerSchema, EncodesAsWorkedOutByHand) {
  LoadBalanceRequest init;
  // Touching the mutable accessor selects the oneof case without setting a field. It is written as
  // tag 0x0a (field 1, length-delimited) and length 0, whereas an untouched request encodes to
  // nothing.
  init.mutable_initial_request();

  Server backend;
  backend.set_ip_address(B("\x0a\x00\x00\x01"));
  // 443 needs two varint bytes: the low seven bits are 59, sent as 0xbb with the continuation bit,
  // then 3, since 3 * 128 + 59 = 443.
  backend.set_port(443);
  backend.set_load_balance_token("t");

  Server drop;
  drop.set_load_balance_token("t");
  // Tag 0x20 is field 4 as a varint. The address and port are left at their defaults, and proto3
  // does not write those.
  drop.set_drop(true);

  Server bare;
  bare.set_ip_address(B("\x0a\x00\x00\x01"));

  LoadBalanceResponse interval;
  // Nested lengths count outwards: seconds takes 2 bytes (08 01), the interval adds its tag and
  // length to make 4, and the outer message adds two more.
  interval.mutable_initial_response()->mutable_client_stats_report_interval()->set_seconds(1);

  ClientStats zero;
  zero.mutable_timestamp()->set_seconds(1);

  const struct {
    const char* name;
    // A reference, because Message is abstract. The temporary request in the second row lives as
    // long as the array, since binding it in the braces extends its lifetime.
    const pb::Message& msg;
    std::string want;
  } rows[] = {
      {"empty initial request is still written", init, B("\x0a\x00")},
      {"empty request", LoadBalanceRequest(), ""},
      {"backend", backend, B("\x0a\x04\x0a\x00\x00\x01\x10\xbb\x03\x1a\x01\x74")},
      {"drop entry", drop, B("\x1a\x01\x74\x20\x01")},
      {"port 0, no token, no drop: only the address", bare, B("\x0a\x04\x0a\x00\x00\x01")},
      {"initial response with a 1 s interval", interval, B("\x0a\x04\x12\x02\x08\x01")},
      {"zero counters: only the timestamp", zero, B("\x0a\x02\x08\x01")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Encode(row.msg), row.want);
  }
}

TEST(LoadBalancerSchema, LastOneofCaseOnTheWireWins) {
  // initial_response{} then server_list{servers{port 1}}.
  LoadBalanceResponse r;
  // Read as 0a 00, an empty field 1; 12 04, field 2 with four bytes; inside it 0a 02, one server
  // of two bytes; and 10 01, port 1. Parsing field 2 clears the case set by field 1.
  ASSERT_TRUE(r.ParseFromString(B("\x0a\x00\x12\x04\x0a\x02\x10\x01")));
  ASSERT_EQ(r.load_balance_response_type_case(), LoadBalanceResponse::kServerList);
  ASSERT_EQ(r.server_list().servers_size(), 1);
  EXPECT_EQ(r.server_list().servers(0).port(), 1);

  // And the other way round.
  ASSERT_TRUE(r.ParseFromString(B("\x12\x00\x0a\x02\x0a\x00")));
  // Here the inner 0a 00 is a delegate string present with length zero, which reads the same as an
  // absent one.
  ASSERT_EQ(r.load_balance_response_type_case(), LoadBalanceResponse::kInitialResponse);
  EXPECT_EQ(r.initial_response().load_balancer_delegate(), "");
}

TEST(LoadBalancerSchema, AbsentCasesReadAsDefaults) {
  LoadBalanceResponse r;
  r.mutable_initial_response()->set_load_balancer_delegate("x");
  EXPECT_FALSE(r.has_server_list());
  // Reading a case that is not set returns the default instance and does not switch the oneof, so
  // the initial response is still there for the checks below.
  EXPECT_EQ(r.server_list().servers_size(), 0);
  EXPECT_FALSE(r.initial_response().has_client_stats_report_interval());
  // An absent interval reads as 0 seconds, so only the has_ accessor tells it from an explicit
  // zero.
  EXPECT_EQ(r.initial_response().client_stats_report_interval().seconds(), 0);
}

TEST(LoadBalancerSchema, UnknownFieldsSurviveARoundTrip) {
  // A server with an extra field 9 (varint 7): kept and written out again.
  const std::string wire = B("\x10\x01\x48\x07");
  Server s;
  ASSERT_TRUE(s.ParseFromString(wire));
  EXPECT_EQ(s.port(), 1);
  // The bytes match exactly because the known port comes first and unknown fields are written
  // after the known ones; 0x48 is field 9 as a varint.
  EXPECT_EQ(Encode(s), wire);
}

}  // namespace
}  // namespace zarn::lb::v1
