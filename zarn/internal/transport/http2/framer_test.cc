// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http2/framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zarn/base/format.h"
#include "zarn/internal/transport/http2/test_util.h"

namespace zarn::internal::transport::http2 {
namespace {

using testing::ChunkReader;
using testing::LiteralField;
using testing::MemWriter;
using testing::RawFrame;
using testing::U32;

// These tests drive the Framer from both ends in memory: its writers encode frames into a
// MemWriter, and the bytes, or bytes built by hand with RawFrame, go back through a ChunkReader
// that decides how the reads fall. The helpers first turn fields, frames and whole read runs into
// comparable values, and BuildSequence gives one long connection that several tests cut up in
// different ways. HPACK state runs through much of it: an encoder and the decoder reading its
// blocks have to see them in the same order, so blocks are written in the order they were encoded.
std::vector<HeaderField> RequestFields() {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":path", "/zarn.testing.TestService/UnaryCall"},
          {":authority", "localhost:10000"},
          {"content-type", "application/zarn"},
          {"user-agent", "zarn-c++/0.1"},
          {"te", "trailers"},
          {"zarn-timeout", "1S"}};
}

// Encoding changes the encoder's dynamic table, so two calls with equal fields can give different
// bytes. The caller has to write the results in the order of the calls, or the reader's decoder
// resolves later indexes to the wrong entries. A failed encoding is reported as a test failure,
// but the bytes gathered so far are still returned.
std::vector<uint8_t> Encode(HpackEncoder& enc, const std::vector<HeaderField>& fields) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(enc.Encode(fields, &out));
  return out;
}

// Field order and repeated names stay visible in the text, so comparing two of these strings also
// compares the order of the list. The sensitive mark of a field is not part of it.
std::string FieldsText(std::span<const HeaderField> fields) {
  std::string s;
  for (const HeaderField& f : fields) s += f.name + "=" + f.value + ";";
  return s;
}

// Everything a frame record carries, as one line.
std::string Describe(const Frame& f) {
  // As gives null for a record of another kind, so the branches below act as a switch on the
  // frame's type. The text is copied out of the record, which has to happen before the next
  // ReadFrame because the Framer reuses its records.
  std::string s = f.header.String();
  if (auto* d = f.As<DataFrame>()) s += " data=" + std::string(AsStringView(d->data));
  if (auto* h = f.As<MetaHeadersFrame>()) {
    s += " " + FieldsText(h->fields);
    if (h->truncated) s += " truncated";
    // Priority is printed just when it is present, so a HEADERS frame without the PRIORITY fields
    // differs from one that carries them with default values.
    if (h->priority) {
      s += Sprintf(" prio=%d/%d/%v", h->priority->stream_dep, h->priority->weight,
                   h->priority->exclusive);
    }
  }
  if (auto* p = f.As<PushPromiseFrame>()) {
    s += Sprintf(" promised=%d ", p->promised_stream_id) + FieldsText(p->fields);
  }
  if (auto* p = f.As<PingFrame>()) s += " ping=" + std::string(p->data.begin(), p->data.end());
  if (auto* u = f.As<UnknownFrame>()) s += " payload=" + std::string(AsStringView(u->payload));
  // The three kinds left out here had their contents written above. The others rely on their own
  // String for the remaining fields, such as the error code of an RST_STREAM or the increment of a
  // WINDOW_UPDATE.
  if (!f.As<DataFrame>() && !f.As<MetaHeadersFrame>() && !f.As<PushPromiseFrame>()) {
    s += " " + f.String();
  }
  return s;
}

struct ReadOutcome {
  // Text instead of Frame pointers, since a pointer from ReadFrame would show a later frame's
  // contents after the next read.
  std::vector<std::string> frames;
  Error err;  // the error that ended the reading
};

// Reading stops at the first error of whatever kind, a stream error included, so this suits inputs
// whose frames are expected to be valid up to their end.
ReadOutcome ReadAll(Framer& fr) {
  ReadOutcome out;
  for (int i = 0; i < 10000; ++i) {  // bounded: the inputs hold far fewer frames
    auto [f, err] = fr.ReadFrame();
    if (err) {
      out.err = err;
      return out;
    }
    out.frames.push_back(Describe(*f));
  }
  // This error equals neither ErrEOF nor ErrUnexpectedEOF, so a reader that kept producing frames
  // fails the caller's comparison instead of hanging the test.
  out.err = Error::New("too many frames");
  return out;
}

const std::array<uint8_t, 8> kPingData = {'p', 'i', 'n', 'g', 'd', 'a', 't', 'a'};

// A connection's worth of every frame kind, written with the framer. `boundaries` gets the
// offset after each frame (after the last CONTINUATION for a split header block).
std::string BuildSequence(std::vector<size_t>* boundaries) {
  // One encoder serves the whole sequence, so each header block may refer to entries made by the
  // blocks before it. Dropping, adding or moving a block here changes what the later ones must
  // decode to, and EveryFrameKindRoundTrips expects exactly this order of frames.
  MemWriter w;
  ChunkReader no_input("");
  Framer fr(no_input, w);
  HpackEncoder enc;
  // The offset is taken once per frame that ReadFrame is to return, not once per frame on the
  // wire. The first SETTINGS frame gives 9 + 7 * 6 = 51, and the acknowledgement after it gives
  // 60.
  auto mark = [&] { boundaries->push_back(w.out.size()); };
  // The last entry has an identifier outside the named ones. It has to come through the reader
  // unchanged instead of being dropped or refused.
  const std::vector<Setting> settings = {{SettingID::kHeaderTableSize, 4096},
                                         {SettingID::kEnablePush, 0},
                                         {SettingID::kMaxConcurrentStreams, 100},
                                         {SettingID::kInitialWindowSize, kMaxWindowSize},
                                         {SettingID::kMaxFrameSize, kMaxAllowedFrameSize},
                                         {SettingID::kMaxHeaderListSize, 8192},
                                         {static_cast<SettingID>(0x99), 7}};
  EXPECT_FALSE(fr.WriteSettings(settings));
  mark();
  EXPECT_FALSE(fr.WriteSettingsAck());
  mark();
  EXPECT_FALSE(fr.WriteHeaders(1, false, Encode(enc, RequestFields())));
  mark();
  std::vector<uint8_t> block = Encode(enc, {{":status", "200"}, {"x-custom", "value-1"}});
  // block_fragment refers to the bytes of `block` without owning them, so `block` must stay
  // unchanged until the frame has been written. Padding and priority are both set here, which puts
  // the fragment between the two priority and padding parts of the payload.
  HeadersFrameParam hp;
  hp.stream_id = 3;
  hp.block_fragment = block;
  hp.end_headers = true;
  hp.pad_length = 4;
  hp.priority = PriorityParam{1, true, 200};
  EXPECT_FALSE(fr.WriteHeadersFrame(hp));
  mark();
  EXPECT_FALSE(fr.WriteData(1, false, AsBytes("hello")));
  mark();
  EXPECT_FALSE(fr.WriteDataPadded(1, false, AsBytes("padded"), 3));
  mark();
  // An empty DATA frame with END_STREAM is how a stream ends when no bytes are left to send, so
  // the reader has to return it like any other DATA frame.
  EXPECT_FALSE(fr.WriteData(1, true, Bytes()));
  mark();
  EXPECT_FALSE(fr.WritePriority(5, PriorityParam{1, true, 255}));
  mark();
  EXPECT_FALSE(fr.WriteRSTStream(3, ErrCode::kCancel));
  mark();
  // A header block split over HEADERS + 2 CONTINUATION frames by hand.
  block = Encode(
      enc, {{":status", "200"}, {"x-split", "aaaaaaaaaaaaaaaaaaaa"}, {"x-custom", "value-1"}});
  // A fresh record clears the padding and priority set for stream 3, and it drops the view of the
  // old `block`, whose bytes were just replaced. end_headers is false again, which is what
  // requires CONTINUATION frames to follow.
  hp = HeadersFrameParam{};
  hp.stream_id = 7;
  // The cuts fall at bytes 3 and 8 without regard to field borders, so the fragments have 3, 5 and
  // the remaining bytes. The decoder therefore has to carry a half-read field from one frame to
  // the next. The three frames get a single mark, as they come back as one record.
  hp.block_fragment = Bytes(block).first(3);
  EXPECT_FALSE(fr.WriteHeadersFrame(hp));
  EXPECT_FALSE(fr.WriteContinuation(7, false, Bytes(block).subspan(3, 5)));
  EXPECT_FALSE(fr.WriteContinuation(7, true, Bytes(block).subspan(8)));
  mark();
  block = Encode(enc, {{":method", "GET"}, {":path", "/pushed"}, {"x-push", "p"}});
  PushPromiseParam pp;
  pp.stream_id = 1;
  pp.promised_stream_id = 2;
  pp.block_fragment = block;
  pp.end_headers = true;
  pp.pad_length = 2;
  EXPECT_FALSE(fr.WritePushPromise(pp));
  mark();
  EXPECT_FALSE(fr.WritePing(false, kPingData));
  mark();
  EXPECT_FALSE(fr.WritePing(true, kPingData));
  mark();
  EXPECT_FALSE(fr.WriteWindowUpdate(0, kMaxWindowSize));
  mark();
  EXPECT_FALSE(fr.WriteWindowUpdate(1, 1));
  mark();
  // Neither the type nor the flags belong to a known frame, so only the unchecked raw writer can
  // produce it.
  EXPECT_FALSE(
      fr.WriteRawFrame(static_cast<FrameType>(0x42), static_cast<Flags>(0x3), 9, AsBytes("ext")));
  mark();
  // Trailers that lean on the dynamic table built by every block above.
  EXPECT_FALSE(fr.WriteHeaders(
      1, true, Encode(enc, {{"x-custom", "value-1"}, {"x-push", "p"}, {"zarn-status", "0"}})));
  mark();
  EXPECT_FALSE(fr.WriteGoAway(7, ErrCode::kEnhanceYourCalm, AsBytes("too_many_pings")));
  mark();
  return w.out;
}

