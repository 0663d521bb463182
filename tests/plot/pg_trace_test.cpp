// The seam's call trace costs nothing when nobody listens: a plot drawn without a listener
// formats none of its points (counted as heap allocations of this thread), and with one every
// call is recorded as before. Its own executable, since it replaces the global operator new.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "plot/pg.h"

namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ takes the free in a replaced operator delete for a mismatch with new; here it is not one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

namespace pg = plot::pg;

// The calls of a small plot with no device open: `n` points drawn three ways and the settings
// around them.
void draw(int n, const float x[], const float y[]) {
  pg::svp(0.1f, 0.9f, 0.1f, 0.9f);
  pg::swin(0.0f, 1.0f, 0.0f, 1.0f);
  pg::sci(2);
  pg::scr(2, 0.5f, 0.25f, 1.0f);
  pg::box("BCNST", 0.0f, 0, "BCNST", 0.0f, 0);
  pg::point(n, x, y, 2);
  pg::erry(n, x, y, y, 1.0f);
  pg::line(n, x, y);
  pg::rect(0.0f, 1.0f, 0.0f, 1.0f);
  pg::circ(0.5f, 0.5f, 0.25f);
}

TEST(PlotTrace, CallsAreFormattedOnlyWhenSomeoneListens) {
  const float x[] = {0.25f, 0.5f, 0.75f};
  const float y[] = {1.0f, -2.5f, 3e8f};
  std::vector<std::string> trace;
  pg::set_trace(&trace);
  draw(3, x, y);
  pg::set_trace(nullptr);
  const std::vector<std::string> want = {"svp 0.1 0.9 0.1 0.9",
                                         "swin 0 1 0 1",
                                         "sci 2",
                                         "scr 2 0.5 0.25 1",
                                         "box BCNST 0 0 BCNST 0 0",
                                         "pt 3 2 0.25,1 0.5,-2.5 0.75,3e+08",
                                         "erry 3 1 0.25,1,1 0.5,-2.5,-2.5 0.75,3e+08,3e+08",
                                         "line 3 0.25,1 0.5,-2.5 0.75,3e+08",
                                         "rect 0 1 0 1",
                                         "circ 0.5 0.5 0.25"};
  EXPECT_EQ(trace, want);

  const std::vector<float> many(5000, 0.125f);
  g_allocations = 0;
  g_counting = true;
  draw(static_cast<int>(many.size()), many.data(), many.data());
  g_counting = false;
  EXPECT_EQ(g_allocations, 0u) << "the calls were formatted for a trace nobody reads";
  EXPECT_EQ(trace, want) << "nothing more is recorded once the listener has gone";
}

}  // namespace
