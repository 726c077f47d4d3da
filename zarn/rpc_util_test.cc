// SPDX-License-Identifier: Apache-2.0
#include "zarn/rpc_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zarn/encoding/proto/proto.h"
#include "zarn/internal/transport/connection_error.h"
#include "zarn/vantle/rpc/status.pb.h"

namespace zarn {
namespace {

using ::testing::HasSubstr;

// --- Fixture helpers -------------------------------------------------------------------------

// Serves scripted bytes in pieces of at most `piece` bytes, then a final error (ErrEOF by
// default); when it lends, also as views of its own buffer. Records how much it was asked for.
class ScriptedReader final : public Reader {
 public:
  // With the default piece of SIZE_MAX the only bounds are the request and what is left. A piece
  // of 0 must not be passed: reads would then return no bytes and no error for as long as data
  // remains.
  explicit ScriptedReader(std::string data, size_t piece = SIZE_MAX, Error end = ErrEOF(),
                          bool lends = false)
      : data_(std::move(data)), piece_(piece), end_(std::move(end)), lends_(lends) {}

  bool HasViews() const override { return lends_; }
  IOResult ReadView(const char** p, size_t n) override {
    // A reader that does not lend leaves this call to the base class, so such a test exercises the
    // Read path or whatever the base does in its place.
    if (!lends_) return Reader::ReadView(p, n);
    // An empty request succeeds even at the end of the data, so the final error is reported only
    // to a caller that really wants bytes.
    if (n == 0) return {0, Error()};
    // The final error comes alone, not together with the last bytes, and is repeated on every
    // later nonempty request.
    if (off_ == data_.size()) return {0, end_};
    // With 10 bytes left and a piece of 4, requests of 8 yield 4, 4 and 2 bytes, and the next one
    // gets the final error.
    const size_t k = std::min({n, piece_, data_.size() - off_});
    *p = data_.data() + off_;
    // Views and copies advance the same offset, so a caller may mix both kinds of read and still
    // see each byte once.
    off_ += k;
    return {k, Error()};
  }

  IOResult Read(void* buf, size_t n) override {
    // The request is recorded before it is cut down to the piece size, so this shows how large a
    // buffer the caller offered rather than how much it got. ReadView does not record, so the
    // figure means something only for copying reads.
    max_request_ = std::max(max_request_, n);
    if (n == 0) return {0, Error()};
    if (off_ == data_.size()) return {0, end_};
    const size_t k = std::min({n, piece_, data_.size() - off_});
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return {k, Error()};
  }

  size_t consumed() const { return off_; }
  size_t max_request() const { return max_request_; }

 private:
  // Lent views point straight into this string, so it must stay unmodified and the reader must
  // outlive every view taken from it.
  std::string data_;
  size_t piece_;
  Error end_;
  bool lends_;
  size_t off_ = 0;
  size_t max_request_ = 0;
};

// The receive side's view of a transport stream.
struct FakeStream {
  // Counting the calls lets a test prove that the encoding was not consulted at all, which the
  // returned string alone could not show.
  std::string RecvCompress() {
    ++recv_compress_calls;
    return encoding;
  }
  std::string encoding;
  int recv_compress_calls = 0;
};

// Builds the five-byte prefix by hand, independently of the code under test: the format byte, then
// the length with its most significant byte first. Each cast keeps the low eight bits, so 4194305
// (0x00400001) becomes 00 40 00 01.
std::string prefix(uint8_t format, uint32_t length) {
  std::string h(5, '\0');
  h[0] = static_cast<char>(format);
  h[1] = static_cast<char>(length >> 24);
  h[2] = static_cast<char>(length >> 16);
  h[3] = static_cast<char>(length >> 8);
  h[4] = static_cast<char>(length);
  return h;
}

// The length is taken from the body, so a frame built here is consistent; tests that need a false
// length call prefix directly. The cast to 32 bits requires a body below 4 GiB.
std::string frame(uint8_t format, const std::string& body) {
  return prefix(format, static_cast<uint32_t>(body.size())) + body;
}

const baseCodec* protoCodec() {
  // Init comes before the lookup so that a test can run alone or in any order without relying on
  // another test to have registered the codec.
  encoding::proto::Init();
  return encoding::GetCodec("proto");
}

// Both fields are set to non-default values, so the encoded form is not empty even when the text
// is; a default Status, by contrast, serialises to zero bytes.
vantle::rpc::Status sampleMessage(const std::string& text) {
  vantle::rpc::Status m;
  m.set_code(5);
  m.set_message(text);
  return m;
}

// The two directions fail with different texts, "boom" and "bang", so an expected message also
// shows which of them was called.
class FailingCodec final : public baseCodec {
 public:
  std::pair<std::string, Error> Marshal(const google::protobuf::Message&) const override {
    return {std::string(), Error::New("boom")};
  }
  std::string Name() const override { return "failing"; }
  Error Unmarshal(std::string_view, google::protobuf::Message*) const override {
    return Error::New("bang");
  }
};

// A registry compressor whose "compression" is 'R' followed by the input reversed.
class ReverseCompressor final : public encoding::Compressor {
 public:
  // Reversal needs the last byte first, so Write can only collect and nothing reaches the
  // destination until Close. Code that forgets to close this writer ends up with an empty payload.
  class Writer final : public encoding::WriteCloser {
   public:
    // Holds a reference, so the destination must outlive this writer.
    explicit Writer(zarn::Writer& out) : out_(out) {}
    IOResult Write(const void* buf, size_t n) override {
      data_.append(static_cast<const char*>(buf), n);
      return {n, Error()};
    }
    Error Close() override {
      // For "abc" this gives "Rcba". The collected data is not cleared, so a second Close would
      // write the whole result again.
      std::string r = "R" + std::string(data_.rbegin(), data_.rend());
      return out_.Write(r.data(), r.size()).second;
    }

