// A global operator new that counts while asked to.
#include "tests/support/allocation_count.h"

#include <cstdlib>
#include <new>

namespace {
bool g_counting = false;
int g_allocations = 0;
}  // namespace

namespace testing_support {

void start_counting_allocations() {
  g_allocations = 0;
  g_counting = true;
}

int stop_counting_allocations() {
  g_counting = false;
  return g_allocations;
}

}  // namespace testing_support

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // new and delete here pair malloc/free
#endif
void* operator new(std::size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
