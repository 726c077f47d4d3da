// SPDX-License-Identifier: Apache-2.0
// dwex_vectors: the record layer driven line by line from standard input, for known-answer tests.
//
// Commands, one per line; each prints lower-case hex or a word per item, one line per item:
//   seal SIDE KEY START P...   SIDE client|server, KEY hex, the sending counter at START
//                              (decimal); per plaintext P (hex, "-" for empty) the whole frame,
//                              or "error: <text>".
//   open SIDE KEY START F...   per whole frame F (hex), checked as the connection's Read does and
//                              opened by SIDE's receiving half, its counter starting at START and
//                              carried from frame to frame: the plaintext, "-" for empty, or
//                              "error: <text>".
//   write N                    one Write of N zero bytes by a client connection (key 00 01 .. 2b):
//                              "writes <raw write sizes>", "lengths <message lengths>", "read
//                              <bytes a server connection gives back>" (fed at most 1000 bytes per
//                              raw read, read into a 1500-byte buffer).
//   keysize N                  "ok" when a crypter accepts an N-byte key, else the error.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "zarn/base/net.h"
#include "zarn/credentials/dwex/internal/conn/aes128gcmrekey.h"
#include "zarn/credentials/dwex/internal/conn/counter.h"
#include "zarn/credentials/dwex/internal/conn/record.h"
#include "zarn/credentials/dwex/internal/conn/record_format.h"

namespace zarn::credentials::dwex::conn {
namespace {

constexpr const char* kProtocol = "DWEXRP_GCM_AES128_REKEY";

// The raw side of the `write` command: records every write; reads give back what was written,
// at most `max_read` bytes at a time, then the end of input.
class LoopConn final : public Conn {
 public:
  IOResult Read(void* b, size_t n) override {
    if (read_pos_ == data.size()) return {0, ErrEOF()};
    size_t k = std::min({n, max_read, data.size() - read_pos_});
    std::memcpy(b, data.data() + read_pos_, k);
    read_pos_ += k;
    return {k, Error()};
  }
  IOResult Write(const void* b, size_t n) override {
    writes.push_back(n);
    const auto* p = static_cast<const uint8_t*>(b);
    data.insert(data.end(), p, p + n);
    return {n, Error()};
  }
  Error Close() override { return Error(); }
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(std::optional<TimePoint>) override { return Error(); }
  Error SetReadDeadline(std::optional<TimePoint>) override { return Error(); }
  Error SetWriteDeadline(std::optional<TimePoint>) override { return Error(); }

  std::vector<uint8_t> data;
  std::vector<size_t> writes;
  size_t max_read = SIZE_MAX;

