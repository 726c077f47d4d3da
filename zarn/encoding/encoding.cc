// SPDX-License-Identifier: Apache-2.0
#include "zarn/encoding/encoding.h"

#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "zarn/base/fatal.h"

namespace zarn::encoding {

zarn::Error Codec::UnmarshalFrom(google::protobuf::io::ZeroCopyInputStream* in, size_t size,
                                 google::protobuf::Message* v) const {
  std::string b;
  b.reserve(std::min<size_t>(size, 4 << 20));
  const void* data = nullptr;
  int n = 0;
  while (in->Next(&data, &n)) b.append(static_cast<const char*>(data), static_cast<size_t>(n));
  return Unmarshal(b, v);
}

namespace {

// A registry whose readers take no lock: every registration publishes a new immutable table
// (copy on write). Old tables and every entry ever registered are kept, so a reader that still
// holds an old table, or a pointer from it, stays valid. Registrations are a handful at
// start-up, so what is kept stays small.
template <typename T>
class Registry {
 public:
  Registry() {
    tables_.push_back(std::make_unique<Table>());
    current_.store(tables_.back().get());
  }

  void Put(std::string name, std::shared_ptr<const T> v) {
    std::lock_guard<std::mutex> lock(mu_);
    auto next = std::make_unique<Table>(*current_.load(std::memory_order_relaxed));
    (*next)[std::move(name)] = v.get();
    kept_.push_back(std::move(v));
    // Release: a reader that sees the new table sees it filled.
    current_.store(next.get(), std::memory_order_release);
    tables_.push_back(std::move(next));
  }

  const T* Find(std::string_view name) const {
    const Table* t = current_.load(std::memory_order_acquire);
    auto it = t->find(name);
    return it == t->end() ? nullptr : it->second;
  }

 private:
  using Table = std::map<std::string, const T*, std::less<>>;

  std::atomic<const Table*> current_{nullptr};
  // Guards the writers' state below.
  std::mutex mu_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::vector<std::shared_ptr<const T>> kept_;
};

// Never destroyed: lookups may come from threads still running while the process exits.
Registry<Codec>& registeredCodecs() {
  static auto* const r = new Registry<Codec>();
  return *r;
}
Registry<Compressor>& registeredCompressor() {
  static auto* const r = new Registry<Compressor>();
  return *r;
}

std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

void RegisterCodec(std::shared_ptr<const Codec> codec) {
  if (codec == nullptr) FatalExit("cannot register a nil Codec");
  std::string name = codec->Name();
  if (name.empty()) FatalExit("cannot register Codec with empty string result for Name()");
  registeredCodecs().Put(ToLower(std::move(name)), std::move(codec));
}

const Codec* GetCodec(std::string_view content_subtype) {
  return registeredCodecs().Find(content_subtype);
}

void RegisterCompressor(std::shared_ptr<const Compressor> c) {
  ZARN_CHECK(c != nullptr);
  std::string name = c->Name();
  registeredCompressor().Put(std::move(name), std::move(c));
}

const Compressor* GetCompressor(std::string_view name) { return registeredCompressor().Find(name); }

}  // namespace zarn::encoding
