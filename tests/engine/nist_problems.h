// Reference least-squares problems with certified results: a reader for their data files, their
// models as residual functions in single precision (and in double, for the peers of the
// benchmark), and a fit of one problem by ftva05 set up as the fit driver sets it up.
//
// File format (tests/data/nist/*.dat, unchanged from the published files, CRLF line ends):
//  - "Dataset Name:  Misra1a ..." names the problem, and so its model;
//  - one line per parameter, "  b1 =   500   250   2.3894212918E+02  2.7070075241E+00":
//    start 1, start 2, certified value, certified standard deviation;
//  - "Residual Sum of Squares:   1.2455138894E-01" and "Number of Observations:   14";
//  - the data after the second line that begins with "Data:" (line 60), one observation per
//    line, the response y first, then the predictor x.
//
// Certified values and sums of squares are held in double: they carry 11 digits, and the
// accuracy of a single-precision fit is measured against them. The data are held twice: as the
// nearest float to the text (what the package's reader holds and the float models use) and as
// the nearest double (for the double-precision peers).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/minimiser.h"

namespace fitpkg::nist {

// The models, one per problem (problems that share a formula share an entry), and the example
// model of the package, a Gaussian peak on a sloping background, which has no file.
enum class Model {
  kMisra1a,   // b1*(1-exp(-b2*x)); also BoxBOD
  kMisra1b,   // b1*(1-(1+b2*x/2)**(-2))
  kMisra1c,   // b1*(1-(1+2*b2*x)**(-.5))
  kMisra1d,   // b1*b2*x*((1+b2*x)**(-1))
  kChwirut,   // exp(-b1*x)/(b2+b3*x); Chwirut1 and Chwirut2
  kDanWood,   // b1*x**b2
  kGauss,     // b1*exp(-b2*x) + b3*exp(-(x-b4)**2/b5**2) + b6*exp(-(x-b7)**2/b8**2); Gauss1-3
  kEckerle4,  // (b1/b2)*exp(-0.5*((x-b3)/b2)**2)
  kRat42,     // b1/(1+exp(b2-b3*x))
  kRat43,     // b1/((1+exp(b2-b3*x))**(1/b4))
  kMGH09,     // b1*(x**2+x*b2)/(x**2+x*b3+b4)
  kMGH10,     // b1*exp(b2/(x+b3))
  kMGH17,     // b1 + b2*exp(-x*b4) + b3*exp(-x*b5)
  kThurber,   // (b1+b2*x+b3*x**2+b4*x**3)/(1+b5*x+b6*x**2+b7*x**3); also Hahn1
  kKirby2,    // (b1+b2*x+b3*x**2)/(1+b4*x+b5*x**2)
  kLanczos,   // b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x); Lanczos1-3
  kBennett5,  // b1*(b2+x)**(-1/b3)
  kRoszman1,  // b1 - b2*x - arctan(b3/(x-b4))/pi
  kENSO,      // b1 + b2*cos(2 pi x/12) + b3*sin(2 pi x/12) + b5*cos(2 pi x/b4) + b6*sin(2 pi x/b4)
              //    + b8*cos(2 pi x/b7) + b9*sin(2 pi x/b7)
  kPeakOnSlope,  // p5*exp(-0.5*((x-p1)/p2)**2) + p3 + p4*x: centre, sigma, flat, slope, height
};

// The number of parameters of a model.
int parameter_count(Model model);

// The model of the named problem ("Misra1a", "BoxBOD", ...); false when there is none here.
bool model_of(std::string_view name, Model& model);

// One problem: what its file states.
struct Problem {
  std::string name;               // as in "Dataset Name:"
  Model model = Model::kMisra1a;  // the formula, from the name
  std::vector<float> start1;      // the two published start points
  std::vector<float> start2;
  std::vector<double> certified;           // certified parameter values
  std::vector<double> certified_sd;        // and their standard deviations
  double certified_ssq = 0.0;              // certified residual sum of squares
  std::vector<float> x, y;                 // observations, nearest float to the text
  std::vector<double> x_double, y_double;  // the same, nearest double

  int n() const { return static_cast<int>(certified.size()); }
  int m() const { return static_cast<int>(y.size()); }
  std::span<const float> start(int which) const { return which == 1 ? start1 : start2; }
};

// Reads the problem file at `path`. False, with the reason in `error`, when the file cannot be
// read, lacks a part, names a problem without a model here, or disagrees with itself (parameter
// count against the model, observations against the count stated).
bool read_problem(const std::string& path, Problem& problem, std::string& error);

// Model values yc[0..m-1] at the parameters b[0..n-1] for the predictors x[0..m-1], in the
// precision of Real (float for ftva05, double for the peers); the arithmetic is in Real
// throughout, so the float version is what a single-precision model routine computes.
template <class Real>
void model_values(Model model, const Real b[], int m, const Real x[], Real yc[]);

// Unweighted residuals f = yc - y of the problem at the parameters b, in single precision.
void residuals(const Problem& problem, const float b[], float f[]);

// The log relative error -log10(|estimate - certified|/|certified|), the number of correct
// significant digits: 0 when it would be below 0 or the estimate is not finite, 11 (the digits
// of a certified value) when they agree exactly. For a certified value of 0 the absolute error
// is used.
double log_relative_error(double estimate, double certified);

// Controls of one fit: the minimiser's settings as the fit driver derives them from its own.
struct FitOptions {
  float dstep = 0.01f;  // difference step of the scaled variables (the package's SUBSTEP)
  float dmax = 100.0f;  // longest step in the scaled variables (MAXIMUM STEP)
  float acc = 0.01f;    // ACCURACY: the minimiser's ACC is s0*acc*0.001, s0 the start's sum
  int maxcall = 1000;   // evaluation limit (the number typed after F)
};

// What one fit leaves.
struct FitOutcome {
  std::vector<float> b;          // the parameters at the best point
  float ssq = 0.0f;              // their sum of squares, as the minimiser summed it
  float start_ssq = 0.0f;        // s0, the sum of squares at the start
  int ncall = 0;                 // evaluations by the minimiser (the driver's s0 is one more)
  Va05End end = Va05End::kDone;  // how the minimiser ended
  bool have_best = false;        // a point with a finite sum of squares was found
};

// Fits one problem by ftva05 the way the fit driver does with every step 1: the variables x(k)
// scale the start values, p(k) = p0(k)*x(k), and start at 1. Holds all the arrays the fit needs,
// allocated once when it is made (the work space of va05_work_size), so repeated fits allocate
// nothing. The problem must outlive the fitter.
class Va05Fitter {
 public:
  explicit Va05Fitter(const Problem& problem);

  // Fits from the parameter values `start` (n of them) and returns the outcome, which stays
  // valid until the next run.
  const FitOutcome& run(std::span<const float> start, const FitOptions& options = {});

 private:
  void evaluate(const float x[], float f[]);

  const Problem& problem_;
  std::vector<float> p0_;    // the parameters at the start of the fit
  std::vector<float> p_;     // the parameters of the point being evaluated
  std::vector<float> xvar_;  // the minimiser's variables
  std::vector<float> f_;     // the residuals
  std::vector<float> w_;     // the minimiser's work space
  FitOutcome outcome_;
};

// One fit of `problem` from its start 1 or 2.
FitOutcome fit_with_ftva05(const Problem& problem, int start, const FitOptions& options = {});

}  // namespace fitpkg::nist
