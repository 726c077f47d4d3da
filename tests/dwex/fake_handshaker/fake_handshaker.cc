// SPDX-License-Identifier: Apache-2.0
#include "tests/dwex/fake_handshaker/fake_handshaker.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "zarn/base/io.h"

namespace dwex_fake_handshaker {

namespace {

using zarn::Error;
using zarn_tvc::HandshakerReq;
using zarn_tvc::HandshakerResp;
using zarn_tvc::HandshakerResult;

// The status code of a request the toy handshake cannot take (INVALID_ARGUMENT).
constexpr uint32_t kRejectCode = 3;

template <typename List>
bool Offers(const List& list, std::string_view want) {
  return std::find(list.begin(), list.end(), want) != list.end();
}

// The state of one stream's handshake.
class handshake {
 public:
  // Only a reference is kept, so the options must outlive this object; DoHandshake passes the
  // handshaker's own member to a local handshake.
  explicit handshake(const Options& opts) : opts_(opts) {}

  // Fills the answer to req; true when the call should end after it.
  bool Answer(const HandshakerReq& req, HandshakerResp* resp) {
    resp->mutable_status()->set_code(0);
    bool end = answer(req, resp);
    // The fault is laid over the finished first answer, so fields such as out_frames stay as they
    // were and only the status changes. It also replaces the status of a rejection.
    if (first_ && opts_.fault == Fault::kStatus) {
      resp->mutable_status()->set_code(2);
      resp->mutable_status()->set_details("fake handshaker failure");
      end = true;
    }
    first_ = false;
    return end;
  }

 private:
  enum class Role { kNone, kClient, kServer };

  bool answer(const HandshakerReq& req, HandshakerResp* resp) {
    switch (req.req_oneof_case()) {
      case HandshakerReq::kClientStart: {
        // role_ is set only once a start has passed all its checks, so it doubles as the mark that
        // a start was accepted.
        if (role_ != Role::kNone) return reject(resp, "a second start");
        const zarn_tvc::StartClientHandshakeReq& start = req.client_start();
        if (start.handshake_security_protocol() != zarn_tvc::DWEX) {
          return reject(resp, "client start for another protocol than DWEX");
        }
        if (!Offers(start.application_protocols(), kApplicationProtocol)) {
          return reject(resp, "application protocol zarn not offered");
        }
        if (!Offers(start.record_protocols(), kRecordProtocol)) {
          return reject(resp, "record protocol DWEXRP_GCM_AES128_REKEY not offered");
        }
        role_ = Role::kClient;
        // The client speaks first: its hello goes out here, and the server's hello is then
        // collected through next requests.
        resp->set_out_frames(std::string(kClientHello));
        return false;
      }
      case HandshakerReq::kServerStart: {
        if (role_ != Role::kNone) return reject(resp, "a second start");
        const zarn_tvc::StartServerHandshakeReq& start = req.server_start();
        if (!Offers(start.application_protocols(), kApplicationProtocol)) {
          return reject(resp, "application protocol zarn not offered");
        }
        // A server start lists record protocols per security protocol in a map, unlike the flat
        // list of a client start, so the DWEX entry has to be found first.
        auto params = start.handshake_parameters().find(zarn_tvc::DWEX);
        if (params == start.handshake_parameters().end()) {
          return reject(resp, "server start without DWEX parameters");
        }
        if (!Offers(params->second.record_protocols(), kRecordProtocol)) {
          return reject(resp, "record protocol DWEXRP_GCM_AES128_REKEY not offered");
        }
        role_ = Role::kServer;
        // The start may already carry none, part or all of the client's hello, so it takes the
        // same path as a next request.
        return gather(start.in_bytes(), resp);
      }
      case HandshakerReq::kNext:
        if (role_ == Role::kNone) return reject(resp, "next before a start");
        return gather(req.next().in_bytes(), resp);
      default:
        return reject(resp, "a request with no member");
    }
  }

  // Takes what the peer's hello still lacks from `in` and, once the hello is whole, finishes.
  bool gather(const std::string& in, HandshakerResp* resp) {
    const std::string_view expected = role_ == Role::kServer ? kClientHello : kServerHello;
    // Takes no more than the hello still lacks. With a 16-byte hello arriving as 10 and then 20
    // bytes, the second call takes min(20, 6) = 6 and reports 6 consumed, leaving 14 to the
    // caller.
    const size_t take = std::min(in.size(), expected.size() - hello_.size());
    hello_.append(in, 0, take);
    // Whatever follows the hello in this request is the peer's first record data: the client
    // must hand it to the record layer, so it is not consumed.
    resp->set_bytes_consumed(
        static_cast<uint32_t>(opts_.fault == Fault::kConsumed ? in.size() + 1 : take));
    // Compares only the prefix received so far, so a wrong byte is refused at once instead of
    // after all 16 bytes; an empty prefix passes.
    if (expected.substr(0, hello_.size()) != hello_) {
      return reject(resp, "unexpected handshake message");
    }
    // An incomplete hello is answered with just the status and the consumed count, and the stream
    // stays open for another next.
    if (hello_.size() < expected.size()) return false;
    // Only the server still owes its hello at this point; the client's went out with the answer to
    // its start.
    if (role_ == Role::kServer) resp->set_out_frames(std::string(kServerHello));
    fillResult(resp->mutable_result());
    return true;
  }

