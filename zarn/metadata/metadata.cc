// SPDX-License-Identifier: Apache-2.0
#include "zarn/metadata/metadata.h"

#include "zarn/base/fatal.h"
#include "zarn/base/format.h"

namespace zarn::metadata {
namespace {

// The outgoing value kept in a context: md as the caller gave it plus pairs added later.
struct RawMD {
  // Both parts are shared and const, so a child context reuses md instead of copying it.
  std::shared_ptr<const MD> md;
  std::shared_ptr<const AddedPairs> added;
};

// Context keys: the addresses of these objects, private to this file.
char mdOutgoingKey;
char mdIncomingKey;

template <typename Strings>
MD PairsOf(const Strings& kv) {
  // The loop below steps by two, so an odd count would carry the iterator past the end and read a
  // value that isn't there.
  if (kv.size() % 2 == 1) {
    FatalExit(
        Sprintf("metadata: Pairs got the odd number of input pairs for metadata: %d", kv.size()));
  }
  MD md;
  for (auto it = kv.begin(); it != kv.end(); it += 2) {
    // Keys that differ only in case share a list: {"Key", "1", "KEY", "2"} gives "key" with "1",
    // "2".
    md.map()[ToLowerKey(*it)].emplace_back(*(it + 1));
  }
  return md;
}

void JoinInto(MD& out, const MD& in) {
  for (const auto& [k, vals] : in) {
    // An absent key is created here, and appending keeps the order of the inputs: k = 1, 2 joined
    // with k = 3 gives k = 1, 2, 3.
    auto& dst = out.map()[k];
    dst.insert(dst.end(), vals.begin(), vals.end());
  }
}

}  // namespace

std::string ToLowerKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    // ASCII letters alone are changed, whatever the locale; bytes of UTF-8 sequences pass through
    // as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> MD::Get(std::string_view key) const {
  auto it = m_.find(ToLowerKey(key));
  return it == m_.end() ? std::vector<std::string>{} : it->second;
}

void MD::Set(std::string_view key, std::vector<std::string> vals) {
  // Without this return an empty list would wipe the values already stored, or leave a key with
  // none.
  if (vals.empty()) return;
  m_[ToLowerKey(key)] = std::move(vals);
}

void MD::Append(std::string_view key, std::vector<std::string> vals) {
  if (vals.empty()) return;
  auto& dst = m_[ToLowerKey(key)];
  for (auto& v : vals) dst.push_back(std::move(v));
}

MD Pairs(std::initializer_list<std::string_view> kv) { return PairsOf(kv); }
MD Pairs(const std::vector<std::string>& kv) { return PairsOf(kv); }

MD Join(std::initializer_list<const MD*> mds) {
  MD out;
  for (const MD* md : mds) {
    if (md != nullptr) JoinInto(out, *md);
  }
  return out;
}

MD Join(const std::vector<MD>& mds) {
  MD out;
  for (const MD& md : mds) JoinInto(out, md);
  return out;
}

ContextPtr NewOutgoingContext(const ContextPtr& ctx, MD md) {
  auto raw = std::make_shared<RawMD>();
  raw->md = std::make_shared<const MD>(std::move(md));
  raw->added = std::make_shared<const AddedPairs>();
  return WithValue(ctx, &mdOutgoingKey, std::move(raw));
}

ContextPtr AppendToOutgoingContext(const ContextPtr& ctx, std::vector<std::string> kv) {
  if (kv.size() % 2 == 1) {
    FatalExit(
        Sprintf("metadata: AppendToOutgoingContext got an odd number of input pairs for "
                "metadata: %d",
                kv.size()));
  }
  auto raw = std::make_shared<RawMD>();
  auto prev = ctx->ValueAs<RawMD>(&mdOutgoingKey);
  // The parent's lists are copied into a new vector, so the parent and other children made from it
  // keep their own added pairs. The cost of a call grows with the number of lists added before it.
  auto added = std::make_shared<AddedPairs>();
  if (prev) {
    raw->md = prev->md;
    *added = *prev->added;
  } else {
    raw->md = std::make_shared<const MD>();
  }
  added->push_back(std::move(kv));
  raw->added = std::move(added);
  return WithValue(ctx, &mdOutgoingKey, std::move(raw));
}

OutgoingRaw FromOutgoingContextRaw(const ContextPtr& ctx) {
  auto raw = ctx->ValueAs<RawMD>(&mdOutgoingKey);
  if (!raw) return {};
  return {raw->md, raw->added, true};
}

std::pair<MD, bool> FromOutgoingContext(const ContextPtr& ctx) {
  auto raw = ctx->ValueAs<RawMD>(&mdOutgoingKey);
  if (!raw) return {MD(), false};
  std::vector<MD> mds;
  mds.reserve(raw->added->size() + 1);
  mds.push_back(*raw->md);
  // Pairs can't end the process here, because AppendToOutgoingContext, which adds the lists, has
  // already refused odd counts.
  for (const auto& kv : *raw->added) mds.push_back(Pairs(kv));
  return {Join(mds), true};
}

ContextPtr NewIncomingContext(const ContextPtr& ctx, MD md) {
  return NewIncomingContext(ctx, std::make_shared<const MD>(std::move(md)));
}

ContextPtr NewIncomingContext(const ContextPtr& ctx, std::shared_ptr<const MD> md) {
  // Replacing null with an empty map keeps FromIncomingContext's flag true for a context that was
  // given metadata, since that flag is just a null test of the pointer.
  if (!md) md = std::make_shared<const MD>();
  return WithValue(ctx, &mdIncomingKey, std::move(md));
}

std::pair<std::shared_ptr<const MD>, bool> FromIncomingContext(const ContextPtr& ctx) {
  auto md = ctx->ValueAs<MD>(&mdIncomingKey);
  return {md, md != nullptr};
}

}  // namespace zarn::metadata
