// SPDX-License-Identifier: Apache-2.0
// Metadata: the key/value pairs a call carries besides its messages (sent as HTTP/2 headers and
// trailers), and the context carriers that hand them between the application and the transport.
//
// MD maps a key to an ordered list of values. Pairs, Get, Set and Append lower-case the key they
// are given; a map filled through map() or Join keeps keys as given. Keys ending in "-bin" carry
// binary values (only their wire form is base64). An empty MD stands for an absent one.
//
// Carriers: outgoing metadata (what a client sends) and incoming metadata (what a server
// received) live under two distinct private keys of the call context, so a server that also makes
// calls never mixes the two. Storing makes a child context; reading finds the nearest value.
//
// Thread safety: MD has no lock; a map is owned by one thread at a time. Maps stored in contexts
// are shared and read-only: readers that need to change one take a Copy or a Join first.
#ifndef ZARN_METADATA_METADATA_H_
#define ZARN_METADATA_METADATA_H_

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn/base/context.h"

namespace zarn::metadata {

class MD {
 public:
  // Transparent: looking a key up makes no string of it.
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;
  using const_iterator = Map::const_iterator;

  MD() = default;
  explicit MD(Map m) : m_(std::move(m)) {}

  // The number of keys.
  size_t Len() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  // A new map with the same keys and new lists holding the same values.
  MD Copy() const { return *this; }

  // The values under the lower-cased key; empty when there are none.
  std::vector<std::string> Get(std::string_view key) const;
  // Replaces the list under the lower-cased key; does nothing when vals is empty.
  void Set(std::string_view key, std::vector<std::string> vals);
  // Appends vals in order to the list under the lower-cased key (created when absent); does
  // nothing when vals is empty.
  void Append(std::string_view key, std::vector<std::string> vals);

  // Direct access; keys are kept exactly as written here.
  Map& map() { return m_; }
  const Map& map() const { return m_; }
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }

  friend bool operator==(const MD&, const MD&) = default;

 private:
  Map m_;
};

// ASCII lower case, as metadata keys are stored.
std::string ToLowerKey(std::string_view key);

// An MD from alternating keys and values; keys lower-cased, values appended in order. An odd
// number of strings is a programming error of the caller and ends the process with
// "metadata: Pairs got the odd number of input pairs for metadata: %d".
MD Pairs(std::initializer_list<std::string_view> kv);
MD Pairs(const std::vector<std::string>& kv);

// A new MD holding, for each map in order, every key's values appended under that key as given
// (keys are not lower-cased). A null pointer counts as an absent (empty) map.
MD Join(std::initializer_list<const MD*> mds);
MD Join(const std::vector<MD>& mds);

// Key/value pairs appended after the outgoing MD, each inner list alternating keys and values.
using AddedPairs = std::vector<std::vector<std::string>>;

// A child context whose outgoing metadata is md with no added pairs; whatever outgoing metadata
// the parent had is hidden from readers of the child.
ContextPtr NewOutgoingContext(const ContextPtr& ctx, MD md);
// A child context whose outgoing metadata is the parent's (if any) plus kv as one more added
// list. kv must hold an even number of strings (else the process ends as in Pairs).
ContextPtr AppendToOutgoingContext(const ContextPtr& ctx, std::vector<std::string> kv);

// The stored outgoing values, not copied; they live as long as any holder of the pointers.
struct OutgoingRaw {
  std::shared_ptr<const MD> md;             // never null when ok
  std::shared_ptr<const AddedPairs> added;  // never null when ok
  bool ok = false;
};
// The outgoing md and added pairs as stored and true; nulls and false when ctx has none.
OutgoingRaw FromOutgoingContextRaw(const ContextPtr& ctx);
// A new map joining md and each added list (through Pairs) in order, and true; sharing no list
// with the stored values. An empty map and false when ctx has no outgoing metadata.
std::pair<MD, bool> FromOutgoingContext(const ContextPtr& ctx);

// A child context carrying md as the call's incoming metadata (hiding the parent's).
ContextPtr NewIncomingContext(const ContextPtr& ctx, MD md);
ContextPtr NewIncomingContext(const ContextPtr& ctx, std::shared_ptr<const MD> md);
// The stored incoming map itself (not a copy; read-only) and true, or null and false.
std::pair<std::shared_ptr<const MD>, bool> FromIncomingContext(const ContextPtr& ctx);

}  // namespace zarn::metadata

#endif  // ZARN_METADATA_METADATA_H_