TEST(FramerTest, EveryFrameKindRoundTrips) {
  std::vector<size_t> boundaries;
  std::string wire = BuildSequence(&boundaries);
  ChunkReader r(wire);
  MemWriter unused;
  Framer fr(r, unused);

  // A failed read gives an empty UnknownFrame instead of null, so the caller's As returns null and
  // its ASSERT_NE stops the test without following a null pointer. The fallback is static because
  // the lambda returns a reference.
  auto next = [&fr]() -> const Frame& {
    auto [f, err] = fr.ReadFrame();
    EXPECT_FALSE(err) << err.Text();
    static const UnknownFrame kNone = UnknownFrame();
    return f ? *f : kNone;
  };

  // The pointer leads into a record the Framer reuses, so everything about this frame is checked
  // before next() is called again. The same rule sets the shape of the rest of the test.
  const auto* s = next().As<SettingsFrame>();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->IsAck());
  ASSERT_EQ(s->settings.size(), 7u);
  EXPECT_EQ(s->settings[2], (Setting{SettingID::kMaxConcurrentStreams, 100}));
  EXPECT_EQ(s->settings[6], (Setting{static_cast<SettingID>(0x99), 7}));
  EXPECT_EQ(s->Value(SettingID::kMaxHeaderListSize), 8192u);
  // An identifier the peer did not send gives nullopt, which keeps "not sent" apart from a setting
  // sent with the value 0.
  EXPECT_EQ(s->Value(static_cast<SettingID>(0x77)), std::nullopt);

  s = next().As<SettingsFrame>();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->IsAck());
  EXPECT_TRUE(s->settings.empty());

  const auto* h = next().As<MetaHeadersFrame>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->stream_id(), 1u);
  EXPECT_FALSE(h->StreamEnded());
  EXPECT_FALSE(h->truncated);
  EXPECT_FALSE(h->priority);
  EXPECT_EQ(std::vector<HeaderField>(h->fields.begin(), h->fields.end()), RequestFields());
  EXPECT_EQ(h->PseudoValue(":path"), "/zarn.testing.TestService/UnaryCall");
  // The list does hold te=trailers, so the empty answer shows that this lookup does not find
  // regular fields.
  EXPECT_EQ(h->PseudoValue("te"), "");

  h = next().As<MetaHeadersFrame>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->stream_id(), 3u);
  ASSERT_TRUE(h->priority);
  EXPECT_EQ(*h->priority, (PriorityParam{1, true, 200}));
  // The right fields here mean that the pad length, the priority fields and the trailing padding
  // were all removed before decoding. One byte too many or too few would garble the block.
  EXPECT_EQ(FieldsText(h->fields), ":status=200;x-custom=value-1;");

  const auto* d = next().As<DataFrame>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(AsStringView(d->data), "hello");
  EXPECT_FALSE(d->StreamEnded());
  d = next().As<DataFrame>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(AsStringView(d->data), "padded");
  EXPECT_EQ(d->header.length, 1u + 6 + 3);  // flow control counts the padding
  d = next().As<DataFrame>();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->data.empty());
  EXPECT_TRUE(d->StreamEnded());

  const auto* pr = next().As<PriorityFrame>();
  ASSERT_NE(pr, nullptr);
  EXPECT_EQ(pr->stream_id(), 5u);
  EXPECT_EQ(pr->priority, (PriorityParam{1, true, 255}));

  const auto* rst = next().As<RSTStreamFrame>();
  ASSERT_NE(rst, nullptr);
  EXPECT_EQ(rst->stream_id(), 3u);
  EXPECT_EQ(rst->code, ErrCode::kCancel);

  h = next().As<MetaHeadersFrame>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->stream_id(), 7u);
  // The three fragments decode as one block, and no CONTINUATION frame shows up as a record of its
  // own.
  EXPECT_EQ(FieldsText(h->fields), ":status=200;x-split=aaaaaaaaaaaaaaaaaaaa;x-custom=value-1;");
  EXPECT_EQ(h->header.length, 3u);  // the HEADERS frame's own payload

  const auto* pp = next().As<PushPromiseFrame>();
  ASSERT_NE(pp, nullptr);
  EXPECT_EQ(pp->stream_id(), 1u);
  EXPECT_EQ(pp->promised_stream_id, 2u);
  EXPECT_EQ(FieldsText(pp->fields), ":method=GET;:path=/pushed;x-push=p;");

  const auto* ping = next().As<PingFrame>();
  ASSERT_NE(ping, nullptr);
  EXPECT_FALSE(ping->IsAck());
  EXPECT_EQ(ping->data, kPingData);
  ping = next().As<PingFrame>();
  ASSERT_NE(ping, nullptr);
  EXPECT_TRUE(ping->IsAck());

  const auto* wu = next().As<WindowUpdateFrame>();
  ASSERT_NE(wu, nullptr);
  EXPECT_EQ(wu->stream_id(), 0u);
  EXPECT_EQ(wu->increment, kMaxWindowSize);
  wu = next().As<WindowUpdateFrame>();
  ASSERT_NE(wu, nullptr);
  EXPECT_EQ(wu->stream_id(), 1u);
  EXPECT_EQ(wu->increment, 1u);

  const Frame& unknown = next();
  const auto* u = unknown.As<UnknownFrame>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(static_cast<int>(u->type()), 0x42);
  EXPECT_EQ(AsStringView(u->payload), "ext");
  // The name of an unknown type is built from its decimal number: 0x42 is 66.
  EXPECT_EQ(unknown.String(), "[FrameHeader UNKNOWN_FRAME_TYPE_66 flags=0x3 stream=9 len=3]");

  h = next().As<MetaHeadersFrame>();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->StreamEnded());
  // Two of these fields were sent before, on other streams and inside a PUSH_PROMISE. The HPACK
  // table belongs to the connection, so a promise block that was skipped instead of decoded would
  // show up here.
  EXPECT_EQ(FieldsText(h->fields), "x-custom=value-1;x-push=p;zarn-status=0;");

  const auto* ga = next().As<GoAwayFrame>();
  ASSERT_NE(ga, nullptr);
  EXPECT_EQ(ga->last_stream_id, 7u);
  EXPECT_EQ(ga->code, ErrCode::kEnhanceYourCalm);
  EXPECT_EQ(ga->DebugData(), "too_many_pings");

  // After the last whole frame the input ends cleanly, so the result is ErrEOF with a null frame
  // and not an unexpected end.
  auto [f, err] = fr.ReadFrame();
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(err, ErrEOF());
}

// The same bytes must decode the same however the reads fall: one byte per read, every split
// point, and with read buffers smaller than a frame header, than a frame, or none at all.
TEST(FramerTest, SplitInputDecodesTheSame) {
  std::vector<size_t> boundaries;
  std::string wire = BuildSequence(&boundaries);
  MemWriter unused;
  ChunkReader whole(wire);
  Framer base(whole, unused);
  // The reference run hands over the input without forced splits and uses the default options;
  // every run below is compared with its frames.
  ReadOutcome want = ReadAll(base);
  ASSERT_EQ(want.err, ErrEOF());
  ASSERT_EQ(want.frames.size(), boundaries.size());

  // The sizes sit around the 9 bytes of a frame header: 0 reads straight from the Reader, 1 is too
  // small for a header, 9 holds just the header, and 10 holds a header plus one payload byte. The
  // largest equals the default and takes in many frames at once.
  for (int buf : {0, 1, 9, 10, 64, 32 * 1024}) {
    SCOPED_TRACE(Sprintf("read buffer %d", buf));
    FramerOptions opts;
    opts.read_buffer_size = buf;
    ChunkReader bytewise(wire, 1);
    Framer fr(bytewise, unused, opts);
    ReadOutcome got = ReadAll(fr);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got.err, ErrEOF());
    ChunkReader eager(wire, 100);
    // The last bytes and the end of input now arrive in one call. The reader has to keep that
    // error back until the frames in those bytes were returned, or the tail of the sequence would
    // be lost.
    eager.eof_with_last_bytes = true;
    Framer f1(eager, unused, opts);
    got = ReadAll(f1);
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got.err, ErrEOF());
    // Both ends of the range are included, where the split leaves one side empty and must make no
    // difference.
    for (size_t split = 0; split <= wire.size(); ++split) {
      ChunkReader r(wire, 0, {split});
      Framer f2(r, unused, opts);
      ReadOutcome o = ReadAll(f2);
      ASSERT_EQ(o.frames, want.frames) << "split at " << split;
      ASSERT_EQ(o.err, ErrEOF());
    }
  }
}

