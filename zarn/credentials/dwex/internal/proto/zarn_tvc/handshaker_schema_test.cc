// SPDX-License-Identifier: Apache-2.0
// The zarn.tvc schema against the layout the handshaker service on the other end of the stream
// expects: registered file and type names, field numbers and types, and wire bytes worked out by
// hand from those numbers and types.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarn/credentials/dwex/internal/proto/zarn_tvc/handshaker_service.h"

namespace zarn::credentials::dwex::internal::proto::zarn_tvc {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Pins the protobuf schema down from two sides. The descriptor tests walk tables of expected
// files, map entries, fields and enum values and look the rows up by name in the generated pool;
// the wire tests fill messages through the generated classes and compare their encoding with
// literal bytes. The remaining tests cover behaviour the tables cannot show, such as oneof
// replacement, unknown fields, UTF-8 checks and defaults. The tests pass nothing to one another,
// so they can run in any order. A renumbered field has to be changed both in the field table and
// in the wire rows that use it.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

// Bytes from a literal that may hold NULs.
template <size_t N>
std::string B(const char (&s)[N]) {
  // The length comes from the array type, less one for the terminator the compiler adds. Building
  // the string from the pointer alone would stop at the first NUL: "\x0A\x00" would give one byte
  // instead of two.
  return std::string(s, N - 1);
}

// What one registered file must hold. The names in messages and enums lack the package, which the
// test puts in front; deps are full file names.
struct FileRow {
  const char* name;
  std::vector<std::string> deps;
  std::vector<std::string> messages;  // in index order
  std::vector<std::string> enums;     // in index order
};

TEST(SchemaTest, FilesRegisterUnderTheirNamesWithTypesInIndexOrder) {
  const FileRow rows[] = {
      {"zarn/tvc/transport_security_common.proto", {}, {"RpcProtocolVersions"}, {"SecurityLevel"}},
      {"zarn/tvc/dwexcontext.proto",
       {"zarn/tvc/transport_security_common.proto"},
       {"DwexContext"},
       {}},
      {"zarn/tvc/handshaker.proto",
       {"zarn/tvc/transport_security_common.proto"},
       {"Endpoint", "Identity", "StartClientHandshakeReq", "ServerHandshakeParameters",
        "StartServerHandshakeReq", "NextHandshakeMessageReq", "HandshakerReq", "HandshakerResult",
        "HandshakerStatus", "HandshakerResp"},
       {"HandshakeProtocol", "NetworkProtocol"}},
  };
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.name);
    const pb::FileDescriptor* f = Pool()->FindFileByName(row.name);
    // Must be an ASSERT, as the lines below dereference f. It ends the whole test, so the rows
    // after a missing file are not looked at.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "zarn.tvc");
    // Later tests depend on proto3 rules: plain scalars have no presence, and a string field with
    // invalid UTF-8 fails to parse.
    EXPECT_EQ(f->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    // The counts are asserted before each loop so that an index taken from the row cannot run past
    // what the descriptor has.
    ASSERT_EQ(f->dependency_count(), static_cast<int>(row.deps.size()));
    for (size_t i = 0; i < row.deps.size(); ++i) EXPECT_EQ(f->dependency(i)->name(), row.deps[i]);
    ASSERT_EQ(f->message_type_count(), static_cast<int>(row.messages.size()));
    for (size_t i = 0; i < row.messages.size(); ++i) {
      // Descriptor indices follow the order of declaration in the .proto file, so moving a message
      // fails here even though its wire format stays the same.
      EXPECT_EQ(f->message_type(i)->full_name(), "zarn.tvc." + row.messages[i]);
    }
    ASSERT_EQ(f->enum_type_count(), static_cast<int>(row.enums.size()));
    for (size_t i = 0; i < row.enums.size(); ++i) {
      EXPECT_EQ(f->enum_type(i)->full_name(), "zarn.tvc." + row.enums[i]);
    }
  }

