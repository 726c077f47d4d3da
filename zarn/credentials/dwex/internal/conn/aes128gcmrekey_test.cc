// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/conn/aes128gcmrekey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::credentials::dwex::conn {
namespace {

using internal::ClientSide;
using internal::ServerSide;

// Drives the crypter through its factory and checks exact ciphertexts, both directions between a
// client and a server, strict frame order, the rekeying boundary, counter exhaustion and in-place
// sealing. Frames made by Seal go to Open, which turns plaintext or error into one string to
// compare. The crypters are stateful: a successful call moves that direction's counter on, so the
// order of calls inside a test decides which nonce a frame gets. Counts too large to reach one by
// one are set through the counter accessors.
std::vector<uint8_t> TestKey() {
  std::vector<uint8_t> key(44);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// The explicit move is needed because a structured binding is not moved implicitly on return and a
// unique_ptr cannot be copied. EXPECT does not stop the test, so a failed creation hands a null
// pointer to the caller.
std::unique_ptr<DWEXRecordCrypto> Make(internal::Side side, const std::vector<uint8_t>& key) {
  auto [c, err] = NewAES128GCMRekey(side, key);
  EXPECT_FALSE(err);
  return std::move(c);
}

// The unchecked downcast holds because NewAES128GCMRekey creates no other type than
// aes128gcmRekey.
Counter& OutCounter(DWEXRecordCrypto& c) {
  return aes128gcmRekeyInternal::outCounter(static_cast<aes128gcmRekey&>(c));
}
Counter& InCounter(DWEXRecordCrypto& c) {
  return aes128gcmRekeyInternal::inCounter(static_cast<aes128gcmRekey&>(c));
}

std::vector<uint8_t> Seal(DWEXRecordCrypto& c, const std::vector<uint8_t>& plaintext) {
  // Room for the ciphertext plus the tag: 5 plaintext bytes need 21.
  std::vector<uint8_t> out(plaintext.size() + c.EncryptionOverhead());
  auto [n, err] = c.Encrypt(out, plaintext);
  EXPECT_FALSE(err);
  out.resize(n);
  return out;
}

// Opens in place, as the record connection does; the plaintext, or the error's text.
std::string Open(DWEXRecordCrypto& c, std::vector<uint8_t> frame) {
  // The frame was taken by value, so decrypting over it leaves the caller's copy intact and the
  // same frame can be offered again.
  auto [n, err] = c.Decrypt(frame, frame);
  if (err) return "error: " + err.Text();
  return std::string(frame.begin(), frame.begin() + n);
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(dwexAES128GCMRekeyTest, KeySize) {
  // 43 and 45 sit on either side of the accepted 44; 32 is the length of the AES key part without
  // the nonce mask.
  for (size_t size : {0, 16, 32, 43, 45, 88}) {
    SCOPED_TRACE(size);
    auto [c, err] = NewAES128GCMRekey(ClientSide, std::vector<uint8_t>(size));
    EXPECT_EQ(c, nullptr);
    // ASSERT rather than EXPECT, since the next line dereferences the result.
    ASSERT_NE(err.As<KeySizeError>(), nullptr);
    EXPECT_EQ(err.As<KeySizeError>()->size, size);
    EXPECT_EQ(err.Text(), "dwex/conn: invalid key size " + std::to_string(size));
  }
  auto [c, err] = NewAES128GCMRekey(ClientSide, std::vector<uint8_t>(44));
  EXPECT_FALSE(err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->EncryptionOverhead(), 16u);
}

TEST(dwexAES128GCMRekeyTest, KnownFramesAndTheCallersKeyIsNotKept) {
  std::vector<uint8_t> key = TestKey();
  auto client = Make(ClientSide, key);
  auto server = Make(ServerSide, key);
  // The caller may wipe its key at once.
  std::fill(key.begin(), key.end(), 0xee);
  auto hex = [](const std::vector<uint8_t>& b) {
    std::string s;
    // The comma keeps both appends in the one loop body, high digit first.
    for (uint8_t c : b) s += "0123456789abcdef"[c >> 4], s += "0123456789abcdef"[c & 15];
    return s;
  };
  EXPECT_EQ(hex(Seal(*client, Bytes("hello"))), "37f9b12df8b25c013d0126f5db8f2b2d727f234851");
  // Key and count (0) equal the client's frame above; only the marker in byte 11 differs, and that
  // changes the whole output.
  EXPECT_EQ(hex(Seal(*server, Bytes("hello"))), "dea178bcd26c8978ea9653e84ea1193ecddf22a98b");
  // Jumps to the first count past a key change, so the expected bytes below also pin the second
  // derived key.
  CounterInternal::SetCount(OutCounter(*client), 65536);
  EXPECT_EQ(hex(Seal(*client, Bytes("hello"))), "d58b83ea623c730801db6068aa34465e50968b66b7");
}

TEST(dwexAES128GCMRekeyTest, ClientAndServerInteroperate) {
  auto client = Make(ClientSide, TestKey());
  auto server = Make(ServerSide, TestKey());
  for (int i = 0; i < 50; ++i) {
    // Lengths run from 0 to 49 * 37 = 1813; the first message is empty, so its frame is just the
    // 16-byte tag.
    std::string msg(static_cast<size_t>(i * 37), static_cast<char>('a' + i % 26));
    EXPECT_EQ(Open(*server, Seal(*client, Bytes(msg))), msg);
    EXPECT_EQ(Open(*client, Seal(*server, Bytes(msg))), msg);
  }
  // A direction's frame never opens as the other direction's: the sender's marker differs.
  auto client2 = Make(ClientSide, TestKey());
  EXPECT_EQ(Open(*client2, Seal(*Make(ClientSide, TestKey()), Bytes("x"))),
            "error: message authentication failed");
}

TEST(dwexAES128GCMRekeyTest, FramesOpenOnlyInOrder) {
  auto client = Make(ClientSide, TestKey());
  auto server = Make(ServerSide, TestKey());
  std::vector<uint8_t> f0 = Seal(*client, Bytes("zero"));
  std::vector<uint8_t> f1 = Seal(*client, Bytes("one"));
  std::vector<uint8_t> forged = f0;
  forged[0] ^= 0x20;
  std::vector<uint8_t> other_key = Seal(*Make(ClientSide, std::vector<uint8_t>(44, 7)), Bytes("x"));
  // Each failure leaves the receiving counter where it was.
  EXPECT_EQ(Open(*server, f1), "error: message authentication failed");
  EXPECT_EQ(Open(*server, forged), "error: message authentication failed");
  EXPECT_EQ(Open(*server, other_key), "error: message authentication failed");
  // One byte shorter than a tag, so there is not even a complete tag to check.
  EXPECT_EQ(Open(*server, std::vector<uint8_t>(15)), "error: message authentication failed");
  EXPECT_EQ(Open(*server, f0), "zero");
  // The receiving counter is now 1 while f0 was sealed at 0, so a repeated frame fails.
  EXPECT_EQ(Open(*server, f0), "error: message authentication failed");
  EXPECT_EQ(Open(*server, f1), "one");
}

TEST(dwexAES128GCMRekeyTest, RekeyingBoundaryInStep) {
  auto client = Make(ClientSide, TestKey());
  auto server = Make(ServerSide, TestKey());
  // Both ends must be moved alike. Frames 65534 and 65535 use one key, 65536 and 65537 the next.
  CounterInternal::SetCount(OutCounter(*client), 65534);
  CounterInternal::SetCount(InCounter(*server), 65534);
  for (int i = 0; i < 4; ++i) {
    std::string msg = "frame " + std::to_string(65534 + i);
    EXPECT_EQ(Open(*server, Seal(*client, Bytes(msg))), msg);
  }
}

TEST(dwexAES128GCMRekeyTest, ExhaustedCounters) {
  auto client = Make(ClientSide, TestKey());
  auto server = Make(ServerSide, TestKey());
  // The highest count still serves one frame; advancing after it wraps all eight bytes and
  // invalidates the counter.
  CounterInternal::SetCount(OutCounter(*client), UINT64_MAX);
  CounterInternal::SetCount(InCounter(*server), UINT64_MAX);
  std::vector<uint8_t> last = Seal(*client, Bytes("last"));
  // The fill pattern shows below that the refused call wrote nothing.
  std::vector<uint8_t> out(40, 0xcc);
  auto [n, err] = client->Encrypt(out, Bytes("more"));
  EXPECT_EQ(err, errInvalidCounter());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out, std::vector<uint8_t>(40, 0xcc));
  EXPECT_EQ(Open(*server, last), "last");
  // The text differs from an ordinary repeat because Decrypt asks the counter before it tries to
  // open the frame.
  EXPECT_EQ(Open(*server, last), "error: invalid counter");
}

TEST(dwexAES128GCMRekeyTest, SealsInPlaceAndIntoOtherMemory) {
  // Two fresh crypters of the same side and key seal at count 0, so their outputs can be compared
  // byte for byte.
  auto a = Make(ClientSide, TestKey());
  auto b = Make(ClientSide, TestKey());
  std::vector<uint8_t> plaintext(4072, 0x42);
  std::vector<uint8_t> apart = Seal(*a, plaintext);
  EXPECT_EQ(apart.size(), 4088u);
  std::vector<uint8_t> in_place = plaintext;
  in_place.resize(plaintext.size() + 16);
  // Source and destination start at the same address; the 16 extra bytes take the tag, giving 4072
  // + 16 = 4088.
  auto [n, err] = b->Encrypt(in_place, std::span(in_place).first(plaintext.size()));
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 4088u);
  EXPECT_EQ(in_place, apart);
}

}  // namespace
}  // namespace zarn::credentials::dwex::conn