// A payload with bytes that differ from frame to frame, so a block overwritten under a holder
// shows up as changed data.
std::string Payload(size_t n, int seed) {
  // Each byte is (i * 31 + seed) mod 251, so neighbouring seeds differ at every position: byte 0
  // is 5 for seed 5 and 6 for seed 6, and byte 1 is 36 and 37. Seeds 251 apart give the same
  // bytes.
  std::string p(n, '\0');
  for (size_t i = 0; i < n; ++i)
    p[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) % 251);
  return p;
}

TEST(FramerTest, LargeDataPayloadsStayValidWhileHeld) {
  // Sizes around the hold threshold and the private buffer, with small frames between them
  // and a padded frame whose padding must not be in the view.
  struct Want {
    std::string data;
    // True when the payload reaches kMinHeldPayload. This makes holding possible but does not
    // promise it, since a reader that has used up its blocks copies large payloads as well; only
    // false is a firm expectation.
    bool held;
  };
  std::vector<Want> want;
  std::string wire;
  // 4096 and 4095 lie on the two sides of the hold threshold. The small sizes in between make the
  // reader mix payloads it hands out by reference with ones it does not, in the middle of a run of
  // large frames.
  const size_t sizes[] = {16384, 100, 4096, 4095, 16384, 9000, 1, 16384, 16384, 5000};
  for (int round = 0; round < 40; ++round) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      std::string d = Payload(sizes[i], round * 16 + static_cast<int>(i));
      wire += RawFrame(FrameType::kData, Flags::kNone, 1, d);
      want.push_back({d, sizes[i] >= kMinHeldPayload});
      if (i == 3) wire += RawFrame(FrameType::kPing, Flags::kNone, 0, std::string(8, 'p'));
    }
    std::string padded = Payload(6000, round);
    // The payload is one pad-length byte of 7, then 6000 data bytes, then 7 zero bytes, 6008 in
    // all. The 6000 data bytes alone are above the threshold.
    wire += RawFrame(FrameType::kData, Flags::kPadded, 1,
                     std::string(1, '\x07') + padded + std::string(7, '\0'));
    want.push_back({padded, true});
  }
  for (size_t chunk : {size_t{0}, size_t{1000}, size_t{7001}, size_t{65536}}) {
    SCOPED_TRACE(Sprintf("reads of at most %d bytes", chunk));
    MemWriter unused;
    ChunkReader r(wire, chunk);
    Framer fr(r, unused);
    struct Got {
      // Owns a share of the block the view points into. Without it the view would be good only
      // until the next ReadFrame, so for a frame where this is null the view must not be read
      // later.
      std::shared_ptr<const void> held;
      Bytes view;
      // Taken right after the read, while the view is valid for held and copied payloads alike. It
      // separates data that was read wrongly from data that was overwritten later.
      std::string copy;
    };
    std::vector<Got> got;
    for (;;) {
      ReadResult res = fr.ReadFrame();
      if (res.err) {
        ASSERT_EQ(res.err, ErrEOF());
        break;
      }
      const auto* d = res.frame->As<DataFrame>();
      if (d == nullptr) continue;
      // The entry takes its own share of the block. The record's share is not enough, as the next
      // DATA frame replaces it.
      got.push_back({d->held, d->data,
                     std::string(reinterpret_cast<const char*>(d->data.data()), d->data.size())});
    }
    ASSERT_EQ(got.size(), want.size());
    std::set<const void*> blocks;
    size_t heldCount = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].copy, want[i].data) << "frame " << i;
      if (!want[i].held) {
        // A small payload must not pin a whole 128 KiB block. The opposite is not demanded: a
        // large payload without a holder is accepted.
        EXPECT_EQ(got[i].held, nullptr) << "frame " << i;
      }
      if (got[i].held) {
        ++heldCount;
        // Several payloads fit into one block, so distinct pointers are counted here and not
        // frames. With 9 bytes of header each, seven full 16384-byte frames take 114751 of a
        // block's 131072 bytes.
        blocks.insert(got[i].held.get());
        // Still the frame's bytes after every later read.
        ASSERT_EQ(
            std::string(reinterpret_cast<const char*>(got[i].view.data()), got[i].view.size()),
            want[i].data)
            << "held frame " << i;
      }
    }
    // Every held block is still alive here, so the bound shows: later payloads were copied.
    EXPECT_GT(heldCount, 0u);
    EXPECT_LE(blocks.size(), static_cast<size_t>(kMaxReadBlocks));
    EXPECT_LT(heldCount, got.size());
  }
}

TEST(FramerTest, ReleasedBlocksAreReusedAndIdleReaderKeepsNone) {
  // A consumer that lets go of each payload at once: reading never runs out of blocks, so
  // every large payload is held. A small frame ends the run.
  std::string wire;
  // 2000 payloads of 16384 bytes come to over 31 MiB, while 32 blocks of 128 KiB hold 4 MiB. The
  // run can stay held to its end only if released blocks are counted as free again.
  for (int i = 0; i < 2000; ++i) {
    wire += RawFrame(FrameType::kData, Flags::kNone, 1, Payload(16384, i));
  }
  wire += RawFrame(FrameType::kPing, Flags::kNone, 0, std::string(8, 'p'));
  MemWriter unused;
  ChunkReader r(wire, 50000);
  Framer fr(r, unused);
  // Weak, so that watching the block does not keep it alive and spoil the check at the end.
  std::weak_ptr<const void> last;
  for (int i = 0; i < 2000; ++i) {
    ReadResult res = fr.ReadFrame();
    ASSERT_FALSE(res.err) << res.err.Text();
    const auto* d = res.frame->As<DataFrame>();
    ASSERT_NE(d, nullptr);
    // This is stricter than the test above: with nothing kept by the consumer, falling back to a
    // copied payload even once is a failure.
    ASSERT_NE(d->held, nullptr) << "frame " << i;
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(d->data.data()), d->data.size()),
              Payload(16384, i));
    last = d->held;
  }
  ReadResult ping = fr.ReadFrame();
  ASSERT_FALSE(ping.err) << ping.err.Text();
  EXPECT_EQ(ping.frame->type(), FrameType::kPing);
  // Waiting for the next frame after the run, the reader is back on its own buffer.
  EXPECT_EQ(fr.ReadFrame().err, ErrEOF());
  // Expired means that no owner is left, so both the reader and its reused DATA record have let go
  // of the block. An idle connection then does not keep 128 KiB for its last large frame.
  EXPECT_TRUE(last.expired());
}

TEST(FramerTest, EveryTruncatedPrefixIsReported) {
  std::vector<size_t> boundaries;
  std::string wire = BuildSequence(&boundaries);
  MemWriter unused;
  ChunkReader whole(wire);
  Framer base(whole, unused);
  ReadOutcome want = ReadAll(base);
  for (int buf : {0, 16, 32 * 1024}) {
    FramerOptions opts;
    opts.read_buffer_size = buf;
    for (size_t len = 0; len < wire.size(); ++len) {
      SCOPED_TRACE(Sprintf("buffer %d prefix %d", buf, len));
      ChunkReader r(std::string_view(wire).substr(0, len), 7);
      // Even lengths deliver the end of input together with the last bytes and odd ones in a call
      // of its own, so both ways of ending are tried across the prefixes.
      r.eof_with_last_bytes = len % 2 == 0;
      Framer fr(r, unused, opts);
      ReadOutcome o = ReadAll(fr);
      // upper_bound counts the boundaries at or below len, which is the number of frames that fit
      // whole. With the first boundaries at 51 and 60, a prefix of 51 or 59 bytes holds one frame
      // and a prefix of 60 holds two.
      size_t whole_frames =
          std::upper_bound(boundaries.begin(), boundaries.end(), len) - boundaries.begin();
      ASSERT_EQ(o.frames.size(), whole_frames);
      EXPECT_TRUE(std::equal(o.frames.begin(), o.frames.end(), want.frames.begin()));
      // Length 0 counts as a boundary because an empty input also ends between frames. A cut
      // between a HEADERS frame and its CONTINUATION is not one, as BuildSequence sets no mark
      // there, so it has to give ErrUnexpectedEOF.
      bool at_boundary = len == 0 || (whole_frames > 0 && boundaries[whole_frames - 1] == len);
      EXPECT_EQ(o.err, at_boundary ? ErrEOF() : ErrUnexpectedEOF()) << o.err.Text();
      // The end of input sticks.
      EXPECT_EQ(fr.ReadFrame().err, o.err);
    }
  }
}

