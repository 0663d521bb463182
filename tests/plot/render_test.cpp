// Plots drawn by the real library into PostScript, rendered by ghostscript and checked on the
// picture: the frame, visible "+" markers, error bars and the emblem in the lower-right corner;
// and hardcopy in PDF, SVG and PNG, each file checked as a reader of its format sees it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "fitpkg/state/fit_state.h"
#include "plot/data_plot.h"
#include "plot/device_manager.h"
#include "runtime/channel.h"
#include "tests/plot/plot_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using plot_testing::Picture;

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!plot_testing::have_program("gs")) GTEST_SKIP() << "ghostscript is not installed";
    unsetenv("PGPLOT_ZOR_PPAGE");
    unsetenv("PGPLOT_ZOR_PRINT_CMD");
    fitpkg::reset_fit_state();
    plot::reset_device_manager();
    runtime::unit(runtime::kConsoleOut).attach_sink(&console);
  }
  void TearDown() override {
    plot::reset_device_manager();
    runtime::reset_units();
    unsetenv("PGPLOT_ZOR_DEV_1");
    unsetenv("PGPLOT_ZOR_PPAGE");
  }
  // Draws on unit 1 bound to a PostScript file and returns the file's text.
  std::string draw(const std::string& file, const std::function<void()>& plot) {
    setenv("PGPLOT_ZOR_DEV_1", (file + "/CPS").c_str(), 1);
    int ierr = -1;
    plot::pgnopn(1, " ", ierr);
    EXPECT_EQ(ierr, 0);
    plot();
    plot::pgnend(1);
    return dir.read(file);
  }
  Picture picture(const std::string& file) {
    const auto ppm = dir.path() / (file + ".ppm");
    EXPECT_TRUE(plot_testing::render_postscript(dir.path() / file, ppm));
    return plot_testing::read_ppm(ppm);
  }
  testing_support::TempDir dir;
  std::string console;
};

// Pixel position of a point given in normalized device coordinates.
int px(const Picture& p, float ndc) { return static_cast<int>(ndc * static_cast<float>(p.width)); }
int py(const Picture& p, float ndc) {
  return static_cast<int>((1.0f - ndc) * static_cast<float>(p.height));
}

// The frame of the default layout: long straight runs at the viewport edges.
void expect_frame(const Picture& p) {
  const int left = px(p, 0.15f), right = px(p, 0.85f), top = py(p, 0.8f), bottom = py(p, 0.1f);
  const int height = bottom - top;
  const int width = right - left;
  int best_left = 0, best_right = 0, best_top = 0, best_bottom = 0;
  for (int d = -2; d <= 2; ++d) {
    best_left = std::max(best_left, p.dark_run_in_column(left + d, top - 3, bottom + 3));
    best_right = std::max(best_right, p.dark_run_in_column(right + d, top - 3, bottom + 3));
    best_top = std::max(best_top, p.dark_run_in_row(top + d, left - 3, right + 3));
    best_bottom = std::max(best_bottom, p.dark_run_in_row(bottom + d, left - 3, right + 3));
  }
  EXPECT_GE(best_left, height * 9 / 10);
  EXPECT_GE(best_right, height * 9 / 10);
  EXPECT_GE(best_top, width * 9 / 10);
  EXPECT_GE(best_bottom, width * 9 / 10);
}

// A "+" of at least 4 pixels to each side of (x, y), give or take a pixel.
void expect_plus(const Picture& p, int x, int y) {
  EXPECT_TRUE(p.plus_near(x, y, 4, 2)) << "marker at " << x << "," << y;
}

// Dark pixels of the emblem's corner (right of the last x label), and the enclosing circle's top,
// left and right.
int emblem_pixels(const Picture& p) {
  return p.count_dark(px(p, 0.87f), py(p, 0.105f), px(p, 0.968f), p.height - 1);
}
void expect_emblem(const Picture& p) {
  const int side = static_cast<int>(0.105f * static_cast<float>(p.height));
  const int cx = px(p, 0.913f) - side / 2 + static_cast<int>(0.475f * static_cast<float>(side));
  const int cy = p.height - static_cast<int>(0.475f * static_cast<float>(side));
  const int r = static_cast<int>(0.475f * static_cast<float>(side));
  EXPECT_GT(p.count_dark(cx - 2, cy - r - 2, cx + 2, cy - r + 2), 0) << "circle top";
  EXPECT_GT(p.count_dark(cx - r - 2, cy - 2, cx - r + 2, cy + 2), 0) << "circle left";
  EXPECT_GT(p.count_dark(cx + r - 2, cy - 2, cx + r + 2, cy + 2), 0) << "circle right";
  EXPECT_GT(p.count_dark(cx - r / 2, cy - r / 3, cx + r / 2, cy + r / 3), 30) << "letters";
  EXPECT_LT(emblem_pixels(p), side * side / 3) << "an emblem, not a blot";
}

