// The shared fit state: one instance of every block of the package, with fixed capacities.
//
// Arrays are 0-based in C++: element (i) of a block array is member[i - 1]. Nothing here is
// allocated at run time; default member initialisers are the values at program load.
#pragma once

#include <array>

#include "fitpkg/velmor.h"
#include "runtime/text.h"

namespace fitpkg {

inline constexpr int kMaxRanges = 3;
inline constexpr int kMaxCurve = 200;  // points of the model curve grids
inline constexpr int kMaxCmdVal = 10;  // numbers decoded from a command line
inline constexpr int kCmdLen = 80;     // characters of a command line
// The minimiser's work space holds what the largest fit needs: 2100 points, 40 free parameters.
inline constexpr int kWorkSize = 2 * kMaxPoints * kMaxPar + 2 * kMaxPar * kMaxPar + 5 * kMaxPar + 2 * kMaxPoints;

struct Functn {                        // /FUNCTN/ the parameter vector
  int npar = 0;                        // number of parameters in use (= tnpar)
  std::array<float, kMaxPar> par{};    // current value of each parameter
  std::array<float, kMaxPar> step{};   // >0 free (first step), 0 fixed, <0 tied to |step|
  std::array<float, kMaxPar> pwork{};  // minimiser variables, one per free parameter
};
struct Functc {                         // /FUNCTC/
  std::array<Text<8>, kMaxPar> parnam;  // parameter names used in listings
};
struct Cnstrn {                       // /CNSTRN/
  std::array<int, kMaxPar> varidx{};  // minimiser variable driving each parameter (0: none)
};
struct Reditc {                           // /REDITC/ the data as the reader returned them
  std::array<float, kMaxPoints> xread{};  // x of each point read
  std::array<float, kMaxPoints> yread{};  // y of each point read
  std::array<float, kMaxPoints> eread{};  // error of y of each point read
  int nread = 0;                          // number of points read
};
struct Obsdat {                            // /OBSDAT/ the points in use, in the order read
  int nobs = 0;                            // number of points read (copied from nread by R)
  std::array<float, kMaxPoints> xuse{};    // x of the points in use
  std::array<float, kMaxPoints> yuse{};    // y of the points in use
  std::array<float, kMaxPoints> yerror{};  // error of y of the points in use
};
struct Caldat {                            // /CALDAT/ model results over the points in use
  std::array<float, kMaxPoints> ycalcd{};  // model value at each point in use
  std::array<float, kMaxPoints> fmin{};    // residual returned by the model for each point
  int ncalf = 0;                           // residual evaluations in the current fit
};
struct Fitlim {                                // /FITLIM/
  std::array<float, 2 * kMaxRanges> frange{};  // three (low, high) x ranges; (0,0) is inactive
  int nrange = 0;                              // active pairs; 0: every point is in use
  int ifirst = 0;  // first point of the residual figure shown while fitting
  int ilast = 0;   // last point of that figure
  int nfit = 0;    // number of points in use
};
struct Fitcon {    // /FITCON/ fit controls
  float hsub = 0;  // relative substep of the derivative estimates
  float dmax = 0;  // maximum step of the minimiser
  float acc = 0;   // requested accuracy
  Text<4> vpktxt;  // package version as text, "6.6 "
};
struct Errorc {                       // /ERRORC/ error estimates of the last fit
  std::array<float, kMaxPar> pdev{};  // error of each parameter as % of its value
  std::array<float, kMaxPar> verr{};  // relative standard error of each minimiser variable
  std::array<float, kMaxPar * kMaxPar> covm{};  // nvar x nvar correlations x 100, ld nvar
  int nvar = 0;                                 // free variables of the current fit
};
struct Chichi {      // /CHICHI/ goodness of fit
  float rfac = 0;    // mean R-factor of the last evaluation, percent
  float rfacol = 0;  // previous rfac
  float chired = 0;  // reduced chi-squared
  float chirol = 0;  // previous chired
  float chprob = 0;  // chi-squared probability
  int ndf = 0;       // degrees of freedom
  int nfitno = 0;    // fit evaluations made so far ("FIT #")
};
struct Pltlim {                 // /PLTLIM/
  std::array<float, 4> dlim{};  // data limits: x min, x max, y min, y max
  std::array<float, 4> plim{};  // plot limits in the same order
};
struct Pltlic {          // /PLTLIC/
  Text<20> xlabel{"X"};  // x-axis label of plots and listings
  Text<20> ylabel{"Y"};  // y-axis label
  Text<50> dtitle;       // title of the data, from the reader
};
struct Titlex {    // /TITLEX/
  Text<50> ttext;  // manual title of command T
};
struct Titlei {    // /TITLEI/
  int titlon = 0;  // 1 once command T has been given
};
struct Extplt {                             // /EXTPLT/ model curve outside the fitted region
  std::array<float, kMaxCurve> xext{};      // x of the curve points
  std::array<float, kMaxCurve> ycext{};     // model values at xext
  std::array<float, kMaxCurve> eext = [] {  // errors handed to the model for curve and W grid
    std::array<float, kMaxCurve> a{};
    a.fill(1.0f);
    return a;
  }();
  std::array<float, kMaxCurve> yext{};  // observed values handed to the model (all 0)
  std::array<float, kMaxCurve> fext{};  // residuals the model returns for the curve; unused
  int next = 0;                         // number of curve points; 0: no curve
};
struct Pltfild {                        // /PLTFILD/ grid of command W
  std::array<float, kMaxCurve> xfil{};  // x of the grid
  std::array<float, kMaxCurve> yfil{};  // model values at xfil
};
struct Pltfle {     // /PLTFLE/
  Text<10> plfile;  // name of the plot-data file of command W
};
struct Tekenv {    // /TEKENV/
  int tekscr = 0;  // 1: the screen is of the terminal kind
};
struct Tin {                               // /TIN/
  int inunit = 0;                          // console input channel (5)
  int outunit = 0;                         // console output channel (6)
  std::array<float, kMaxCmdVal> cmdval{};  // numbers decoded from the current command line
};
struct Tinc {            // /TINC/
  Text<4> prname;        // program name: prompt, headers, file names
  Text<kCmdLen> cmdlin;  // current command line; after the reader, its arguments
};
struct Prompt {    // /PROMPT/
  int nomenu = 0;  // 1: the next prompt omits the menu line
};
struct Redinc {     // /REDINC/
  Text<80> rdtext;  // text typed after command R
};
struct Flags {     // /FLAGS/
  int datok = 0;   // 1 once data have been read
  int parok = 0;   // 1 once the parameters are initialised
  int noplot = 0;  // 1: no intermediate curves while fitting
};
struct Fitrep {    // /FITREP/
  int fitrep = 0;  // print level in; the minimiser's end state out
};
struct Lpoutc {     // /LPOUTC/, /LPOUTCH/, /LPOUTCC/ the listing channel
  int lisnum = 0;   // 0: no listing open; else the number of the open file
  Text<11> lisnam;  // name of the open listing file
  int lisunit = 0;  // channel of the open listing file
};

// The whole shared state. User-visible blocks (velmor.h) are members too.
struct FitState {
  UserBlocks titles;      // /TITLES/ and /TITLEP/
  UserSettings settings;  // /QUIET/, /STOPCY/, /SEQCTR/, /FCLOSE/, /VERSION/
  Functn functn;
  Functc functc;
  Cnstrn cnstrn;
  Reditc reditc;
  Obsdat obsdat;
  Caldat caldat;
  Fitlim fitlim;
  Fitcon fitcon;
  std::array<float, kWorkSize> work{};  // /WORK/ minimiser scratch
  Errorc errorc;
  Chichi chichi;
  Pltlim pltlim;
  Pltlic pltlic;
  Titlex titlex;
  Titlei titlei;
  Extplt extplt;
  Pltfild pltfild;
  Pltfle pltfle;
  Tekenv tekenv;
  Spltc spltc;
  Cursorc cursorc;
  Tin tin;
  Tinc tinc;
  Prompt prompt;
  Redinc redinc;
  Flags flags;
  Fitrep fitrep;
  Lpoutc lpoutc;
};

// The single instance.
FitState& fit_state();

// Puts every block back to its load value (tests).
void reset_fit_state();

}  // namespace fitpkg
