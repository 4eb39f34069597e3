#pragma once
// Counts the heap allocations of the whole process, C libraries included:
// malloc, calloc, realloc and the aligned forms are replaced by thin wrappers
// around glibc's own entry points (operator new reaches them through malloc).
// Include this header in exactly one source file of a benchmark program.
//
//   const auto before = bench_support::allocations();
//   ... run the path N times ...
//   state.counters["allocs_per_op"] = bench_support::per_op(before, N);
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace bench_support {

inline std::atomic<std::uint64_t> allocation_count{0};

inline std::uint64_t allocations() {
  return allocation_count.load(std::memory_order_relaxed);
}

inline double per_op(std::uint64_t before, std::uint64_t operations) {
  if (operations == 0) return 0.0;
  return static_cast<double>(allocations() - before) / static_cast<double>(operations);
}

inline void count_one() {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace bench_support

extern "C" {
void* malloc(std::size_t size) {
  bench_support::count_one();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  bench_support::count_one();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  bench_support::count_one();
  return __libc_realloc(pointer, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  bench_support::count_one();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  bench_support::count_one();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  bench_support::count_one();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return 12;  // ENOMEM
  *out = pointer;
  return 0;
}
}
