// The picture of a pfit fit as it is built, before any drawing: the band of the model from the
// covariance, the peaks of the formula on its background, and the axes named by the file.
#include "apps/pfit/fit_plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using pfit::FileFit;
using pfit::FormulaModel;

std::unique_ptr<FormulaModel> compiled(const std::string& text) {
  std::string error;
  auto formula = FormulaModel::compile(text, error);
  EXPECT_NE(formula, nullptr) << text << ": " << error;
  return formula;
}

// A fit of formula to 40 points of y = 3 + 0.5 x + a wobble, errors 0.2, over x in [0, 10),
// from the given start values, with the parameters named in fixed held.
FileFit line_fit(const FormulaModel& formula,
                 const std::vector<double>& start,
                 const std::vector<std::string>& fixed) {
  FileFit f;
  f.file = "line.dat";
  f.read = true;
  for (int i = 0; i < 40; ++i) {
    const double x = 0.25 * i;
    f.data.x.push_back(x);
    f.data.y.push_back(3.0 + 0.5 * x + (i % 3 - 1) * 0.2);
    f.data.e.push_back(0.2);
  }
  std::vector<fitcore::Parameter> parameters;
  for (std::size_t k = 0; k < start.size(); ++k) {
    fitcore::Parameter p;
    p.name = formula.parameter_names()[k];
    p.start = start[k];
    p.free = std::find(fixed.begin(), fixed.end(), p.name) == fixed.end();
    parameters.push_back(p);
  }
  const fitcore::Model model{pfit::formula_model_values,
                             const_cast<FormulaModel*>(&formula),
                             pfit::formula_jacobian_values};
  f.result = fitcore::fit(f.data, {}, model, parameters);
  EXPECT_TRUE(f.result.converged());
  return f;
}

// The band is the model -+ sqrt(g^T C g): for a + b x that is sqrt(C_aa + 2 x C_ab + x^2 C_bb)
// over the free parameters, the same through the formula's exact derivatives and through the
// differences it takes where a function has a kink (abs), and C_aa alone with b held.
TEST(FitPlot, BandIsTheDeltaMethodOfTheCovariance) {
  struct Case {
    const char* formula;
    std::vector<std::string> fixed;
  } const cases[] = {
      {"a + b*x", {}},
      {"abs(a) + b*x", {}},
      {"a + b*x", {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.formula) + (c.fixed.empty() ? "" : ", b fixed"));
    const auto formula = compiled(c.formula);
    ASSERT_NE(formula, nullptr);
    const FileFit f = line_fit(*formula, {2.0, 0.5}, c.fixed);
    const plot::FitPicture pic = pfit::fit_picture(f, *formula);
    const std::vector<double>& cov = f.result.covariance;
    const bool both = c.fixed.empty();
    ASSERT_EQ(cov.size(), both ? 4u : 1u);
    ASSERT_EQ(pic.curve_x.size(), 1000u);
    ASSERT_EQ(pic.band_low.size(), pic.curve_x.size());
    ASSERT_EQ(pic.band_high.size(), pic.curve_x.size());
    const double sign = f.result.parameters[0].value < 0 ? -1.0 : 1.0;  // d|a|/da
    for (std::size_t j = 0; j < pic.curve_x.size(); j += 111) {
      const double x = pic.curve_x[j];
      const double var = both ? cov[0] + 2.0 * sign * x * cov[1] + x * x * cov[3] : cov[0];
      const double sd = std::sqrt(var);
      EXPECT_NEAR(pic.band_high[j] - pic.curve_y[j], sd, 1e-6 * sd) << x;
      EXPECT_NEAR(pic.curve_y[j] - pic.band_low[j], sd, 1e-6 * sd) << x;
    }
    EXPECT_EQ(pic.title, "line.dat");
    EXPECT_EQ(pic.subtitle.rfind("FIT CONVERGED AFTER ", 0), 0u) << pic.subtitle;
  }
}