  // The one nested type that is not a map entry, at index path 0, 0.
  const pb::Descriptor* version = RpcProtocolVersions::Version::descriptor();
  // The counts above cover top-level messages only, so a nested type needs a check of its own.
  EXPECT_EQ(version->full_name(), "zarn.tvc.RpcProtocolVersions.Version");
  EXPECT_EQ(version->index(), 0);
  EXPECT_EQ(version->containing_type(), RpcProtocolVersions::descriptor());
  // The generated classes are the pool's types, so reflection and the codec agree.
  EXPECT_EQ(HandshakerResp::descriptor(), Pool()->FindMessageTypeByName("zarn.tvc.HandshakerResp"));
  // Indices start at 0, so the tenth and last message of handshaker.proto has index 9.
  EXPECT_EQ(HandshakerResp::descriptor()->index(), 9);
  EXPECT_EQ(::zarn::tvc::NetworkProtocol_descriptor()->index(), 1);

  const pb::ServiceDescriptor* svc = Pool()->FindServiceByName("zarn.tvc.HandshakerService");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->file()->name(), "zarn/tvc/handshaker.proto");
  ASSERT_EQ(svc->method_count(), 1);
  const pb::MethodDescriptor* m = svc->method(0);
  EXPECT_EQ(m->name(), "DoHandshake");
  EXPECT_TRUE(m->client_streaming());
  EXPECT_TRUE(m->server_streaming());
  // Comparing pointers is enough: a pool holds one descriptor for each type, so equal pointers
  // mean the same type.
  EXPECT_EQ(m->input_type(), HandshakerReq::descriptor());
  EXPECT_EQ(m->output_type(), HandshakerResp::descriptor());
}

// The expected shape of one map entry. Protobuf turns a map field into a repeated nested message
// named after the field, so peer_attributes gives PeerAttributesEntry, with the key as field 1 and
// the value as field 2.
struct MapRow {
  const char* entry;
  FD::Type key;
  FD::Type value;
  const char* valueMessage;  // for a message value
};

TEST(SchemaTest, MapEntriesAreRegisteredTypes) {
  const MapRow rows[] = {
      {"zarn.tvc.DwexContext.PeerAttributesEntry", FD::TYPE_STRING, FD::TYPE_STRING, nullptr},
      {"zarn.tvc.Identity.AttributesEntry", FD::TYPE_STRING, FD::TYPE_STRING, nullptr},
      {"zarn.tvc.StartServerHandshakeReq.HandshakeParametersEntry", FD::TYPE_INT32,
       FD::TYPE_MESSAGE, "zarn.tvc.ServerHandshakeParameters"},
  };
  for (const MapRow& row : rows) {
    SCOPED_TRACE(row.entry);
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(row.entry);
    ASSERT_NE(d, nullptr);
    // This option is what sets a map entry apart from an ordinary nested message with the same two
    // fields; with it the generated class offers a map instead of a list.
    EXPECT_TRUE(d->options().map_entry());
    EXPECT_EQ(d->map_key()->number(), 1);
    EXPECT_EQ(d->map_key()->type(), row.key);
    EXPECT_EQ(d->map_value()->number(), 2);
    EXPECT_EQ(d->map_value()->type(), row.value);
    // A string value has no message type, so message_type() would be null for the rows that leave
    // valueMessage null.
    if (row.valueMessage != nullptr) {
      EXPECT_EQ(d->map_value()->message_type()->full_name(), row.valueMessage);
    }
  }
}

// One field as the peer expects it. message is relative to the package, so
// "RpcProtocolVersions.Version" is looked up as "zarn.tvc.RpcProtocolVersions.Version", while
// typeName is compared as written and needs the full name.
struct FieldRow {
  const char* message;
  const char* field;
  int number;
  FD::Type type;
  bool repeated;         // a list or a map
  const char* oneof;     // the oneof it belongs to, or null
  const char* typeName;  // the message or enum type, or null
};