   private:
    zarn::Writer& out_;
    std::string data_;
  };
  // Inside the outer class this name hides the namespace's own Reader, which is why the base class
  // and the signatures below spell out zarn::Reader.
  class Reader final : public zarn::Reader {
   public:
    explicit Reader(std::string plain) : plain_(std::move(plain)) {}
    IOResult Read(void* buf, size_t n) override {
      if (plain_.empty()) return {0, ErrEOF()};
      const size_t k = std::min(n, plain_.size());
      std::memcpy(buf, plain_.data(), k);
      plain_.erase(0, k);
      return {k, Error()};
    }

   private:
    std::string plain_;
  };

  std::pair<std::unique_ptr<encoding::WriteCloser>, Error> Compress(
      zarn::Writer& w) const override {
    if (fail_compress) return {nullptr, Error::New("no writer")};
    return {std::make_unique<Writer>(w), Error()};
  }
  // Drains the whole source at once, because the first plain byte is the last one on the wire. The
  // reader it returns owns its text and no longer depends on the source.
  std::pair<std::unique_ptr<zarn::Reader>, Error> Decompress(zarn::Reader& r) const override {
    std::string all;
    char buf[256];
    while (true) {
      auto [n, err] = r.Read(buf, sizeof buf);
      // Bytes are appended before the error is looked at, so data delivered together with an error
      // is kept. Any error ends the loop, not just the end of the stream.
      all.append(buf, n);
      if (err) break;
    }
    if (all.empty() || all[0] != 'R') return {nullptr, Error::New("not reversed")};
    // Reading backwards puts the marker last, and stopping one short of rend drops it: "Rolleh"
    // reversed is "helloR", which leaves "hello".
    return {std::make_unique<Reader>(std::string(all.rbegin(), all.rend() - 1)), Error()};
  }
  std::string Name() const override { return "reverse"; }

  bool fail_compress = false;
};

// A registry compressor whose compressed form is a decimal count of 'x' bytes; its reader
// hands out that many, counting what was taken (a decompression bomb when the count is large).
class ExpandCompressor final : public encoding::Compressor {
 public:
  class Reader final : public zarn::Reader {
   public:
    // The counter belongs to the compressor that made this reader, so that compressor must outlive
    // it.
    Reader(uint64_t left, uint64_t* taken) : left_(left), taken_(taken) {}
    IOResult Read(void* buf, size_t n) override {
      if (left_ == 0) return {0, ErrEOF()};
      // The minimum is taken in 64 bits and narrowed afterwards; the result is at most n, so the
      // cast loses nothing even if the remaining count would not fit in size_t.
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
      std::memset(buf, 'x', k);
      left_ -= k;
      *taken_ += k;
      return {k, Error()};
    }

   private:
    uint64_t left_;
    uint64_t* taken_;
  };
  std::pair<std::unique_ptr<encoding::WriteCloser>, Error> Compress(zarn::Writer&) const override {
    return {nullptr, Error::New("not for sending")};
  }
  std::pair<std::unique_ptr<zarn::Reader>, Error> Decompress(zarn::Reader& r) const override {
    char buf[32];
    std::string text;
    while (true) {
      auto [k, rerr] = r.Read(buf, sizeof buf);
      text.append(buf, k);
      if (rerr) break;
    }
    // The text must be a decimal number, since std::stoull throws on input without digits. The
    // reader produces bytes as they are asked for, so a huge count costs no memory by itself.
    return {std::make_unique<Reader>(std::stoull(text), &taken), Error()};
  }
  std::string Name() const override { return "expand"; }

