// Pictures of finished fits written by the real library: whole files of each type and nothing
// else in their directory, the panels where they belong, and refused or failed writes that leave
// no file behind.
#include "plot/fit_picture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "plot/pg.h"
#include "tests/plot/plot_fixtures.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using plot::FitPicture;
using plot_testing::Picture;
using testing_support::TempDir;

// Two Gaussian peaks on a slope over x 519..521, scattered by about one error; the outer tenth
// of the points on each side lies outside the fitted range. With extras, the picture has the
// model's band, its background and each peak on it, and the fitted range.
FitPicture sample_fit(std::size_t n, bool errors, bool extras = true) {
  const auto peak = [](double x, double c, double s) {
    const double u = (x - c) / s;
    return std::exp(-0.5 * u * u);
  };
  const auto background = [](double x) { return 10.0 + 3.0 * (x - 520.0); };
  const auto first = [&](double x) { return 50.0 * peak(x, 519.7, 0.12); };
  const auto second = [&](double x) { return 30.0 * peak(x, 520.3, 0.15); };
  const auto model = [&](double x) { return background(x) + first(x) + second(x); };
  std::mt19937 gen(7);
  std::normal_distribution<double> noise(0.0, 2.0);
  FitPicture p;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = 519.0 + 2.0 * static_cast<double>(i) / static_cast<double>(n - 1);
    const double y = model(x) + noise(gen);
    p.x.push_back(x);
    p.y.push_back(y);
    if (errors) p.e.push_back(2.0);
    p.in_use.push_back(i >= n / 10 && i < n - n / 10 ? 1 : 0);
    p.residual.push_back(errors ? (y - model(x)) / 2.0 : y - model(x));
  }
  p.components = {{"gauss 1", {}}, {"gauss 2", {}}};
  for (int k = 0; k <= 1000; ++k) {
    const double x = 519.0 + 2.0 * k / 1000.0;
    p.curve_x.push_back(x);
    p.curve_y.push_back(model(x));
    const double sd = 1.5 + 0.1 * (first(x) + second(x));
    p.band_low.push_back(model(x) - sd);
    p.band_high.push_back(model(x) + sd);
    p.background.push_back(background(x));
    p.components[0].y.push_back(background(x) + first(x));
    p.components[1].y.push_back(background(x) + second(x));
  }
  p.ranges = {{519.2, 520.8}};
  if (!extras) {
    p.band_low.clear();
    p.band_high.clear();
    p.background.clear();
    p.components.clear();
    p.ranges.clear();
  }
  p.residuals_weighted = errors;
  p.title = "peak_1.dat";
  p.subtitle = "good fit: chi2/dof = 0.98";
  p.x_label = "channel";
  p.y_label = "counts";
  return p;
}

// Names in a directory, hidden ones included, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::uint32_t be32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
  return v;
}

// The first page of a PDF (ghostscript) or a PNG (ImageMagick) as a picture; empty when the
// tool is missing or fails.
Picture rendered(const fs::path& file, bool pdf) {
  const fs::path ppm = file.string() + ".ppm";
  if (pdf) {
    if (!plot_testing::have_program("gs")) return {};
    plot_testing::render_postscript(file, ppm);
  } else {
    if (!plot_testing::have_program("convert")) return {};
    const std::string cmd = "convert '" + file.string() + "' '" + ppm.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  Picture p = plot_testing::read_ppm(ppm);
  fs::remove(ppm);
  return p;
}

// Saturated red pixels (the model) within rows [top, bottom] given as fractions of the height
// from the top, and columns inside the frame.
int red_pixels(const Picture& p, double top, double bottom) {
  int n = 0;
  const int y0 = static_cast<int>(top * p.height);
  const int y1 = static_cast<int>(bottom * p.height);
  for (int y = y0; y <= y1; ++y) {
    for (int x = p.width / 8; x < p.width * 19 / 20; ++x) {
      const std::size_t i = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                                 static_cast<std::size_t>(x));
      if (p.rgb[i] > 150 && p.rgb[i + 1] < 100 && p.rgb[i + 2] < 100) ++n;
    }
  }
  return n;
}

