// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/conn/aeadrekey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zarn::credentials::dwex::conn {
namespace {

// Checks the key derivation and rekeyAEAD against fixed hex answers and against a model made of
// plain AES-128-GCM calls. The helpers build a handshake key and counter values, and turn bytes
// into hex and back for comparison. For the model, a test derives the AES key and masks the nonce
// itself, seals with PlainGCMSeal and expects Seal to give the same bytes. The remaining tests
// open what was sealed, with and without damage, and cover the empty frame.
std::vector<uint8_t> FromHex(const std::string& s) {
  std::vector<uint8_t> out;
  // A lone last digit is dropped: "abc" gives the single byte ab.
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) {
    static const char kDigits[] = "0123456789abcdef";
    // High half first, so 0x4f becomes "4f".
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// The handshake key of the known answers: 00 01 .. 2b.
std::array<uint8_t, 44> TestKey() {
  std::array<uint8_t, 44> key;
  // rekeyAEAD splits this into the HKDF key, bytes 00 to 1f, and the nonce mask, bytes 20 to 2b.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// A counter value with `count` in its first 8 bytes.
std::array<uint8_t, nonceLen> CounterValue(uint64_t count, uint8_t marker = 0) {
  std::array<uint8_t, nonceLen> v{};
  // Least significant byte first: 65535 fills bytes 0 and 1 only, while 65536 sets byte 2 to 1,
  // the first of the bytes that select the AES key.
  for (int i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(count >> (8 * i));
  // Byte 11 lies outside the selecting bytes 2..7, so the marker changes the nonce but not the
  // key.
  v[11] = marker;
  return v;
}

std::string DerivedKey(std::span<const uint8_t> kdf_key, std::span<const uint8_t> info) {
  std::array<uint8_t, aeadKeyLen> out;
  // EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
  EXPECT_FALSE(hkdfExpand(out, kdf_key, info));
  return Hex(out);
}

// AES-128-GCM straight from OpenSSL with a given key and nonce: the model a rekeyAEAD must match.
std::string PlainGCMSeal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                         std::span<const uint8_t> plaintext) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plaintext.size() + GcmTagSize);
  int len = 0;
  // No nonce length is set, as OpenSSL's GCM default is already 12 bytes.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                              static_cast<int>(plaintext.size())),
            1);
  // GCM leaves no ciphertext for the final call; it completes the tag, which can only be read
  // afterwards.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return Hex(out);
}

TEST(dwexRekeyAEADTest, HkdfExpand) {
  std::array<uint8_t, 44> key = TestKey();
  std::span<const uint8_t> kdf_key(key.data(), kdfKeyLen);
  // The AES key of frames 0..65535 of the test key, and of frames 65536.. .
  EXPECT_EQ(DerivedKey(kdf_key, std::array<uint8_t, 6>{}), "4fbb112eda206249ad8f2d78236d40db");
  // This info is what counter 65536 holds in bytes 2..7.
  EXPECT_EQ(DerivedKey(kdf_key, std::array<uint8_t, 6>{1, 0, 0, 0, 0, 0}),
            "3361ce969f7741e90c2bee8ec82dc346");
  // RFC 5869 test case 1, the first 16 bytes of its output.
  EXPECT_EQ(DerivedKey(FromHex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"),
                       FromHex("f0f1f2f3f4f5f6f7f8f9")),
            "3cb25f25faacd57a90434f64d0362f2a");
}