  // Mutable because Decompress is const yet hands out a pointer to it. It adds up over every
  // reader made by this object and is not reset, so a test that checks it needs a fresh
  // compressor.
  mutable uint64_t taken = 0;
};

// A legacy pair whose compressed form is 'L' followed by the input.
class LegacyCompressor final : public Compressor {
 public:
  // The whole input and output pass through in one call, unlike the registry compressor, which
  // writes through a stream and has to be closed.
  Error Do(Writer& w, std::string_view data) override {
    if (fail) return Error::New("legacy failed");
    std::string out = "L" + std::string(data);
    return w.Write(out.data(), out.size()).second;
  }
  std::string Type() const override { return "legacy"; }
  bool fail = false;
};

class LegacyDecompressor final : public Decompressor {
 public:
  // Returns the complete expanded text and takes no limit, so a caller can compare its size with a
  // maximum only after the expansion has been done.
  std::pair<std::string, Error> Do(Reader& r) override {
    std::string all;
    char buf[64];
    while (true) {
      auto [n, err] = r.Read(buf, sizeof buf);
      all.append(buf, n);
      if (err) break;
    }
    if (all.empty() || all[0] != 'L') return {std::string(), Error::New("not legacy")};
    std::string out;
    // The marker is left out of each copy: with repeat at 3, "Lab" becomes "ababab".
    for (int i = 0; i < repeat; ++i) out += all.substr(1);
    return {out, Error()};
  }
  std::string Type() const override { return "legacy"; }
  // How many copies of its input the decompressed form is (a crude expansion).
  int repeat = 1;
};

void expectStatus(const Error& err, codes::Code code, const std::string& msg) {
  // A fatal assertion returns from this helper alone, so the calling test carries on after it. It
  // also keeps the status checks below from running on an empty error.
  ASSERT_TRUE(err);
  auto [st, ok] = status::FromError(err);
  // The flag tells whether the error really carries a status, which separates a mapped error from
  // a plain one with the same text.
  EXPECT_TRUE(ok) << err.Text();
  EXPECT_EQ(st.Code(), code) << err.Text();
  EXPECT_EQ(st.Message(), msg);
}

// --- Reading frames --------------------------------------------------------------------------

TEST(ParserTest, FramesRoundTripAcrossEveryReadSize) {
  const baseCodec* codec = protoCodec();
  std::string wire;
  // The three sizes cover an ordinary message, one with no body at all (just a prefix on the
  // wire), and one of over 70000 bytes that needs many reads at the smaller piece sizes.
  std::vector<vantle::rpc::Status> sent = {sampleMessage("first"), vantle::rpc::Status(),
                                           sampleMessage(std::string(70000, 'q'))};
  for (const auto& m : sent) {
    auto [hdr, payload, data, err] = prepareMsg(m, codec, nullptr, nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(hdr[0], 0);
    EXPECT_EQ(payload, data);  // uncompressed: one shared buffer
    wire += hdr + *payload;
  }
  // A reader that lends its bytes is read through views: the prefix as well, and the message
  // too when no statistics want a copy of it.
  for (bool lends : {false, true}) {
    for (bool stats : {true, false}) {
      for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{4096}, SIZE_MAX}) {
        SCOPED_TRACE(testing::Message()
                     << "lends " << lends << " stats " << stats << " piece " << piece);
        ScriptedReader r(wire, piece, ErrEOF(), lends);
        FakeStream s;
        // One parser reads all the frames, so consuming a byte too many or too few in one of them
        // would break the next.
        parser p(&r);
        for (const auto& want : sent) {
          // The target starts out filled, so decoding must replace its old contents. The empty
          // second message shows this best: without a reset, "stale" would survive.
          vantle::rpc::Status got = sampleMessage("stale");
          payloadInfo pi;
          ASSERT_FALSE(recv(&p, codec, s, nullptr, &got, defaultClientMaxReceiveMessageSize,
                            stats ? &pi : nullptr, nullptr));
          EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
          if (stats) {
            // The wire length counts the message body and leaves out the five prefix bytes.
            EXPECT_EQ(pi.wireLength, static_cast<int64_t>(want.ByteSizeLong()));
            EXPECT_EQ(pi.uncompressedBytes, want.SerializeAsString());
          }
        }
        vantle::rpc::Status extra;
        // After the last frame the reader stands exactly on a boundary, so the result is the plain
        // end of stream rather than the unexpected one.
        EXPECT_EQ(recv(&p, codec, s, nullptr, &extra, defaultClientMaxReceiveMessageSize, nullptr,
                       nullptr),
                  ErrEOF());
      }
    }
  }
}

TEST(ParserTest, EndsOfStream) {
  const std::string good = frame(0, "hello");
  // A clean end before a prefix is the end of the message sequence, not a failure.
  {
    ScriptedReader r("");
    parser p(&r);
    auto [pf, msg, err] = p.recvMsg(100);
    EXPECT_EQ(err, ErrEOF());
    EXPECT_EQ(toRPCErr(err), ErrEOF());
  }
  // Every cut inside a frame is an unexpected end, Internal once mapped, whether the bytes are
  // copied or lent (in one piece or byte by byte).
  struct Way {
    bool lends;
    size_t piece;
  };
  for (Way w : {Way{false, SIZE_MAX}, Way{true, SIZE_MAX}, Way{true, 1}}) {
    // The frame is 10 bytes long. Cuts 1 to 4 fall inside the prefix, 5 leaves a full prefix
    // without a body, and 6 to 9 fall inside the body; 10 would be a whole frame and is left out.
    for (size_t cut = 1; cut < good.size(); ++cut) {
      SCOPED_TRACE(testing::Message()
                   << "lends " << w.lends << " piece " << w.piece << " cut " << cut);
      ScriptedReader r(good.substr(0, cut), w.piece, ErrEOF(), w.lends);
      parser p(&r);
      auto [pf, msg, err] = p.recvMsg(100);
      EXPECT_EQ(err, ErrUnexpectedEOF());
      expectStatus(toRPCErr(err), codes::Code::Internal, "unexpected EOF");
    }
    ScriptedReader empty("", w.piece, ErrEOF(), w.lends);
    parser pe(&empty);
    EXPECT_EQ(std::get<2>(pe.recvMsg(100)), ErrEOF());
    // Another read error comes back as it is.
    Error broken = Error::New("connection reset");
    // The cuts place the failure before the prefix, within it and within the body. In none of them
    // may the error be turned into an end of stream.
    for (size_t cut : {size_t{0}, size_t{3}, size_t{7}}) {
      ScriptedReader r(good.substr(0, cut), w.piece, broken, w.lends);
      parser p(&r);
      EXPECT_EQ(std::get<2>(p.recvMsg(100)), broken);
    }
  }
}

TEST(ParserTest, SizeLimit) {
  // A length equal to the limit is accepted.
  {
    ScriptedReader r(frame(0, std::string(10, 'a')));
    parser p(&r);
    auto [pf, msg, err] = p.recvMsg(10);
    EXPECT_FALSE(err);
    EXPECT_EQ(msg, std::string(10, 'a'));
  }
  // One more is refused before a single message byte is read.
  {
    ScriptedReader r(frame(0, std::string(11, 'a')));
    parser p(&r);
    auto [pf, msg, err] = p.recvMsg(10);
    expectStatus(err, codes::Code::ResourceExhausted,
                 "zarn: received message larger than max (11 vs. 10)");
    // Just the prefix has been taken, so the 11 bytes of the body were neither read nor skipped;
    // the reader is not at a frame boundary after this error.
    EXPECT_EQ(r.consumed(), headerLen);
  }
  // The default client limit, with only the prefix on the wire.
  {
    // This is one more than 4 * 1024 * 1024. As no body follows, reading before checking would
    // give an unexpected end instead of the size error.
    ScriptedReader r(prefix(0, 4194305));
    parser p(&r);
    expectStatus(std::get<2>(p.recvMsg(defaultClientMaxReceiveMessageSize)),
                 codes::Code::ResourceExhausted,
                 "zarn: received message larger than max (4194305 vs. 4194304)");
  }
  // The largest length the field holds, with the largest limit.
  {
    // The length has its top bit set, so it has to be handled as unsigned: 4294967295 passes the
    // limit, and the failure comes from the three bytes that did arrive being too few.
    ScriptedReader r(prefix(0, UINT32_MAX) + "abc");
    parser p(&r);
    EXPECT_EQ(std::get<2>(p.recvMsg(INT64_MAX)), ErrUnexpectedEOF());
  }
}

TEST(ParserTest, AnnouncedLengthIsNotReservedBeforeItsBytesArrive) {
  // A peer announces 2 GiB under a large limit and sends 100 bytes.
  ScriptedReader r(prefix(0, 2147483648u) + std::string(100, 'z'));
  parser p(&r);
  // The limit of 2^40 lets the announced 2^31 bytes through, so the size check does not hide what
  // is tested here.
  EXPECT_EQ(std::get<2>(p.recvMsg(int64_t{1} << 40)), ErrUnexpectedEOF());
  // The largest single request stands in for the size of the buffer. It stays within 64 KiB
  // although 2 GiB were announced, so memory has to grow with the data received. This works
  // because the reader does not lend and every read is recorded.
  EXPECT_LE(r.max_request(), size_t{64 * 1024});
}

TEST(ParserTest, LargeBodyArrivingInPiecesIsIntact) {
  std::string body(3 * 1024 * 1024 + 7, '\0');
  // The product alone would repeat every 256 bytes. Adding i >> 9 shifts the pattern every 512
  // bytes, so a block that was moved, swapped or doubled is likely to show up in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + (i >> 9));
  // The piece size divides neither the body nor a power of two, so reads end at uneven offsets.
  // The small second frame shows that the large one was consumed exactly.
  ScriptedReader r(frame(1, body) + frame(0, "next"), 7777);
  parser p(&r);
  auto [pf, msg, err] = p.recvMsg(defaultClientMaxReceiveMessageSize);
  ASSERT_FALSE(err);
  // The parser hands back the format byte and the raw body; the flag says compressed, but
  // decompression is left to the layer above.
  EXPECT_EQ(pf, compressionMade);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 3 MiB.
  EXPECT_TRUE(msg == body);
  auto [pf2, msg2, err2] = p.recvMsg(defaultClientMaxReceiveMessageSize);
  EXPECT_FALSE(err2);
  EXPECT_EQ(msg2, "next");
}

// --- Payload format and decompression --------------------------------------------------------

TEST(RecvTest, PayloadFormatChecks) {
  struct Case {
    uint8_t format;
    std::string encoding;
    // Says whether a decompressor is available. It matters only for format 1 with a real encoding
    // name, as the rows with format 0 and with unknown formats show.
    bool compressor;
    codes::Code code;  // OK: accepted
    std::string msg;
  } cases[] = {
      {0, "", false, codes::Code::OK, ""},
      {0, "gzip", false, codes::Code::OK, ""},
      {2, "", false, codes::Code::Internal, "zarn: received unexpected payload format 2"},
      {255, "gzip", true, codes::Code::Internal, "zarn: received unexpected payload format 255"},
      {1, "", true, codes::Code::Internal,
       "zarn: compressed flag set with identity or empty encoding"},
      {1, "identity", true, codes::Code::Internal,
       "zarn: compressed flag set with identity or empty encoding"},
      {1, "gzip", false, codes::Code::Unimplemented,
       "zarn: Decompressor is not installed for zarn-encoding \"gzip\""},
      {1, "gzip", true, codes::Code::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.format} << " " << c.encoding << " " << c.compressor);
    status::Status st = checkRecvPayload(c.format, c.encoding, c.compressor);
    EXPECT_EQ(st.Code(), c.code);
    EXPECT_EQ(st.Message(), c.msg);
  }

