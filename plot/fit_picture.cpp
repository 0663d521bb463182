// A picture of a finished fit in one PDF, PNG or SVG file, drawn under a temporary name and put
// in place only when the library wrote it whole.
#include "plot/fit_picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "plot/pg.h"

namespace plot {

namespace {

// A file type the library writes, known by its extension, and the text its files end with: a
// file cut short (a full disk, a size limit) lacks it, and the library does not say so.
struct FileKind {
  std::string_view extension;
  std::string_view device_type;
  std::string_view last_mark;
};

constexpr std::array<FileKind, 3> kKinds{{
    {".pdf", "/PDF", "%%EOF"},
    {".png", "/PNG", "IEND"},
    {".svg", "/SVG", "</svg>"},
}};

// The library cuts file names longer than about 255 characters short and writes elsewhere; the
// directory is then reached through its descriptor instead.
constexpr std::size_t kMaxDeviceName = 200;

// Above this many points error bars hide the data's shape: the points are drawn plain, smaller.
constexpr std::size_t kMaxBarPoints = 200;

// Colour indices of the picture, above the library's base colours.
constexpr int kDataColour = 16;
constexpr int kUnusedColour = 17;
constexpr int kModelColour = 18;
constexpr int kZeroColour = 19;
constexpr int kBandColour = 20;
constexpr int kBackgroundColour = 21;
constexpr int kRangeColour = 22;
constexpr int kFirstPeakColour = 23;
struct Rgb {
  float r, g, b;
};
// The colours of the model's peaks in turn: none of them red like the model or grey like the
// points outside the ranges.
constexpr std::array<Rgb, 6> kPeakColours{{
    {0.10f, 0.30f, 0.90f},
    {0.95f, 0.55f, 0.00f},
    {0.55f, 0.15f, 0.75f},
    {0.00f, 0.60f, 0.60f},
    {0.50f, 0.30f, 0.10f},
    {0.85f, 0.15f, 0.65f},
}};

// Layout in normalized device coordinates: the data panel takes about 70 % of the framed height.
constexpr float kLeft = 0.10f;
constexpr float kRight = 0.96f;
constexpr float kTop = 0.87f;
constexpr float kUpperBottom = 0.335f;
constexpr float kLowerTop = 0.315f;
constexpr float kBottom = 0.10f;

constexpr int kMarker = 17;  // filled circle

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

const FileKind* kind_of(std::string_view base) {
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return nullptr;
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const FileKind& k : kKinds) {
    if (k.extension == ext) return &k;
  }
  return nullptr;
}

// The value as the library takes it: finite values beyond float's range are clamped.
float to_float(double v) {
  constexpr auto kMax = static_cast<double>(std::numeric_limits<float>::max());
  return static_cast<float>(std::clamp(v, -kMax, kMax));
}

// Extremes of the finite values added.
struct Extent {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  bool empty() const { return lo > hi; }
};

// Window limits around an extent, widened by `pad` of its width on each side; an empty extent
// gives 0..1 and a single value a width around it. The limits always differ as floats.
std::pair<float, float> window_of(const Extent& ext, double pad) {
  if (ext.empty()) return {0.0f, 1.0f};
  double lo = ext.lo;
  double hi = ext.hi;
  if (!(hi > lo)) {
    const double half = lo == 0.0 ? 1.0 : std::abs(lo) * 0.01;
    lo -= half;
    hi += half;
  }
  const double w = hi - lo;
  float flo = to_float(lo - pad * w);
  float fhi = to_float(hi + pad * w);
  if (!(flo < fhi)) {  // a width below float's resolution at that place
    const float step = std::max(std::abs(flo) * 1.0e-6f, std::numeric_limits<float>::min());
    flo -= step;
    fhi += step;
  }
  return {flo, fhi};
}

bool used(const FitPicture& pic, std::size_t i) {
  return pic.in_use.size() != pic.x.size() || pic.in_use[i] != 0;
}

// Points of one kind (fitted or not) as the library takes them, with their bars when given.
struct PointSet {
  std::vector<float> x, y, top, bottom;
};

void draw_points(const PointSet& s, int colour, bool bars) {
  if (s.x.empty()) return;
  pg::sci(colour);
  const int n = static_cast<int>(s.x.size());
  if (bars) pg::erry(n, s.x.data(), s.top.data(), s.bottom.data(), 0.0f);
  pg::point(n, s.x.data(), s.y.data(), kMarker);
}

// A curve on the grid gx as the library takes it: points that are not finite become NaN (the
// line is broken there), far-off values are brought near the window [y1, y2], keeping each
// piece's direction nearly as it was while sparing the library coordinates it cannot handle.
void draw_curve(const std::vector<double>& gx, const std::vector<double>& gy, float y1, float y2) {
  const std::size_t m = std::min(gx.size(), gy.size());
  if (m < 2) return;
  const float h = y2 - y1;
  std::vector<float> cx(m), cy(m);
  for (std::size_t i = 0; i < m; ++i) {
    cx[i] = std::isfinite(gx[i]) ? to_float(gx[i]) : std::numeric_limits<float>::quiet_NaN();
    cy[i] = std::isfinite(gy[i]) ? std::clamp(to_float(gy[i]), y1 - 100.0f * h, y2 + 100.0f * h)
                                 : std::numeric_limits<float>::quiet_NaN();
  }
  pg::line(static_cast<int>(m), cx.data(), cy.data());
}

// The band between low and high on the grid gx, shaded within the window: one filled
// rectangle per grid step, covering the band over the step and reaching half a step into the
// next so that no seam shows between neighbours.
void draw_band(const std::vector<double>& gx,
               const std::vector<double>& low,
               const std::vector<double>& high,
               float x1,
               float x2,
               float y1,
               float y2) {
  const std::size_t m = std::min({gx.size(), low.size(), high.size()});
  if (m < 2) return;
  pg::sci(kBandColour);
  pg::sfs(1);
  for (std::size_t k = 0; k + 1 < m; ++k) {
    const double a = gx[k];
    const double b = gx[k + 1];
    const double lo = std::min(low[k], low[k + 1]);
    const double hi = std::max(high[k], high[k + 1]);
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(lo) || !std::isfinite(hi)) {
      continue;
    }
    const double reach = k + 2 < m ? b + 0.5 * (b - a) : b;
    const float ra = std::clamp(to_float(a), x1, x2);
    const float rb = std::clamp(to_float(reach), x1, x2);
    const float rlo = std::clamp(to_float(lo), y1, y2);
    const float rhi = std::clamp(to_float(hi), y1, y2);
    if (!(ra < rb) || !(rlo < rhi)) continue;
    pg::rect(ra, rb, rlo, rhi);
  }
}