// Every field of the schema, transcribed independently of the .proto files.
TEST(SchemaTest, EveryFieldHasItsNumberAndType) {
  const char* kVersion = "zarn.tvc.RpcProtocolVersions.Version";
  const char* kVersions = "zarn.tvc.RpcProtocolVersions";
  const char* kIdentity = "zarn.tvc.Identity";
  const char* kEndpoint = "zarn.tvc.Endpoint";
  const FieldRow rows[] = {
      {"RpcProtocolVersions", "max_rpc_version", 1, FD::TYPE_MESSAGE, false, nullptr, kVersion},
      {"RpcProtocolVersions", "min_rpc_version", 2, FD::TYPE_MESSAGE, false, nullptr, kVersion},
      {"RpcProtocolVersions.Version", "major", 1, FD::TYPE_UINT32, false, nullptr, nullptr},
      {"RpcProtocolVersions.Version", "minor", 2, FD::TYPE_UINT32, false, nullptr, nullptr},
      {"DwexContext", "application_protocol", 1, FD::TYPE_STRING, false, nullptr, nullptr},
      {"DwexContext", "record_protocol", 2, FD::TYPE_STRING, false, nullptr, nullptr},
      {"DwexContext", "security_level", 3, FD::TYPE_ENUM, false, nullptr, "zarn.tvc.SecurityLevel"},
      {"DwexContext", "peer_service_account", 4, FD::TYPE_STRING, false, nullptr, nullptr},
      {"DwexContext", "local_service_account", 5, FD::TYPE_STRING, false, nullptr, nullptr},
      {"DwexContext", "peer_rpc_versions", 6, FD::TYPE_MESSAGE, false, nullptr, kVersions},
      {"DwexContext", "peer_attributes", 7, FD::TYPE_MESSAGE, true, nullptr,
       "zarn.tvc.DwexContext.PeerAttributesEntry"},
      {"Endpoint", "ip_address", 1, FD::TYPE_STRING, false, nullptr, nullptr},
      {"Endpoint", "port", 2, FD::TYPE_INT32, false, nullptr, nullptr},
      {"Endpoint", "protocol", 3, FD::TYPE_ENUM, false, nullptr, "zarn.tvc.NetworkProtocol"},
      {"Identity", "service_account", 1, FD::TYPE_STRING, false, "identity_oneof", nullptr},
      {"Identity", "hostname", 2, FD::TYPE_STRING, false, "identity_oneof", nullptr},
      {"Identity", "attributes", 3, FD::TYPE_MESSAGE, true, nullptr,
       "zarn.tvc.Identity.AttributesEntry"},
      {"StartClientHandshakeReq", "handshake_security_protocol", 1, FD::TYPE_ENUM, false, nullptr,
       "zarn.tvc.HandshakeProtocol"},
      {"StartClientHandshakeReq", "application_protocols", 2, FD::TYPE_STRING, true, nullptr,
       nullptr},
      {"StartClientHandshakeReq", "record_protocols", 3, FD::TYPE_STRING, true, nullptr, nullptr},
      {"StartClientHandshakeReq", "target_identities", 4, FD::TYPE_MESSAGE, true, nullptr,
       kIdentity},
      {"StartClientHandshakeReq", "local_identity", 5, FD::TYPE_MESSAGE, false, nullptr, kIdentity},
      {"StartClientHandshakeReq", "local_endpoint", 6, FD::TYPE_MESSAGE, false, nullptr, kEndpoint},
      {"StartClientHandshakeReq", "remote_endpoint", 7, FD::TYPE_MESSAGE, false, nullptr,
       kEndpoint},
      {"StartClientHandshakeReq", "target_name", 8, FD::TYPE_STRING, false, nullptr, nullptr},
      {"StartClientHandshakeReq", "rpc_versions", 9, FD::TYPE_MESSAGE, false, nullptr, kVersions},
      {"ServerHandshakeParameters", "record_protocols", 1, FD::TYPE_STRING, true, nullptr, nullptr},
      {"ServerHandshakeParameters", "local_identities", 2, FD::TYPE_MESSAGE, true, nullptr,
       kIdentity},
      {"StartServerHandshakeReq", "application_protocols", 1, FD::TYPE_STRING, true, nullptr,
       nullptr},
      {"StartServerHandshakeReq", "handshake_parameters", 2, FD::TYPE_MESSAGE, true, nullptr,
       "zarn.tvc.StartServerHandshakeReq.HandshakeParametersEntry"},
      {"StartServerHandshakeReq", "in_bytes", 3, FD::TYPE_BYTES, false, nullptr, nullptr},
      {"StartServerHandshakeReq", "local_endpoint", 4, FD::TYPE_MESSAGE, false, nullptr, kEndpoint},
      {"StartServerHandshakeReq", "remote_endpoint", 5, FD::TYPE_MESSAGE, false, nullptr,
       kEndpoint},
      {"StartServerHandshakeReq", "rpc_versions", 6, FD::TYPE_MESSAGE, false, nullptr, kVersions},
      {"NextHandshakeMessageReq", "in_bytes", 1, FD::TYPE_BYTES, false, nullptr, nullptr},
      {"HandshakerReq", "client_start", 1, FD::TYPE_MESSAGE, false, "req_oneof",
       "zarn.tvc.StartClientHandshakeReq"},
      {"HandshakerReq", "server_start", 2, FD::TYPE_MESSAGE, false, "req_oneof",
       "zarn.tvc.StartServerHandshakeReq"},
      {"HandshakerReq", "next", 3, FD::TYPE_MESSAGE, false, "req_oneof",
       "zarn.tvc.NextHandshakeMessageReq"},
      {"HandshakerResult", "application_protocol", 1, FD::TYPE_STRING, false, nullptr, nullptr},
      {"HandshakerResult", "record_protocol", 2, FD::TYPE_STRING, false, nullptr, nullptr},
      {"HandshakerResult", "key_data", 3, FD::TYPE_BYTES, false, nullptr, nullptr},
      {"HandshakerResult", "peer_identity", 4, FD::TYPE_MESSAGE, false, nullptr, kIdentity},
      {"HandshakerResult", "local_identity", 5, FD::TYPE_MESSAGE, false, nullptr, kIdentity},
      {"HandshakerResult", "keep_channel_open", 6, FD::TYPE_BOOL, false, nullptr, nullptr},
      {"HandshakerResult", "peer_rpc_versions", 7, FD::TYPE_MESSAGE, false, nullptr, kVersions},
      {"HandshakerStatus", "code", 1, FD::TYPE_UINT32, false, nullptr, nullptr},
      {"HandshakerStatus", "details", 2, FD::TYPE_STRING, false, nullptr, nullptr},
      {"HandshakerResp", "out_frames", 1, FD::TYPE_BYTES, false, nullptr, nullptr},
      {"HandshakerResp", "bytes_consumed", 2, FD::TYPE_UINT32, false, nullptr, nullptr},
      {"HandshakerResp", "result", 3, FD::TYPE_MESSAGE, false, nullptr,
       "zarn.tvc.HandshakerResult"},
      {"HandshakerResp", "status", 4, FD::TYPE_MESSAGE, false, nullptr,
       "zarn.tvc.HandshakerStatus"},
  };
  // Counts the table's rows for each message, for the completeness check after the loop.
  std::map<std::string, int> perMessage;
  for (const FieldRow& row : rows) {
    std::string message = std::string("zarn.tvc.") + row.message;
    SCOPED_TRACE(message + "." + row.field);
    ++perMessage[message];
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(message);
    ASSERT_NE(d, nullptr);
    const FD* f = d->FindFieldByName(row.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), row.number);
    // The declared type matters beyond the wire type: int32 and sint32 are both varints, yet they
    // encode -1 differently.
    EXPECT_EQ(f->type(), row.type);
    // Holds for maps too, since a map field is a repeated field of entry messages.
    EXPECT_EQ(f->is_repeated(), row.repeated);
    // Proto3 scalars have no presence; only message fields and oneof members do.
    EXPECT_EQ(f->has_presence(),
              (row.type == FD::TYPE_MESSAGE && !row.repeated) || row.oneof != nullptr);
    if (row.oneof != nullptr) {
      // The real_ form leaves out the one-member oneofs that protobuf makes up for proto3
      // `optional` fields, so only a oneof written in the schema counts here.
      ASSERT_NE(f->real_containing_oneof(), nullptr);
      EXPECT_EQ(f->real_containing_oneof()->name(), row.oneof);
    } else {
      EXPECT_EQ(f->real_containing_oneof(), nullptr);
    }
    // Scalar rows must leave typeName null, because a scalar field has neither an enum type nor a
    // message type to ask for a name.
    if (row.typeName != nullptr) {
      const std::string& actual =
          row.type == FD::TYPE_ENUM ? f->enum_type()->full_name() : f->message_type()->full_name();
      EXPECT_EQ(actual, row.typeName);
    }
  }
  // No field beyond the table.
  for (const auto& [message, count] : perMessage) {
    // Each row was found in the schema, so a field the table lacks shows up as a higher
    // field_count(). Endpoint, for example, has three rows and must have exactly three fields.
    EXPECT_EQ(Pool()->FindMessageTypeByName(message)->field_count(), count) << message;
  }
  // Ten messages in handshaker.proto, plus DwexContext, RpcProtocolVersions and its nested
  // Version. This catches a message left out of the table altogether, which the loop above would
  // never visit. Map entries are not counted; they have their own test.
  EXPECT_EQ(perMessage.size(), 13u);
}