  // Through recvAndDecompress, with the stream's own announced encoding.
  ScriptedReader r(frame(1, "zzz") + frame(2, "x"));
  FakeStream s{"gzip"};
  parser p(&r);
  payloadInfo pi;
  // Neither kind of decompressor is given, so the first frame is refused for its flag, after its
  // body has been read.
  auto [d, err] = recvAndDecompress(&p, s, nullptr, 100, &pi, nullptr);
  expectStatus(err, codes::Code::Unimplemented,
               "zarn: Decompressor is not installed for zarn-encoding \"gzip\"");
  EXPECT_EQ(pi.wireLength, 3);
  // The second frame is parsed correctly after the first one was refused, which shows that a
  // payload format error leaves the reader at the next frame.
  auto [d2, err2] = recvAndDecompress(&p, s, nullptr, 100, nullptr, nullptr);
  expectStatus(err2, codes::Code::Internal, "zarn: received unexpected payload format 2");
}

TEST(RecvTest, AnnouncedEncodingIsAskedOnlyOnceAFrameArrived) {
  ScriptedReader r("");
  FakeStream s{"gzip"};
  parser p(&r);
  auto [d, err] = recvAndDecompress(&p, s, nullptr, 100, nullptr, nullptr);
  EXPECT_EQ(err, ErrEOF());
  EXPECT_EQ(s.recv_compress_calls, 0);
}