// Dotted vertical lines at the ends of the fitted ranges that lie inside the window.
void draw_range_marks(const FitPicture& pic, float x1, float x2, float y1, float y2) {
  if (pic.ranges.empty()) return;
  pg::sci(kRangeColour);
  pg::sls(4);
  pg::slw(2);
  for (const auto& [a, b] : pic.ranges) {
    for (const double end : {a, b}) {
      if (!std::isfinite(end)) continue;
      const float xe = to_float(end);
      if (!(xe > x1 && xe < x2)) continue;
      const std::array<float, 2> lx{xe, xe};
      const std::array<float, 2> ly{y1, y2};
      pg::line(2, lx.data(), ly.data());
    }
  }
  pg::slw(1);
  pg::sls(1);
}

void set_colours() {
  pg::scr(kDataColour, 0.0f, 0.0f, 0.0f);
  pg::scr(kUnusedColour, 0.70f, 0.70f, 0.70f);
  pg::scr(kModelColour, 0.85f, 0.10f, 0.10f);
  pg::scr(kZeroColour, 0.25f, 0.40f, 0.85f);
  pg::scr(kBandColour, 1.00f, 0.78f, 0.78f);
  pg::scr(kBackgroundColour, 0.35f, 0.35f, 0.35f);
  pg::scr(kRangeColour, 0.15f, 0.55f, 0.15f);
  for (std::size_t k = 0; k < kPeakColours.size(); ++k) {
    const Rgb& c = kPeakColours[k];
    pg::scr(kFirstPeakColour + static_cast<int>(k), c.r, c.g, c.b);
  }
}