TEST(dwexRekeyAEADTest, SealUsesTheKeyOfTheCounterBytesAndTheMaskedNonce) {
  std::array<uint8_t, 44> key = TestKey();
  std::span<const uint8_t> kdf_key(key.data(), kdfKeyLen);
  std::span<const uint8_t, nonceLen> mask(key.data() + kdfKeyLen, nonceLen);
  const std::string plaintext = "hello";
  const auto* p = reinterpret_cast<const uint8_t*>(plaintext.data());
  rekeyAEAD aead(key);
  // In this order: a key kept across frames, a new one at 65536, and derived again when the
  // counter bytes that select it go back or jump.
  struct Case {
    uint64_t count;
    uint8_t marker;
  } cases[] = {{0, 0},    {1, 0},          {65535, 0},      {65536, 0},        {65537, 0},
               {0, 0x80}, {1ull << 32, 0}, {1ull << 56, 0}, {UINT64_MAX, 0x80}};
  // 1 << 32 sets byte 4 and 1 << 56 sets byte 7, the last selecting byte, so both ends of the
  // range and its middle are covered. {0, 0x80} returns to the first key with a different nonce.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::array<uint8_t, nonceLen> counter = CounterValue(c.count, c.marker);
    std::array<uint8_t, aeadKeyLen> aes_key;
    // The model relies on hkdfExpand itself, which the HkdfExpand test pins to known answers.
    ASSERT_FALSE(
        hkdfExpand(aes_key, kdf_key,
                   std::span<const uint8_t>(counter).subspan(kdfCounterOffset, kdfCounterLen)));
    std::array<uint8_t, nonceLen> nonce;
    maskNonce(nonce, counter, mask);
    std::vector<uint8_t> sealed(plaintext.size() + aead.Overhead());
    ASSERT_EQ(aead.Seal(sealed, counter, {p, plaintext.size()}, {}), sealed.size());
    EXPECT_EQ(Hex(sealed), PlainGCMSeal(aes_key, nonce, {p, plaintext.size()}));
  }
  // The first client frame of the known answers: "hello", key 4fbb.., nonce = the mask.
  std::array<uint8_t, nonceLen> zero{};
  std::vector<uint8_t> sealed(plaintext.size() + aead.Overhead());
  // The loop ended on selecting bytes of all ff, so this call also has to derive the first key
  // again.
  aead.Seal(sealed, zero, {p, plaintext.size()}, {});
  // 21 bytes: five of ciphertext, 37f9b12df8, then the 16-byte tag.
  EXPECT_EQ(Hex(sealed), "37f9b12df8b25c013d0126f5db8f2b2d727f234851");
}

TEST(dwexRekeyAEADTest, OpenInPlaceAndFailures) {
  std::array<uint8_t, 44> key = TestKey();
  // Two objects with the same key, like two peers: the opener must reach the sealer's AES key from
  // the counter alone.
  rekeyAEAD sealer(key);
  rekeyAEAD opener(key);
  // 70000 is 0x11170, so byte 2 is 1 and the frame lies beyond the first key's range. 70001 below
  // selects the same AES key, so that case fails through the nonce only.
  std::array<uint8_t, nonceLen> counter = CounterValue(70000);
  const std::vector<uint8_t> plaintext(100, 0x5a);
  const std::vector<uint8_t> aad = {1, 2, 3};
  std::vector<uint8_t> sealed(plaintext.size() + GcmTagSize);
  sealer.Seal(sealed, counter, plaintext, aad);

  {
    // Opening in place overwrites the buffer, so each attempt works on a copy and leaves sealed
    // intact.
    std::vector<uint8_t> b = sealed;
    auto [n, err] = opener.Open(b, counter, b, aad);
    ASSERT_FALSE(err);
    ASSERT_EQ(n, plaintext.size());
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + n), plaintext);
  }
  struct Case {
    const char* name;
    size_t flip;  // byte to change, or SIZE_MAX
    std::array<uint8_t, nonceLen> counter;
    std::vector<uint8_t> aad;
    size_t length;
  } cases[] = {
      {"ciphertext", 0, counter, aad, sealed.size()},
      {"tag", sealed.size() - 1, counter, aad, sealed.size()},
      {"other counter", SIZE_MAX, CounterValue(70001), aad, sealed.size()},
      {"other additional data", SIZE_MAX, counter, {1, 2}, sealed.size()},
      {"shorter than a tag", SIZE_MAX, counter, aad, GcmTagSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b(sealed.begin(), sealed.begin() + c.length);
    if (c.flip != SIZE_MAX) b[c.flip] ^= 1;
    auto [n, err] = opener.Open(b, c.counter, b, c.aad);
    EXPECT_EQ(err, ErrAuth());
    EXPECT_EQ(n, 0u);
    // With 15 bytes Open returns before it writes anything, so there is nothing to be wiped. In
    // the other cases the 0x5a plaintext would show up as nonzero bytes.
    if (c.length > GcmTagSize) {
      // What was decrypted in place before the tag failed is wiped.
      for (size_t i = 0; i < plaintext.size(); ++i) ASSERT_EQ(b[i], 0) << i;
    }
  }
  EXPECT_EQ(ErrAuth().Text(), "message authentication failed");
}

TEST(dwexRekeyAEADTest, EmptyPlaintext) {
  std::array<uint8_t, 44> key = TestKey();
  rekeyAEAD aead(key);
  std::array<uint8_t, nonceLen> counter = CounterValue(3);
  // An empty frame is a tag and nothing else.
  std::vector<uint8_t> sealed(GcmTagSize);
  ASSERT_EQ(aead.Seal(sealed, counter, {}, {}), GcmTagSize);
  std::array<uint8_t, 1> out{};
  // 16 bytes less the tag leave n = 0: Open skips the decrypting step and writes nothing to out,
  // but still verifies the tag.
  auto [n, err] = aead.Open(out, counter, sealed, {});
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace zarn::credentials::dwex::conn
