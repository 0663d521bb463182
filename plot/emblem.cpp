// The site emblem: the letters "zor", slanted and lower case, inside a circle.
#include <array>

#include "plot/page.h"
#include "plot/pg.h"

namespace plot {

namespace {

// The letters on a 30 x 30 design grid (the enclosing circle has centre (15,15), radius 15).
// They stand on y = 10.5 with an x-height of 8 and lean 2 units to the right over that height.
struct Arc {  // a curved piece: a circle outline and the rectangles that cut it down to the arc
  float xc, yc, r;
  std::array<std::array<float, 4>, 2> cuts;  // x1, x2, y1, y2; an all-zero cut is unused
  int ncuts;
};

// "o": a whole circle. "r": the shoulder, the upper left quarter of a circle running on over the
// top to the right; its lower half and its right end are painted out.
constexpr std::array<Arc, 2> kArcs = {{
    {15.5f, 14.5f, 4.0f, {{{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}}}, 0},
    {25.75f, 15.0f, 3.5f, {{{21.9f, 29.6f, 11.0f, 15.0f}, {28.0f, 29.6f, 14.9f, 17.7f}}}, 2},
}};

// "z": top bar, diagonal, bottom bar in one stroke.
constexpr std::array<float, 4> kZx = {5.5f, 11.5f, 3.5f, 9.5f};
constexpr std::array<float, 4> kZy = {18.5f, 18.5f, 10.5f, 10.5f};
// "r": the stem, leaning like the "z".
constexpr std::array<float, 2> kRx = {21.0f, 23.0f};
constexpr std::array<float, 2> kRy = {10.5f, 18.5f};

template <std::size_t N>
void stroke(const std::array<float, N>& xs, const std::array<float, N>& ys, float s) {
  std::array<float, N> x{};
  std::array<float, N> y{};
  for (std::size_t i = 0; i < N; ++i) {
    x[i] = xs[i] * s;
    y[i] = ys[i] * s;
  }
  pg::line(static_cast<int>(N), x.data(), y.data());
}

}  // namespace

// Draws the emblem from (0,0) to (size,size) of the current window, which the caller has made
// square with equal scales. Arcs come from circle outlines whose unwanted parts are painted over
// in the background colour, so the emblem is drawn first on a fresh page: the painting would
// wipe anything under it. Leaves fill style outline (2) and colour index 1.
void pubess(float size, int iframe) {
  const float s = size / 30.0f;
  for (const Arc& a : kArcs) {
    pg::sfs(2);
    pg::sci(1);
    pg::circ(a.xc * s, a.yc * s, a.r * s);
    if (a.ncuts > 0) {
      pg::sfs(1);
      pg::sci(0);
      for (int k = 0; k < a.ncuts; ++k) {
        const auto& c = a.cuts[static_cast<std::size_t>(k)];
        pg::rect(c[0] * s, c[1] * s, c[2] * s, c[3] * s);
      }
    }
  }
  pg::sfs(2);
  pg::sci(1);
  if (iframe == 1) pg::circ(15.0f * s, 15.0f * s, 15.0f * s);
  stroke(kZx, kZy, s);
  stroke(kRx, kRy, s);
}

}  // namespace plot