// A reader error is returned as it is and sticks; no further read is attempted.
TEST(FramerTest, ReaderErrorSticks) {
  class FailingReader final : public Reader {
   public:
    IOResult Read(void*, size_t) override {
      ++calls;
      // No bytes come with the error, so the reader has nothing to return first and must report
      // the error at once.
      return {0, err};
    }
    Error err = Error::New("connection reset");
    int calls = 0;
  } r;
  MemWriter unused;
  Framer fr(r, unused);
  EXPECT_EQ(fr.ReadFrame().err, r.err);
  EXPECT_EQ(fr.ReadFrame().err, r.err);
  // Two calls of ReadFrame led to one call of the Reader: the second was answered from the error
  // the Framer kept.
  EXPECT_EQ(r.calls, 1);
}

struct ErrorCase {
  const char* name;
  // Raw wire bytes that must make the first ReadFrame fail. The cases that put two frames here do
  // so because the fault lies in how the second follows the first.
  std::string input;
  bool stream_error;  // else a connection error
  ErrCode code;
};

// One SETTINGS entry of 6 bytes: the identifier in two bytes, high byte first, then the value in
// four. WriteSettings is not used, so the cases can carry values of their own choosing, such as
// 16383 for the frame size, one below the smallest allowed.
std::string Settings(uint16_t id, uint32_t val) {
  std::string s;
  s.push_back(static_cast<char>(id >> 8));
  s.push_back(static_cast<char>(id));
  return s + U32(val);
}

// The block is made of plain literals without an HpackEncoder, so names and values that break the
// header rules reach the reader exactly as given. END_HEADERS is set in every case, and `extra`
// can only add flags to it.
std::string HeadersBlock(uint32_t stream, const std::vector<HeaderField>& fields,
                         Flags extra = Flags::kNone) {
  std::string block;
  for (const HeaderField& f : fields) block += LiteralField(f.name, f.value);
  return RawFrame(FrameType::kHeaders, Flags::kEndHeaders | extra, stream, block);
}

std::vector<ErrorCase> ErrorCases() {
  using FT = FrameType;
  const std::string ping8(8, 'p');
  // One byte over the default maximum, the smallest frame that has to be refused for its length.
  const std::string big(kInitialMaxFrameSize + 1, 'x');
  // Without END_HEADERS the next frame has to be a CONTINUATION on stream 1. The cases that use
  // this prefix each follow it with something else.
  const std::string hdr_no_end = RawFrame(FT::kHeaders, Flags::kNone, 1, LiteralField("a", "b"));
  // Faults in framing, in stream 0 rules or in HPACK decoding end the connection, while faults
  // confined to one stream give a stream error. Similar inputs can therefore differ: a
  // WINDOW_UPDATE of 0 is a stream error on stream 1 but a connection error on stream 0, and a
  // short PRIORITY is a stream error while a short RST_STREAM is not. An increment with only the
  // reserved bit set counts as 0.
  return {
      {"frame longer than SETTINGS_MAX_FRAME_SIZE", RawFrame(FT::kData, Flags::kNone, 1, big),
       false, ErrCode::kFrameSize},
      {"unknown frame longer than the maximum", RawFrame(FrameType{0x42}, Flags::kNone, 1, big),
       false, ErrCode::kFrameSize},
      {"DATA on stream 0", RawFrame(FT::kData, Flags::kNone, 0, "x"), false, ErrCode::kProtocol},
      {"HEADERS on stream 0", HeadersBlock(0, {{"a", "b"}}), false, ErrCode::kProtocol},
      {"SETTINGS on stream 1", RawFrame(FT::kSettings, Flags::kNone, 1, ""), false,
       ErrCode::kProtocol},
      {"PING on stream 1", RawFrame(FT::kPing, Flags::kNone, 1, ping8), false, ErrCode::kProtocol},
      {"GOAWAY on stream 1", RawFrame(FT::kGoAway, Flags::kNone, 1, U32(0) + U32(0)), false,
       ErrCode::kProtocol},
      {"SETTINGS length not a multiple of 6", RawFrame(FT::kSettings, Flags::kNone, 0, "12345"),
       false, ErrCode::kFrameSize},
      {"SETTINGS ACK with payload", RawFrame(FT::kSettings, Flags::kAck, 0, Settings(3, 1)), false,
       ErrCode::kFrameSize},
      {"ENABLE_PUSH 2", RawFrame(FT::kSettings, Flags::kNone, 0, Settings(2, 2)), false,
       ErrCode::kProtocol},
      {"INITIAL_WINDOW_SIZE 2^31",
       RawFrame(FT::kSettings, Flags::kNone, 0, Settings(4, 0x80000000u)), false,
       ErrCode::kFlowControl},
      {"MAX_FRAME_SIZE 16383", RawFrame(FT::kSettings, Flags::kNone, 0, Settings(5, 16383)), false,
       ErrCode::kProtocol},
      {"MAX_FRAME_SIZE 2^24", RawFrame(FT::kSettings, Flags::kNone, 0, Settings(5, 1u << 24)),
       false, ErrCode::kProtocol},
      {"PING of 7 bytes", RawFrame(FT::kPing, Flags::kNone, 0, "1234567"), false,
       ErrCode::kFrameSize},
      {"PING of 9 bytes", RawFrame(FT::kPing, Flags::kAck, 0, "123456789"), false,
       ErrCode::kFrameSize},
      {"GOAWAY of 7 bytes", RawFrame(FT::kGoAway, Flags::kNone, 0, "1234567"), false,
       ErrCode::kFrameSize},
      {"WINDOW_UPDATE of 3 bytes", RawFrame(FT::kWindowUpdate, Flags::kNone, 1, "123"), false,
       ErrCode::kFrameSize},
      {"WINDOW_UPDATE of 5 bytes", RawFrame(FT::kWindowUpdate, Flags::kNone, 0, "12345"), false,
       ErrCode::kFrameSize},
      {"WINDOW_UPDATE 0 on a stream", RawFrame(FT::kWindowUpdate, Flags::kNone, 1, U32(0)), true,
       ErrCode::kProtocol},
      {"WINDOW_UPDATE of only the reserved bit",
       RawFrame(FT::kWindowUpdate, Flags::kNone, 3, U32(0x80000000u)), true, ErrCode::kProtocol},
      {"WINDOW_UPDATE 0 on the connection", RawFrame(FT::kWindowUpdate, Flags::kNone, 0, U32(0)),
       false, ErrCode::kProtocol},
      {"RST_STREAM of 3 bytes", RawFrame(FT::kRSTStream, Flags::kNone, 1, "123"), false,
       ErrCode::kFrameSize},
      {"RST_STREAM on stream 0", RawFrame(FT::kRSTStream, Flags::kNone, 0, U32(8)), false,
       ErrCode::kProtocol},
      {"PRIORITY of 4 bytes", RawFrame(FT::kPriority, Flags::kNone, 3, U32(1)), true,
       ErrCode::kFrameSize},
      {"PRIORITY on stream 0", RawFrame(FT::kPriority, Flags::kNone, 0, U32(1) + "w"), false,
       ErrCode::kProtocol},
      {"PRIORITY on itself", RawFrame(FT::kPriority, Flags::kNone, 3, U32(3) + "w"), true,
       ErrCode::kProtocol},
      {"DATA padding longer than payload",
       RawFrame(FT::kData, Flags::kPadded, 1, std::string(1, '\x04') + "abc"), false,
       ErrCode::kProtocol},
      {"padded DATA without pad length", RawFrame(FT::kData, Flags::kPadded, 1, ""), false,
       ErrCode::kFrameSize},
      {"HEADERS padding longer than payload",
       RawFrame(FT::kHeaders, Flags::kPadded | Flags::kEndHeaders, 1,
                std::string(1, '\x03') + LiteralField("a", "b").substr(0, 2)),
       false, ErrCode::kProtocol},
      {"HEADERS too short for priority",
       RawFrame(FT::kHeaders, Flags::kPriority | Flags::kEndHeaders, 1, "abcd"), false,
       ErrCode::kFrameSize},
      {"HEADERS depending on itself",
       RawFrame(FT::kHeaders, Flags::kPriority | Flags::kEndHeaders, 5,
                U32(5) + "w" + LiteralField("a", "b")),
       true, ErrCode::kProtocol},
      {"PUSH_PROMISE on stream 0",
       RawFrame(FT::kPushPromise, Flags::kEndHeaders, 0, U32(2) + LiteralField("a", "b")), false,
       ErrCode::kProtocol},
      {"PUSH_PROMISE of stream 0",
       RawFrame(FT::kPushPromise, Flags::kEndHeaders, 1, U32(0) + LiteralField("a", "b")), false,
       ErrCode::kProtocol},
      {"CONTINUATION without HEADERS",
       RawFrame(FT::kContinuation, Flags::kEndHeaders, 1, LiteralField("a", "b")), false,
       ErrCode::kProtocol},
      {"DATA between HEADERS and CONTINUATION",
       hdr_no_end + RawFrame(FT::kData, Flags::kNone, 1, "x"), false, ErrCode::kProtocol},
      {"unknown frame between HEADERS and CONTINUATION",
       hdr_no_end + RawFrame(FrameType{0x42}, Flags::kNone, 1, "x"), false, ErrCode::kProtocol},
      {"CONTINUATION of another stream",
       hdr_no_end + RawFrame(FT::kContinuation, Flags::kEndHeaders, 3, ""), false,
       ErrCode::kProtocol},
      {"HPACK index 0", RawFrame(FT::kHeaders, Flags::kEndHeaders, 1, "\x80"), false,
       ErrCode::kCompression},
      {"HPACK index beyond the tables", RawFrame(FT::kHeaders, Flags::kEndHeaders, 1, "\xff\x10"),
       false, ErrCode::kCompression},
      {"HPACK block ending inside a field",
       RawFrame(FT::kHeaders, Flags::kEndHeaders, 1, LiteralField("abc", "defgh").substr(0, 6)),
       false, ErrCode::kCompression},
      {"HPACK table size above our setting",
       RawFrame(FT::kHeaders, Flags::kEndHeaders, 1, "\x3f\xe2\x1f"), false, ErrCode::kCompression},
      {"upper-case field name", HeadersBlock(1, {{":path", "/"}, {"Content-Type", "x"}}), true,
       ErrCode::kProtocol},
      {"pseudo-header after a regular one", HeadersBlock(1, {{"a", "b"}, {":path", "/"}}), true,
       ErrCode::kProtocol},
      {"CR in a value", HeadersBlock(1, {{"a", "b\rc"}}), true, ErrCode::kProtocol},
      {"LF in a value", HeadersBlock(1, {{"a", "b\nc"}}), true, ErrCode::kProtocol},
      {"NUL in a name", HeadersBlock(1, {{std::string("a\0b", 3), "c"}}), true, ErrCode::kProtocol},
      {"space in a name", HeadersBlock(1, {{"a b", "c"}}), true, ErrCode::kProtocol},
      {"empty name", HeadersBlock(1, {{"", "c"}}), true, ErrCode::kProtocol},
      {"bare colon", HeadersBlock(1, {{":", "c"}}), true, ErrCode::kProtocol},
      {"invalid field in a PUSH_PROMISE",
       RawFrame(FT::kPushPromise, Flags::kEndHeaders, 1, U32(2) + LiteralField("X", "y")), true,
       ErrCode::kProtocol},
  };
}