void draw(const FitPicture& pic) {
  const std::size_t n = std::min(pic.x.size(), pic.y.size());
  const bool errors = pic.e.size() >= n && !pic.e.empty();
  const bool bars = errors && n <= kMaxBarPoints;
  set_colours();

  // The data window: the points with their bars, and the model as far as it stays within the
  // data's own height of them (a model that runs away would leave the data a flat line).
  Extent xs;
  Extent ys;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(pic.x[i])) continue;
    xs.add(pic.x[i]);
    const double half = bars && std::isfinite(pic.e[i]) ? std::abs(pic.e[i]) : 0.0;
    ys.add(pic.y[i] - half);
    ys.add(pic.y[i] + half);
  }
  Extent model;
  const std::size_t m = std::min(pic.curve_x.size(), pic.curve_y.size());
  for (std::size_t i = 0; i < m; ++i) {
    xs.add(pic.curve_x[i]);
    model.add(pic.curve_y[i]);
  }
  if (ys.empty()) {
    ys = model;
  } else if (!model.empty()) {
    const double h = std::max(ys.hi - ys.lo, std::abs(ys.hi) * 1.0e-6);
    ys.add(std::max(model.lo, ys.lo - h));
    ys.add(std::min(model.hi, ys.hi + h));
  }
  const auto [x1, x2] = window_of(xs, 0.02);
  const auto [y1, y2] = window_of(ys, 0.05);

  PointSet fitted, outside, fitted_res, outside_res;
  // The residual scale follows the fitted points; those outside the fitted ranges widen it to
  // three times that at most, since a model carried beyond its ranges may be far off.
  double fitted_residual = 0.0;
  double outside_residual = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(pic.x[i])) continue;
    const bool in = used(pic, i);
    const float x = to_float(pic.x[i]);
    if (std::isfinite(pic.y[i])) {
      PointSet& s = in ? fitted : outside;
      s.x.push_back(x);
      s.y.push_back(to_float(pic.y[i]));
      const double half = bars && std::isfinite(pic.e[i]) ? std::abs(pic.e[i]) : 0.0;
      s.top.push_back(to_float(pic.y[i] + half));
      s.bottom.push_back(to_float(pic.y[i] - half));
    }
    if (i < pic.residual.size() && std::isfinite(pic.residual[i])) {
      PointSet& r = in ? fitted_res : outside_res;
      r.x.push_back(x);
      r.y.push_back(to_float(pic.residual[i]));
      double& biggest = in ? fitted_residual : outside_residual;
      biggest = std::max(biggest, std::abs(pic.residual[i]));
    }
  }
  const float marker = bars || n <= kMaxBarPoints ? 0.45f : 0.30f;

  pg::sch(1.0f);
  pg::slw(1);
  pg::sls(1);

  // Upper panel: the band under everything, the points, then the background, the peaks and the
  // model over them; the frame last, so that nothing covers its ticks.
  pg::svp(kLeft, kRight, kUpperBottom, kTop);
  pg::swin(x1, x2, y1, y2);
  draw_band(pic.curve_x, pic.band_low, pic.band_high, x1, x2, y1, y2);
  draw_range_marks(pic, x1, x2, y1, y2);
  pg::sch(marker);
  draw_points(outside, kUnusedColour, bars);
  draw_points(fitted, kDataColour, bars);
  pg::sch(1.0f);
  pg::slw(2);
  if (!pic.background.empty()) {
    pg::sci(kBackgroundColour);
    pg::sls(2);
    draw_curve(pic.curve_x, pic.background, y1, y2);
    pg::sls(1);
  }
  for (std::size_t k = 0; k < pic.components.size(); ++k) {
    pg::sci(kFirstPeakColour + static_cast<int>(k % kPeakColours.size()));
    draw_curve(pic.curve_x, pic.components[k].y, y1, y2);
  }
  pg::sci(kModelColour);
  pg::slw(2);
  draw_curve(pic.curve_x, pic.curve_y, y1, y2);
  pg::slw(1);
  pg::sci(1);
  pg::box("BCTS", 0.0f, 0, "BCNTS", 0.0f, 0);
  pg::mtxt("L", 2.6f, 0.5f, 0.5f, pic.y_label);
  pg::sch(1.15f);
  pg::mtxt("T", 2.0f, 0.5f, 0.5f, pic.title);
  pg::sch(0.85f);
  pg::mtxt("T", 0.9f, 0.5f, 0.5f, pic.subtitle);
  pg::sch(1.0f);

  // Lower panel: the residuals about a zero line, on their own symmetric scale.
  const double biggest_residual =
      fitted_residual > 0.0
          ? std::min(std::max(fitted_residual, outside_residual), 3.0 * fitted_residual)
          : outside_residual;
  const float r = biggest_residual > 0.0 ? to_float(biggest_residual * 1.15) : 1.0f;
  pg::svp(kLeft, kRight, kBottom, kLowerTop);
  pg::swin(x1, x2, -r, r);
  draw_range_marks(pic, x1, x2, -r, r);
  pg::sci(kZeroColour);
  pg::sls(2);
  const std::array<float, 2> zx{x1, x2};
  const std::array<float, 2> zy{0.0f, 0.0f};
  pg::line(2, zx.data(), zy.data());
  pg::sls(1);
  pg::sch(marker);
  draw_points(outside_res, kUnusedColour, false);
  draw_points(fitted_res, kDataColour, false);
  pg::sch(1.0f);
  pg::sci(1);
  pg::box("BCNTS", 0.0f, 0, "BCNTS", 0.0f, 0);
  pg::mtxt("B", 2.6f, 0.5f, 0.5f, pic.x_label);
  pg::mtxt("L", 2.6f, 0.5f, 0.5f, pic.residuals_weighted ? "(y - model)/error" : "y - model");
}