// Each peak of the formula is drawn on the background, the formula with every peak's height at
// 0; peaks that share a height are one curve; a formula of peaks alone has no background; a
// single peak on a background is the model itself (no curve of its own); a height that is not a
// parameter leaves the peaks undrawn. The expected curves come from formulas written out by hand.
TEST(FitPlot, PeaksAreDrawnOnTheBackground) {
  struct Case {
    const char* formula;
    std::vector<double> p;
    std::vector<const char*> peaks;  // each peak curve as a formula of the same parameters
    const char* background;          // nullptr: none
  } const cases[] = {
      {"gauss(x,h1,c1,s1) + lorentz(x,h2,c2,w2) + a + b*x",
       {40, 3, 0.8, 25, 6.5, 0.6, 4, 0.3},
       {"gauss(x,h1,c1,s1) + 0*(h2+c2+w2) + a + b*x",
        "0*(h1+c1+s1) + lorentz(x,h2,c2,w2) + a + b*x"},
       "0*(h1+c1+s1+h2+c2+w2) + a + b*x"},
      {"gauss(x,h1,c,s) + pvoigt(x,h2,c2,w,eta)",
       {40, 3, 0.8, 25, 6.5, 0.6, 0.3},
       {"gauss(x,h1,c,s) + 0*(h2+c2+w+eta)", "0*(h1+c+s) + pvoigt(x,h2,c2,w,eta)"},
       nullptr},
      {"gauss(x,h,c1,s) + gauss(x,h,c2,s) + a", {40, 3, 0.8, 6.5, 4}, {}, "0*(h+c1+s+c2) + a"},
      {"gauss(x,h,c,s) + a", {40, 3, 0.8, 4}, {}, "0*(h+c+s) + a"},
      {"gauss(x,2*h,c,s) + a", {40, 3, 0.8, 4}, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.formula);
    const auto formula = compiled(c.formula);
    ASSERT_NE(formula, nullptr);
    ASSERT_EQ(formula->parameter_names().size(), c.p.size());
    FileFit f;
    f.file = "peaks.dat";
    f.read = true;
    f.data.x = {0.0, 5.0, 10.0};
    f.data.y = {4.0, 30.0, 7.0};
    f.result.fitted = true;
    for (std::size_t k = 0; k < c.p.size(); ++k) {
      fitcore::ParameterResult r;
      r.name = formula->parameter_names()[k];
      r.value = c.p[k];
      f.result.parameters.push_back(r);
    }
    const plot::FitPicture pic = pfit::fit_picture(f, *formula);
    const auto expect_curve = [&](const char* text, const std::vector<double>& y) {
      const auto written = compiled(text);
      ASSERT_NE(written, nullptr);
      ASSERT_EQ(written->parameter_names(), formula->parameter_names()) << text;
      ASSERT_EQ(y.size(), pic.curve_x.size());
      std::vector<double> want(y.size());
      written->evaluate(c.p.data(), static_cast<int>(want.size()), pic.curve_x.data(), want.data());
      for (std::size_t j = 0; j < y.size(); ++j) {
        ASSERT_NEAR(y[j], want[j], 1e-12 * (1.0 + std::abs(want[j]))) << text << " at " << j;
      }
    };
    ASSERT_EQ(pic.components.size(), c.peaks.size());
    for (std::size_t k = 0; k < c.peaks.size(); ++k) expect_curve(c.peaks[k], pic.components[k].y);
    if (c.background == nullptr) {
      EXPECT_TRUE(pic.background.empty());
    } else {
      expect_curve(c.background, pic.background);
    }
    EXPECT_TRUE(pic.band_low.empty()) << "no covariance, no band";
  }
}

// The axes are named after the file's columns where its header names them, x and y otherwise;
// before any fit (no parameter values) the picture holds the points alone.
TEST(FitPlot, AxesAreNamedByTheHeader) {
  const auto formula = compiled("a + b*x");
  ASSERT_NE(formula, nullptr);
  FileFit f = line_fit(*formula, {2.0, 0.5}, {});
  EXPECT_EQ(pfit::fit_picture(f, *formula).x_label, "x");
  EXPECT_EQ(pfit::fit_picture(f, *formula).y_label, "y");
  f.columns.x_name = "channel";
  f.columns.y_name = "counts";
  const plot::FitPicture pic = pfit::fit_picture(f, *formula);
  EXPECT_EQ(pic.x_label, "channel");
  EXPECT_EQ(pic.y_label, "counts");

  f.result = fitcore::FitResult{};
  const plot::FitPicture points = pfit::fit_picture(f, *formula);
  EXPECT_EQ(points.x.size(), 40u);
  EXPECT_EQ(points.x_label, "channel");
  EXPECT_TRUE(points.curve_y.empty());
  EXPECT_TRUE(points.residual.empty());
  EXPECT_EQ(points.subtitle, "");
}

}  // namespace