// Each malformed input gives the right kind of error with the right code. A stream error leaves
// the connection usable: the PING behind it is read; a connection error sticks.
TEST(FramerTest, MalformedInputGivesTypedErrors) {
  const std::string ping = RawFrame(FrameType::kPing, Flags::kNone, 0, std::string(8, 'z'));
  for (const ErrorCase& c : ErrorCases()) {
    SCOPED_TRACE(c.name);
    // The PING behind the bad input shows what state the reader is left in: it has to be readable
    // after a stream error and out of reach after a connection error.
    std::string wire = c.input + ping;
    ChunkReader r(wire);
    MemWriter unused;
    Framer fr(r, unused);
    auto [f, err] = fr.ReadFrame();
    ASSERT_TRUE(err) << "read " << (f ? f->String() : "nothing");
    if (c.stream_error) {
      const StreamError* se = AsStreamError(err);
      ASSERT_NE(se, nullptr) << err.Text();
      EXPECT_EQ(se->code, c.code) << err.Text();
      // The caller answers a stream error by resetting this stream, and stream 0 cannot be reset.
      EXPECT_NE(se->stream_id, 0u);
      EXPECT_FALSE(se->reason.empty());
      // Reading the PING proves that the bad frame was consumed to its last byte; a wrong count
      // would make the reader take leftover payload for a frame header.
      auto [next, next_err] = fr.ReadFrame();
      EXPECT_FALSE(next_err) << next_err.Text();
      EXPECT_TRUE(next && next->As<PingFrame>());
    } else {
      const ConnectionError* ce = AsConnectionError(err);
      ASSERT_NE(ce, nullptr) << err.Text();
      EXPECT_EQ(ce->code, c.code) << err.Text();
      // A whole, valid PING is still waiting, yet the same error comes back, because framing or
      // HPACK state can no longer be relied on after a connection error.
      EXPECT_EQ(fr.ReadFrame().err, err);
    }
  }
}

TEST(FramerTest, ErrorTexts) {
  // The texts are compared exactly, so their punctuation is fixed too: the stream form separates
  // its parts with semicolons and the connection form with colons. A code without a name is
  // printed in hexadecimal.
  EXPECT_EQ(NewStreamError(3, ErrCode::kProtocol, "bad").Text(),
            "stream error: stream ID 3; PROTOCOL_ERROR; bad");
  EXPECT_EQ(NewConnectionError(ErrCode::kFrameSize, "too long").Text(),
            "connection error: FRAME_SIZE_ERROR: too long");
  EXPECT_EQ(ToString(static_cast<ErrCode>(0x42)), "unknown error code 0x42");
  EXPECT_EQ(Sprintf("%v", ErrCode::kCancel), "CANCEL");
}

TEST(FramerTest, MaxReadFrameSizeIsOurSetting) {
  // 16385 bytes is one more than the default maximum of 16384, so the same frame is refused under
  // the default and accepted once the limit is raised by one.
  const std::string frame = RawFrame(FrameType::kData, Flags::kNone, 1, std::string(16385, 'd'));
  MemWriter unused;
  {
    ChunkReader r(frame);
    Framer fr(r, unused);
    // The error is put into a local first, so that it still has an owner while `ce` is used on the
    // following lines.
    Error ce_err = fr.ReadFrame().err;
    const ConnectionError* ce = AsConnectionError(ce_err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, ErrCode::kFrameSize);
  }
  {
    ChunkReader r(frame);
    Framer fr(r, unused);
    fr.SetMaxReadFrameSize(16385);
    auto [f, err] = fr.ReadFrame();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(f->As<DataFrame>()->data.size(), 16385u);
  }
  {
    // A frame of exactly the maximum is fine.
    std::string exact = RawFrame(FrameType::kData, Flags::kNone, 1, std::string(16384, 'd'));
    ChunkReader r(exact);
    Framer fr(r, unused);
    EXPECT_FALSE(fr.ReadFrame().err);
  }
}

TEST(FramerTest, ReservedBitsAreIgnored) {
  // RawFrame puts the 32-bit values on the wire with their top bit set. The reader has to clear
  // that bit: stream 0x80000001 becomes 1, increment 0xffffffff becomes 2^31-1, and last stream
  // 0x80000005 becomes 5.
  std::string wire =
      RawFrame(FrameType::kWindowUpdate, Flags::kNone, 0x80000001u, U32(0xffffffffu)) +
      RawFrame(FrameType::kGoAway, Flags::kNone, 0, U32(0x80000005u) + U32(0)) +
      RawFrame(FrameType::kData, Flags::kNone, 0xffffffffu, "x");
  ChunkReader r(wire);
  MemWriter unused;
  Framer fr(r, unused);
  auto [f, err] = fr.ReadFrame();
  ASSERT_FALSE(err) << err.Text();
  const auto* wu = f->As<WindowUpdateFrame>();
  ASSERT_NE(wu, nullptr);
  EXPECT_EQ(wu->stream_id(), 1u);
  EXPECT_EQ(wu->increment, kMaxWindowSize);
  auto [g, gerr] = fr.ReadFrame();
  ASSERT_FALSE(gerr);
  EXPECT_EQ(g->As<GoAwayFrame>()->last_stream_id, 5u);
  auto [d, derr] = fr.ReadFrame();
  ASSERT_FALSE(derr);
  EXPECT_EQ(d->stream_id(), kMaxStreamID);
}

// Frame layout of what a writer produced: {type, flags, stream, length} per frame.
struct WireFrame {
  FrameType type;
  Flags flags;
  uint32_t stream;
  uint32_t length;
};

// A small decoder of frame headers that does not depend on the Framer, so a mistake shared by its
// reader and writer cannot hide. The top bit of the stream identifier is kept, so a writer that
// set it would be noticed.
std::vector<WireFrame> ParseWire(std::string_view wire) {
  std::vector<WireFrame> out;
  while (wire.size() >= kFrameHeaderLen) {
    auto b = [&wire](size_t i) { return static_cast<uint8_t>(wire[i]); };
    // The length is 24 bits, high byte first: the bytes 00 40 00 give 0x40 << 8 = 16384.
    uint32_t len = (uint32_t{b(0)} << 16) | (uint32_t{b(1)} << 8) | b(2);
    uint32_t stream =
        (uint32_t{b(5)} << 24) | (uint32_t{b(6)} << 16) | (uint32_t{b(7)} << 8) | b(8);
    out.push_back({static_cast<FrameType>(b(3)), static_cast<Flags>(b(4)), stream, len});
    // The min keeps remove_prefix within the view when the last frame is cut short; the view is
    // then empty and the loop ends. The length recorded for such a frame is still the one its
    // header claims.
    wire.remove_prefix(std::min(wire.size(), kFrameHeaderLen + len));
  }
  return out;
}