// Panels of the overview on one page of a file that holds many pages.
constexpr std::size_t kOverviewPanels = 4;

// A tick step for the file index: 1, 2 or 5 times a power of ten, about ten ticks over n.
std::pair<float, int> index_ticks(std::size_t n) {
  double step = 1.0;
  while (static_cast<double>(n) / step > 10.0) {
    const double decade = std::pow(10.0, std::floor(std::log10(step)));
    const double lead = step / decade;
    step = (lead < 1.5 ? 2.0 : lead < 3.5 ? 5.0 : 10.0) * decade;
  }
  const double lead = step / std::pow(10.0, std::floor(std::log10(step)));
  return {static_cast<float>(step), lead < 1.5 ? 1 : lead < 3.5 ? 2 : 5};
}

// One page of the overview: the series [first, first + count) stacked, the file index along
// the bottom one.
void draw_overview_page(const std::vector<ParameterSeries>& series,
                        std::size_t first,
                        std::size_t count,
                        const std::string& title,
                        const std::string& subtitle) {
  std::size_t files = 0;
  for (const ParameterSeries& s : series) files = std::max(files, s.value.size());
  const float x1 = 0.5f;
  const float x2 = static_cast<float>(files) + 0.5f;
  const auto [xtick, nxsub] = index_ticks(files);
  pg::sch(1.0f);
  pg::slw(1);
  pg::sls(1);
  if (count == 0) {
    pg::svp(kLeft, kRight, kBottom, kTop);
    pg::swin(0.0f, 1.0f, 0.0f, 1.0f);
    pg::sci(1);
    pg::mtxt("T", 2.0f, 0.5f, 0.5f, title);
    pg::mtxt("T", -3.0f, 0.5f, 0.5f, "no parameter was fitted free");
    return;
  }
  constexpr float kGap = 0.015f;
  const float height =
      (kTop - kBottom - kGap * static_cast<float>(count - 1)) / static_cast<float>(count);
  for (std::size_t k = 0; k < count; ++k) {
    const ParameterSeries& s = series[first + k];
    const float top = kTop - static_cast<float>(k) * (height + kGap);
    pg::svp(kLeft, kRight, top - height, top);
    PointSet points;
    PointSet bare;  // values without an error
    Extent ys;
    for (std::size_t i = 0; i < s.value.size(); ++i) {
      const double v = s.value[i];
      if (!std::isfinite(v)) continue;
      const double e = i < s.error.size() ? s.error[i] : std::nan("");
      const float xi = static_cast<float>(i + 1);
      if (std::isfinite(e)) {
        points.x.push_back(xi);
        points.y.push_back(to_float(v));
        points.top.push_back(to_float(v + std::abs(e)));
        points.bottom.push_back(to_float(v - std::abs(e)));
        ys.add(v - std::abs(e));
        ys.add(v + std::abs(e));
      } else {
        bare.x.push_back(xi);
        bare.y.push_back(to_float(v));
        ys.add(v);
      }
    }
    const auto [y1, y2] = window_of(ys, 0.08);
    pg::swin(x1, x2, y1, y2);
    pg::sch(0.6f);
    draw_points(points, kDataColour, true);
    draw_points(bare, kModelColour, false);
    pg::sch(1.0f);
    pg::sci(1);
    const bool bottom = k + 1 == count;
    // The values are written across the axis: a low panel has no room for them along it.
    pg::box(bottom ? "BCNTS" : "BCTS", xtick, nxsub, "BCNTSV", 0.0f, 0);
    pg::mtxt("L", 4.6f, 0.5f, 0.5f, s.name);
    if (ys.empty()) pg::mtxt("T", -1.5f, 0.5f, 0.5f, "no value");
    if (bottom) pg::mtxt("B", 2.6f, 0.5f, 0.5f, "file index");
    if (k == 0) {
      pg::sch(1.15f);
      pg::mtxt("T", 2.0f, 0.5f, 0.5f, title);
      pg::sch(0.85f);
      pg::mtxt("T", 0.9f, 0.5f, 0.5f, subtitle);
      pg::sch(1.0f);
    }
  }
}

