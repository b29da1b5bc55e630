// Replaces the program's global operator new and delete with ones that count the
// allocations a thread makes while it has counting switched on, so that a test or a
// benchmark can show that a real-time path allocates nothing.
//
// Include this header in exactly one source file of a program: it defines the
// replacement functions, which a program may have only once.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kestrelon::testing {

inline thread_local bool counting_allocations = false;
inline thread_local std::size_t allocations = 0;

// Counts the allocations of this thread while it lives.
class CountAllocations {
 public:
  CountAllocations() {
    allocations = 0;
    counting_allocations = true;
  }
  ~CountAllocations() { counting_allocations = false; }
  std::size_t count() const { return allocations; }
};

}  // namespace kestrelon::testing

void* operator new(std::size_t n) {
  if (kestrelon::testing::counting_allocations) ++kestrelon::testing::allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