TEST(FramerTest, LargeHeaderBlockLeavesInContinuationsAndComesBackMerged) {
  // One literal field whose representation is exactly 40000 bytes: 1 + 1 + 3 + 4 + 39991.
  std::string value(39991, 'v');
  // A repeating alphabet instead of one letter, so that fragments joined in the wrong order or
  // with a shift change the value.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
  std::string block = LiteralField("x-a", value);
  ASSERT_EQ(block.size(), 40000u);

  MemWriter w;
  ChunkReader none("");
  Framer writer(none, w);
  ASSERT_FALSE(writer.WriteHeaders(5, true, AsBytes(block)));
  std::vector<WireFrame> frames = ParseWire(w.out);
  // 40000 bytes at 16384 per frame make two full frames and one of 7232.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].type, FrameType::kHeaders);
  // END_STREAM belongs to the HEADERS frame even though the block goes on. END_HEADERS is missing
  // here and appears on the last CONTINUATION only, which is how the reader knows where the block
  // ends.
  EXPECT_EQ(frames[0].flags, Flags::kEndStream);
  EXPECT_EQ(frames[0].length, 16384u);
  EXPECT_EQ(frames[1].type, FrameType::kContinuation);
  EXPECT_EQ(frames[1].flags, Flags::kNone);
  EXPECT_EQ(frames[1].length, 16384u);
  EXPECT_EQ(frames[2].type, FrameType::kContinuation);
  EXPECT_EQ(frames[2].flags, Flags::kEndHeaders);
  EXPECT_EQ(frames[2].length, 40000u - 2 * 16384);
  for (const WireFrame& f : frames) EXPECT_EQ(f.stream, 5u);

  for (int buf : {0, 1000, 32 * 1024}) {
    FramerOptions opts;
    opts.read_buffer_size = buf;
    // Reads of 4096 bytes are shorter than each of the three fragments, so every fragment has to
    // be put together from several reads with each of the buffer sizes.
    ChunkReader r(w.out, 4096);
    MemWriter unused;
    Framer fr(r, unused, opts);
    auto [f, err] = fr.ReadFrame();
    ASSERT_FALSE(err) << err.Text();
    const auto* h = f->As<MetaHeadersFrame>();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->StreamEnded());
    // block_length adds up the fragments of all three frames, unlike header.length, which
    // describes the HEADERS frame alone.
    EXPECT_EQ(h->block_length, 40000u);
    ASSERT_EQ(h->fields.size(), 1u);
    EXPECT_EQ(h->fields[0].name, "x-a");
    EXPECT_EQ(h->fields[0].value, value);
    EXPECT_EQ(fr.ReadFrame().err, ErrEOF());
  }
}

// A list larger than what the framer keeps for reuse is released after use; the blocks before
// and after it still decode.
TEST(FramerTest, LargeListBetweenSmallOnes) {
  std::string big(50000, 'b');
  MemWriter w;
  ChunkReader none("");
  Framer writer(none, w);
  for (int i = 0; i < 3; ++i) {
    std::string block = LiteralField("x-small", "s");
    // The middle block adds two values of 50000 bytes, well below the 16 MiB list limit, so it has
    // to come back whole and not truncated.
    if (i == 1) block += LiteralField("x-big1", big) + LiteralField("x-big2", big);
    ASSERT_FALSE(writer.WriteHeaders(1 + 2 * i, false, AsBytes(block)));
  }
  ChunkReader r(w.out);
  Framer fr(r, w);
  for (const char* want : {"x-small=s;", "x-small=s;x-big1=;x-big2=;", "x-small=s;"}) {
    auto [f, err] = fr.ReadFrame();
    ASSERT_FALSE(err) << err.Text();
    std::string got;
    for (const HeaderField& h : f->As<MetaHeadersFrame>()->fields) {
      // The large value is replaced by an empty string once it has been found equal, which keeps a
      // failure message readable while a damaged value would still be printed.
      got += h.name + "=" + (h.value == big ? "" : h.value) + ";";
    }
    EXPECT_EQ(got, want);
  }
}

TEST(FramerTest, SmallHeaderBlockIsOneFrame) {
  MemWriter w;
  ChunkReader none("");
  Framer writer(none, w);
  // The writer does not look inside the block, so filler bytes will do. At exactly the maximum
  // frame size there must be no empty CONTINUATION after it.
  ASSERT_FALSE(writer.WriteHeaders(1, false, AsBytes(std::string(16384, 'x'))));
  std::vector<WireFrame> frames = ParseWire(w.out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, Flags::kEndHeaders);
  // An empty block still makes a HEADERS frame.
  w.out.clear();
  ASSERT_FALSE(writer.WriteHeaders(1, true, Bytes()));
  frames = ParseWire(w.out);
  ASSERT_EQ(frames.size(), 1u);
  // With nothing to split, both flags sit on the one frame. Leaving it out would lose END_STREAM,
  // and the peer would go on waiting.
  EXPECT_EQ(frames[0].flags, Flags::kEndStream | Flags::kEndHeaders);
  EXPECT_EQ(frames[0].length, 0u);
}

// A list over the limit comes back truncated, its dropped fields still enter the decoder's
// table, and the next block, which refers to them by index, decodes in full.
TEST(FramerTest, TruncatedHeaderListKeepsHpackInStep) {
  HpackEncoder enc;
  const std::vector<HeaderField> first = {
      {":status", "200"}, {"x-big", std::string(200, 'b')}, {"x-after", "after"}};
  std::vector<uint8_t> b1 = Encode(enc, first);
  std::vector<uint8_t> b2 = Encode(enc, first);
  // The second block is all table references.
  EXPECT_LT(b2.size(), 10u);

  MemWriter w;
  ChunkReader none("");
  Framer writer(none, w);
  ASSERT_FALSE(writer.WriteHeaders(1, false, b1));
  ASSERT_FALSE(writer.WriteHeaders(1, true, b2));

  FramerOptions opts;
  opts.max_header_list_size = 100;  // room for :status (42) but not x-big (237)
  ChunkReader r(w.out);
  MemWriter unused;
  Framer fr(r, unused, opts);
  auto [f, err] = fr.ReadFrame();
  ASSERT_FALSE(err) << err.Text();
  const auto* h = f->As<MetaHeadersFrame>();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->truncated);
  // x-after (44) would fit the remaining budget, but nothing is kept after the first overflow.
  EXPECT_EQ(FieldsText(h->fields), ":status=200;");

  // The new limit counts from the next header block. The second block needs 42 + 237 + 44 = 323,
  // so it now fits in full, and its contents depend on what the decoder stored from the fields
  // dropped a moment ago.
  fr.SetMaxHeaderListSize(kDefaultMaxHeaderListSize);
  auto [g, gerr] = fr.ReadFrame();
  ASSERT_FALSE(gerr) << gerr.Text();
  h = g->As<MetaHeadersFrame>();
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->truncated);
  EXPECT_EQ(std::vector<HeaderField>(h->fields.begin(), h->fields.end()), first);
}

