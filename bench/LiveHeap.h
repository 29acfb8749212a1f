// Bytes the program holds through operator new, counted exactly: the soak's
// leak check. The allocator's own figures also count what it keeps cached
// for reuse (each thread's cache of freed chunks fills up over the first
// thousand or so updates), and resident memory also grows with free chunks
// kept between live ones, with code pages touched for the first time and
// with thread stacks kept for reuse; none of that is the program holding on
// to memory, and none of it shows here.
//
// Counted in plain builds only: under a sanitizer its runtime's own
// operator new stays in place (it checks new/delete pairs), and
// LiveHeapBytes() is -1. Over-aligned allocations are not counted.
#pragma once

// A sanitizer's runtime brings its own allocator and operator new.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRAVA_PLAIN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRAVA_PLAIN_ALLOCATOR 0
#endif
#endif
#ifndef KESTRAVA_PLAIN_ALLOCATOR
#define KESTRAVA_PLAIN_ALLOCATOR 1
#endif

namespace kestrava::bench {

inline constexpr bool kPlainAllocator = KESTRAVA_PLAIN_ALLOCATOR == 1;

long LiveHeapBytes();

}  // namespace kestrava::bench
