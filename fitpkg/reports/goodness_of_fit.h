// Goodness of fit of the last fit: R-factor, reduced chi-squared, degrees of freedom and the
// chi-squared probability through the regularised upper incomplete gamma function.
#pragma once

namespace fitpkg {

// Updates /CHICHI/ after a completed fit: the old R-factor and reduced chi-squared move to rfacol
// and chirol, then rfac (mean |c - y| / |c| in percent over all n points), ndf = n - nvar, chired
// (chi-squared / ndf over the points with an error other than 0 and 1.0; 0 when ndf <= 0) and
// chprob (0 when ndf <= 0) are set and nfitno is raised by one. x is not used. Single precision.
// y[] observed, e[] errors, yc[] model values at the n >= 1 points in use; nvar free variables.
void ftchsq(const float x[], const float y[], const float e[], const float yc[], int n, int nvar);

// prob = Q(ndf / 2, chired * ndf / 2), the probability of a chi-squared at least this large with
// ndf degrees of freedom; computed in double, stored in single precision.
void ftprob(float& prob, int ndf, float chired);

// Q(a, x), the regularised upper incomplete gamma function: by the series below a + 1, by the
// continued fraction above. x < 0 or a <= 0 pauses for the operator and then goes on.
double ftgamq(double a, double x);

// P(a, x) by its series into gamser and ln Gamma(a) into gln. Pauses when x < 0 (result 0) or
// when the series has not converged.
void ftgser(double& gamser, double a, double x, double& gln);

// Q(a, x) by its continued fraction (modified Lentz) into gammcf and ln Gamma(a) into gln.
// Pauses when the fraction has not converged.
void ftgcf(double& gammcf, double a, double x, double& gln);

// ln Gamma(x) for x > 0 (Lanczos approximation).
double ftgaln(double x);

}  // namespace fitpkg
