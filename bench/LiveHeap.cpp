// Replaces the global operator new and delete (see LiveHeap.h): each
// allocation adds the size malloc gave it, each release takes it off again.
#include "bench/LiveHeap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if KESTRAVA_PLAIN_ALLOCATOR

namespace {

std::atomic<long> live{0};

void* Take(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr)
    live.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void Give(void* p) noexcept {
  if (p == nullptr) return;
  live.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

void* TakeOrThrow(std::size_t size) {
  // The standard's loop: a new-handler may free memory and ask for another try.
  for (;;) {
    if (void* p = Take(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return TakeOrThrow(size);
}
void* operator new[](std::size_t size) {
  return TakeOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Take(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Take(size);
}
void operator delete(void* p) noexcept {
  Give(p);
}
void operator delete[](void* p) noexcept {
  Give(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Give(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Give(p);
}

long kestrava::bench::LiveHeapBytes() {
  return live.load(std::memory_order_relaxed);
}

#else

long kestrava::bench::LiveHeapBytes() {
  return -1;
}

#endif
