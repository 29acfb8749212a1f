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

namespace kestrava::bench {

long LiveHeapBytes();

}  // namespace kestrava::bench
