// SPDX-License-Identifier: Apache-2.0
// The binary-log schema: names as registered, the payload oneof on the wire, and the strict
// decoder.
#include "zarn/binarylog/zarn_binarylog_v1/wire.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::binarylog::zarn_binarylog_v1 {
namespace {

using google::protobuf::DescriptorPool;

// A varint field key: number << 3 | wire type (numbers here are all below 16).
std::string Key(int number, int wireType) {
  // Key(8, 0) is 8 << 3 | 0 = 0x40 and Key(6, 5) is 0x35. Number 16 would give 128, whose high bit
  // marks a continued varint, so one byte would no longer do.
  return std::string(1, static_cast<char>(number << 3 | wireType));
}

std::string Encode(const google::protobuf::Message& m) {
  std::string s;
  // ASSERT_TRUE works only in functions returning void, so a failure is recorded here and s is
  // still returned.
  EXPECT_TRUE(m.SerializeToString(&s));
  return s;
}

TEST(SchemaTest, FileMessagesAndEnumsAreRegisteredInOrder) {
  // The file is registered under the path it was compiled with, so moving the .proto changes the
  // name to look up.
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(
      "zarn/binarylog/zarn_binarylog_v1/binarylog.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "zarn.binarylog.v1");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // Compared by position, so this list must follow the order of declaration in the .proto.
  const std::vector<std::string> names = {"ZarnLogEntry",  "ClientHeader", "ServerHeader",
                                          "Trailer",       "Message",      "Metadata",
                                          "MetadataEntry", "Address"};
  ASSERT_EQ(file->message_type_count(), static_cast<int>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(file->message_type(static_cast<int>(i))->full_name(),
              "zarn.binarylog.v1." + names[i]);
  }
  EXPECT_EQ(pb::ZarnLogEntry_EventType_descriptor()->full_name(),
            "zarn.binarylog.v1.ZarnLogEntry.EventType");
  EXPECT_EQ(pb::ZarnLogEntry_EventType_descriptor()->index(), 0);
  EXPECT_EQ(pb::ZarnLogEntry_Logger_descriptor()->index(), 1);
  // Type is nested in Address, the last of the eight messages, hence index 7.
  EXPECT_EQ(pb::Address_Type_descriptor()->containing_type()->index(), 7);
  const auto* oneof = pb::ZarnLogEntry::descriptor()->FindOneofByName("payload");
  ASSERT_NE(oneof, nullptr);
  ASSERT_EQ(oneof->field_count(), 4);
  // The decoder checks wire types over one range of numbers, so the members must run from 6 to 9
  // without a gap.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(oneof->field(i)->number(), 6 + i);
}

TEST(SchemaTest, JsonNamesAreLowerCamelCase) {
  pb::ZarnLogEntry e;
  // The scalars get non-zero values because proto3 JSON leaves out fields that are at their
  // default.
  e.set_call_id(1);
  e.set_sequence_id_within_call(2);
  e.set_payload_truncated(true);
  e.mutable_trailer()->set_status_code(5);
  e.mutable_peer()->set_ip_port(80);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(e, &json).ok());
  for (const char* name : {"\"callId\"", "\"sequenceIdWithinCall\"", "\"payloadTruncated\"",
                           "\"trailer\"", "\"statusCode\"", "\"ipPort\""}) {
    EXPECT_NE(json.find(name), std::string::npos) << name << " in " << json;
  }
}

TEST(SchemaTest, EntriesWithoutPayloadEncodeNoPayloadField) {
  for (auto type :
       {pb::ZarnLogEntry::EVENT_TYPE_CLIENT_HALF_CLOSE, pb::ZarnLogEntry::EVENT_TYPE_CANCEL}) {
    pb::ZarnLogEntry e;
    e.set_type(type);
    e.set_call_id(3);
    std::string bytes = Encode(e);
    // With wire type 2 the keys of fields 6 to 9 are the bytes 0x32, 0x3A, 0x42 and 0x4A. A plain
    // byte search works as long as no other key or value in this short encoding takes one of those
    // values.
    for (int n = 6; n <= 9; ++n) EXPECT_EQ(bytes.find(Key(n, 2)), std::string::npos) << n;
    pb::ZarnLogEntry back;
    // An Error is true when it holds a failure, so ASSERT_FALSE means that the decode succeeded.
    ASSERT_FALSE(UnmarshalZarnLogEntry(bytes, &back));
    EXPECT_EQ(back.payload_case(), pb::ZarnLogEntry::PAYLOAD_NOT_SET);
    EXPECT_EQ(back.type(), type);
  }
}

TEST(SchemaTest, LastPayloadMemberOnTheWireWins) {
  pb::ZarnLogEntry header;
  header.mutable_client_header()->set_method_name("/a/b");
  pb::ZarnLogEntry message;
  message.mutable_message()->set_length(4);
  message.mutable_message()->set_data("abcd");
  pb::ZarnLogEntry back;
  // Two encodings joined end to end are themselves a valid encoding, parsed as one message, which
  // puts two payload members on the wire.
  ASSERT_FALSE(UnmarshalZarnLogEntry(Encode(header) + Encode(message), &back));
  ASSERT_EQ(back.payload_case(), pb::ZarnLogEntry::kMessage);
  EXPECT_EQ(back.message().data(), "abcd");
  // Getters of the members not set give empty values.
  EXPECT_FALSE(back.has_client_header());
  EXPECT_EQ(back.client_header().method_name(), "");
  // The same in reverse order shows that position decides, not the field number. Reusing back also
  // relies on the decoder clearing it first.
  ASSERT_FALSE(UnmarshalZarnLogEntry(Encode(message) + Encode(header), &back));
  EXPECT_EQ(back.payload_case(), pb::ZarnLogEntry::kClientHeader);
}

TEST(SchemaTest, PayloadFieldWithAnotherWireTypeFailsToDecode) {
  pb::ZarnLogEntry back;
  // Field 2 is a valid call_id of 1, so the scan has to go past it to reach field 8, the message,
  // sent as a varint.
  Error err = UnmarshalZarnLogEntry(Key(2, 0) + "\x01" + Key(8, 0) + "\x05", &back);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "proto: bad wiretype for field zarn.binarylog.v1.ZarnLogEntry.message: got wiretype 0, "
            "want 2");
  // Wire type 5 is a fixed four-byte value and "abcd" fills it exactly: the bytes are well formed,
  // and only the payload check refuses them.
  EXPECT_TRUE(UnmarshalZarnLogEntry(Key(6, 5) + "abcd", &back));
  // Truncated input fails too; an unknown field is kept and written again.
  EXPECT_TRUE(UnmarshalZarnLogEntry(Key(2, 0) + "\x80", &back));
  ASSERT_FALSE(UnmarshalZarnLogEntry(Key(15, 0) + "\x07" + Key(2, 0) + "\x01", &back));
  EXPECT_EQ(back.call_id(), 1u);
  // Known fields are written first and unknown ones after them, so the two come back in swapped
  // order.
  EXPECT_EQ(Encode(back), Key(2, 0) + "\x01" + Key(15, 0) + "\x07");
}