// An enum with its full name and its values in order of declaration, since the test compares them
// position by position.
struct EnumRow {
  const char* enumName;
  std::vector<std::pair<std::string, int>> values;
};

TEST(SchemaTest, EnumValues) {
  const EnumRow rows[] = {
      {"zarn.tvc.HandshakeProtocol",
       {{"HANDSHAKE_PROTOCOL_UNSPECIFIED", 0}, {"TLS", 1}, {"DWEX", 2}}},
      {"zarn.tvc.NetworkProtocol", {{"NETWORK_PROTOCOL_UNSPECIFIED", 0}, {"TCP", 1}, {"UDP", 2}}},
      {"zarn.tvc.SecurityLevel",
       {{"SECURITY_NONE", 0}, {"INTEGRITY_ONLY", 1}, {"INTEGRITY_AND_PRIVACY", 2}}},
  };
  for (const EnumRow& row : rows) {
    SCOPED_TRACE(row.enumName);
    const pb::EnumDescriptor* e = Pool()->FindEnumTypeByName(row.enumName);
    ASSERT_NE(e, nullptr);
    // An exact count makes an added value fail, and it keeps value(i) within range in the loop.
    ASSERT_EQ(e->value_count(), static_cast<int>(row.values.size()));
    for (size_t i = 0; i < row.values.size(); ++i) {
      EXPECT_EQ(e->value(i)->name(), row.values[i].first);
      // The first value of a proto3 enum must be 0, and that is what an unset field reads as, so
      // the first row of each enum is also its default.
      EXPECT_EQ(e->value(i)->number(), row.values[i].second);
    }
  }
}