  void fillResult(HandshakerResult* r) const {
    r->set_application_protocol(std::string(kApplicationProtocol));
    r->set_record_protocol(opts_.fault == Fault::kProtocol ? "DWEXRP_UNKNOWN"
                                                           : std::string(kRecordProtocol));
    // substr copies at most what is there, so a configured key shorter than kShortKeyLength is
    // passed on unchanged.
    r->set_key_data(opts_.fault == Fault::kShortKey ? opts_.key.substr(0, kShortKeyLength)
                                                    : opts_.key);
    // Identities are seen from the side being served: for a server the peer is the client account
    // and the local one is the server account, and the reverse for a client.
    const bool server = role_ == Role::kServer;
    r->mutable_peer_identity()->set_service_account(
        std::string(server ? kClientServiceAccount : kServerServiceAccount));
    r->mutable_local_identity()->set_service_account(
        std::string(server ? kServerServiceAccount : kClientServiceAccount));
    // Returns before mutable_peer_rpc_versions, because that call alone would create the
    // submessage and make it present.
    if (opts_.fault == Fault::kNoVersions) return;
    zarn_tvc::RpcProtocolVersions* v = r->mutable_peer_rpc_versions();
    // The range 2.2 to 3.0 starts just above the normal 2.1, so a side that speaks only 2.1 shares
    // no version with it.
    if (opts_.fault == Fault::kVersions) {
      v->mutable_max_rpc_version()->set_major(3);
      v->mutable_max_rpc_version()->set_minor(0);
      v->mutable_min_rpc_version()->set_major(2);
      v->mutable_min_rpc_version()->set_minor(2);
    } else {
      v->mutable_max_rpc_version()->set_major(2);
      v->mutable_max_rpc_version()->set_minor(1);
      v->mutable_min_rpc_version()->set_major(2);
      v->mutable_min_rpc_version()->set_minor(1);
    }
  }

  static bool reject(HandshakerResp* resp, const std::string& why) {
    // Drops whatever was already filled in, such as bytes_consumed from gather, so that a refusal
    // carries nothing but its status. The result is always true, which lets callers return it
    // directly to end the call.
    resp->Clear();
    resp->mutable_status()->set_code(kRejectCode);
    resp->mutable_status()->set_details("fake handshaker: " + why);
    return true;
  }

  const Options& opts_;
  Role role_ = Role::kNone;
  // The peer's hello bytes received so far; never longer than the hello.
  std::string hello_;
  // True until the first response is made.
  bool first_ = true;
};

// Streams share only the constant options and each call builds its own handshake, so no lock is
// needed.
class fakeHandshaker final : public zarn_tvc::HandshakerServiceServer {
 public:
  explicit fakeHandshaker(Options opts) : opts_(std::move(opts)) {}

  Error DoHandshake(zarn_tvc::HandshakerService_DoHandshakeServer& stream) override {
    handshake h(opts_);
    for (;;) {
      auto [req, err] = stream.Recv();
      if (err == zarn::ErrEOF()) return Error();
      if (err) return err;
      // Goes on receiving without answering, so a half-close or a broken stream still ends the
      // call through the checks above.
      if (opts_.fault == Fault::kHold) continue;
      HandshakerResp resp;
      const bool end = h.Answer(*req, &resp);
      // The response is sent before end is acted on, so the client gets the final result or the
      // refusal before the call finishes.
      if (Error serr = stream.Send(resp)) return serr;
      if (end) return Error();
    }
  }

 private:
  // Constant after construction.
  const Options opts_;
};

}  // namespace

std::optional<Fault> ParseFault(std::string_view name) {
  // Names are matched exactly, including case; a new Fault needs an entry here to be selectable by
  // name.
  static constexpr std::pair<std::string_view, Fault> kNames[] = {
      {"", Fault::kNone},
      {"status", Fault::kStatus},
      {"consumed", Fault::kConsumed},
      {"short_key", Fault::kShortKey},
      {"protocol", Fault::kProtocol},
      {"versions", Fault::kVersions},
      {"no_versions", Fault::kNoVersions},
      {"hold", Fault::kHold},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

std::string DefaultKey() {
  std::string key(44, '\0');
  // Every byte equals its index, so a shifted or truncated key is easy to recognise.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
  return key;
}

std::optional<std::string> ParseHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each byte needs two digits, so an odd length is malformed. Empty input is valid and gives an
  // empty string, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "2b" gives hi = 2 and lo = 11, so 2 * 16 + 11 = 43.
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::shared_ptr<zarn_tvc::HandshakerServiceServer> NewFakeHandshaker(Options opts) {
  return std::make_shared<fakeHandshaker>(std::move(opts));
}

}  // namespace dwex_fake_handshaker