TEST_F(Render, DataPlotWithMarkersBarsAndEmblem) {
  // Frame 0..10 by 0..20; markers at (2,5), (5,10) and (8,12) with bars of 3, 0 and 5.
  const float x[] = {0.0f, 2.0f, 5.0f, 8.0f, 10.0f};
  const float y[] = {0.0f, 5.0f, 10.0f, 12.0f, 20.0f};
  const float e[] = {0.0f, 3.0f, 0.0f, 5.0f, 0.0f};
  const std::string ps =
      draw("plot.ps", [&] { ASSERT_TRUE(plot::rsplt(x, y, e, 5, 2, 1, "X", "Y", "plot_1.dat")); });
  EXPECT_EQ(ps.rfind("%!PS-Adobe", 0), 0u);
  EXPECT_NE(ps.find("%%Page: 1"), std::string::npos);
  EXPECT_EQ(ps.find("%%Page: 2"), std::string::npos);
  EXPECT_EQ(console, " %PGPLOT,  Closing file plot.ps\n");

  const Picture p = picture("plot.ps");
  ASSERT_GT(p.width, 0);
  expect_frame(p);
  const auto to_px = [&](float wx) { return px(p, 0.15f + 0.7f * wx / 10.0f); };
  const auto to_py = [&](float wy) { return py(p, 0.1f + 0.7f * wy / 20.0f); };
  const int frame_h = py(p, 0.1f) - py(p, 0.8f);
  expect_plus(p, to_px(5.0f), to_py(10.0f));
  // Bars: a vertical run over the whole bar and no end marks.
  for (const int i : {1, 3}) {
    const int bx = to_px(x[i]);
    const int half = frame_h * static_cast<int>(e[i]) / 20;
    const int run =
        std::max(p.dark_run_in_column(bx, to_py(y[i]) - half - 2, to_py(y[i]) + half + 2),
                 p.dark_run_in_column(bx + 1, to_py(y[i]) - half - 2, to_py(y[i]) + half + 2));
    EXPECT_GE(run, 2 * half - 2) << "bar " << i;
    EXPECT_EQ(p.count_dark(bx + 4, to_py(y[i]) - half - 1, bx + 8, to_py(y[i]) - half + 1), 0);
  }
  // The middle point has no bar: above its marker the column is clear.
  EXPECT_EQ(p.count_dark(to_px(5.0f), to_py(10.0f) - 30, to_px(5.0f) + 1, to_py(10.0f) - 10), 0);
  expect_emblem(p);
}

TEST_F(Render, CallerViewportHasNoEmblem) {
  fitpkg::Spltc& sp = fitpkg::fit_state().spltc;
  sp.vpx1 = 0.15f;
  sp.vpx2 = 0.85f;
  sp.vpy1 = 0.1f;
  sp.vpy2 = 0.8f;
  const float x[] = {0.0f, 10.0f};
  const float y[] = {0.0f, 20.0f};
  draw("bare.ps", [&] { ASSERT_TRUE(plot::rsplt(x, y, y, 2, 0, 0, "X", "Y", "T")); });
  const Picture p = picture("bare.ps");
  ASSERT_GT(p.width, 0);
  expect_frame(p);
  EXPECT_EQ(emblem_pixels(p), 0);
}

TEST_F(Render, ForeignBytesInLabelsDoNotStopTheDrawing) {
  // Any byte outside 7-bit ASCII reaching the library would end all drawing after the title.
  const float x[] = {0.0f, 5.0f, 10.0f};
  const float y[] = {0.0f, 10.0f, 20.0f};
  draw("text.ps", [&] {
    ASSERT_TRUE(plot::rsplt(x, y, y, 3, 2, 0, "X", "Y", "caf\xc3\xa9 \xe9t\xe9 x_1 {a}"));
  });
  const Picture p = picture("text.ps");
  ASSERT_GT(p.width, 0);
  expect_plus(p, px(p, 0.5f), py(p, 0.45f));
  expect_emblem(p);
}