TEST(PickDecompressorTest, ByTheAnnouncedEncoding) {
  // The registry is shared by the whole process, so this name stays registered for tests that run
  // later.
  encoding::RegisterCompressor(std::make_shared<ReverseCompressor>());
  const encoding::Compressor* reverse = encoding::GetCompressor("reverse");
  ASSERT_NE(reverse, nullptr);
  LegacyDecompressor legacy;
  struct Case {
    std::string ct;
    Decompressor* wantDc;
    const encoding::Compressor* wantDecomp;
  };
  const std::vector<Case> cases = {
      {"", nullptr, nullptr},                // nothing announced
      {"identity", nullptr, nullptr},        // no compression
      {"legacy", &legacy, nullptr},          // the channel's own decompressor is of that type
      {"reverse", nullptr, reverse},         // else the registered one
      {"not-registered", nullptr, nullptr},  // none: the payload check reports it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ct);
    // This argument goes both ways: it enters as the channel's own decompressor and is set to null
    // when its type does not match the encoding. Both pointers are therefore set up again for each
    // case.
    Decompressor* dc = &legacy;
    const encoding::Compressor* decomp = nullptr;
    pickDecompressor(c.ct, &dc, &decomp);
    EXPECT_EQ(dc, c.wantDc);
    EXPECT_EQ(decomp, c.wantDecomp);
  }
}

TEST(RecvTest, DecompressionWithEitherKindOfDecompressor) {
  ReverseCompressor reverse;
  LegacyDecompressor legacy;
  // Registry decompressor.
  {
    ScriptedReader r(frame(1, "Rolleh"));
    FakeStream s{"reverse"};
    parser p(&r);
    payloadInfo pi;
    auto [d, err] = recvAndDecompress(&p, s, nullptr, 100, &pi, &reverse);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(d, "hello");
    // Six bytes came over the wire, marker included, while the text has five; the wire length is
    // that of the compressed form.
    EXPECT_EQ(pi.wireLength, 6);
  }
  // The legacy one is preferred when both are given.
  {
    ScriptedReader r(frame(1, "Lhello"));
    FakeStream s{"legacy"};
    parser p(&r);
    // The registry decompressor would reject this body for lack of its 'R', so success proves that
    // the legacy one was used.
    auto [d, err] = recvAndDecompress(&p, s, &legacy, 100, nullptr, &reverse);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(d, "hello");
  }
  // Failures of either.
  for (bool useLegacy : {false, true}) {
    // The body starts with neither marker, so the same bytes make both decompressors fail.
    ScriptedReader r(frame(1, "garbage"));
    FakeStream s{"x"};
    parser p(&r);
    auto [d, err] = recvAndDecompress(&p, s, useLegacy ? &legacy : nullptr, 100, nullptr,
                                      useLegacy ? nullptr : &reverse);
    expectStatus(err, codes::Code::Internal,
                 std::string("zarn: failed to decompress the received message ") +
                     (useLegacy ? "not legacy" : "not reversed"));
  }
  // Decompressed bytes over the limit.
  {
    legacy.repeat = 3;
    // The compressed body is 35 bytes and passes the limit of 100; the 34 letters tripled make
    // 102, so the limit has to be applied to the output as well.
    ScriptedReader r(frame(1, "L" + std::string(34, 'a')));
    FakeStream s{"legacy"};
    parser p(&r);
    auto [d, err] = recvAndDecompress(&p, s, &legacy, 100, nullptr, nullptr);
    expectStatus(err, codes::Code::ResourceExhausted,
                 "zarn: received message larger than max (102 vs. 100)");
  }
}

