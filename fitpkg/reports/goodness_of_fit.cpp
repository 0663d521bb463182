// Goodness of fit: ftchsq, the chi-squared probability ftprob and the incomplete gamma routines.
#include "fitpkg/reports/goodness_of_fit.h"

#include <cassert>
#include <cmath>

#include "fitpkg/state/fit_state.h"
#include "runtime/pause.h"

namespace fitpkg {

namespace {

// Term limit of the series and the continued fraction. Both stop as soon as they have converged,
// so the limit costs nothing; it only decides when to give up. The package reaches a = ndf / 2 up
// to 1050 (2100 points). Near x = a + 1, the slowest case, the series needs about 8 * sqrt(a)
// terms at EPS (271 at a = 1050, already 101 at ndf = 246 and a reduced chi-squared of 1) and the
// continued fraction about 3 * sqrt(a) (92 at a = 983). 10000 terms carry the series up to
// a = 1.5e6 and the fraction much further, so a fit never pauses for want of terms.
constexpr int kItmax = 10000;
constexpr double kEps = 3e-16;
constexpr double kFpmin = 1e-30;

}  // namespace

void ftchsq(const float x[], const float y[], const float e[], const float yc[], int n, int nvar) {
  static_cast<void>(x);
  assert(n > 0);
  Chichi& ch = fit_state().chichi;
  ch.rfacol = ch.rfac;
  ch.chirol = ch.chired;
  ch.rfac = 0.0f;
  ch.chired = 0.0f;

  float rsum = 0.0f;
  float chisq = 0.0f;
  for (int i = 0; i < n; ++i) {
    // The calculated value is the denominator; an observed value 10000 times it or more is an
    // outlier of the ratio and left out (a negative ratio always counts).
    if (yc[i] != 0.0f && y[i] / yc[i] < 10000.0f)
      rsum += std::fabs(yc[i] - y[i]) / std::fabs(yc[i]);
    // Errors of exactly 0 or 1.0 mean "no error known": such a point adds no chi-squared.
    if (e[i] != 0.0f && e[i] != 1.0f) {
      const float d = yc[i] - y[i];
      chisq += d * d / (e[i] * e[i]);
    }
  }
  ch.rfac = rsum * 100.0f / static_cast<float>(n);
  ch.ndf = n - nvar;
  ch.chired = ch.ndf > 0 ? chisq / static_cast<float>(ch.ndf) : 0.0f;
  ch.chprob = 0.0f;
  if (ch.ndf > 0) ftprob(ch.chprob, ch.ndf, ch.chired);
  ++ch.nfitno;
}

void ftprob(float& prob, int ndf, float chired) {
  const double a = 0.5 * static_cast<double>(ndf);
  const double x = static_cast<double>(chired) * a;
  // A chi-squared that is not a number (a model that broke down) has no probability: 0, as
  // when it is not calculated, rather than a pause that would stop an unattended run.
  if (std::isnan(x)) {
    prob = 0.0f;
    return;
  }
  prob = static_cast<float>(ftgamq(a, x));
}

double ftgamq(double a, double x) {
  if (x < 0.0 || a <= 0.0) runtime::pause("bad arguments in ftgamq");
  double gln = 0.0;
  if (x < a + 1.0) {
    double gamser = 0.0;
    ftgser(gamser, a, x, gln);
    return 1.0 - gamser;
  }
  double gammcf = 0.0;
  ftgcf(gammcf, a, x, gln);
  return gammcf;
}

void ftgser(double& gamser, double a, double x, double& gln) {
  gln = ftgaln(a);
  if (x <= 0.0) {
    if (x < 0.0) runtime::pause("x < 0 in gser");
    gamser = 0.0;
    return;
  }
  double ap = a;
  double sum = 1.0 / a;
  double del = sum;
  bool converged = false;
  for (int n = 1; n <= kItmax; ++n) {
    ap = ap + 1.0;
    del = del * x / ap;
    sum = sum + del;
    if (std::fabs(del) < std::fabs(sum) * kEps) {
      converged = true;
      break;
    }
  }
  if (!converged) runtime::pause("a too large, ITMAX too small in gser");
  gamser = sum * std::exp(a * std::log(x) - x - gln);
}

void ftgcf(double& gammcf, double a, double x, double& gln) {
  gln = ftgaln(a);
  // An infinite chi-squared (a float overflow of the sum) has probability 0; the recurrence
  // below would meet inf * 0 and never settle.
  if (std::isinf(x)) {
    gammcf = 0.0;
    return;
  }
  double b = x + 1.0 - a;
  double c = 1.0 / kFpmin;
  double d = 1.0 / b;
  double h = d;
  bool converged = false;
  for (int i = 1; i <= kItmax; ++i) {
    const double an = -i * (i - a);
    b = b + 2.0;
    d = an * d + b;
    if (std::fabs(d) < kFpmin) d = kFpmin;
    c = b + an / c;
    if (std::fabs(c) < kFpmin) c = kFpmin;
    d = 1.0 / d;
    const double del = d * c;
    h = h * del;
    if (std::fabs(del - 1.0) < kEps) {
      converged = true;
      break;
    }
  }
  if (!converged) runtime::pause("a too large, ITMAX too small in gcf");
  gammcf = std::exp(a * std::log(x) - x - gln) * h;
}

double ftgaln(double x) {
  static constexpr double cof[6] = {76.18009172947146,
                                    -86.50532032941677,
                                    24.01409824083091,
                                    -1.231739572450155,
                                    0.1208650973866179e-2,
                                    -0.5395239384953e-5};
  double tmp = x + 5.5;
  tmp = (x + 0.5) * std::log(tmp) - tmp;
  double ser = 1.000000000190015;
  double y = x;
  for (const double cj : cof) {
    y = y + 1.0;
    ser = ser + cj / y;
  }
  return tmp + std::log(2.5066282746310005 * ser / x);
}

}  // namespace fitpkg