// The picture as a reader of its type sees it: the model in red in the upper panel and never in
// the residual panel below, and the residual points there off the zero line.
void expect_panels(const Picture& p) {
  ASSERT_GT(p.width, 0);
  EXPECT_GT(red_pixels(p, 0.15, 0.64), 200) << "the model curve in the data panel";
  EXPECT_EQ(red_pixels(p, 0.69, 0.89), 0) << "no model in the residual panel";
  const int zero_row = static_cast<int>(0.7925 * p.height);
  const int left = p.width / 8;
  const int right = p.width * 19 / 20;
  EXPECT_GT(p.count_dark(left, static_cast<int>(0.70 * p.height), right, zero_row - 5) +
                p.count_dark(left, zero_row + 5, right, static_cast<int>(0.88 * p.height)),
            100)
      << "residual points";
}

// Each type comes out a whole file of its kind under the name asked for, in the working
// directory, a relative or absolute one, or one whose path is longer than the library takes
// as a file name, and nothing else is left beside it.
TEST(FitPicture, WritesWholeFileOfEachTypeAndNothingElse) {
  const std::string deep = [] {
    std::string d;
    for (int i = 0; i < 5; ++i) d += std::string(60, static_cast<char>('a' + i)) + "/";
    return d;
  }();
  struct Case {
    std::string dir;  // relative to a fresh working directory; "" is that directory
    std::string name;
    bool absolute;
  } const cases[] = {
      {"", "fit.pdf", false},
      {"plots", "fit.png", false},
      {"out.d", "fit.svg", true},
      {deep, "fit.png", true},
      {"up", "FIT.PDF", false},
  };
  const FitPicture pic = sample_fit(300, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + c.name);
    const TempDir work;
    const fs::path dir = work.path() / c.dir;
    fs::create_directories(dir);
    const std::string path =
        c.absolute ? (dir / c.name).string() : (fs::path(c.dir) / c.name).string();
    std::string error;
    ASSERT_TRUE(plot::write_fit_picture(pic, path, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(listing(dir), std::vector<std::string>{c.name});
    const std::string bytes = testing_support::read_file(dir / c.name);
    std::string ext = fs::path(c.name).extension();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext == ".pdf") {
      EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
      EXPECT_NE(bytes.find("%%EOF", bytes.size() - 16), std::string::npos);
      static const std::regex page("/Type\\s*/Page[^s]");
      EXPECT_EQ(std::distance(std::sregex_iterator(bytes.begin(), bytes.end(), page),
                              std::sregex_iterator()),
                1);
    } else if (ext == ".png") {
      ASSERT_GE(bytes.size(), 24u);
      EXPECT_EQ(bytes.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
      EXPECT_EQ(bytes.compare(12, 4, "IHDR"), 0);
      EXPECT_EQ(be32(bytes, 16), 800u);
      EXPECT_EQ(be32(bytes, 20), 600u);
      EXPECT_EQ(bytes.compare(bytes.size() - 8, 4, "IEND"), 0);
    } else {
      EXPECT_EQ(bytes.rfind("<?xml", 0), 0u);
      EXPECT_NE(bytes.find("<svg"), std::string::npos);
      EXPECT_NE(bytes.find("</svg>", bytes.size() - 16), std::string::npos);
      // The model's line, in its colour.
      static const std::regex model_line("stroke:rgb\\(85[0-9.]*%,10%,10%\\)");
      EXPECT_TRUE(std::regex_search(bytes, model_line));
    }
    if (ext != ".svg") expect_panels(rendered(dir / c.name, ext == ".pdf"));
  }
}

// Pictures whose values give no ordinary window (nothing at all, one x, values that are not
// numbers or beyond the library's float range) are still drawn whole, with no complaint from the
// library about its window.
TEST(FitPicture, DegenerateValuesStillGiveAWholePicture) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  FitPicture empty;
  FitPicture single = sample_fit(3, true);
  single.x = {520.0, 520.0, 520.0};
  single.curve_x.clear();
  single.curve_y.clear();
  FitPicture odd = sample_fit(20, false);
  odd.x[3] = nan;
  odd.y[4] = inf;
  odd.y[5] = 1.0e300;
  odd.residual[6] = nan;
  odd.curve_y[7] = -1.0e300;
  odd.curve_y[8] = nan;
  FitPicture flat = sample_fit(20, true);
  for (double& v : flat.y) v = 1.0e9;
  for (double& v : flat.curve_y) v = 1.0e9;
  for (double& v : flat.residual) v = 0.0;
  const TempDir work;
  for (const auto& [name, pic] : {std::pair{"empty", empty},
                                  std::pair{"single", single},
                                  std::pair{"odd", odd},
                                  std::pair{"flat", flat}}) {
    SCOPED_TRACE(name);
    std::vector<std::string> trace;
    plot::pg::set_trace(&trace);
    std::string error;
    const bool ok = plot::write_fit_picture(pic, "fit.png", error);
    plot::pg::set_trace(nullptr);
    ASSERT_TRUE(ok) << error;
    for (const std::string& line : trace) {
      if (!line.starts_with("swin ")) continue;
      float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "swin %f %f %f %f", &x1, &x2, &y1, &y2), 4) << line;
      EXPECT_TRUE(std::isfinite(x1) && std::isfinite(x2) && x1 < x2) << line;
      EXPECT_TRUE(std::isfinite(y1) && std::isfinite(y2) && y1 < y2) << line;
    }
    EXPECT_EQ(listing(work.path()), std::vector<std::string>{"fit.png"});
  }
}