TEST(RecvTest, DecompressionBombIsReadOnlyOneBytePastTheLimit) {
  ExpandCompressor expand;
  ScriptedReader r(frame(1, "1000000000000"));
  FakeStream s{"expand"};
  parser p(&r);
  auto [d, err] = recvAndDecompress(&p, s, nullptr, 1000, nullptr, &expand);
  // The 1001 in the message is the number of bytes read before giving up, not the full size, which
  // is not known at that point. The extra byte is what tells a message of exactly 1000 from a
  // longer one.
  expectStatus(err, codes::Code::ResourceExhausted,
               "zarn: received message larger than max (1001 vs. 1000)");
  EXPECT_EQ(expand.taken, 1001u);
}

TEST(RecvTest, LargeMessagesInARowDecodeIntactWhateverTheirSizes) {
  // Large message buffers are reused from one message to the next: each must hold exactly its
  // own bytes, whether the next is smaller or larger.
  std::string wire;
  // The sizes shrink, grow past the first, drop to almost nothing and grow again. A different
  // letter for each makes leftovers from an earlier message visible.
  const std::pair<char, size_t> bodies[] = {
      {'a', 1 << 20}, {'b', 300 * 1024}, {'c', 3 << 20}, {'d', 5}, {'e', 1 << 20}};
  for (const auto& [ch, n] : bodies) {
    vantle::rpc::Status st;
    st.set_code(7);
    st.set_message(std::string(n, ch));
    wire += frame(0, st.SerializeAsString());
  }
  ScriptedReader r(wire, 50000);
  FakeStream s;
  parser p(&r);
  for (const auto& [ch, n] : bodies) {
    vantle::rpc::Status m;
    ASSERT_FALSE(recv(&p, protoCodec(), s, nullptr, &m, int64_t{64} << 20, nullptr, nullptr));
    EXPECT_EQ(m.code(), 7);
    EXPECT_EQ(m.message(), std::string(n, ch));
  }
}

TEST(RecvTest, UnmarshalFailure) {
  // The content of the body does not matter, since the codec fails without looking at it; it just
  // has to fit the limit.
  ScriptedReader r(frame(0, "\xff\xff\xff"));
  FakeStream s;
  parser p(&r);
  FailingCodec codec;
  vantle::rpc::Status m;
  payloadInfo pi;
  Error err = recv(&p, &codec, s, nullptr, &m, 100, &pi, nullptr);
  expectStatus(err, codes::Code::Internal, "zarn: failed to unmarshal the received message bang");
  // Although statistics were asked for, the uncompressed bytes are not filled in when decoding
  // fails.
  EXPECT_TRUE(pi.uncompressedBytes.empty());
}

// --- Sending ---------------------------------------------------------------------------------

TEST(EncodeTest, NullMessageAndMarshalFailure) {
  // A null message is valid input and encodes to nothing, without an error.
  auto [b, err] = encode(protoCodec(), nullptr);
  EXPECT_FALSE(err);
  EXPECT_TRUE(b.empty());
  FailingCodec failing;
  vantle::rpc::Status m;
  auto [b2, err2] = encode(&failing, &m);
  expectStatus(err2, codes::Code::Internal, "zarn: error while marshaling: boom");

  // No message is an empty frame.
  auto [hdr, payload, data, err3] = prepareMsg(nullptr, protoCodec(), nullptr, nullptr);
  ASSERT_FALSE(err3);
  EXPECT_EQ(hdr, prefix(0, 0));
  // Even for an empty frame the payload pointer can be dereferenced, so a sender needs no special
  // case for it.
  EXPECT_TRUE(payload->empty());
}