// A block that repeats an earlier one is given the fields it gave then, as long as the
// decoder's table has not moved: blocks that fill and evict a small table, a literal that
// enters the table, blocks over the list limit and a block in several frames come between.
TEST(FramerTest, RepeatedBlocksGiveWhatTheDecoderGives) {
  // The table of 256 bytes is small enough for the added fields to push older entries out. A block
  // with equal bytes can then mean something else later, which is the case that reuse of decoded
  // blocks has to notice.
  HpackEncoder enc(256);
  const std::vector<std::vector<HeaderField>> common = {
      {{":method", "POST"}, {":path", "/zarn.testing.TestService/UnaryCall"}, {"te", "trailers"}},
      {{":status", "200"}, {"content-type", "application/zarn"}},
      {{"zarn-status", "0"}, {"authorization", "Bearer x", true}},
  };
  // A fixed seed gives the same sequence of blocks in each run, so a failure at some index can be
  // repeated.
  std::mt19937 rng(11);
  std::vector<std::vector<HeaderField>> sent;
  std::vector<std::vector<uint8_t>> blocks;
  for (int i = 0; i < 600; ++i) {
    std::vector<HeaderField> fields = common[rng() % common.size()];
    switch (rng() % 10) {
      case 0:
        fields.push_back({"x-n", std::to_string(i)});  // enters the table, evicts older entries
        break;
      case 1:
        fields.push_back({"x-big", std::string(300, 'b')});  // over either limit
        break;
      case 2:
        fields.push_back({"x-long", std::string(20000, 'l')});  // a block in several frames
        break;
      default:
        break;
    }
    sent.push_back(fields);
    blocks.push_back(Encode(enc, fields));
  }
  MemWriter w;
  ChunkReader none("");
  Framer writer(none, w);
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_FALSE(writer.WriteHeaders(1 + 2 * static_cast<uint32_t>(i), false, blocks[i]));
  }
  FramerOptions opts;
  // Has to match the size given to the encoder and to the reference decoder below; otherwise the
  // tables evict at different moments and indexes stop agreeing.
  opts.header_table_size = 256;
  ChunkReader r(w.out);
  Framer fr(r, w, opts);
  HpackDecoder ref(256);
  std::map<uint64_t, std::vector<HeaderField>> byId;  // what each kept id stood for
  size_t again = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    // The limit changes now and then: a block kept under one limit is not given under another.
    uint32_t limit = (i / 7) % 2 ? 120 : kDefaultMaxHeaderListSize;
    // The limit switches every seven blocks: 0 to 6 are read under the default, 7 to 13 under 120,
    // and so on. It is set before the read because it applies from the next header block.
    fr.SetMaxHeaderListSize(limit);
    class Collect final : public HpackDecoder::Sink {
     public:
      void OnHeaderField(std::string_view name, std::string_view value) override {
        fields.push_back({std::string(name), std::string(value)});
      }
      std::vector<HeaderField> fields;
    } c;
    // The reference decoder sees every block, also those the Framer may answer from its kept ones,
    // so its table follows the encoder step by step.
    ASSERT_FALSE(ref.Decode(blocks[i], true, c));
    auto [f, err] = fr.ReadFrame();
    ASSERT_FALSE(err) << err.Text();
    const auto* h = f->As<MetaHeadersFrame>();
    ASSERT_NE(h, nullptr);
    uint64_t size = 0;
    size_t kept = 0;
    // The longest prefix of fields within the limit is what the Framer should return. Under 120
    // the first common list gives 43 for :method and 72 for :path, 115 together; te would add 42,
    // so two fields are kept and the list is truncated.
    while (kept < c.fields.size() && size + c.fields[kept].Size() <= limit) {
      size += c.fields[kept++].Size();
    }
    EXPECT_EQ(h->truncated, kept < c.fields.size());
    ASSERT_EQ(h->fields.size(), kept);
    for (size_t k = 0; k < kept; ++k) {
      EXPECT_EQ(h->fields[k].name, sent[i][k].name);
      EXPECT_EQ(h->fields[k].value, sent[i][k].value);
    }
    // A block with a field the peer never lets into a table (a credential) is not kept.
    if (std::any_of(sent[i].begin(), sent[i].end(),
                    [](const HeaderField& f) { return f.sensitive; })) {
      EXPECT_EQ(h->kept_id, 0u);
    }
    // An id of 0 marks a block that was not kept, so it says nothing about other blocks and is
    // left out of the map.
    if (h->kept_id != 0) {
      std::vector<HeaderField> got(h->fields.begin(), h->fields.end());
      // emplace stores the fields when the id is new and leaves the older entry alone when it is
      // not, so each repeat is compared with the first list seen under that id.
      auto [it, fresh] = byId.emplace(h->kept_id, got);
      if (!fresh) {
        ++again;
        EXPECT_EQ(it->second, got);  // an id always stands for the same fields
      }
    }
  }
  // Guards the test itself: if no block were ever reused, the comparisons above would pass without
  // having checked anything.
  EXPECT_GT(again, 100u);
}

TEST(FramerTest, HeaderListLimitIsInclusive) {
  // ":status" "200": 7 + 3 + 32 = 42.
  HpackEncoder enc;
  std::vector<uint8_t> b = Encode(enc, {{":status", "200"}});
  // The limits lie one below and exactly at the size of the list: 41 has to truncate it and 42 has
  // to let it through.
  for (uint32_t limit : {41u, 42u}) {
    MemWriter w;
    ChunkReader none("");
    Framer writer(none, w);
    ASSERT_FALSE(writer.WriteHeaders(1, false, b));
    FramerOptions opts;
    opts.max_header_list_size = limit;
    ChunkReader r(w.out);
    Framer fr(r, w, opts);
    auto [f, err] = fr.ReadFrame();
    ASSERT_FALSE(err);
    EXPECT_EQ(f->As<MetaHeadersFrame>()->truncated, limit < 42) << limit;
  }
}

// Invalid fields give a stream error only after the whole block was decoded: the next block,
// which indexes the invalid block's entries, decodes.
TEST(FramerTest, StreamErrorKeepsHpackInStep) {
  HpackEncoder enc;
  // x-later stands behind the invalid name, so it enters the decoder's table only if decoding goes
  // on after the fault was found.
  std::vector<uint8_t> bad = Encode(enc, {{"x-ok", "1"}, {"Upper", "v"}, {"x-later", "2"}});
  std::vector<uint8_t> good = Encode(enc, {{"x-ok", "1"}, {"x-later", "2"}});
  MemWriter w;
  ChunkReader none("");
  Framer writer(none, w);
  ASSERT_FALSE(writer.WriteHeaders(1, false, bad));
  ASSERT_FALSE(writer.WriteHeaders(3, false, good));
  ChunkReader r(w.out);
  Framer fr(r, w);
  Error se_err = fr.ReadFrame().err;
  const StreamError* se = AsStreamError(se_err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->stream_id, 1u);
  EXPECT_EQ(se->reason, "invalid header field name \"Upper\"");
  auto [f, err] = fr.ReadFrame();
  ASSERT_FALSE(err) << err.Text();
  // A decoder that had stopped at the bad field would lack x-later, and the second block would
  // then give a wrong field or a compression error.
  EXPECT_EQ(FieldsText(f->As<MetaHeadersFrame>()->fields), "x-ok=1;x-later=2;");
}

TEST(FramerTest, PushPromiseBlockKeepsHpackInStep) {
  HpackEncoder enc;
  std::vector<uint8_t> promise =
      Encode(enc, {{":method", "GET"}, {":path", "/a/long/pushed/path"}, {"x-pushed", "yes"}});
  std::vector<uint8_t> headers =
      Encode(enc, {{":path", "/a/long/pushed/path"}, {"x-pushed", "yes"}});
  MemWriter w;
  ChunkReader none("");
  Framer writer(none, w);
  // The promise's block is split, so its CONTINUATION is merged too.
  PushPromiseParam pp;
  pp.stream_id = 1;
  pp.promised_stream_id = 2;
  pp.block_fragment = Bytes(promise).first(4);
  ASSERT_FALSE(writer.WritePushPromise(pp));
  // The CONTINUATION carries stream 1, on which the promise was sent, and not the promised stream
  // 2. The reader would treat any other stream here as a connection error.
  ASSERT_FALSE(writer.WriteContinuation(1, true, Bytes(promise).subspan(4)));
  ASSERT_FALSE(writer.WriteHeaders(2, false, headers));

  ChunkReader r(w.out);
  Framer fr(r, w);
  auto [f, err] = fr.ReadFrame();
  ASSERT_FALSE(err) << err.Text();
  const auto* p = f->As<PushPromiseFrame>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->promised_stream_id, 2u);
  EXPECT_EQ(FieldsText(p->fields), ":method=GET;:path=/a/long/pushed/path;x-pushed=yes;");
  auto [g, gerr] = fr.ReadFrame();
  ASSERT_FALSE(gerr) << gerr.Text();
  // Both fields were first sent inside the promise, so they resolve correctly only if its merged
  // block went through the same decoder as ordinary HEADERS.
  EXPECT_EQ(FieldsText(g->As<MetaHeadersFrame>()->fields),
            ":path=/a/long/pushed/path;x-pushed=yes;");
}

TEST(FramerTest, ContinuationFloodIsBounded) {
  MemWriter unused;
  {
    // Empty CONTINUATION frames cost no block bytes; their number is bounded.
    std::string wire = RawFrame(FrameType::kHeaders, Flags::kNone, 1, "");
    // One frame more than the bound and none with END_HEADERS, so the reader has to give up by
    // counting, before the input runs out.
    for (int i = 0; i < kMaxContinuationFrames + 1; ++i) {
      wire += RawFrame(FrameType::kContinuation, Flags::kNone, 1, "");
    }
    ChunkReader r(wire);
    Framer fr(r, unused);
    Error ce_err = fr.ReadFrame().err;
    const ConnectionError* ce = AsConnectionError(ce_err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, ErrCode::kEnhanceYourCalm);
  }
  {
    // Exactly the bound is still a header block.
    std::string wire = RawFrame(FrameType::kHeaders, Flags::kNone, 1, "");
    for (int i = 0; i < kMaxContinuationFrames; ++i) {
      bool last = i == kMaxContinuationFrames - 1;
      wire += RawFrame(FrameType::kContinuation, last ? Flags::kEndHeaders : Flags::kNone, 1, "");
    }
    ChunkReader r(wire);
    Framer fr(r, unused);
    EXPECT_FALSE(fr.ReadFrame().err);
  }
  {
    // Compressed bytes beyond the list limit plus the slack end the connection.
    FramerOptions opts;
    opts.max_header_list_size = 100;
    std::string field = LiteralField("x-f", std::string(16000, 'f'));
    std::string wire = RawFrame(FrameType::kHeaders, Flags::kNone, 1, field);
    size_t total = field.size();
    // Each fragment is 16008 bytes: one type byte, a length byte and 3 name bytes, then 3 length
    // bytes and 16000 value bytes. The bound is 100 + 1048576 = 1048676, so 65 fragments (1040520)
    // stay below it and the 66th goes past it. That is far from the bound on the number of frames,
    // so the byte count is what ends the connection.
    while (total <= 100 + kMaxHeaderBlockSlack) {
      wire += RawFrame(FrameType::kContinuation, Flags::kNone, 1, field);
      total += field.size();
    }
    ChunkReader r(wire);
    Framer fr(r, unused, opts);
    Error ce_err = fr.ReadFrame().err;
    const ConnectionError* ce = AsConnectionError(ce_err);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code, ErrCode::kEnhanceYourCalm) << ce->reason;
  }
}