TEST_F(Render, PanelsPutSeveralFramesOnOnePage) {
  setenv("PGPLOT_ZOR_PPAGE", "3", 1);
  const float x[] = {0.0f, 1.0f};
  const float y[] = {0.0f, 1.0f};
  const auto frames = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(plot::rsplt(x, y, y, 2, 0, 0, "X", "Y", "T"));
  };
  const std::string three = draw("three.ps", [&] { frames(3); });
  EXPECT_NE(three.find("%%Page: 1"), std::string::npos);
  EXPECT_EQ(three.find("%%Page: 2"), std::string::npos);
  const std::string four = draw("four.ps", [&] { frames(4); });
  EXPECT_NE(four.find("%%Page: 2"), std::string::npos);
  EXPECT_EQ(four.find("%%Page: 3"), std::string::npos);
}

// --- hardcopy in the library's other file formats --------------------------------------------

// Whether the SVG file parses as XML and holds the frame of the default layout among its
// paths: straight lines along the four edges of the viewport 0.15..0.85 by 0.1..0.8 of the
// picture, covering at least nine tenths of each edge. With two more arguments, panels one above
// the other and a panel counted from the top: the viewport of that panel.
constexpr const char* kSvgFrameCheck = R"(
import re, sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
w, h = (float(v) for v in root.get("viewBox").split()[2:4])
segments = []
for path in root.iter("{http://www.w3.org/2000/svg}path"):
    if path.get("transform"):
        continue
    tokens = re.findall(r"[A-Za-z]|-?[0-9.]+", path.get("d", ""))
    command, at, i = None, None, 0
    while i < len(tokens):
        if tokens[i].isalpha():
            command, i = tokens[i], i + 1
            continue
        point = (float(tokens[i]), float(tokens[i + 1]))
        i += 2
        if command == "L" and at is not None:
            segments.append((at, point))
        if command == "M":
            command = "L"
        at = point
def covered(vertical, where, lo, hi):
    total = 0.0
    for (x0, y0), (x1, y1) in segments:
        a, b, c, d = (y0, y1, x0, x1) if vertical else (x0, x1, y0, y1)
        if abs(c - where) < 1.5 and abs(d - where) < 1.5:
            total += max(0.0, min(max(a, b), hi) - max(min(a, b), lo))
    return total >= 0.9 * (hi - lo)
panels, panel = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (1, 0)
ph = h / panels
left, right = 0.15 * w, 0.85 * w
top, bottom = panel * ph + 0.2 * ph, panel * ph + 0.9 * ph
sides = [covered(True, left, top, bottom), covered(True, right, top, bottom),
         covered(False, top, left, right), covered(False, bottom, left, right)]
sys.exit(0 if all(sides) else 1)
)";

// Width and height from a PNG file's header; 0 when it is not a PNG file.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
      bytes.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  const auto be32 = [&bytes](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
    return v;
  };
  return {be32(16), be32(20)};
}

// Pages of a PDF file: its page objects.
int pdf_pages(const std::string& pdf) {
  static const std::regex page("/Type\\s*/Page[^s]");
  return static_cast<int>(
      std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), page), std::sregex_iterator()));
}

class Hardcopy : public Render {
 protected:
  void SetUp() override {
    Render::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"python3", "convert"}) {
      if (!plot_testing::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    dir.write("record.sh", "printf '%s\\n' \"$@\" >> printed.txt\n");
    dir.write("svg_frame.py", kSvgFrameCheck);
    setenv("PGPLOT_ZOR_PRINT_CMD", "sh record.sh", 1);
  }
  void TearDown() override {
    unsetenv("PGPLOT_ZOR_DEV_2");
    unsetenv("PGPLOT_ZOR_PRINT_CMD");
    Render::TearDown();
  }
  // Opens unit 2 on `device` as krel does, draws `frames` frames and closes it; the console.
  std::string plot_frames(const char* device, int frames) {
    setenv("PGPLOT_ZOR_DEV_2", device, 1);
    console.clear();
    int ierr = -1;
    plot::pgnopn(2, "krel#", ierr);
    EXPECT_EQ(ierr, 0) << console;
    const float x[] = {0.0f, 1.0f};
    const float y[] = {0.0f, 1.0f};
    for (int i = 0; i < frames; ++i) EXPECT_TRUE(plot::rsplt(x, y, y, 2, 0, 0, "X", "Y", "T"));
    plot::pgnend(2);
    return console;
  }
  Picture png_picture(const std::string& file) {
    const auto ppm = dir.path() / (file + ".ppm");
    const std::string cmd = "convert '" + (dir.path() / file).string() + "' '" + ppm.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return plot_testing::read_ppm(ppm);
  }
  bool svg_shows_frame(const std::string& file, const std::string& panel = "") {
    const std::string cmd = "python3 '" + (dir.path() / "svg_frame.py").string() + "' '" +
                            (dir.path() / file).string() + "' " + panel;
    return std::system(cmd.c_str()) == 0;
  }
};

