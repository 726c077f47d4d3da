// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/binarylog/method_logger.h"

#include <arpa/inet.h>
#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "zarn/codes/codes.h"
#include "zarn/status/status.h"
#include "zarn/zarnlog/zarnlog.h"

namespace zarn::internal::binarylog {

namespace {

// The process-wide call-id counter; calls that are not logged take no id.
callIDGenerator& idGen() {
  // The counter is allocated once, on first use, and not deleted, so a logger created while static
  // objects are being destroyed still finds it. The language makes this initialization
  // thread-safe.
  static callIDGenerator* g = new callIDGenerator();
  return *g;
}

binlogpb::ZarnLogEntry::Logger side(bool onClientSide) {
  return onClientSide ? binlogpb::ZarnLogEntry::LOGGER_CLIENT
                      : binlogpb::ZarnLogEntry::LOGGER_SERVER;
}

// Either half alone counts as present: an address without a network still gives a peer entry,
// which addrToProto then marks TYPE_UNKNOWN.
bool present(const Addr& a) { return !a.network.empty() || !a.address.empty(); }

// Gives the part that all the configs share. Half-close and cancel return it unchanged; the others
// add a payload. Time, call id and sequence number are left for Log.
std::unique_ptr<binlogpb::ZarnLogEntry> newEntry(binlogpb::ZarnLogEntry::EventType type,
                                                 bool onClientSide) {
  auto e = std::make_unique<binlogpb::ZarnLogEntry>();
  e->set_type(type);
  e->set_logger(side(onClientSide));
  return e;
}

void setPeer(binlogpb::ZarnLogEntry* e, const Addr& peer) {
  // The test comes first because mutable_peer() creates the field. Without it, an unknown peer
  // would show up as a present peer of TYPE_UNKNOWN.
  if (present(peer)) *e->mutable_peer() = addrToProto(peer);
}

void fillMessage(binlogpb::Message* out, const MessageValue& v) {
  // The string starts empty and stays so if neither branch below fills it, so an unusable value
  // ends with length 0.
  std::string* data = out->mutable_data();
  // An empty view is still usable bytes: it gives empty data without the info line. A null message
  // pointer, like monostate, falls through to the last branch.
  if (const auto* bytes = std::get_if<std::string_view>(&v)) {
    data->assign(bytes->data(), bytes->size());
  } else if (const auto* msg = std::get_if<const google::protobuf::MessageLite*>(&v);
             msg != nullptr && *msg != nullptr) {
    // SerializePartialToString does not check required fields, so missing ones are reported here.
    // There is no return: the fields that are set are still encoded below.
    if (!(*msg)->IsInitialized()) {
      zarnlog::Infof("binarylogging: failed to marshal proto message: %v",
                     Sprintf("message of type %s is missing required fields: %s",
                             (*msg)->GetTypeName(), (*msg)->InitializationErrorString()));
    }
    if (!(*msg)->SerializePartialToString(data)) {
      zarnlog::Infof("binarylogging: failed to marshal proto message: %v",
                     Sprintf("cannot encode message of type %s", (*msg)->GetTypeName()));
    }
  } else {
    zarnlog::Info("binarylogging: message to log is neither proto.message nor []byte");
  }
  // Taken before Log truncates, so it holds the full size: ten bytes cut to a limit of 4 leave
  // four bytes of data and a length of 10.
  out->set_length(static_cast<uint32_t>(data->size()));
}

// Whether a header key stays out of the log.
bool leftOut(std::string_view key) {
  std::string k = metadata::ToLowerKey(key);
  // Must come before the prefix test, which would otherwise leave this key out along with the
  // other "zarn-" keys.
  if (k == "zarn-trace-bin") return false;
  // Searching backwards from position 0 can match just at the start, so "x-zarn-a" is not caught.
  if (k.rfind("zarn-", 0) == 0) return true;
  for (const char* name : {"lb-token", ":path", ":authority", "content-encoding", "content-type",
                           "user-agent", "te", "authorization"}) {
    // These names match as a whole: "te" is left out, while "team" stays in.
    if (k == name) return true;
  }
  return false;
}

}  // namespace

// --- entry configs ---

std::unique_ptr<binlogpb::ZarnLogEntry> ClientHeader::toProto() const {
  auto e = newEntry(binlogpb::ZarnLogEntry::EVENT_TYPE_CLIENT_HEADER, OnClientSide);
  // Calling the mutable accessor selects the payload even if no field gets a value, and Log's
  // switch relies on that.
  binlogpb::ClientHeader* h = e->mutable_client_header();
  *h->mutable_metadata() = mdToMetadataProto(Header);
  h->set_method_name(MethodName);
  h->set_authority(Authority);
  // With no deadline the field stays unset, so a reader can tell "none" from a timeout of zero.
  if (Timeout.count() > 0) {
    // Splits the count into whole seconds and the rest: 1500 ms is 1500000000 ns, which gives 1
    // second and 500000000 nanos.
    h->mutable_timeout()->set_seconds(Timeout.count() / 1000000000);
    h->mutable_timeout()->set_nanos(static_cast<int32_t>(Timeout.count() % 1000000000));
  }
  setPeer(e.get(), PeerAddr);
  return e;
}

std::unique_ptr<binlogpb::ZarnLogEntry> ServerHeader::toProto() const {
  auto e = newEntry(binlogpb::ZarnLogEntry::EVENT_TYPE_SERVER_HEADER, OnClientSide);
  *e->mutable_server_header()->mutable_metadata() = mdToMetadataProto(Header);
  setPeer(e.get(), PeerAddr);
  return e;
}

std::unique_ptr<binlogpb::ZarnLogEntry> ClientMessage::toProto() const {
  auto e = newEntry(binlogpb::ZarnLogEntry::EVENT_TYPE_CLIENT_MESSAGE, OnClientSide);
  fillMessage(e->mutable_message(), Message);
  return e;
}

std::unique_ptr<binlogpb::ZarnLogEntry> ServerMessage::toProto() const {
  auto e = newEntry(binlogpb::ZarnLogEntry::EVENT_TYPE_SERVER_MESSAGE, OnClientSide);
  fillMessage(e->mutable_message(), Message);
  return e;
}

std::unique_ptr<binlogpb::ZarnLogEntry> ClientHalfClose::toProto() const {
  return newEntry(binlogpb::ZarnLogEntry::EVENT_TYPE_CLIENT_HALF_CLOSE, OnClientSide);
}

std::unique_ptr<binlogpb::ZarnLogEntry> ServerTrailer::toProto() const {
  auto e = newEntry(binlogpb::ZarnLogEntry::EVENT_TYPE_SERVER_TRAILER, OnClientSide);
  binlogpb::Trailer* t = e->mutable_trailer();
  *t->mutable_metadata() = mdToMetadataProto(Trailer);
  // A null Err comes back as a status with code 0 and ok true, so a call that ended well logs no
  // info line.
  auto [st, ok] = status::FromError(Err);
  if (!ok) zarnlog::Info("binarylogging: error in trailer is not a status error");
  // An error without a status gives Unknown with the error's text, as FromError builds it.
  t->set_status_code(static_cast<uint32_t>(st.Code()));
  t->set_status_message(st.Message());
  const vantle::rpc::Status* raw = status::statusRawProto(st);
  // The serialized status is stored just for statuses that carry details; otherwise code and
  // message above already say everything and status_details stays empty.
  if (raw != nullptr && raw->details_size() > 0 &&
      !raw->SerializeToString(t->mutable_status_details())) {
    zarnlog::Infof("binarylogging: failed to marshal status proto: %v",
                   "cannot encode vantle.rpc.Status");
  }
  setPeer(e.get(), PeerAddr);
  return e;
}

std::unique_ptr<binlogpb::ZarnLogEntry> Cancel::toProto() const {
  return newEntry(binlogpb::ZarnLogEntry::EVENT_TYPE_CANCEL, OnClientSide);
}

// --- MethodLogger ---

MethodLogger::MethodLogger(uint64_t headerMaxLen, uint64_t messageMaxLen, uint64_t callID,
                           std::shared_ptr<Sink> sink)
    : headerMaxLen_(headerMaxLen),
      messageMaxLen_(messageMaxLen),
      callID_(callID),
      sink_(std::move(sink)) {}

std::shared_ptr<MethodLogger> newMethodLogger(uint64_t headerMaxLen, uint64_t messageMaxLen) {
  // The id is taken when the logger is made, so a logger that never logs still uses one up.
  return std::make_shared<MethodLogger>(headerMaxLen, messageMaxLen, idGen().next(), defaultSink());
}

// Converts first, then stamps, then cuts, then hands the entry over. The only state it changes is
// the atomic sequence counter; the limits, call id and sink pointer are constant, which is why no
// lock is needed here.
void MethodLogger::Log(const LogEntryConfig& c) {
  std::unique_ptr<binlogpb::ZarnLogEntry> e = c.toProto();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Rounds towards minus infinity, so nanos stays within 0 to 999999999 even for a clock before
  // 1970: -0.5 s becomes -1 second and 500000000 nanos.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  e->mutable_timestamp()->set_seconds(secs.count());
  e->mutable_timestamp()->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
  e->set_call_id(callID_);
  // Taken before the write, so a number is used up even if the sink is null or its write fails.
  e->set_sequence_id_within_call(idWithinCallGen_.next());

  bool truncated = false;
  switch (e->payload_case()) {
    // Client and server messages share this payload field, so one case covers both directions.
    case binlogpb::ZarnLogEntry::kMessage:
      truncated = truncateMessage(e->mutable_message());
      break;
    case binlogpb::ZarnLogEntry::kClientHeader:
      truncated = truncateMetadata(e->mutable_client_header()->mutable_metadata());
      break;
    case binlogpb::ZarnLogEntry::kServerHeader:
      truncated = truncateMetadata(e->mutable_server_header()->mutable_metadata());
      break;
    default:  // trailers are never cut; half-close and cancel carry nothing
      break;
  }
  e->set_payload_truncated(truncated);
  // Ownership of the entry passes to the sink. A null sink drops the entry, and a write error is
  // discarded so that logging does not disturb the call.
  if (sink_) (void)sink_->Write(std::move(e));
}

bool MethodLogger::truncateMetadata(binlogpb::Metadata* md) const {
  if (headerMaxLen_ == maxUInt) return false;
  uint64_t budget = headerMaxLen_;
  int keep = 0;
  // On leaving the loop, keep is the number of leading entries to retain. With value sizes 3, 4, 5
  // and a limit of 8, the budget goes 8, 5, 1; the third value does not fit, so keep is 2.
  for (; keep < md->entry_size(); ++keep) {
    const binlogpb::MetadataEntry& entry = md->entry(keep);
    if (entry.key() == "zarn-trace-bin") continue;  // kept, never counted
    uint64_t n = entry.value().size();
    // Compared before subtracting, because the unsigned budget would wrap to a huge number if it
    // went below zero.
    if (n > budget) break;
    budget -= n;
  }
  if (keep == md->entry_size()) return false;
  md->mutable_entry()->DeleteSubrange(keep, md->entry_size() - keep);
  return true;
}

bool MethodLogger::truncateMessage(binlogpb::Message* msg) const {
  if (messageMaxLen_ == maxUInt) return false;
  if (messageMaxLen_ >= msg->data().size()) return false;
  // The limit is below the current size at this point, so the cast to size_t cannot lose bits.
  msg->mutable_data()->resize(static_cast<size_t>(messageMaxLen_));
  return true;
}

// --- conversions ---

binlogpb::Metadata mdToMetadataProto(const metadata::MD& md) {
  binlogpb::Metadata out;
  for (const auto& [key, values] : md) {
    // Left-out keys go before any truncation, so their values do not use up the header budget.
    if (leftOut(key)) continue;
    // A key with several values repeats in the output, once per value in order; a key without
    // values gives no entry.
    for (const std::string& v : values) {
      binlogpb::MetadataEntry* e = out.add_entry();
      e->set_key(key);
      e->set_value(v);
    }
  }
  return out;
}

binlogpb::Address addrToProto(const Addr& addr) {
  binlogpb::Address out;
  if (addr.network == "unix" || addr.network == "unixpacket") {
    out.set_type(binlogpb::Address::TYPE_UNIX);
    out.set_address(addr.address);
    return out;
  }
  if (addr.network != "tcp" && addr.network != "tcp4" && addr.network != "tcp6") {
    out.set_type(binlogpb::Address::TYPE_UNKNOWN);
    return out;
  }
  // Splits "[::1]:8080" into "::1" and "8080". An address that cannot be split is logged as
  // unknown, without its text.
  auto [hp, err] = SplitHostPort(addr.address);
  if (err) {
    out.set_type(binlogpb::Address::TYPE_UNKNOWN);
    return out;
  }
  std::string host = hp.first;
  // A zone ("fe80::1%eth0") is not part of the address.
  if (size_t pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  uint32_t port = 0;
  const std::string& ps = hp.second;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The port must be a whole decimal number up to 65535. An empty string, a service name, "80x" or
  // "70000" gives port 0, while the host is still logged.
  if (ec != std::errc() || end != ps.data() + ps.size() || port > 65535) port = 0;

  // Sixteen bytes hold either form; IPv4 fills the first four. Parsing to bytes and printing them
  // again normalizes the text, so differently spelled forms of an address log alike.
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    out.set_type(binlogpb::Address::TYPE_IPV4);
    inet_ntop(AF_INET, buf, text, sizeof text);
    out.set_address(text);
  } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, sizeof kMapped) == 0) {
      out.set_type(binlogpb::Address::TYPE_IPV4);
      inet_ntop(AF_INET, buf + 12, text, sizeof text);
    } else {
      out.set_type(binlogpb::Address::TYPE_IPV6);
      inet_ntop(AF_INET6, buf, text, sizeof text);
    }
    out.set_address(text);
  } else {
    // inet_pton does no name lookup, so a host name or an empty host ends here, and the port is
    // not recorded either.
    out.set_type(binlogpb::Address::TYPE_UNKNOWN);
    return out;
  }
  out.set_ip_port(port);
  return out;
}

}  // namespace zarn::internal::binarylog