// A block of one-byte references to a large table entry decodes to far more than it weighs.
// Past the list limit nothing more is kept or checked (an invalid field there goes unseen and
// the table stays in step); past a multiple of the limit (at least 16 MiB) the connection ends.
TEST(FramerTest, HeaderListBombIsCutShortThenEndsTheConnection) {
  std::string entry = LiteralField("x-bomb", std::string(4000, 'a'));
  entry[0] = 0x40;  // literal with incremental indexing: the entry becomes index 62
  // The size of the entry as the list limit counts it, name plus value plus 32: 4038. It is
  // charged again for every one-byte reference.
  const uint64_t entrySize = 6 + 4000 + 32;
  struct Case {
    uint32_t limit;
    size_t refs;
    // Whether the references push the decoded size past the point where the connection ends, or
    // only past the list limit.
    bool ends;
  };
  // The counts lie on both sides of the bound. For 16 MiB, 4154 references make 16773852, which is
  // within 16777216, and one more makes 16777890. For a limit of 16 MiB the bound is 64 MiB,
  // reached between 16619 and 16620 references.
  const Case cases[] = {
      {100, (16u << 20) / entrySize, false},
      {100, (16u << 20) / entrySize + 1, true},
      {kDefaultMaxHeaderListSize, (64u << 20) / entrySize, false},
      {kDefaultMaxHeaderListSize, (64u << 20) / entrySize + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", refs " << c.refs);
    std::string refs(c.refs, '\xbe');
    refs += LiteralField("Bad", "v");  // after the cut: not looked at
    std::string wire = RawFrame(FrameType::kHeaders, Flags::kEndHeaders, 1, entry);
    for (size_t off = 0; off < refs.size(); off += 16384) {
      // The larger reference runs exceed one 16384-byte frame and go on in a CONTINUATION. The
      // smaller ones fit into the HEADERS frame, which then carries END_HEADERS itself.
      bool last = off + 16384 >= refs.size();
      wire += RawFrame(off == 0 ? FrameType::kHeaders : FrameType::kContinuation,
                       last ? Flags::kEndHeaders : Flags::kNone, 3,
                       std::string_view(refs).substr(off, 16384));
    }
    // A third block refers to the same table entry once more. It decodes only if the table came
    // through the cut-short block unchanged.
    wire += RawFrame(FrameType::kHeaders, Flags::kEndHeaders, 5, "\xbe");
    FramerOptions opts;
    opts.max_header_list_size = c.limit;
    ChunkReader r(wire);
    MemWriter unused;
    Framer fr(r, unused, opts);
    // Under the limit of 100 the entry itself, at 4038, is already too large for the list. The
    // block still succeeds, just truncated, and the entry is in the table for the references that
    // follow.
    ASSERT_FALSE(fr.ReadFrame().err);
    auto [f, err] = fr.ReadFrame();
    if (c.ends) {
      const ConnectionError* ce = AsConnectionError(err);
      ASSERT_NE(ce, nullptr) << err.Text();
      EXPECT_EQ(ce->code, ErrCode::kEnhanceYourCalm);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(f->As<MetaHeadersFrame>()->truncated);
    auto [g, gerr] = fr.ReadFrame();
    ASSERT_FALSE(gerr) << gerr.Text();
    const auto* h = g->As<MetaHeadersFrame>();
    // Under the limit of 100 the third list is truncated as well and has no field to look at; the
    // value can be checked only in the case with the large limit.
    if (!h->truncated) {
      EXPECT_EQ(h->fields[0].value.size(), 4000u);
    }
  }
}

TEST(FramerTest, PaddingBoundaries) {
  // Padding that fills the whole payload after the pad-length byte is valid.
  std::string wire = RawFrame(FrameType::kData, Flags::kPadded, 1, std::string(1, '\x03') + "000");
  // The smallest padded payload: a single pad-length byte of 0 with neither data nor padding after
  // it.
  wire += RawFrame(FrameType::kData, Flags::kPadded | Flags::kEndStream, 1, std::string(1, '\0'));
  ChunkReader r(wire);
  MemWriter unused;
  Framer fr(r, unused);
  for (int i = 0; i < 2; ++i) {
    auto [f, err] = fr.ReadFrame();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(f->As<DataFrame>()->data.empty());
  }
}

TEST(FramerTest, WritersRefuseInvalidFrames) {
  MemWriter w;
  ChunkReader none("");
  Framer fr(none, w);
  EXPECT_TRUE(fr.WriteData(0, false, AsBytes("x")));
  EXPECT_TRUE(fr.WriteData(kMaxStreamID + 1, false, AsBytes("x")));
  EXPECT_TRUE(fr.WriteData(1, false, AsBytes(std::string(16385, 'x'))));
  // Padding counts towards the frame size: 16129 data bytes, the pad-length byte and 255 bytes of
  // padding make 16385, one too many, although the data alone would fit.
  EXPECT_TRUE(fr.WriteDataPadded(1, false, AsBytes(std::string(16384 - 255, 'x')), 255));
  EXPECT_TRUE(fr.WriteWindowUpdate(1, 0));
  EXPECT_TRUE(fr.WriteWindowUpdate(1, kMaxWindowSize + 1));
  EXPECT_TRUE(fr.WriteRSTStream(0, ErrCode::kCancel));
  EXPECT_TRUE(fr.WriteHeaders(0, false, Bytes()));
  EXPECT_TRUE(fr.WriteGoAway(kMaxStreamID + 1, ErrCode::kNoError, Bytes()));
  // The 8 fixed bytes of a GOAWAY count as well: 16377 bytes of debug data plus 8 make 16385.
  EXPECT_TRUE(fr.WriteGoAway(0, ErrCode::kNoError, AsBytes(std::string(16384 - 7, 'd'))));
  // The refusals came before any output. A frame header that had already gone out would leave the
  // peer waiting for a payload that does not come.
  EXPECT_EQ(w.calls, 0);
  EXPECT_TRUE(w.out.empty());
  // The peer's larger maximum lets bigger frames out.
  fr.SetMaxWriteFrameSize(1 << 20);
  EXPECT_FALSE(fr.WriteData(1, false, AsBytes(std::string(16385, 'x'))));
  fr.SetMaxWriteFrameSize(1);  // clamped to 16384
  EXPECT_EQ(fr.max_write_frame_size(), kInitialMaxFrameSize);
}

TEST(FramerTest, ManySettingsRoundTrip) {
  std::vector<Setting> many;
  // Identifiers from 0x100 up, each with a value of its own, so an entry that was dropped, swapped
  // or merged shows in the comparison. 100 entries make a payload of 600 bytes.
  for (uint16_t i = 0; i < 100; ++i) many.push_back({static_cast<SettingID>(0x100 + i), i * 7u});
  MemWriter w;
  ChunkReader none("");
  Framer writer(none, w);
  ASSERT_FALSE(writer.WriteSettings(many));
  ChunkReader r(w.out);
  Framer fr(r, w);
  auto [f, err] = fr.ReadFrame();
  ASSERT_FALSE(err) << err.Text();
  const auto* s = f->As<SettingsFrame>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::vector<Setting>(s->settings.begin(), s->settings.end()), many);
}

// Frames go through the bufWriter into one connection write; a write error comes back from the
// frame writers and sticks.
TEST(FramerTest, WritesAreBatchedThroughBufWriter) {
  MemWriter conn;
  ChunkReader none("");
  auto f = newFramer(none, conn, 32 * 1024, 32 * 1024, kDefaultMaxHeaderListSize);
  HpackEncoder enc;
  std::vector<uint8_t> block = Encode(enc, RequestFields());
  // The odd numbers from 1 to 199 give 100 streams with three frames each, the 300 frames counted
  // below. The same encoded block can be sent every time because only frame headers are parsed
  // here and nothing is HPACK-decoded.
  for (uint32_t s = 1; s < 200; s += 2) {
    ASSERT_FALSE(f->fr->WriteHeaders(s, false, block));
    ASSERT_FALSE(f->fr->WriteData(s, true, AsBytes("12345")));
    ASSERT_FALSE(f->fr->WriteWindowUpdate(0, 5));
  }
  // Everything so far fits into the 32 KiB write buffer, so the connection has not been touched
  // until the Flush.
  EXPECT_EQ(conn.calls, 0);
  ASSERT_FALSE(f->writer->Flush());
  EXPECT_EQ(conn.calls, 1);
  EXPECT_EQ(ParseWire(conn.out).size(), 300u);

  conn.fail_at = 1;
  // This still succeeds because the frame only goes into the buffer; the failure can show no
  // earlier than the Flush that follows.
  ASSERT_FALSE(f->fr->WritePing(false, kPingData));
  Error err = f->writer->Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(f->fr->WritePing(false, kPingData), err);
  EXPECT_EQ(f->writer->Flush(), err);
  // One good write and one failed write. The later WritePing and Flush returned the stored error
  // without trying the connection again.
  EXPECT_EQ(conn.calls, 2);
}

}  // namespace
}  // namespace zarn::internal::transport::http2