// ---- Wire bytes ---------------------------------------------------------------------------------

// Versions 2.1 to 2.1: max_rpc_version (0x0A) and min_rpc_version (0x12), each
// {major (0x08) 2, minor (0x10) 1}.
void SetVersions(RpcProtocolVersions* v) {
  v->mutable_max_rpc_version()->set_major(2);
  v->mutable_max_rpc_version()->set_minor(1);
  v->mutable_min_rpc_version()->set_major(2);
  v->mutable_min_rpc_version()->set_minor(1);
}
// A key byte is the field number shifted left by three, plus the wire type. 0x0A is 1 * 8 + 2 and
// 0x12 is 2 * 8 + 2, both length-delimited, each followed by the length 4. The whole is 2 * (2 +
// 4) = 12 bytes, the 0x0C that stands before it in the rows that embed it.
const std::string kVersionsBytes = B("\x0A\x04\x08\x02\x10\x01\x12\x04\x08\x02\x10\x01");

// One message and its exact encoding. make builds a new message on each call and returns it as the
// base type, so that one table can hold different message types; name only labels a failure.
struct WireRow {
  const char* name;
  std::function<std::unique_ptr<pb::Message>()> make;
  std::string wire;
};

// Turns a function that fills an M into a factory for base-class pointers. Callers must name M,
// because it cannot be deduced from a lambda passed as a std::function.
template <typename M>
std::function<std::unique_ptr<pb::Message>()> Make(std::function<void(M*)> fill) {
  // Captured by copy, because the factory runs long after this call has returned and its parameter
  // is gone.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(m.get());
    return m;
  };
}

