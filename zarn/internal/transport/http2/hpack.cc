// SPDX-License-Identifier: Apache-2.0
#include "zarn/internal/transport/http2/hpack.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>

#include "zarn/base/fatal.h"
#include "zarn/base/format.h"

namespace zarn::internal::transport::http2 {
namespace {

Error HpackError(ssize_t rv) { return Errorf("hpack: %s", nghttp2_strerror(static_cast<int>(rv))); }

nghttp2_nv ToNV(const HeaderField& f) {
  // nghttp2 takes non-const pointers but only reads them during the call.
  return nghttp2_nv{
      reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
      reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())),
      f.name.size(),
      f.value.size(),
      static_cast<uint8_t>(f.sensitive ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE),
  };
}

Error EncodeNV(nghttp2_hd_deflater* deflater, const nghttp2_nv* nva, size_t n,
               std::vector<uint8_t>* out) {
  size_t bound = nghttp2_hd_deflate_bound(deflater, nva, n);
  size_t start = out->size();
  out->resize(start + bound);
  ssize_t rv = nghttp2_hd_deflate_hd(deflater, out->data() + start, bound, nva, n);
  if (rv < 0) {
    out->resize(start);
    return HpackError(rv);
  }
  out->resize(start + static_cast<size_t>(rv));
  return Error();
}