TEST(SchemaTest, UnknownEnumNumbersAreKeptAndPrintAsDigits) {
  pb::ZarnLogEntry back;
  ASSERT_FALSE(UnmarshalZarnLogEntry(Key(4, 0) + "\x63", &back));  // type 99
  // Proto3 enums are open: a number without a name is stored in the field itself rather than among
  // the unknown fields.
  EXPECT_EQ(static_cast<int>(back.type()), 99);
  EXPECT_EQ(EventTypeString(back.type()), "99");
  EXPECT_EQ(Encode(back), Key(4, 0) + "\x63");
  EXPECT_EQ(EventTypeString(pb::ZarnLogEntry::EVENT_TYPE_SERVER_TRAILER),
            "EVENT_TYPE_SERVER_TRAILER");
  EXPECT_EQ(LoggerString(2), "LOGGER_SERVER");
  EXPECT_EQ(AddressTypeString(3), "TYPE_UNIX");
  EXPECT_EQ(AddressTypeString(-1), "-1");
}

TEST(SchemaTest, CutMessageKeepsItsFullLength) {
  pb::Message m;
  m.set_length(10);
  m.set_data("abcd");
  pb::Message back;
  // The strict decoder takes only a whole ZarnLogEntry, so a bare Message goes through the
  // generated parser.
  ASSERT_TRUE(back.ParseFromString(Encode(m)));
  // The length is a field of its own, not derived from data, so an entry cut to 4 bytes still
  // reports 10.
  EXPECT_EQ(back.length(), 10u);
  EXPECT_EQ(back.data().size(), 4u);
}

}  // namespace
}  // namespace zarn::binarylog::zarn_binarylog_v1