// The expected bytes list fields by ascending number, the order in which the serializer writes
// them, whatever order the setters ran in. Fields left at their default are absent from the bytes
// unless they have presence.
std::vector<WireRow> WireRows() {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\x03a" would be read as the single escape 0x3A, while "\x03" "a" is two bytes. A split is not
  // needed before letters such as z or h.
  return {
      {"request with no member", Make<HandshakerReq>([](HandshakerReq*) {}), ""},
      // A chosen string member is written even when empty.
      {"empty service account", Make<Identity>([](Identity* m) { m->set_service_account(""); }),
       B("\x0A\x00")},
      {"host name", Make<Identity>([](Identity* m) { m->set_hostname("h"); }), B("\x12\x01h")},
      // A chosen message member is written even when it is empty.
      {"empty next", Make<HandshakerReq>([](HandshakerReq* m) { m->mutable_next(); }),
       B("\x1A\x00")},
      {"client start", Make<HandshakerReq>([](HandshakerReq* m) {
         // The length adds up as 2 + 6 + 25 + 7 + 3 + 14 = 57, or 0x39, in field order; the last
         // 14 are the key and length of rpc_versions and its 12 bytes. The identity and endpoints
         // that stay unset add nothing.
         StartClientHandshakeReq* s = m->mutable_client_start();
         s->set_handshake_security_protocol(DWEX);
         s->add_application_protocols("zarn");
         s->add_record_protocols("DWEXRP_GCM_AES128_REKEY");
         s->add_target_identities()->set_service_account("a@b");
         s->set_target_name("t");
         SetVersions(s->mutable_rpc_versions());
       }),
       // 57 bytes of StartClientHandshakeReq behind client_start's key 0x0A.
       B("\x0A\x39"
         "\x08\x02"                 // handshake_security_protocol DWEX
         "\x12\x04zarn"             // application_protocols
         "\x1A\x17"                 // record_protocols, 23 bytes
         "DWEXRP_GCM_AES128_REKEY"  //
         "\x22\x05\x0A\x03"
         "a@b"          // target_identities[0].service_account
         "\x42\x01t"    // target_name (field 8)
         "\x4A\x0C") +  // rpc_versions (field 9), 12 bytes
           kVersionsBytes},
      {"server start", Make<HandshakerReq>([](HandshakerReq* m) {
         // Here the parts are 6 + 10 + 4 + 14 = 34, the 0x22 after the key. A changed field alters
         // this outer length as well as its own.
         StartServerHandshakeReq* s = m->mutable_server_start();
         s->add_application_protocols("zarn");
         (*s->mutable_handshake_parameters())[DWEX].add_record_protocols("rp");
         // A NUL and a byte that is not valid UTF-8 show that a bytes field is neither cut short
         // nor checked as text.
         s->set_in_bytes(B("\x00\xFF"));
         SetVersions(s->mutable_rpc_versions());
       }),
       B("\x12\x22"
         "\x0A\x04zarn"        // application_protocols
         "\x12\x08"            // handshake_parameters entry, 8 bytes:
         "\x08\x02"            //   key 2, an int32 varint
         "\x12\x04\x0A\x02rp"  //   value {record_protocols "rp"}
         "\x1A\x02\x00\xFF"    // in_bytes
         "\x32\x0C") +         // rpc_versions (field 6)
           kVersionsBytes},
      // A negative int32 key is a ten-byte varint, not zigzag and not five bytes.
      {"negative map key", Make<StartServerHandshakeReq>([](StartServerHandshakeReq* m) {
         (*m->mutable_handshake_parameters())[-1];
       }),
       // key, then the value, written even when empty.
       B("\x12\x0D\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x12\x00")},
      {"endpoint", Make<Endpoint>([](Endpoint* m) {
         m->set_ip_address("1");
         // An int32 is sign-extended to 64 bits before encoding. At seven bits a byte, -1 fills
         // nine bytes of 0xFF (63 bits) and leaves one bit for the final 0x01.
         m->set_port(-1);
         m->set_protocol(UDP);
       }),
       B("\x0A\x01"
         "1"
         "\x10\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"
         "\x18\x02")},
      {"response", Make<HandshakerResp>([](HandshakerResp* m) {
         m->set_out_frames("ab");
         // Unsigned, so there is no sign extension: 32 bits are four groups of seven and four bits
         // left over, giving four bytes of 0xFF and then 0x0F.
         m->set_bytes_consumed(0xFFFFFFFFu);
         // The fields set below take 3 + 4 + 5 + 2 + 2 = 16 bytes, the length 0x10.
         // application_protocol and local_identity stay unset and are not written.
         HandshakerResult* r = m->mutable_result();
         r->set_record_protocol("x");
         r->set_key_data(B("\x00\x01"));
         r->mutable_peer_identity()->set_service_account("p");
         r->set_keep_channel_open(true);
         // Calling the mutable accessor is enough to make a message field present, so it is
         // written with length 0 although nothing in it was set.
         r->mutable_peer_rpc_versions();
         m->mutable_status();
       }),
       B("\x0A\x02"
         "ab"                        // out_frames
         "\x10\xFF\xFF\xFF\xFF\x0F"  // bytes_consumed, the largest uint32
         "\x1A\x10"                  // result, 16 bytes:
         "\x12\x01x"                 //   record_protocol
         "\x1A\x02\x00\x01"          //   key_data
         "\x22\x03\x0A\x01p"         //   peer_identity.service_account (field 4)
         "\x30\x01"                  //   keep_channel_open (field 6)
         "\x3A\x00"                  //   peer_rpc_versions (field 7), present and empty
         "\x22\x00")},               // status, present with code 0
      {"status", Make<HandshakerStatus>([](HandshakerStatus* m) {
         m->set_code(2);
         m->set_details("d");
       }),
       B("\x08\x02\x12\x01"
         "d")},
      {"context", Make<DwexContext>([](DwexContext* m) {
         // The map in this row gets only one entry because protobuf promises no order for map
         // entries on the wire; with two, the bytes could differ between runs.
         m->set_application_protocol("zarn");
         m->set_security_level(INTEGRITY_AND_PRIVACY);
         m->set_local_service_account("l");
         (*m->mutable_peer_attributes())["k"] = "v";
       }),
       B("\x0A\x04zarn"
         "\x18\x02"                       // security_level
         "\x2A\x01l"                      // local_service_account (field 5)
         "\x3A\x06\x0A\x01k\x12\x01v")},  // peer_attributes entry (field 7)
  };
}