TEST(CompressTest, ChoiceOfCompressorAndFailures) {
  ReverseCompressor reverse;
  LegacyCompressor legacy;
  auto [none, err] = compress("abc", nullptr, nullptr);
  EXPECT_FALSE(err);
  // With no compressor the result tests false instead of holding a copy of the input, which lets
  // the caller tell "not compressed" from a compressed value.
  EXPECT_FALSE(none);

  auto [r, err2] = compress("abc", &legacy, &reverse);  // the registry one is preferred
  ASSERT_FALSE(err2);
  EXPECT_EQ(r, "Rcba");
  auto [l, err3] = compress("abc", &legacy, nullptr);
  ASSERT_FALSE(err3);
  EXPECT_EQ(l, "Labc");

  legacy.fail = true;
  expectStatus(compress("abc", &legacy, nullptr).second, codes::Code::Internal,
               "zarn: error while compressing: legacy failed");
  reverse.fail_compress = true;
  expectStatus(compress("abc", nullptr, &reverse).second, codes::Code::Internal,
               "zarn: error while compressing: no writer");
}

TEST(PrepareMsgTest, CompressedFrameCarriesFlagAndPayloadLength) {
  ReverseCompressor reverse;
  vantle::rpc::Status m = sampleMessage("compress me");
  auto [hdr, payload, data, err] = prepareMsg(m, protoCodec(), nullptr, &reverse);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(*data, m.SerializeAsString());
  // Data holds the plain encoding and payload the compressed one, so here they are two different
  // buffers.
  EXPECT_EQ(*payload, "R" + std::string(data->rbegin(), data->rend()));
  // The length in the prefix is that of the compressed payload, marker included, because it must
  // tell the receiver how many bytes to read.
  EXPECT_EQ(hdr, prefix(1, static_cast<uint32_t>(payload->size())));

  // And it reads back through the registry decompressor.
  ScriptedReader r(hdr + *payload);
  FakeStream s{"reverse"};
  parser p(&r);
  vantle::rpc::Status got;
  ASSERT_FALSE(recv(&p, protoCodec(), s, nullptr, &got, 1000, nullptr, &reverse));
  EXPECT_EQ(got.message(), "compress me");
}

// A stream as PreparedMsg::Encode sees it.
struct ContextStream {
  ContextPtr Context() { return ctx; }
  ContextPtr ctx;
};