// Reads an integer with an n-bit prefix (RFC 7541 5.1) at *p; false past the end.
bool SkipInt(std::span<const uint8_t> b, size_t* p, int n, uint64_t* v) {
  if (*p >= b.size()) return false;
  const uint8_t mask = static_cast<uint8_t>((1u << n) - 1);
  *v = b[(*p)++] & mask;
  if (*v < mask) return true;
  for (int shift = 0; shift < 56; shift += 7) {
    if (*p >= b.size()) return false;
    uint8_t c = b[(*p)++];
    *v += uint64_t{c & 0x7fu} << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

bool SkipString(std::span<const uint8_t> b, size_t* p) {
  uint64_t len;
  if (!SkipInt(b, p, 7, &len) || len > b.size() - *p) return false;
  *p += len;
  return true;
}

}  // namespace

BlockEffect BlockEffectOn(Bytes b) {
  size_t p = 0;
  uint64_t v;
  bool neverIndexed = false;
  while (p < b.size()) {
    const uint8_t c = b[p];
    if (c & 0x80) {  // indexed field
      if (!SkipInt(b, &p, 7, &v)) return BlockEffect::kChangesTable;
    } else if ((c & 0xe0) == 0) {  // literal without indexing, or never indexed
      if (c & 0x10) neverIndexed = true;
      if (!SkipInt(b, &p, 4, &v)) return BlockEffect::kChangesTable;
      if (v == 0 && !SkipString(b, &p)) return BlockEffect::kChangesTable;
      if (!SkipString(b, &p)) return BlockEffect::kChangesTable;
    } else {  // literal with incremental indexing, or a table-size update
      return BlockEffect::kChangesTable;
    }
  }
  return neverIndexed ? BlockEffect::kNeverIndexed : BlockEffect::kLeavesTable;
}

struct HpackEncoder::Scratch {
  std::vector<nghttp2_nv> nva;
};

HpackEncoder::HpackEncoder(uint32_t max_table_size)
    : deflater_(nullptr), scratch_(std::make_unique<Scratch>()) {
  // Only fails for lack of memory, which the process cannot survive anyway.
  ZARN_CHECK(nghttp2_hd_deflate_new2(&deflater_, max_table_size, nullptr) == 0);
}

HpackEncoder::~HpackEncoder() { nghttp2_hd_deflate_del(deflater_); }

Error HpackEncoder::Encode(std::span<const HeaderField> first, std::span<const HeaderField> rest,
                           std::vector<uint8_t>* out,
                           const std::shared_ptr<const std::vector<HeaderField>>& firstOwner) {
  const size_t n = first.size() + rest.size();
  if (!sizeUpdateDue_) {
    const CachedBlock* c = cache_.find([&](const CachedBlock& b) {
      if (b.firstOwner != firstOwner) return false;
      if (firstOwner) {
        return b.fields.size() == rest.size() &&
               std::equal(rest.begin(), rest.end(), b.fields.begin(), SameField);
      }
      return b.fields.size() == n &&
             std::equal(first.begin(), first.end(), b.fields.begin(), SameField) &&
             std::equal(rest.begin(), rest.end(), b.fields.begin() + first.size(), SameField);
    });
    if (c != nullptr) {
      out->insert(out->end(), c->bytes.begin(), c->bytes.end());
      return Error();
    }
  }
  const size_t start = out->size();
  std::vector<nghttp2_nv>& nva = scratch_->nva;
  nva.clear();
  for (const HeaderField& f : first) nva.push_back(ToNV(f));
  for (const HeaderField& f : rest) nva.push_back(ToNV(f));
  const nghttp2_nv* nv = nva.data();
  size_t nnv = nva.size();
  // Every answer starts with ":status: 200", whose encoding is the same whatever the dynamic
  // table holds (static entry 8); only a table-size update, which must come first in its
  // block, keeps it from being written ahead of the rest.
  const HeaderField* lead = !first.empty() ? &first[0] : !rest.empty() ? &rest[0] : nullptr;
  if (!sizeUpdateDue_ && lead != nullptr && !lead->sensitive && lead->name == ":status" &&
      lead->value == "200") {
    out->push_back(kIndexedStatus200);
    ++nv;
    --nnv;
  }
  Error err = EncodeNV(deflater_, nv, nnv, out);
  if (err) {
    out->resize(start);
    cache_.clear();
    return err;
  }
  std::span<const uint8_t> block(out->data() + start, out->size() - start);
  const BlockEffect effect = BlockEffectOn(block);
  if (sizeUpdateDue_ || effect == BlockEffect::kChangesTable) {
    // The table moved on: a block cached before may now encode differently.
    cache_.clear();
  } else if (effect == BlockEffect::kLeavesTable && n <= kMaxCachedFields &&
             block.size() <= kMaxCachedBytes) {
    // Leaves the table as it was, so the same fields encode to these bytes again until it
    // changes: answers and requests repeat their blocks, and this skips the search for each
    // field in the tables.
    CachedBlock& c = cache_.next();
    c.firstOwner = firstOwner;
    if (firstOwner) {
      c.fields.assign(rest.begin(), rest.end());
    } else {
      c.fields.assign(first.begin(), first.end());
      c.fields.insert(c.fields.end(), rest.begin(), rest.end());
    }
    c.bytes.assign(block.begin(), block.end());
  }
  sizeUpdateDue_ = false;
  return Error();
}

Error HpackEncoder::EncodeField(const HeaderField& field, std::vector<uint8_t>* out) {
  nghttp2_nv nv = ToNV(field);
  Error err = EncodeNV(deflater_, &nv, 1, out);
  cache_.clear();  // the field may have entered the table
  if (!err) sizeUpdateDue_ = false;
  return err;
}

bool HpackEncoder::SameField(const HeaderField& a, const HeaderField& b) {
  return a.sensitive == b.sensitive && a.name == b.name && a.value == b.value;
}

Error HpackEncoder::SetMaxDynamicTableSize(uint32_t size) {
  int rv = nghttp2_hd_deflate_change_table_size(deflater_, size);
  if (rv != 0) return HpackError(rv);
  sizeUpdateDue_ = true;
  cache_.clear();
  return Error();
}

size_t HpackEncoder::MaxDynamicTableSize() const {
  return nghttp2_hd_deflate_get_max_dynamic_table_size(deflater_);
}

HpackDecoder::HpackDecoder(uint32_t max_table_size) : inflater_(nullptr) {
  ZARN_CHECK(nghttp2_hd_inflate_new2(&inflater_, nullptr) == 0);
  if (max_table_size != kInitialHeaderTableSize) {
    ZARN_CHECK(nghttp2_hd_inflate_change_table_size(inflater_, max_table_size) == 0);
  }
}

HpackDecoder::~HpackDecoder() { nghttp2_hd_inflate_del(inflater_); }

Error HpackDecoder::Decode(Bytes fragment, bool final, Sink& sink) {
  const uint8_t* p = fragment.data();
  size_t left = fragment.size();
  int in_final = final ? 1 : 0;
  // Each turn either emits a field, finishes the block or consumes all remaining input, so the
  // loop ends after at most one turn per field plus one.
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, p, left, in_final);
    if (rv < 0) return HpackError(rv);
    p += rv;
    left -= static_cast<size_t>(rv);
    bool emitted = (flags & NGHTTP2_HD_INFLATE_EMIT) != 0;
    if (emitted) {
      sink.OnHeaderField(std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen),
                         std::string_view(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_);
      return Error();
    }
    if (!emitted && (left == 0 || rv == 0)) break;
  }
  if (final || left != 0) return Error::New("hpack: header block ends inside a field");
  return Error();
}

Error HpackDecoder::SetMaxDynamicTableSize(uint32_t size) {
  int rv = nghttp2_hd_inflate_change_table_size(inflater_, size);
  return rv == 0 ? Error() : HpackError(rv);
}

size_t HpackDecoder::DynamicTableSize() const {
  return nghttp2_hd_inflate_get_dynamic_table_size(inflater_);
}

}  // namespace zarn::internal::transport::http2