TEST(SchemaTest, EncodesToHandDerivedBytesAndBack) {
  for (const WireRow& row : WireRows()) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<pb::Message> m = row.make();
    std::string out;
    ASSERT_TRUE(m->SerializeToString(&out));
    EXPECT_EQ(out, row.wire);
    // The size is computed in a pass of its own, and nested length prefixes come from such sizes,
    // so it is checked apart from the bytes.
    EXPECT_EQ(m->ByteSizeLong(), row.wire.size());
    // New() makes an empty message of the same concrete type, which the test itself knows only as
    // pb::Message.
    std::unique_ptr<pb::Message> back(m->New());
    // Parses the expected bytes and not `out`, so decoding is tested on its own even when the
    // encoding above was wrong.
    ASSERT_TRUE(back->ParseFromString(row.wire));
    // Compares field by field and takes presence into account, so a sub-message that is present
    // but empty does not equal an absent one.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*back, *m)) << back->ShortDebugString();
  }
}

TEST(SchemaTest, LaterOneofMemberReplacesEarlier) {
  // client_start {target_name "t"}, then next {in_bytes "x"}.
  HandshakerReq req;
  // Both members are on the wire, which the parser accepts. Reading key 0x1A clears what key 0x0A
  // had set, so the last member wins.
  ASSERT_TRUE(req.ParseFromString(B("\x0A\x03\x42\x01t\x1A\x03\x0A\x01x")));
  EXPECT_EQ(req.req_oneof_case(), HandshakerReq::kNext);
  EXPECT_FALSE(req.has_client_start());
  // Reading a member that is not set gives the default message, never null, so only the case or
  // has_client_start() tells whether it was sent.
  EXPECT_EQ(req.client_start().target_name(), "");
  EXPECT_EQ(req.next().in_bytes(), "x");

  Identity id;
  // hostname "h" comes first, then a service_account of length 0. Even an empty member replaces
  // the earlier one, so code must go by the case and not by which string has text.
  ASSERT_TRUE(id.ParseFromString(B("\x12\x01h\x0A\x00")));
  EXPECT_EQ(id.identity_oneof_case(), Identity::kServiceAccount);
  EXPECT_EQ(id.service_account(), "");
  EXPECT_EQ(id.hostname(), "");
}

