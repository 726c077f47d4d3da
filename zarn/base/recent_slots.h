// SPDX-License-Identifier: Apache-2.0
// recentSlots: a fixed set of N records of recent things, filled in turn. Once all N are in use
// the oldest filled is taken again. Not thread-safe.
#ifndef ZARN_BASE_RECENT_SLOTS_H_
#define ZARN_BASE_RECENT_SLOTS_H_

#include <array>
#include <cstddef>

namespace zarn {

template <typename T, size_t N>
class recentSlots {
 public:
  // The first slot in use that pred accepts; null when none does.
  template <typename Pred>
  T* find(Pred&& pred) {
    for (size_t i = 0; i < used_; ++i) {
      if (pred(slots_[i])) return &slots_[i];
    }
    return nullptr;
  }
  template <typename Pred>
  const T* find(Pred&& pred) const {
    return const_cast<recentSlots*>(this)->find(pred);
  }
  // The slot to fill next: a free one, else the one filled longest ago.
  T& next() { return slots_[used_ < N ? used_++ : evict_++ % N]; }
  // Forgets every slot (their records stay, for their memory, until filled again).
  void clear() { used_ = 0; }

 private:
  std::array<T, N> slots_;
  size_t used_ = 0;
  size_t evict_ = 0;
};

}  // namespace zarn

#endif  // ZARN_BASE_RECENT_SLOTS_H_