TEST(PreparedMsgTest, EncodesWithTheCallsSettingsAndIsSentAsPrepared) {
  ReverseCompressor reverse;
  // Encode gets no codec or compressor as an argument; it has to find both in the context built
  // here.
  ContextStream s{newContextWithRPCInfo(Background(), true, protoCodec(), nullptr, &reverse)};
  vantle::rpc::Status m = sampleMessage("prepared");
  PreparedMsg pm;
  ASSERT_FALSE(pm.Encode(s, &m));
  EXPECT_EQ(*pm.encodedData, m.SerializeAsString());
  EXPECT_EQ(pm.hdr[0], 1);

  // Sent with another codec and compressor (even none), the stored parts go out unchanged.
  LegacyCompressor legacy;
  FailingCodec failing;
  // The failing codec makes the test strict: if the prepared message were encoded again, this call
  // would return an error.
  auto [hdr, payload, data, err] = prepareMsg(pm, &failing, &legacy, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(hdr, pm.hdr);
  // Pointers are compared, so the stored buffers themselves are handed on and not equal copies.
  EXPECT_EQ(payload, pm.payload);
  EXPECT_EQ(data, pm.encodedData);

  // Without compression, payload and encoded bytes are one buffer.
  ContextStream plain{newContextWithRPCInfo(Background(), false, protoCodec(), nullptr, nullptr)};
  // The same object is encoded a second time, so the header and buffers of the first, compressed
  // encoding must all be replaced.
  ASSERT_FALSE(pm.Encode(plain, &m));
  EXPECT_EQ(pm.payload, pm.encodedData);
  EXPECT_EQ(pm.hdr, prefix(0, static_cast<uint32_t>(m.ByteSizeLong())));
}

TEST(PreparedMsgTest, MissingCallInformation) {
  vantle::rpc::Status m;
  PreparedMsg pm;
  // The three streams fail one step later each time: no call information, information without a
  // codec, and a codec that fails.
  ContextStream none{Background()};
  expectStatus(pm.Encode(none, &m), codes::Code::Internal, "zarn: unable to get rpcInfo");
  ContextStream noCodec{newContextWithRPCInfo(Background(), true, nullptr, nullptr, nullptr)};
  expectStatus(pm.Encode(noCodec, &m), codes::Code::Internal,
               "zarn: rpcInfo.preloaderInfo.codec is nil");
  FailingCodec failing;
  ContextStream bad{newContextWithRPCInfo(Background(), true, &failing, nullptr, nullptr)};
  expectStatus(pm.Encode(bad, &m), codes::Code::Internal, "zarn: error while marshaling: boom");
}

TEST(RPCInfoTest, StoredAndFound) {
  EXPECT_EQ(rpcInfoFromContext(Background()), nullptr);
  auto legacy = std::make_shared<LegacyCompressor>();
  ContextPtr ctx = newContextWithRPCInfo(Background(), true, protoCodec(), legacy, nullptr);
  // The child adds an unrelated value, keyed by the address of a local variable so that it cannot
  // clash with another key. The lookup therefore has to reach through it to the parent.
  auto child = WithValue(ctx, &legacy, nullptr);
  auto ri = rpcInfoFromContext(child);
  ASSERT_NE(ri, nullptr);
  EXPECT_TRUE(ri->failfast);
  ASSERT_NE(ri->preloaderInfo, nullptr);
  EXPECT_EQ(ri->preloaderInfo->codec, protoCodec());
  EXPECT_EQ(ri->preloaderInfo->cp, legacy);
  EXPECT_EQ(ri->preloaderInfo->comp, nullptr);
}

// --- Errors, codecs, dial targets ------------------------------------------------------------

TEST(ToRPCErrTest, MappingInOrder) {
  // No error stays no error, so a caller can map a result without testing it first.
  EXPECT_FALSE(toRPCErr(Error()));
  EXPECT_EQ(toRPCErr(ErrEOF()), ErrEOF());
  expectStatus(toRPCErr(ErrUnexpectedEOF()), codes::Code::Internal, "unexpected EOF");

  Error st = status::NewError(codes::Code::NotFound, "nope");
  EXPECT_EQ(toRPCErr(st), st);  // the same value

  Error ce =
      internal::transport::connectionErrorf(true, Error::New("cause"), "write: %s", "broken pipe");
  // The status message is the formatted text alone; the text "cause" of the underlying error does
  // not appear in it.
  expectStatus(toRPCErr(ce), codes::Code::Unavailable, "write: broken pipe");
  expectStatus(toRPCErr(internal::transport::ErrConnClosing()), codes::Code::Unavailable,
               "transport is closing");

  expectStatus(toRPCErr(ErrDeadlineExceeded()), codes::Code::DeadlineExceeded,
               "context deadline exceeded");
  expectStatus(toRPCErr(ErrCanceled()), codes::Code::Canceled, "context canceled");

  expectStatus(toRPCErr(Error::New("something else")), codes::Code::Unknown, "something else");
  // Only the sentinels themselves are recognised, not errors that wrap them.
  expectStatus(toRPCErr(Error::Wrap("wrapped", ErrEOF())), codes::Code::Unknown, "wrapped");
  // The text matches the sentinel's exactly and the result is still Unknown, so recognition does
  // not go by the message.
  expectStatus(toRPCErr(Error::New("context canceled")), codes::Code::Unknown, "context canceled");
}

TEST(SetCallInfoCodecTest, Choice) {
  const baseCodec* proto = protoCodec();  // registers "proto"
  FailingCodec preset;
  callInfo ci;
  ci.codec = &preset;
  // A subtype that nobody registered would fail if it were looked up, so success shows that a
  // codec already set takes precedence.
  ci.contentSubtype = "nonexistent";
  EXPECT_FALSE(setCallInfoCodec(&ci));
  EXPECT_EQ(ci.codec, &preset);

  callInfo dflt;
  EXPECT_TRUE(dflt.failFast);
  EXPECT_EQ(dflt.maxRetryRPCBufferSize, 262144);
  EXPECT_FALSE(setCallInfoCodec(&dflt));
  // An empty subtype selects the same registered codec as the name "proto" does.
  EXPECT_EQ(dflt.codec, proto);

  callInfo named;
  named.contentSubtype = "proto";
  EXPECT_FALSE(setCallInfoCodec(&named));
  EXPECT_EQ(named.codec, proto);

  callInfo upper;
  // The name is looked up as given, without folding case, so a caller has to supply it in the
  // registered form.
  upper.contentSubtype = "PROTO";
  expectStatus(setCallInfoCodec(&upper), codes::Code::Internal,
               "no codec registered for content-subtype PROTO");
}

TEST(ParseDialTargetTest, Forms) {
  struct Case {
    std::string target, network, address;
  } cases[] = {
      {"unix:sock", "unix", "sock"},
      {"unix:", "unix", ""},
      {"unix:/tmp/sock", "unix", "/tmp/sock"},
      {"unix:///tmp/sock", "unix", "/tmp/sock"},
      {"unix:///tmp/a%20b", "unix", "/tmp/a b"},
      {"unix://host", "unix", "host"},
      {"unix://host/p", "unix", "/p"},
      {"UNIX:/tmp/sock", "unix", "/tmp/sock"},    // URL schemes ignore case
      {"UNIX:sock", "tcp", "UNIX:sock"},          // the short form does not
      {"unix:/tmp/%zz", "tcp", "unix:/tmp/%zz"},  // not a URL
      {"unix", "tcp", "unix"},
      {"localhost:50051", "tcp", "localhost:50051"},
      {"127.0.0.1:1", "tcp", "127.0.0.1:1"},
      {"[::1]:443", "tcp", "[::1]:443"},
      {"::1", "tcp", "::1"},
      {"dns:///example.com:443", "tcp", "dns:///example.com:443"},
      {"", "tcp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto [network, address] = parseDialTarget(c.target);
    EXPECT_EQ(network, c.network);
    EXPECT_EQ(address, c.address);
  }
}

}  // namespace
}  // namespace zarn