// Each format gets the run's number and its own extension, the closing message and the print
// command, and shows the frame: the PDF rendered by ghostscript (portrait for /VPDF), the SVG's
// paths, the PNG's size and its pixels along the frame.
TEST_F(Hardcopy, EachFormatShowsThePlot) {
  struct Case {
    const char* device;
    const char* file;
  } const cases[] = {
      {"/PDF", "krel001.pdf"},
      {"/VPDF", "krel002.pdf"},
      {"/SVG", "krel003.svg"},
      {"/png", "krel004.png"},
  };
  std::string printed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const std::string file = c.file;
    EXPECT_EQ(plot_frames(c.device, 1),
              " %PGPLOT,  Closing file " + file + "\n %PGPLOT,  Printing " + file + "\n");
    printed += file + "\n";
    const std::string bytes = dir.read(file);
    ASSERT_FALSE(bytes.empty());
    if (file.ends_with(".pdf")) {
      EXPECT_EQ(bytes.rfind("%PDF-", 0), 0u);
      EXPECT_EQ(pdf_pages(bytes), 1);
      const Picture p = picture(file);
      expect_frame(p);
      EXPECT_EQ(p.height > p.width, std::string(c.device) == "/VPDF") << "orientation";
    } else if (file.ends_with(".svg")) {
      EXPECT_TRUE(svg_shows_frame(file)) << bytes.substr(0, 2000);
    } else {
      EXPECT_EQ(png_size(bytes), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
      expect_frame(png_picture(file));
    }
  }
  EXPECT_EQ(dir.read("printed.txt"), printed);
}

// Several plots share a page as on PostScript: three panels fill a PDF page and the fourth
// starts the next; the formats with a file per page number their files, and each file is
// reported, printed and a picture of its own.
TEST_F(Hardcopy, PanelsAndPagesAsForPostScript) {
  setenv("PGPLOT_ZOR_PPAGE", "3", 1);
  plot_frames("/PDF", 3);
  EXPECT_EQ(pdf_pages(dir.read("krel001.pdf")), 1);
  plot_frames("/PDF", 4);
  EXPECT_EQ(pdf_pages(dir.read("krel002.pdf")), 2);

  setenv("PGPLOT_ZOR_PPAGE", "2", 1);
  for (const char* device : {"/PNG", "/SVG"}) {
    SCOPED_TRACE(device);
    const std::string stem = device == std::string("/PNG") ? "krel003" : "krel004";
    const std::string ext = device == std::string("/PNG") ? ".png" : ".svg";
    const std::string page1 = stem + "_0000" + ext;
    const std::string page2 = stem + "_0001" + ext;
    EXPECT_EQ(plot_frames(device, 3),
              " %PGPLOT,  Closing file " + page1 + "\n %PGPLOT,  Printing " + page1 +
                  "\n %PGPLOT,  Closing file " + page2 + "\n %PGPLOT,  Printing " + page2 + "\n");
    EXPECT_FALSE(dir.exists(stem + ext));
    if (ext == ".png") {
      EXPECT_EQ(png_size(dir.read(page1)), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
      // Two frames one above the other: the left edge of each panel's frame is drawn.
      const Picture p = png_picture(page1);
      EXPECT_GT(p.dark_run_in_column(px(p, 0.15f), 0, p.height / 2), p.height / 5);
      EXPECT_GT(p.dark_run_in_column(px(p, 0.15f), p.height / 2, p.height - 1), p.height / 5);
    } else {
      EXPECT_TRUE(svg_shows_frame(page1, "2 1")) << "the second panel of the first page";
      EXPECT_TRUE(svg_shows_frame(page2, "2 0")) << "the third frame, on the next page";
      EXPECT_FALSE(svg_shows_frame(page2, "2 1")) << "nothing in the second panel";
    }
  }
  EXPECT_EQ(dir.read("printed.txt"),
            "krel001.pdf\nkrel002.pdf\nkrel003_0000.png\nkrel003_0001.png\n"
            "krel004_0000.svg\nkrel004_0001.svg\n");
}

}  // namespace
