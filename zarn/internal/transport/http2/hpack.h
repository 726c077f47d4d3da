// SPDX-License-Identifier: Apache-2.0
// HPACK header compression (RFC 7541) over nghttp2's nghttp2_hd_* API.
//
// One HpackEncoder and one HpackDecoder per connection: each keeps a dynamic table that spans
// every header block of its direction, so blocks must be encoded, and decoded, in the order they
// go on the wire, and a block that is received must be decoded completely (even when its fields
// are discarded) or the tables of the two sides fall out of step.
//
// Limits of the underlying library: the decoder rejects a single name or value whose encoded
// form exceeds 64 KiB (a COMPRESSION_ERROR for the connection), whatever the header-list limit.
//
// Thread safety: neither class is thread-safe; each belongs to one thread (the encoder to the
// connection's writer, the decoder to its reader).
#ifndef ZARN_INTERNAL_TRANSPORT_HTTP2_HPACK_H_
#define ZARN_INTERNAL_TRANSPORT_HTTP2_HPACK_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/base/error.h"
#include "zarn/base/recent_slots.h"
#include "zarn/internal/transport/http2/http2_format.h"

struct nghttp2_hd_deflater;
struct nghttp2_hd_inflater;

namespace zarn::internal::transport::http2 {

struct HeaderField {
  std::string name;
  std::string value;
  // Never put in a dynamic table (RFC 7541 7.1.3): for values such as credentials.
  bool sensitive = false;

  // The field's share of the header-list size (RFC 7540 6.5.2).
  uint64_t Size() const { return name.size() + value.size() + kHeaderFieldOverhead; }
  friend bool operator==(const HeaderField& a, const HeaderField& b) {
    return a.name == b.name && a.value == b.value;
  }
};

// What a block does to the dynamic table (RFC 7541 6). A block of indexed fields and literals
// kept out of the table leaves it as it was, and decodes to the same fields again for as long
// as the table stays unchanged; one that holds a never-indexed field (a credential, say) is
// not worth keeping for that. Anything unreadable counts as a change.
enum class BlockEffect { kChangesTable, kNeverIndexed, kLeavesTable };
BlockEffect BlockEffectOn(Bytes block);

class HpackEncoder {
 public:
  // The encoder never uses a dynamic table larger than `max_table_size`, whatever the peer allows.
  explicit HpackEncoder(uint32_t max_table_size = kInitialHeaderTableSize);
  ~HpackEncoder();
  HpackEncoder(const HpackEncoder&) = delete;
  HpackEncoder& operator=(const HpackEncoder&) = delete;

  // Appends the encoded block of `fields`, in order, to `*out`. Errors ("hpack: ..." texts) are
  // only out-of-memory; after one the encoder's table is lost and it fails from then on.
  Error Encode(std::span<const HeaderField> fields, std::vector<uint8_t>* out) {
    return Encode(std::span<const HeaderField>(), fields, out);
  }
  // The block of `first` followed by `rest`. When `firstOwner` is set it holds `first`, which
  // never changes while it is held: the block's repeats are then told by that holder and `rest`
  // alone, without comparing `first` field by field.
  Error Encode(std::span<const HeaderField> first, std::span<const HeaderField> rest,
               std::vector<uint8_t>* out,
               const std::shared_ptr<const std::vector<HeaderField>>& firstOwner = nullptr);
  Error Encode(std::initializer_list<HeaderField> fields, std::vector<uint8_t>* out) {
    return Encode(std::span<const HeaderField>(fields.begin(), fields.size()), out);
  }
  // Appends one field; a block may be built field by field.
  Error EncodeField(const HeaderField& field, std::vector<uint8_t>* out);

  // Follows the peer's SETTINGS_HEADER_TABLE_SIZE: the next block starts with a table-size
  // update when the usable size changes (capped at the constructor's `max_table_size`).
  Error SetMaxDynamicTableSize(uint32_t size);
  // Current dynamic table size limit in effect (for tests and introspection).
  size_t MaxDynamicTableSize() const;

 private:
  struct Scratch;

  // ":status: 200" as an indexed field (RFC 7541 6.1).
  static constexpr uint8_t kIndexedStatus200 = 0x88;
  // Recent blocks that left the table unchanged, with their bytes; valid until it changes.
  struct CachedBlock {
    // The fields after those of firstOwner's when it is set, else all of them.
    std::vector<HeaderField> fields;
    std::shared_ptr<const std::vector<HeaderField>> firstOwner;
    std::vector<uint8_t> bytes;
  };
  static constexpr size_t kCachedBlocks = 4;
  static constexpr size_t kMaxCachedFields = 16;
  static constexpr size_t kMaxCachedBytes = 512;
  static bool SameField(const HeaderField& a, const HeaderField& b);

  nghttp2_hd_deflater* deflater_;
  std::unique_ptr<Scratch> scratch_;  // name/value array reused between calls
  // Whether the next block may have to start with a table-size update: after a size change, and
  // before the first block (a table smaller than the default is announced there).
  bool sizeUpdateDue_ = true;
  recentSlots<CachedBlock, kCachedBlocks> cache_;
};

class HpackDecoder {
 public:
  // Receives the fields of a block in order. The views are valid only during the call.
  class Sink {
   public:
    virtual void OnHeaderField(std::string_view name, std::string_view value) = 0;

   protected:
    ~Sink() = default;
  };

  // `max_table_size` is our advertised SETTINGS_HEADER_TABLE_SIZE; a block that asks for a
  // larger table is a decoding error.
  explicit HpackDecoder(uint32_t max_table_size = kInitialHeaderTableSize);
  ~HpackDecoder();
  HpackDecoder(const HpackDecoder&) = delete;
  HpackDecoder& operator=(const HpackDecoder&) = delete;

  // Decodes the next fragment of the current block; `final` marks its last fragment, after
  // which the next call starts a new block. A field split across fragments is emitted once its
  // last byte arrives. Fails with "hpack: ..." on malformed input (including a block that ends
  // inside a field); the decoder is then out of step with the peer and must not be used again.
  Error Decode(Bytes fragment, bool final, Sink& sink);

  // Changes our SETTINGS_HEADER_TABLE_SIZE; only between blocks.
  Error SetMaxDynamicTableSize(uint32_t size);
  // Bytes the dynamic table holds now (entries count 32 extra each).
  size_t DynamicTableSize() const;

 private:
  nghttp2_hd_inflater* inflater_;
};

}  // namespace zarn::internal::transport::http2

#endif  // ZARN_INTERNAL_TRANSPORT_HTTP2_HPACK_H_