// Error bars are drawn only while they leave the model visible, and the residual panel is
// labelled for the kind of residuals given.
TEST(FitPicture, ErrorBarsAndResidualLabelFollowTheData) {
  struct Case {
    std::size_t n;
    bool errors;
    bool bars;
    const char* label;
  } const cases[] = {
      {200, true, true, "(y - model)/error"},
      {201, true, false, "(y - model)/error"},
      {150, false, false, "y - model"},
  };
  const TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<std::string> trace;
    plot::pg::set_trace(&trace);
    std::string error;
    const bool ok = plot::write_fit_picture(sample_fit(c.n, c.errors), "fit.png", error);
    plot::pg::set_trace(nullptr);
    ASSERT_TRUE(ok) << error;
    const auto has = [&](const std::string& start, const std::string& end) {
      return std::any_of(trace.begin(), trace.end(), [&](const std::string& line) {
        return line.starts_with(start) && line.ends_with(end);
      });
    };
    EXPECT_EQ(has("erry ", ""), c.bars);
    EXPECT_TRUE(has("mtxt L ", std::string(" ") + c.label));
    EXPECT_TRUE(has("mtxt T ", " peak\\_1.dat"));
    EXPECT_EQ(std::count_if(trace.begin(),
                            trace.end(),
                            [](const std::string& line) { return line.starts_with("open "); }),
              1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "close"), 1);
  }
}

// Pixels within [x0, x1] x [y0, y1] near the colour rgb (within 16 in each channel); solid:
// only those whose eight neighbours are near it too (a filled area, not the blended edge of a
// line of another colour).
int colour_pixels(
    const Picture& p, std::array<int, 3> rgb, int x0, int y0, int x1, int y1, bool solid = false) {
  const auto near = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return false;
    const std::size_t i = 3 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) +
                               static_cast<std::size_t>(x));
    for (std::size_t c = 0; c < 3; ++c) {
      if (std::abs(p.rgb[i + c] - rgb[c]) > 16) return false;
    }
    return true;
  };
  int n = 0;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      bool all = near(x, y);
      for (int dy = -1; solid && all && dy <= 1; ++dy) {
        for (int dx = -1; all && dx <= 1; ++dx) all = near(x + dx, y + dy);
      }
      if (all) ++n;
    }
  }
  return n;
}

