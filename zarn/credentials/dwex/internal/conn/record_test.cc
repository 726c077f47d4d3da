// SPDX-License-Identifier: Apache-2.0
#include "zarn/credentials/dwex/internal/conn/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zarn/credentials/dwex/internal/conn/aes128gcmrekey.h"

namespace zarn::credentials::dwex::conn {
namespace {

using internal::ClientSide;
using internal::ServerSide;

constexpr const char* kProtocol = "DWEXRP_GCM_AES128_REKEY";
// A protocol whose sending counter starts 128 frames before its end.
constexpr const char* kNearEndProtocol = "test-near-the-end";

// The protocol table outlives a single test and refuses a name it already holds, so registration
// sits in the initializer of a static local, which runs once however many tests call this.
void RegisterOnce() {
  static const bool done = [] {
    EXPECT_FALSE(RegisterProtocol(kProtocol, NewAES128GCMRekey));
    EXPECT_FALSE(
        RegisterProtocol(kNearEndProtocol, [](internal::Side side, std::span<const uint8_t> key) {
          auto r = NewAES128GCMRekey(side, key);
          if (r.first) {
            // The values from UINT64_MAX - 127 to UINT64_MAX leave 128 frames to send. The
            // receiving counter keeps its usual start. When the factory fails there is no crypter
            // to adjust, and its error goes back as it is.
            CounterInternal::SetCount(
                aes128gcmRekeyInternal::outCounter(static_cast<aes128gcmRekey&>(*r.first)),
                UINT64_MAX - 127);
          }
          return r;
        }));
    return true;
  }();
  (void)done;
}

// 44 bytes is the key size the crypter accepts; NewConnAndRegisterProtocolErrors shows 43 being
// refused. Both ends of a connection are built from these same bytes and differ only in their
// side.
std::vector<uint8_t> TestKey() {
  std::vector<uint8_t> key(44);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// An in-memory raw connection. Reads follow a script: each step is bytes (handed out over as
// many Reads as the callers' sizes need, never joined with the next step) or an error; past the
// script every Read returns `end`. Writes are kept; `write_budget` makes the write that crosses
// it fail after writing what was left of it.
class ScriptConn final : public Conn {
 public:
  using Step = std::variant<std::vector<uint8_t>, Error>;

  // The size asked for is recorded before the script is looked at, so reads that end in an error
  // count too. A scripted error is used up by one Read, while `end` is returned again and again.
  IOResult Read(void* b, size_t n) override {
    read_sizes.push_back(n);
    if (script.empty()) return {0, end};
    if (Error* e = std::get_if<Error>(&script.front())) {
      Error err = *e;
      script.pop_front();
      return {0, err};
    }
    auto& bytes = std::get<std::vector<uint8_t>>(script.front());
    // A Read stops at the end of its step even if the caller has room for more. Tests rely on this
    // to decide exactly where the received bytes are cut.
    size_t k = std::min(n, bytes.size());
    std::memcpy(b, bytes.data(), k);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(k));
    if (bytes.empty()) script.pop_front();
    return {k, Error()};
  }
  IOResult Write(const void* b, size_t n) override {
    write_sizes.push_back(n);
    // The budget spans all writes on this connection. With 5000 left, a write of 10072 bytes keeps
    // 5000 and fails, and the next one fails with 0 bytes written.
    size_t k = std::min(n, write_budget);
    write_budget -= k;
    const auto* p = static_cast<const uint8_t*>(b);
    written.insert(written.end(), p, p + k);
    if (k < n) return {k, write_error};
    return {n, Error()};
  }
  Error Close() override {
    ++closes;
    return Error();
  }
  Addr LocalAddr() const override { return {"tcp", "10.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "10.0.0.2:2"}; }
  Error SetDeadline(std::optional<TimePoint>) override {
    ++deadlines;
    return Error();
  }
  Error SetReadDeadline(std::optional<TimePoint>) override {
    ++read_deadlines;
    return Error();
  }
  Error SetWriteDeadline(std::optional<TimePoint>) override {
    ++write_deadlines;
    return Error();
  }
  int SyscallFd() const override { return 77; }

  // Queues bytes as one step per piece of at most `piece` bytes.
  void Feed(std::span<const uint8_t> b, size_t piece = SIZE_MAX) {
    // `piece` must be at least 1, or the loop would not advance. The default SIZE_MAX ends the
    // loop after one step holding everything, and empty input queues no step.
    for (size_t i = 0; i < b.size(); i += piece) {
      size_t k = std::min(piece, b.size() - i);
      script.emplace_back(std::vector<uint8_t>(b.begin() + i, b.begin() + i + k));
    }
  }

  std::deque<Step> script;
  // Tests that must not read past their script put a telling error here in place of the end of
  // input.
  Error end = ErrEOF();
  std::vector<size_t> read_sizes;
  std::vector<uint8_t> written;
  std::vector<size_t> write_sizes;
  size_t write_budget = SIZE_MAX;
  Error write_error = Error::New("write: broken pipe");
  int closes = 0, deadlines = 0, read_deadlines = 0, write_deadlines = 0;
};

// Frames as the peer of `side` seals them, its sending counter starting at 0.
class Peer {
 public:
  // `side` is the end under test, so the crypter is made for the opposite one: Peer(ServerSide)
  // seals as the client would.
  explicit Peer(internal::Side side)
      : crypto_(NewAES128GCMRekey(side == ClientSide ? ServerSide : ClientSide, TestKey()).first) {}

  // The counter moves on with each frame, so frames from one Peer must reach the connection in the
  // order they were sealed. A new Peer starts at 0 again, which suits a new connection.
  std::vector<uint8_t> Frame(const std::vector<uint8_t>& plaintext) {
    // 24 is what a frame adds to its plaintext: 4 bytes of length, 4 of type and 16 of tag.
    std::vector<uint8_t> f(plaintext.size() + 24);
    auto [n, err] = SealFrame(*crypto_, f, plaintext);
    EXPECT_FALSE(err);
    f.resize(n);
    return f;
  }
  std::vector<uint8_t> Frames(const std::vector<std::string>& plaintexts) {
    std::vector<uint8_t> out;
    for (const std::string& p : plaintexts) {
      std::vector<uint8_t> f = Frame(Bytes(p));
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }

 private:
  std::unique_ptr<DWEXRecordCrypto> crypto_;
};

class dwexRecordConnTest : public testing::Test {
 protected:
  void SetUp() override { RegisterOnce(); }

  // The connection is built over whatever raw_ holds at this moment. A test that loops over cases
  // must therefore replace raw_ before it calls New, not after.
  ConnPtr New(internal::Side side, std::span<const uint8_t> leftover = {},
              const char* protocol = kProtocol) {
    auto [c, err] = NewConn(raw_, side, protocol, TestKey(), leftover);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  // One Read of at most n bytes, as text; "error: <text>" on failure.
  static std::string ReadOnce(Conn& c, size_t n = 1 << 20) {
    std::string s(n, '\0');
    auto [k, err] = c.Read(s.data(), n);
    if (err) {
      // Checks the contract on every use: an error comes with no bytes, and success with at least
      // one.
      EXPECT_EQ(k, 0u);
      return "error: " + err.Text();
    }
    EXPECT_GT(k, 0u);
    s.resize(k);
    return s;
  }

  // Reads until an error with reads of `n` bytes; the bytes and the error.
  static std::pair<std::string, Error> ReadAll(Conn& c, size_t n) {
    std::string out;
    std::vector<char> b(n);
    for (;;) {
      auto [k, err] = c.Read(b.data(), n);
      // Appending before looking at the error keeps any bytes that a Read might deliver together
      // with it.
      out.append(b.data(), k);
      if (err) return {out, err};
    }
  }

  std::shared_ptr<ScriptConn> raw_ = std::make_shared<ScriptConn>();
};

TEST_F(dwexRecordConnTest, RoundTripsOfManySizes) {
  std::mt19937 rng(1);
  // The sizes sit around the edges of the format. A full frame of 4096 bytes carries 4072 bytes of
  // plaintext, two carry 8144, and one raw write of 128 frames carries 128 * 4072 = 521216. One
  // byte more opens a new frame or a new batch.
  for (size_t size : {1ul, 2ul, 23ul, 4071ul, 4072ul, 4073ul, 8144ul, 8145ul, 65536ul, 521216ul,
                      521217ul, 1048576ul, 3 * 524288ul + 5}) {
    for (internal::Side writer_side : {ClientSide, ServerSide}) {
      SCOPED_TRACE(testing::Message() << size << " bytes written by side " << writer_side);
      std::string msg(size, '\0');
      for (char& c : msg) c = static_cast<char>(rng());
      // The writer gets a raw connection of its own, whose recorded bytes are then cut up and fed
      // to the reader through raw_.
      auto wire = std::make_shared<ScriptConn>();
      auto [writer, err] = NewConn(wire, writer_side, kProtocol, TestKey(), {});
      ASSERT_FALSE(err);
      auto [n, werr] = writer->Write(msg.data(), msg.size());
      ASSERT_FALSE(werr);
      ASSERT_EQ(n, size);
      // Received in pieces of random sizes, read with buffers of random sizes.
      raw_ = std::make_shared<ScriptConn>();
      for (size_t i = 0; i < wire->written.size();) {
        // Pieces of 1 to 6000 bytes end inside length fields, types and tags, and some are larger
        // than the 4096 bytes one raw read may ask for.
        size_t k = std::min<size_t>(1 + rng() % 6000, wire->written.size() - i);
        raw_->Feed(std::span(wire->written).subspan(i, k));
        i += k;
      }
      ConnPtr reader = New(writer_side == ClientSide ? ServerSide : ClientSide);
      std::string got;
      Error rerr;
      std::vector<char> b(20000);
      while (!rerr) {
        size_t want = 1 + rng() % b.size();
        auto [k, e] = reader->Read(b.data(), want);
        got.append(b.data(), k);
        rerr = e;
      }
      // Reading on to the end of input also shows that nothing follows the message.
      EXPECT_EQ(rerr, ErrEOF());
      ASSERT_EQ(got.size(), msg.size());
      EXPECT_TRUE(got == msg);
      for (size_t ask : raw_->read_sizes) EXPECT_LE(ask, 4096u);
    }
  }
}

TEST_F(dwexRecordConnTest, FrameSplitAtEveryPoint) {
  std::vector<uint8_t> wire = Peer(ServerSide).Frames({"first frame", "second"});
  // The wire is 35 + 30 = 65 bytes, so the splits run from 1 to 64. They fall within both length
  // fields, within both tags and, at 35, exactly between the frames.
  for (size_t split = 1; split < wire.size(); ++split) {
    SCOPED_TRACE(split);
    raw_ = std::make_shared<ScriptConn>();
    raw_->Feed(std::span(wire).first(split));
    raw_->Feed(std::span(wire).subspan(split));
    ConnPtr c = New(ServerSide);
    auto [got, err] = ReadAll(*c, 100);
    EXPECT_EQ(got, "first framesecond");
    EXPECT_EQ(err, ErrEOF());
  }
  // And one byte per raw read.
  raw_ = std::make_shared<ScriptConn>();
  raw_->Feed(wire, 1);
  ConnPtr c = New(ServerSide);
  EXPECT_EQ(ReadAll(*c, 100).first, "first framesecond");
}

TEST_F(dwexRecordConnTest, FramesAlreadyReceivedOpenWithoutARawRead) {
  raw_->Feed(Peer(ServerSide).Frames({"one", "two"}));
  ConnPtr c = New(ServerSide);
  EXPECT_EQ(ReadOnce(*c), "one");
  // Both frames, 27 bytes each, arrive in one raw read. The second Read must find its frame in the
  // input buffer, so the count stays at 1.
  EXPECT_EQ(raw_->read_sizes.size(), 1u);
  EXPECT_EQ(ReadOnce(*c), "two");
  EXPECT_EQ(raw_->read_sizes.size(), 1u);
}

// The frame is opened once and its plaintext handed out 7 bytes at a time: 14 full reads and one
// of 2 bytes. The connection has to hold on to what the caller has not taken yet.
TEST_F(dwexRecordConnTest, SmallBufferTakesAFrameOverSeveralReads) {
  std::string msg(100, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i);
  raw_->Feed(Peer(ClientSide).Frame(Bytes(msg)));
  ConnPtr c = New(ClientSide);
  std::string got;
  while (got.size() < msg.size()) got += ReadOnce(*c, 7);
  EXPECT_EQ(got, msg);
  EXPECT_EQ(raw_->read_sizes.size(), 1u);
}

TEST_F(dwexRecordConnTest, LeftoverBytesOpenBeforeAnyRawRead) {
  Peer peer(ServerSide);
  std::vector<uint8_t> wire = peer.Frames({"from the handshake", "next"});
  // The same Peer seals this frame, so it carries the third counter value and opens only after the
  // two frames before it.
  std::vector<uint8_t> f1 = peer.Frame(Bytes("after"));
  wire.insert(wire.end(), f1.begin(), f1.end());
  // Leftover: the first frame and part of the second; the raw connection has the rest.
  const size_t cut = 18 + 24 + 5;
  raw_->Feed(std::span(wire).subspan(cut));
  // The cut at 47 leaves the whole first frame of 42 bytes and 5 bytes of the second: its length
  // field and one byte of its type. The connection must join those 5 to what the raw connection
  // delivers.
  ConnPtr c = New(ServerSide, std::span(wire).first(cut));
  EXPECT_EQ(ReadOnce(*c), "from the handshake");
  EXPECT_TRUE(raw_->read_sizes.empty());
  EXPECT_EQ(ReadAll(*c, 100).first, "nextafter");
}

// The leftover is a frame of 20024 bytes plus 3 bytes of the next one, too few to know its length.
// The input buffer must take this unusual size and still find room for the 9024-byte frame once
// the fourth byte arrives.
TEST_F(dwexRecordConnTest, LargeLeftoverKeepsRoomForTheNextFrame) {
  Peer peer(ClientSide);
  std::vector<uint8_t> wire = peer.Frame(std::vector<uint8_t>(20000, 1));
  std::vector<uint8_t> f1 = peer.Frame(std::vector<uint8_t>(9000, 2));
  wire.insert(wire.end(), f1.begin(), f1.begin() + 3);
  raw_->Feed(std::span(f1).subspan(3));
  ConnPtr c = New(ClientSide, wire);
  auto [got, err] = ReadAll(*c, 50000);
  EXPECT_EQ(got, std::string(20000, '\1') + std::string(9000, '\2'));
  EXPECT_EQ(err, ErrEOF());
}

TEST_F(dwexRecordConnTest, EmptyFrameIsOpenedAndSkipped) {
  // A Read never returns 0 bytes without an error, and the empty frames still count.
  raw_->Feed(Peer(ServerSide).Frames({"", "", "abc", ""}));
  ConnPtr c = New(ServerSide);
  // "abc" was sealed with the third counter value. It opens only if both empty frames were really
  // decrypted, each moving the receiving counter; dropping them unopened would fail authentication
  // here.
  EXPECT_EQ(ReadOnce(*c), "abc");
  // The trailing empty frame yields nothing to return, so the Read goes on to the raw connection
  // and reports its end.
  EXPECT_EQ(ReadOnce(*c), "error: EOF");
}

TEST_F(dwexRecordConnTest, LargestFrameAndRawReadSizes) {
  // The message length also counts the 4 type bytes and the 16 tag bytes, so limit - 20 = 1048556
  // bytes of plaintext hit the limit exactly.
  std::vector<uint8_t> msg(dwexRecordLengthLimit - 20);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> frame = Peer(ServerSide).Frame(msg);
  ASSERT_EQ(LoadU32LE(frame.data()), dwexRecordLengthLimit);
  raw_->Feed(frame);
  ConnPtr c = New(ServerSide);
  auto [got, err] = ReadAll(*c, 1 << 21);
  EXPECT_EQ(got, std::string(msg.begin(), msg.end()));
  EXPECT_EQ(err, ErrEOF());
  // Each raw read asks for 4096 bytes, the last one for what the frame still lacks: room for the
  // whole frame is there as soon as its length is known.
  const size_t frame_reads = (frame.size() + 4095) / 4096;
  // The frame is 1048580 bytes: 256 raw reads of 4096 and a last one for the remaining 4, which
  // makes 257, plus the one that meets the end.
  ASSERT_EQ(raw_->read_sizes.size(), frame_reads + 1);  // and one that finds the end
  for (size_t i = 0; i + 1 < frame_reads; ++i) EXPECT_EQ(raw_->read_sizes[i], 4096u) << i;
  EXPECT_EQ(raw_->read_sizes[frame_reads - 1], frame.size() - (frame_reads - 1) * 4096);
}

TEST_F(dwexRecordConnTest, BadFramesAreStickyErrors) {
  // The frame is taken by value, so `good` stays intact for the other cases. Offset 4 is the type
  // field, right behind the length.
  auto with_type = [](std::vector<uint8_t> f, uint32_t type) {
    StoreU32LE(f.data() + 4, type);
    return f;
  };
  auto flipped = [](std::vector<uint8_t> f, size_t i) {
    f[i] ^= 1;
    return f;
  };
  auto length_only = [](uint32_t length) {
    std::vector<uint8_t> f(4 + length);
    StoreU32LE(f.data(), length);
    return f;
  };
  std::vector<uint8_t> good = Peer(ServerSide).Frame(Bytes("hello"));
  // A fresh Peer seals "hello" again with the first counter value, so its first frame is as long
  // as `good` and what follows it is "again" with the second value. Fed alone, "again" arrives
  // while the receiver still expects the first.
  std::vector<uint8_t> second = Peer(ServerSide).Frames({"hello", "again"});
  // Type 0x106 passes since its lowest byte is 6, and its frame still opens, so the tag does not
  // cover the type. 0x600 has lowest byte 0 and fails. Length 19 leaves 15 bytes behind the type,
  // one short of a tag. Offset 8 in the forged case is the first ciphertext byte.
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::string want;
  } cases[] = {
      {"type 0x106", with_type(good, 0x106), "hello"},
      {"type 7", with_type(good, 7),
       "error: received frame with incorrect message type 7, expected lower byte 6"},
      {"type 0x600", with_type(good, 0x600),
       "error: received frame with incorrect message type 1536, expected lower byte 6"},
      {"length 0", length_only(0),
       "error: received the frame length 0 smaller than the message type field size 4"},
      {"length 3", length_only(3),
       "error: received the frame length 3 smaller than the message type field size 4"},
      {"ciphertext shorter than a tag", with_type(length_only(19), 6),
       "error: message authentication failed"},
      {"forged ciphertext", flipped(good, 8), "error: message authentication failed"},
      {"forged tag", flipped(good, good.size() - 1), "error: message authentication failed"},
      {"out of order", std::vector<uint8_t>(second.begin() + good.size(), second.end()),
       "error: message authentication failed"},
      {"other direction", Peer(ClientSide).Frame(Bytes("hello")),
       "error: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_ = std::make_shared<ScriptConn>();
    raw_->Feed(c.wire);
    // A valid frame waits behind the bad one. A failed frame does not move the receiving counter,
    // so this one would open if the connection read on; getting the old error again shows that it
    // does not.
    raw_->Feed(good);
    ConnPtr conn = New(ServerSide);
    EXPECT_EQ(ReadOnce(*conn), c.want);
    if (c.want.starts_with("error: ")) {
      // The stream position means nothing now: the same error, without reading on.
      size_t reads = raw_->read_sizes.size();
      EXPECT_EQ(ReadOnce(*conn), c.want);
      EXPECT_EQ(raw_->read_sizes.size(), reads);
    }
  }
}

// The length arrives in two halves, so exactly two raw reads are due. A third would return the
// error set as `end` in place of the limit error.
TEST_F(dwexRecordConnTest, LengthLimitFromTheLengthBytesAlone) {
  for (uint32_t length : {dwexRecordLengthLimit + 1, UINT32_MAX}) {
    SCOPED_TRACE(length);
    raw_ = std::make_shared<ScriptConn>();
    uint8_t field[4];
    StoreU32LE(field, length);
    raw_->Feed(std::span<const uint8_t>(field).first(2));
    raw_->Feed(std::span<const uint8_t>(field).subspan(2));
    raw_->end = Error::New("read past the length field");
    ConnPtr c = New(ClientSide);
    EXPECT_EQ(ReadOnce(*c), "error: received the frame length " + std::to_string(length) +
                                " larger than the limit 1048576");
    EXPECT_EQ(raw_->read_sizes.size(), 2u);
  }
}

// Each frame is 29 bytes. The first timeout comes after 10 bytes; the next 20 complete "hello" and
// bring 1 byte of the second frame. Unlike a bad frame, a raw error does not stick: the next Read
// carries on with the bytes already held.
TEST_F(dwexRecordConnTest, RawReadErrorsPassThroughAndLoseNothing) {
  std::vector<uint8_t> wire = Peer(ServerSide).Frames({"hello", "world"});
  raw_->Feed(std::span(wire).first(10));
  raw_->script.emplace_back(ErrDeadline());
  raw_->Feed(std::span(wire).subspan(10, 20));
  raw_->script.emplace_back(ErrDeadline());
  raw_->Feed(std::span(wire).subspan(30, 10));
  ConnPtr c = New(ServerSide);
  EXPECT_EQ(ReadOnce(*c), "error: i/o timeout");
  EXPECT_EQ(ReadOnce(*c), "hello");
  EXPECT_EQ(ReadOnce(*c), "error: i/o timeout");
  // The input ends inside the second frame: the raw connection's end, as it is.
  EXPECT_EQ(ReadOnce(*c), "error: EOF");
}

TEST_F(dwexRecordConnTest, WriteFramesAndBatches) {
  // Each frame adds 24 bytes, so 4073 bytes become 4096 + 25 = 4121 in one write. For 1048576, two
  // batches carry 2 * 521216 bytes and 6144 are left: 4072 + 2072, sealed as 4096 + 2096 = 6192.
  // An empty write makes no frame and no raw write.
  struct Case {
    size_t n;
    std::vector<size_t> writes;
  } cases[] = {
      {0, {}},
      {1, {25}},
      {4072, {4096}},
      {4073, {4121}},
      {521216, {524288}},
      {521217, {524288, 25}},
      {1048576, {524288, 524288, 6192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    raw_ = std::make_shared<ScriptConn>();
    ConnPtr conn = New(ClientSide);
    std::vector<uint8_t> msg(c.n, 0x11);
    auto [k, err] = conn->Write(msg.data(), msg.size());
    EXPECT_FALSE(err);
    EXPECT_EQ(k, c.n);
    EXPECT_EQ(raw_->write_sizes, c.writes);
    // Every frame but the last is full; each has type 6.
    std::span<const uint8_t> rest = raw_->written;
    size_t plaintext = 0;
    while (!rest.empty()) {
      FramedMsg m = ParseFramedMsg(rest, dwexRecordLengthLimit);
      ASSERT_FALSE(m.err);
      ASSERT_FALSE(m.frame.empty());
      EXPECT_EQ(LoadU32LE(m.frame.data() + 4), 6u);
      // Taking 24 off each frame gives its share of plaintext; the sum must come to all that was
      // written.
      plaintext += m.frame.size() - 24;
      rest = m.rest;
      if (!rest.empty()) {
        EXPECT_EQ(m.frame.size(), 4096u);
      }
    }
    EXPECT_EQ(plaintext, c.n);
  }
}

TEST_F(dwexRecordConnTest, WriteFailures) {
  // Only plaintext whose whole frame went out is reported, because the peer cannot open a cut one.
  // With 5000 bytes written, one frame of 4096 is complete, which gives 4072. In the second batch,
  // 10000 bytes hold two whole frames, so 8144 is added to the first batch's 521216.
  struct Case {
    const char* name;
    size_t n;
    size_t budget;
    size_t want;  // bytes reported written
  } cases[] = {
      {"first frame cut", 5000, 100, 0},
      {"second frame cut", 10000, 5000, 4072},
      {"all full frames through", 10000, 8192, 8144},
      {"in the second batch", 1048576, 524288 + 10000, 521216 + 2 * 4072},
      {"at the second batch", 1048576, 524288, 521216},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw_ = std::make_shared<ScriptConn>();
    raw_->write_budget = c.budget;
    ConnPtr conn = New(ClientSide);
    std::vector<uint8_t> msg(c.n);
    auto [k, err] = conn->Write(msg.data(), msg.size());
    EXPECT_EQ(err.Text(), "write: broken pipe");
    EXPECT_EQ(k, c.want);
  }
}

TEST_F(dwexRecordConnTest, WriteStopsWhenTheSendingCounterRunsOut) {
  // 128 frames are left: the first batch goes out, the second cannot be sealed.
  ConnPtr conn = New(ClientSide, {}, kNearEndProtocol);
  std::vector<uint8_t> msg(1048576);
  // The message needs 258 frames. The count returned covers the first batch, which had already
  // gone out when sealing failed, and no part of the second reaches the raw connection.
  auto [k, err] = conn->Write(msg.data(), msg.size());
  EXPECT_EQ(err, errInvalidCounter());
  EXPECT_EQ(k, 521216u);
  EXPECT_EQ(raw_->write_sizes, std::vector<size_t>{524288});
  // Exhaustion lasts: even a single byte needs a frame of its own, and no counter value is left
  // for it.
  auto [k2, err2] = conn->Write(msg.data(), 1);
  EXPECT_EQ(err2, errInvalidCounter());
  EXPECT_EQ(k2, 0u);
}

TEST_F(dwexRecordConnTest, NewConnAndRegisterProtocolErrors) {
  auto [c1, e1] = NewConn(raw_, ClientSide, "DWEXRP_UNKNOWN", TestKey(), {});
  EXPECT_EQ(c1, nullptr);
  EXPECT_EQ(e1.Text(), "negotiated unknown next_protocol \"DWEXRP_UNKNOWN\"");
  auto [c2, e2] = NewConn(raw_, ClientSide, kProtocol, std::vector<uint8_t>(43), {});
  EXPECT_EQ(c2, nullptr);
  EXPECT_EQ(e2.Text(), "protocol \"DWEXRP_GCM_AES128_REKEY\": dwex/conn: invalid key size 43");
  // The protocol name is wrapped around the factory's error, so a caller can still reach the typed
  // KeySizeError by unwrapping once.
  EXPECT_NE(e2.Unwrap().As<KeySizeError>(), nullptr);
  // SetUp has already registered this name. The duplicate is refused even though the factory is
  // the same one.
  EXPECT_EQ(RegisterProtocol(kProtocol, NewAES128GCMRekey).Text(),
            "protocol DWEXRP_GCM_AES128_REKEY is already registered");
}

TEST_F(dwexRecordConnTest, ForwardsToTheRawConnection) {
  ConnPtr c = New(ClientSide);
  EXPECT_EQ(c->LocalAddr().address, "10.0.0.1:1");
  EXPECT_EQ(c->RemoteAddr().address, "10.0.0.2:2");
  // 77 is the fixed number ScriptConn returns, so it can only have come from the raw connection.
  EXPECT_EQ(c->SyscallFd(), 77);
  EXPECT_FALSE(c->SetDeadline(std::nullopt));
  EXPECT_FALSE(c->SetReadDeadline(std::nullopt));
  EXPECT_FALSE(c->SetWriteDeadline(std::nullopt));
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(raw_->deadlines + raw_->read_deadlines + raw_->write_deadlines, 3);
  EXPECT_EQ(raw_->closes, 1);
}

// Over TCP on loopback: each side writes while the other reads, both ways at once.
TEST(dwexRecordConnTCPTest, ConcurrentReadAndWriteBothWays) {
  RegisterOnce();
  // Plain variables, not structured bindings: the threads' lambdas capture them.
  std::pair<std::unique_ptr<Listener>, Error> listen = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(listen.second);
  Listener* listener = listen.first.get();
  std::pair<ConnPtr, Error> accepted;
  // Accept waits for a connection, so it runs beside the dial. `accepted` belongs to that thread
  // until the join, and is read only afterwards.
  std::thread accept([&] { accepted = listener->Accept(); });
  std::pair<ConnPtr, Error> dialed = DialTCP(Background(), listener->ListenAddr().address);
  accept.join();
  ASSERT_FALSE(dialed.second);
  ASSERT_FALSE(accepted.second);
  std::pair<ConnPtr, Error> c = NewConn(dialed.first, ClientSide, kProtocol, TestKey(), {});
  std::pair<ConnPtr, Error> s = NewConn(accepted.first, ServerSide, kProtocol, TestKey(), {});
  ASSERT_FALSE(c.second);
  ASSERT_FALSE(s.second);
  Conn* client = c.first.get();
  Conn* server = s.first.get();
  EXPECT_EQ(client->SyscallFd(), dialed.first->SyscallFd());

  constexpr size_t kTotal = 4 << 20;
  // Each byte follows from its position in the stream and the salt, so the reader can check
  // without a copy of what was sent. The salts differ between the directions, so data that came
  // back to its own sender would not match.
  auto pattern = [](size_t i, int salt) { return static_cast<char>(i * 131 + salt); };
  auto writer = [&](Conn& c, int salt) {
    std::mt19937 rng(salt);
    std::string chunk;
    for (size_t sent = 0; sent < kTotal;) {
      // Chunks of 1 to 200000 bytes cover writes of one frame and of many, and the last one is
      // trimmed to end exactly at kTotal.
      size_t n = std::min<size_t>(1 + rng() % 200000, kTotal - sent);
      chunk.resize(n);
      for (size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i, salt);
      auto [k, err] = c.Write(chunk.data(), n);
      ASSERT_FALSE(err) << err.Text();
      ASSERT_EQ(k, n);
      sent += n;
    }
  };
  auto reader = [&](Conn& c, int salt, size_t* matched) {
    std::vector<char> b(70000);
    size_t got = 0;
    // The reader stops by count, not at the end of input, because the connections stay open until
    // all the threads are joined.
    while (got < kTotal) {
      auto [k, err] = c.Read(b.data(), b.size());
      ASSERT_FALSE(err) << err.Text();
      for (size_t i = 0; i < k; ++i) {
        // Leaving early keeps *matched at 0, so a wrong byte shows up in the final comparison with
        // kTotal.
        if (b[i] != pattern(got + i, salt)) return;
      }
      got += k;
    }
    *matched = got;
  };
  size_t at_server = 0, at_client = 0;
  // Each connection is used by one writing and one reading thread, the most a crypter allows: its
  // sending and receiving halves may run side by side, but neither may be shared.
  std::thread t1([&] { writer(*client, 1); });
  std::thread t2([&] { writer(*server, 2); });
  std::thread t3([&] { reader(*server, 1, &at_server); });
  std::thread t4([&] { reader(*client, 2, &at_client); });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_EQ(at_server, kTotal);
  EXPECT_EQ(at_client, kTotal);
  client->Close();
  server->Close();
  listener->Close();
}

}  // namespace
}  // namespace zarn::credentials::dwex::conn