 private:
  size_t read_pos_ = 0;
};

std::string Hex(std::span<const uint8_t> b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * b.size());
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

bool Unhex(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  if (s == "-") return true;
  if (s.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::vector<uint8_t> KeyBytes() {
  std::vector<uint8_t> key(44);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// The crypter of the seal and open commands, with the counter of `seal` or `open` at `start`.
std::unique_ptr<DWEXRecordCrypto> Crypter(std::istringstream& in, bool sending) {
  std::string side, key_hex;
  uint64_t start = 0;
  std::vector<uint8_t> key;
  if (!(in >> side >> key_hex >> start) || (side != "client" && side != "server") ||
      !Unhex(key_hex, &key)) {
    std::cout << "error: usage: SIDE KEY START ...\n";
    return nullptr;
  }
  auto [crypto, err] =
      NewAES128GCMRekey(side == "client" ? internal::ClientSide : internal::ServerSide, key);
  if (err) {
    std::cout << "error: " << err.Text() << "\n";
    return nullptr;
  }
  auto& c = static_cast<aes128gcmRekey&>(*crypto);
  CounterInternal::SetCount(
      sending ? aes128gcmRekeyInternal::outCounter(c) : aes128gcmRekeyInternal::inCounter(c),
      start);
  return std::move(crypto);
}

void Seal(std::istringstream& in) {
  std::unique_ptr<DWEXRecordCrypto> crypto = Crypter(in, true);
  if (!crypto) return;
  std::string item;
  std::vector<uint8_t> plaintext;
  while (in >> item) {
    if (!Unhex(item, &plaintext)) {
      std::cout << "error: bad hex\n";
      continue;
    }
    std::vector<uint8_t> frame(plaintext.size() + 8 + crypto->EncryptionOverhead());
    auto [n, err] = SealFrame(*crypto, frame, plaintext);
    if (err) {
      std::cout << "error: " << err.Text() << "\n";
    } else {
      std::cout << Hex(std::span(frame).first(n)) << "\n";
    }
  }
}

void Open(std::istringstream& in) {
  std::unique_ptr<DWEXRecordCrypto> crypto = Crypter(in, false);
  if (!crypto) return;
  std::string item;
  std::vector<uint8_t> bytes;
  while (in >> item) {
    if (!Unhex(item, &bytes)) {
      std::cout << "error: bad hex\n";
      continue;
    }
    FramedMsg m = ParseFramedMsg(bytes, dwexRecordLengthLimit);
    if (m.err) {
      std::cout << "error: " << m.err.Text() << "\n";
      continue;
    }
    if (m.frame.empty()) {
      std::cout << "error: " << ErrUnexpectedEOF().Text() << "\n";
      continue;
    }
    if (!m.rest.empty()) {
      std::cout << "error: bytes behind the frame\n";
      continue;
    }
    auto [plaintext, err] = OpenFrame(*crypto, std::span(bytes).first(m.frame.size()));
    if (err) {
      std::cout << "error: " << err.Text() << "\n";
    } else {
      std::cout << (plaintext.empty() ? "-" : Hex(plaintext)) << "\n";
    }
  }
}

void WriteCommand(std::istringstream& in) {
  size_t n = 0;
  if (!(in >> n)) {
    std::cout << "error: usage: write N\n";
    return;
  }
  const std::vector<uint8_t> key = KeyBytes();
  auto raw = std::make_shared<LoopConn>();
  auto [client, err] = NewConn(raw, internal::ClientSide, kProtocol, key, {});
  if (err) {
    std::cout << "error: " << err.Text() << "\n";
    return;
  }
  std::vector<uint8_t> zeros(n);
  if (auto [k, werr] = client->Write(zeros.data(), zeros.size()); werr || k != n) {
    std::cout << "error: write: " << werr.Text() << "\n";
    return;
  }
  std::cout << "writes";
  for (size_t w : raw->writes) std::cout << " " << w;
  std::cout << "\nlengths";
  std::span<const uint8_t> rest = raw->data;
  while (!rest.empty()) {
    FramedMsg m = ParseFramedMsg(rest, dwexRecordLengthLimit);
    if (m.err || m.frame.empty()) {
      std::cout << " error";
      break;
    }
    std::cout << " " << LoadU32LE(m.frame.data());
    rest = m.rest;
  }
  std::cout << "\n";

  raw->max_read = 1000;
  auto [server, serr] = NewConn(raw, internal::ServerSide, kProtocol, key, {});
  if (serr) {
    std::cout << "error: " << serr.Text() << "\n";
    return;
  }
  size_t total = 0;
  bool zero = true;
  std::vector<uint8_t> buf(1500);
  Error rerr;
  for (;;) {
    auto [k, e] = server->Read(buf.data(), buf.size());
    for (size_t i = 0; i < k; ++i) zero = zero && buf[i] == 0;
    total += k;
    if (e) {
      rerr = e;
      break;
    }
  }
  std::cout << "read " << total;
  if (rerr != ErrEOF()) std::cout << " error: " << rerr.Text();
  if (!zero) std::cout << " not zero";
  std::cout << "\n";
}

void KeySize(std::istringstream& in) {
  size_t n = 0;
  if (!(in >> n)) {
    std::cout << "error: usage: keysize N\n";
    return;
  }
  std::vector<uint8_t> key(n);
  auto [crypto, err] = NewAES128GCMRekey(internal::ClientSide, key);
  std::cout << (err ? err.Text() : "ok") << "\n";
}

int Main() {
  if (Error err = RegisterProtocol(kProtocol, NewAES128GCMRekey)) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd)) continue;
    if (cmd == "seal") {
      Seal(in);
    } else if (cmd == "open") {
      Open(in);
    } else if (cmd == "write") {
      WriteCommand(in);
    } else if (cmd == "keysize") {
      KeySize(in);
    } else {
      std::cout << "error: unknown command " << cmd << "\n";
    }
    std::cout.flush();
  }
  return 0;
}

}  // namespace
}  // namespace zarn::credentials::dwex::conn

int main() { return zarn::credentials::dwex::conn::Main(); }