// Whether the file `name` in directory `dir` is a whole file of its kind: regular, not empty, and
// ending in its kind's last mark.
bool complete(int dir, const std::string& name, const FileKind& kind) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size == 0) {
    return false;
  }
  const Descriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  constexpr off_t kTail = 64;
  std::array<char, kTail> tail{};
  const off_t from = std::max<off_t>(0, st.st_size - kTail);
  const ssize_t got = ::pread(fd.get(), tail.data(), tail.size(), from);
  if (got <= 0) return false;
  return std::string_view(tail.data(), static_cast<std::size_t>(got)).find(kind.last_mark) !=
         std::string_view::npos;
}

// Creates an empty file of a new name in the directory, so that nobody else's file can be taken
// for ours; the name, or "" with errno set.
std::string create_temporary(int dir, std::string_view extension) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto stamp = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    std::array<char, 64> buf{};
    std::snprintf(buf.data(),
                  buf.size(),
                  ".plot-%ld-%u-%llx",
                  static_cast<long>(::getpid()),
                  counter.fetch_add(1),
                  stamp & 0xffffffffULL);
    const std::string name = std::string(buf.data()) + std::string(extension);
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

// Draws into path through `draw`, which gets the device open and selected and draws every
// page; see write_fit_picture for the file's life.
bool write_atomically(const std::string& path,
                      std::string& error,
                      const std::function<void(const FileKind&)>& draw_pages) {
  const auto fail = [&](std::string_view reason) {
    error = "cannot write plot " + path + ": " + std::string(reason);
    return false;
  };
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const FileKind* kind = kind_of(base);
  if (kind == nullptr) return fail("unknown file type (the name must end in .pdf, .png or .svg)");
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) dir = "/";

  const Descriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return fail(std::strerror(errno));
  const std::string temp = create_temporary(dir_fd.get(), kind->extension);
  if (temp.empty()) return fail(std::strerror(errno));
  const auto discard = [&](std::string_view reason) {
    ::unlinkat(dir_fd.get(), temp.c_str(), 0);
    return fail(reason);
  };

  // The library writes to the text before the last "/" of the device name, taking the type from
  // after it; the name holds its extension, so none is appended. A relative directory starts
  // with "./", since a name starting with "?" would make the library ask for a device.
  std::string file = (dir.front() == '/' ? dir : "./" + dir) + "/" + temp;
  if (file.size() > kMaxDeviceName) {
    file = "/proc/self/fd/" + std::to_string(dir_fd.get()) + "/" + temp;
  }
  const int previous = pg::query_id();
  if (pg::open(file + std::string(kind->device_type)) <= 0) {
    if (previous > 0) pg::select(previous);
    return discard("the plotting library could not open it");
  }
  pg::ask(false);  // a page of a file never waits for the terminal
  draw_pages(*kind);
  pg::close();
  if (previous > 0) pg::select(previous);

  if (!complete(dir_fd.get(), temp, *kind)) {
    return discard("the file came out incomplete (no space left, or a file-size limit)");
  }
  if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), base.c_str()) != 0) {
    return discard(std::strerror(errno));
  }
  return true;
}

}  // namespace

void draw_fit_picture(const FitPicture& pic) {
  pg::page();
  pg::bbuf();
  draw(pic);
  pg::ebuf();
}

bool write_fit_picture(const FitPicture& pic, const std::string& path, std::string& error) {
  return write_atomically(path, error, [&](const FileKind&) { draw_fit_picture(pic); });
}

bool write_parameter_overview(const std::vector<ParameterSeries>& series,
                              const std::string& title,
                              const std::string& path,
                              std::string& error) {
  return write_atomically(path, error, [&](const FileKind& kind) {
    set_colours();
    // A PNG or SVG file holds one page: with more pages the library would number the files.
    const bool pages = kind.extension == ".pdf";
    const std::size_t per_page = pages ? kOverviewPanels : std::max<std::size_t>(series.size(), 1);
    const std::size_t page_count =
        std::max<std::size_t>(1, (series.size() + per_page - 1) / per_page);
    for (std::size_t page = 0; page < page_count; ++page) {
      const std::size_t first = page * per_page;
      const std::size_t count = std::min(per_page, series.size() - std::min(first, series.size()));
      const std::string subtitle =
          page_count > 1 ? "page " + std::to_string(page + 1) + " of " + std::to_string(page_count)
                         : "";
      pg::page();
      draw_overview_page(series, first, count, title, subtitle);
    }
  });
}

}  // namespace plot