// The picture as a reader sees it in a PNG: two framed panels one above the other; the shaded
// band and each peak on its own curve (in the colours of the first two peaks) in the data
// panel only; the zero line across the residual panel. A picture
// without band and peaks shows none of their colours, so the counts come from them.
TEST(FitPicture, PixelsShowPanelsBandPeaksAndZeroLine) {
  constexpr std::array<int, 3> kBand{255, 199, 199};
  constexpr std::array<int, 3> kFirstPeak{26, 77, 230};
  constexpr std::array<int, 3> kSecondPeak{242, 140, 0};
  constexpr std::array<int, 3> kZero{64, 102, 217};
  const TempDir work;
  for (const bool extras : {true, false}) {
    SCOPED_TRACE(extras ? "with band and peaks" : "bare");
    std::string error;
    ASSERT_TRUE(plot::write_fit_picture(sample_fit(150, true, extras), "fit.png", error)) << error;
    const Picture p = rendered(work.path() / "fit.png", false);
    if (p.width == 0) GTEST_SKIP() << "ImageMagick's convert is not installed";
    ASSERT_EQ(p.width, 800);
    ASSERT_EQ(p.height, 600);
    // The frame spans x 80..768; the data panel rows 78..399, the residual panel 411..540.
    const int left = 84;
    const int right = 764;
    std::vector<int> frame_rows;  // rows crossed by a dark line over nearly the whole frame
    for (int y = 40; y < 580; ++y) {
      if (p.dark_run_in_row(y, 78, 770) < 660) continue;
      if (frame_rows.empty() || y > frame_rows.back() + 2) frame_rows.push_back(y);
    }
    ASSERT_EQ(frame_rows.size(), 4u) << "two framed panels";
    EXPECT_NEAR(frame_rows[0], 78, 3);
    EXPECT_NEAR(frame_rows[1], 399, 3);
    EXPECT_NEAR(frame_rows[2], 411, 3);
    EXPECT_NEAR(frame_rows[3], 540, 3);
    const int band = colour_pixels(p, kBand, left, 82, right, 395, true);
    const int first = colour_pixels(p, kFirstPeak, left, 82, right, 395);
    const int second = colour_pixels(p, kSecondPeak, left, 82, right, 395);
    if (extras) {
      EXPECT_GT(band, 3000);
      EXPECT_GT(first, 150);
      EXPECT_GT(second, 150);
    } else {
      EXPECT_EQ(band, 0);
      EXPECT_EQ(first, 0);
      EXPECT_EQ(second, 0);
    }
    EXPECT_EQ(colour_pixels(p, kBand, left, 415, right, 536, true), 0);
    for (const auto& colour : {kFirstPeak, kSecondPeak}) {
      EXPECT_EQ(colour_pixels(p, colour, left, 415, right, 536), 0) << "only in the data panel";
    }
    // The zero line: dashed, but along most of the residual panel's width, at its middle.
    int zero_columns = 0;
    for (int x = left; x <= right; ++x) {
      if (colour_pixels(p, kZero, x, 473, x, 478) > 0) ++zero_columns;
    }
    EXPECT_GT(zero_columns, (right - left) / 3);
    // The model is drawn over the band: red along the peak tops, not pink.
    expect_panels(p);
  }
}

// The overview of a series of fits: a PDF of four panels a page and no blank page, a PNG of
// one page with every panel; each value with its bar where it has an error, and a panel whose
// values are all missing (or an overview without any series) says so.
TEST(FitPicture, OverviewHasAPanelPerParameter) {
  std::vector<plot::ParameterSeries> series;
  for (int k = 0; k < 9; ++k) {
    plot::ParameterSeries s;
    s.name = "p" + std::to_string(k);
    for (int i = 0; i < 12; ++i) {
      s.value.push_back(k + std::sin(i));
      s.error.push_back(i == 3 ? std::nan("") : 0.2);
    }
    series.push_back(s);
  }
  series[8].value.assign(12, std::nan(""));
  const TempDir work;
  for (const char* name : {"overview.pdf", "overview.png"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> trace;
    plot::pg::set_trace(&trace);
    std::string error;
    const bool ok = plot::write_parameter_overview(series, "12 files", name, error);
    plot::pg::set_trace(nullptr);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(listing(work.path()), std::vector<std::string>{name});
    const bool pdf = std::string(name).ends_with(".pdf");
    const auto lines = [&](const std::string& start) {
      return std::count_if(trace.begin(), trace.end(), [&](const std::string& line) {
        return line.starts_with(start);
      });
    };
    EXPECT_EQ(lines("box "), 9);
    EXPECT_EQ(lines("mtxt L "), 9);
    EXPECT_EQ(lines("erry 11 "), 8) << "eleven bars in each panel with values";
    EXPECT_EQ(lines("mtxt T -1.5 0.5 0.5 no value"), 1);
    EXPECT_EQ(lines("mtxt B "), pdf ? 3 : 1) << "the index along the bottom of each page";
    if (pdf) {
      const std::string bytes = testing_support::read_file(work.path() / name);
      EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
      EXPECT_NE(bytes.find("%%EOF", bytes.size() - 16), std::string::npos);
      static const std::regex page("/Type\\s*/Page[^s]");
      EXPECT_EQ(std::distance(std::sregex_iterator(bytes.begin(), bytes.end(), page),
                              std::sregex_iterator()),
                3);
      // The first page as printed: its four panels hold points, none of it is blank.
      const Picture first = rendered(work.path() / name, true);
      if (first.width > 0) {
        EXPECT_GT(
            first.count_dark(
                first.width / 8, first.height / 6, first.width * 19 / 20, first.height * 7 / 8),
            2000);
      }
    }
    fs::remove(work.path() / name);
  }
  // No series at all (every fit of a batch failed): one page that says so.
  std::vector<std::string> trace;
  plot::pg::set_trace(&trace);
  std::string error;
  const bool ok = plot::write_parameter_overview({}, "2 files", "none.pdf", error);
  plot::pg::set_trace(nullptr);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(
      std::count(trace.begin(), trace.end(), "mtxt T -3 0.5 0.5 no parameter was fitted free"), 1);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "page"), 1);
}