TEST(SchemaTest, UnknownAndMismatchedFieldsAreKeptUntilDiscarded) {
  // `next` (field 3) as a varint instead of a message, and a field 9 the schema does not know,
  // inside a result whose key_data is known.
  const std::string mismatched = B("\x18\x05");
  HandshakerReq req;
  ASSERT_TRUE(req.ParseFromString(mismatched));
  EXPECT_EQ(req.req_oneof_case(), HandshakerReq::REQ_ONEOF_NOT_SET);
  // The parser treats a known number with the wrong wire type like an unknown field: parsing
  // succeeds, the oneof stays unset, and the bytes are written out again.
  EXPECT_EQ(req.SerializeAsString(), mismatched);

  const std::string nested = B("\x1A\x05\x1A\x01k\x48\x07");  // result {key_data "k", 9: 7}
  HandshakerResp resp;
  ASSERT_TRUE(resp.ParseFromString(nested));
  EXPECT_EQ(resp.result().key_data(), "k");
  // Unknown fields are written after the known ones. Field 9 already came last in the input, so
  // the bytes match exactly.
  EXPECT_EQ(resp.SerializeAsString(), nested);
  // Works through sub-messages too: the unknown field sits inside result, whose length drops from
  // 5 to 3 once the two bytes 0x48 0x07 are gone.
  resp.DiscardUnknownFields();
  EXPECT_EQ(resp.SerializeAsString(), B("\x1A\x03\x1A\x01k"));
}

TEST(SchemaTest, InvalidUtf8InStringFieldsFailsToDecode) {
  Identity id;
  // Field 1 with one byte, 0xFF, which cannot occur anywhere in UTF-8. The whole parse fails, not
  // just the field.
  EXPECT_FALSE(id.ParseFromString(B("\x0A\x01\xFF")));
  HandshakerStatus st;
  EXPECT_FALSE(st.ParseFromString(B("\x12\x01\xFF")));
  // Bytes fields take any octets.
  HandshakerResp resp;
  EXPECT_TRUE(resp.ParseFromString(B("\x0A\x01\xFF")));
}

TEST(SchemaTest, AbsentMessagesReadAsDefaults) {
  HandshakerResp resp;
  // Empty input is a valid encoding of a proto3 message, since no field is required; it means that
  // everything is unset.
  ASSERT_TRUE(resp.ParseFromString(""));
  EXPECT_EQ(resp.out_frames(), "");
  EXPECT_EQ(resp.bytes_consumed(), 0u);
  // Absence has to be asked for with has_result(), because the getters below return defaults and
  // look the same as a message sent empty.
  EXPECT_FALSE(resp.has_result());
  EXPECT_FALSE(resp.has_status());
  // Through absent sub-messages, all the way down.
  EXPECT_EQ(resp.status().code(), 0u);
  // An absent sub-message reads as a shared default instance, so chained getters need no null
  // checks and do not make the field present.
  EXPECT_EQ(resp.result().key_data(), "");
  EXPECT_FALSE(resp.result().has_peer_identity());
  EXPECT_EQ(resp.result().peer_identity().service_account(), "");
  EXPECT_EQ(resp.result().peer_rpc_versions().max_rpc_version().major(), 0u);
}

TEST(SchemaTest, EnumTextForm) {
  EXPECT_EQ(::zarn::tvc::HandshakeProtocol_Name(DWEX), "DWEX");
  EXPECT_EQ(::zarn::tvc::SecurityLevel_Name(INTEGRITY_AND_PRIVACY), "INTEGRITY_AND_PRIVACY");
  // Starts at a value other than the expected one, so the check after parsing shows that the call
  // really wrote it.
  HandshakeProtocol parsed = HANDSHAKE_PROTOCOL_UNSPECIFIED;
  ASSERT_TRUE(::zarn::tvc::HandshakeProtocol_Parse("TLS", &parsed));
  EXPECT_EQ(parsed, TLS);

  StartClientHandshakeReq req;
  req.set_handshake_security_protocol(DWEX);
  EXPECT_EQ(req.ShortDebugString(), "handshake_security_protocol: DWEX");
  // A number with no name, as a peer may send it, prints as the number.
  req.set_handshake_security_protocol(static_cast<HandshakeProtocol>(7));
  // Proto3 enums are open: 7 is kept in the field itself, so code that switches on an enum from a
  // peer must expect values without a name.
  EXPECT_EQ(req.ShortDebugString(), "handshake_security_protocol: 7");
}

}  // namespace
}  // namespace zarn::credentials::dwex::internal::proto::zarn_tvc
