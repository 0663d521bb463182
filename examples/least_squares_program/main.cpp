// misra_fit: fits the exponential rise y = b1 (1 - exp(-b2 x)) to a reference data set (Misra1a,
// 14 points) with the package's double-precision engine, called directly without the dialogue.
// Build against the installed package:
//   g++ -std=c++20 main.cpp $(pkg-config --cflags --libs velmor) -o misra_fit
#include <cmath>
#include <cstdio>
#include <vector>

#include "fitpkg/least_squares.h"

namespace {

struct Data {
  std::vector<double> x, y;
};

// The residual function: f = model - y at the parameters b.
void residuals(void* context, int m, int, const double b[], double f[]) {
  const Data& d = *static_cast<const Data*>(context);
  for (int j = 0; j < m; ++j) f[j] = b[0] * (1.0 - std::exp(-b[1] * d.x[j])) - d.y[j];
}

}  // namespace

int main() {
  const Data d{{77.6,
                114.9,
                141.1,
                190.8,
                239.9,
                289.0,
                332.8,
                378.4,
                434.8,
                477.3,
                536.8,
                593.1,
                689.1,
                760.0},
               {10.07,
                14.73,
                17.94,
                23.93,
                29.61,
                35.18,
                40.02,
                44.82,
                50.76,
                55.05,
                61.01,
                66.40,
                75.47,
                81.78}};
  const int m = static_cast<int>(d.x.size());

  fitpkg::LeastSquaresWorkspace workspace(m, 2);  // all memory of the fit, made once
  std::vector<double> b = {500.0, 1e-4};          // the start; the solution on return
  const fitpkg::LeastSquaresResult r =
      fitpkg::least_squares_fit(workspace, residuals, const_cast<Data*>(&d), b);

  std::printf("end %s after %d evaluations in %d runs\n",
              r.end == fitpkg::LeastSquaresEnd::kConverged ? "converged" : "not converged",
              r.evaluations,
              r.runs);
  std::printf("b1 = %.10e +- %.4e   (certified 2.3894212918e+02 +- 2.7070075241e+00)\n",
              b[0],
              r.standard_errors[0]);
  std::printf("b2 = %.10e +- %.4e   (certified 5.5015643181e-04 +- 7.2668688436e-06)\n",
              b[1],
              r.standard_errors[1]);
  std::printf("sum of squares %.10e   (certified 1.2455138894e-01)\n", r.sum_of_squares);
  return r.end == fitpkg::LeastSquaresEnd::kConverged ? 0 : 1;
}