// A name of another type, a directory that is missing, not a directory, or not writable, and a
// place the finished file cannot be renamed to are refused with one line naming the path and
// the reason, and leave nothing behind.
TEST(FitPicture, RefusedPathsLeaveNoFile) {
  struct Case {
    const char* path;
    const char* reason;
    const char* watched;  // directory that must hold only what it held before; nullptr: none
  } const cases[] = {
      {"fit.gif", "unknown file type", "."},
      {"fit", "unknown file type", "."},
      {"plots/", "unknown file type", "plots"},
      {"missing/fit.png", "No such file or directory", "."},
      {"afile/fit.png", "Not a directory", "."},
      {"/proc/fit.pdf", "No such file or directory", nullptr},
      {"readonly/fit.svg", "Permission denied", "readonly"},
      {"plots/taken.png", "Is a directory", "plots"},
  };
  const TempDir work;
  work.write("afile", "x");
  fs::create_directories("plots/taken.png");
  fs::create_directory("readonly");
  fs::permissions("readonly", fs::perms::owner_read | fs::perms::owner_exec);
  const FitPicture pic = sample_fit(50, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (std::string(c.reason) == "Permission denied" && ::geteuid() == 0) continue;
    const std::vector<std::string> before =
        c.watched != nullptr ? listing(c.watched) : std::vector<std::string>{};
    std::string error;
    EXPECT_FALSE(plot::write_fit_picture(pic, c.path, error));
    EXPECT_EQ(error.rfind(std::string("cannot write plot ") + c.path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    if (c.watched != nullptr) {
      EXPECT_EQ(listing(c.watched), before);
    }
    EXPECT_FALSE(fs::is_regular_file(c.path));
  }
  fs::permissions("readonly", fs::perms::owner_all);
}

// A file the library cannot write whole (the disk fills up, or a size limit is reached) is
// reported, removed with its temporary name, and an earlier plot under the name stays whole.
TEST(FitPicture, IncompleteWriteLeavesNoFileAndKeepsTheEarlierOne) {
  struct Case {
    const char* name;
    rlim_t limit;
    bool earlier;  // a file of that name exists before
  } const cases[] = {
      {"fit.png", 0, false},
      {"fit.png", 2000, true},
      {"fit.pdf", 500, false},
      {"fit.svg", 300, true},
  };
  const TempDir work;
  const FitPicture pic = sample_fit(300, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
    fs::remove_all("out");
    fs::create_directory("out");
    const std::string path = std::string("out/") + c.name;
    if (c.earlier) work.write(path, "earlier plot");
    std::string error;
    bool ok = true;
    {
      const testing_support::FileSizeLimit full(c.limit);
      ok = plot::write_fit_picture(pic, path, error);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.rfind("cannot write plot " + path + ": ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    if (c.earlier) {
      EXPECT_EQ(listing("out"), std::vector<std::string>{c.name});
      EXPECT_EQ(work.read(path), "earlier plot");
    } else {
      EXPECT_EQ(listing("out"), std::vector<std::string>{});
    }
  }
  // Without the limit the same picture goes through.
  std::string error;
  EXPECT_TRUE(plot::write_fit_picture(pic, "out/fit.png", error)) << error;
}

}  // namespace
