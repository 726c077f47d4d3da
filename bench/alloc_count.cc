// SPDX-License-Identifier: Apache-2.0
// Counts C++ heap allocations of a running program, for the per-call figure of
// bench/interop_bench.sh: preload it (LD_PRELOAD), then send SIGUSR2 and the program writes
// "allocations <n>" to its standard error. Every operator new goes through here to malloc.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// The operator new forms add to this total before they allocate, so failed attempts count too; the
// delete forms leave it alone. A handler set up at load prints it without resetting. The cost of a
// stretch of calls is therefore the difference between two reports.
std::atomic<unsigned long long> gCount{0};

void report(int) {
  // The longest line is 12 characters, 20 digits and a newline, so 64 bytes hold it.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "allocations %llu\n", gCount.load());
  if (n > 0) {
    ssize_t w = write(2, buf, static_cast<size_t>(n));
    (void)w;
  }
}

__attribute__((constructor)) void install() {
  struct sigaction sa {};
  sa.sa_handler = report;
  // System calls that can be restarted resume after a report instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, nullptr);
}

void* take(std::size_t n) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for exhaustion here.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* takeAligned(std::size_t n, std::align_val_t a) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  std::size_t al = static_cast<std::size_t>(a);
  // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 =
  // 128.
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return take(n); }
void* operator new[](std::size_t n) { return take(n); }
// Does not go through take(), whose throw would end the program in a noexcept function.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gCount.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  gCount.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new(std::size_t n, std::align_val_t a) { return takeAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return takeAligned(n, a); }
// free takes blocks from malloc and aligned_alloc alike, so the delete forms ignore size and
// alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
