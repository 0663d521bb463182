// ftlist: the listing of the last fit, short on the console and fuller in the listing file.
#include "fitpkg/reports/fit_listing.h"

#include <cmath>
#include <vector>

#include "fitpkg/reports/listing_channel.h"
#include "fitpkg/reports/parameter_command.h"
#include "fitpkg/state/fit_state.h"
#include "plot/page.h"
#include "runtime/layout.h"

namespace fitpkg {

namespace {

// Writes one report of the current fit to two places, a paged console view and a fuller listing
// file, reading nearly everything from the shared fit state. The parameter table is flattened into
// one list of values whose order has to match the layout string, and the same row builder serves
// the console pages and the file. Console pages end in a pause that clears the screen, so each
// page must be complete before the pause is called. Apart from output, the run changes the shared
// state by clearing the no-plot flag.
constexpr int kListing = 16;  // channel of the listing file

using Values = std::vector<runtime::Value>;

// Takes a list whose length is known only at run time, where the direct write_layout calls pass a
// fixed set of arguments. The layout must accept the values in list order and repeat its last
// group when values remain.
void write_values(int unit, std::string_view layout, const Values& v) {
  runtime::write_layout(runtime::unit(unit), layout, std::span<const runtime::Value>(v));
}

// The heading values and one row per parameter first..last (1-based) of the parameter table.
Values parameter_rows(const FitState& st, std::span<const float> old, int first, int last) {
  Values v;
  // Three heading values plus six per row: parameters 1 to 20 give 3 + 6 * 20 = 123. With no
  // parameters the call is 1..0, which reserves 3 and leaves only the heading.
  v.reserve(3 + 6 * static_cast<std::size_t>(last - first + 1));
  v.emplace_back(st.pltlic.ylabel.view());
  v.emplace_back(std::int32_t{st.chichi.nfitno});
  v.emplace_back(st.pltlic.xlabel.view());
  for (int i = first; i <= last; ++i) {
    const auto k = static_cast<std::size_t>(i - 1);
    v.emplace_back(std::int32_t{i});
    v.emplace_back(st.functc.parnam[k].view());
    v.emplace_back(st.functn.par[k]);
    v.emplace_back(old[k]);
    // The sign carries meaning in ftcalf: positive is a free parameter, negative a tie to another
    // one, and zero holds the value.
    v.emplace_back(st.functn.step[k]);
    v.emplace_back(st.errorc.pdev[k]);
  }
  return v;
}

// The operator's pause after a console page: only a screen that shares the console waits for
// RETURN; the console is flushed and the screen cleared in any case.
void page_pause(const FitState& st) {
  if (st.tekenv.tekscr != 0) runtime::write_layout(st.tin.outunit, "(' TYPE RETURN TO CONTINUE ')");
  // The flush stands between prompt and read, so that the page and the prompt are visible before
  // the program waits for input.
  flusht(st.tin.outunit);
  if (st.tekenv.tekscr != 0) runtime::read_layout(runtime::unit(st.tin.inunit), "(1X)", {});
  plot::terase();
}

}  // namespace

// old is indexed like the parameter table, so it must hold at least npar values.
void ftlist(std::span<const float> old) {
  FitState& st = fit_state();
  const int out = st.tin.outunit;
  char date[20];
  dayt(date);
  // The view spans all 20 characters and looks for no terminating null, so dayt has to fill the
  // whole array.
  const std::string_view date_text(date, sizeof date);
  plot::terase();
  // ftcalf returns before drawing while this flag is non-zero; clearing it lets later evaluations
  // show their trial curves again.
  st.flags.noplot = 0;

  runtime::write_layout(kListing,
                        "(1H1,A4,25X,A,/,/,' OUTPUT BY VERSION ',A4,' OF VELMOR.',/,/,' *****  "
                        "SPECTRUM TITLE : ',A,/,25X,A,/)",
                        st.tinc.prname,
                        date_text,
                        st.fitcon.vpktxt,
                        st.pltlic.dtitle,
                        st.titlex.ttext);
  runtime::write_layout(out,
                        "(' VELMOR ',A4,' TITLE: ',A,/,20X,A)",
                        st.fitcon.vpktxt,
                        st.pltlic.dtitle,
                        st.titlex.ttext);

  // The console takes the parameters in pages of 20.
  const int npar = st.functn.npar;
  // Rounds up: one parameter over a full page adds 0.05, and 0.05 + 0.99 passes 1. So 40 gives
  // 2.99, cut to 2 pages, and 41 gives 3.04, cut to 3. Zero parameters still print one page with
  // the heading.
  const int pages = npar <= 20 ? 1 : static_cast<int>(static_cast<float>(npar) / 20.0f + 0.99f);
  for (int p = 1; p <= pages; ++p) {
    const int first = 20 * (p - 1) + 1;
    const int last = std::min(20 * p, npar);
    write_values(out,
                 "(' FITTING Y : ',A,10X,' FIT NUMBER ',I4,/,'   VERSUS X : ',A,/,' NUMBER  "
                 "PARAMETER   VALUE    (  OLD VALUE )    STEP  ','    % DEVIATION ',/,(1H ,I4,"
                 "3X,A8,2X,G12.4,'(',G12.4,')',G12.4,F10.2))",
                 parameter_rows(st, old, first, last));
    page_pause(st);
  }
  write_values(kListing,
               "('  PARAMETERS IN FITTING Y : ',A,10X,' FIT NUMBER',I4,/,'                 "
               "VERSUS X : ',A,/,/,' NUMBER  PARAMETER   VALUE    (  OLD VALUE )    STEP  ','    "
               "% DEVIATION ',/,(1H ,I4,3X,A8,2X,G12.4,'(',G12.4,')',G12.4,F10.2))",
               parameter_rows(st, old, 1, npar));

  const Fitcon& fc = st.fitcon;
  runtime::write_layout(out,
                        "(1X,' 100',5X,'MAXIMUM STEP ',G12.4,' SUBSTEP ',F10.5,/,'  200',5X,"
                        "'ACCURACY     ',G12.4)",
                        fc.dmax,
                        fc.hsub,
                        fc.acc);
  runtime::write_layout(kListing,
                        "(/,1X,' 100',5X,'MAXIMUM STEP ',G12.4,' SUBSTEP ',F10.5,/,'  200',5X,"
                        "'ACCURACY     ',G12.4,/)",
                        fc.dmax,
                        fc.hsub,
                        fc.acc);

  // The residual figure; with no point in use there is nothing to measure and it shows 0.
  const int nfit = st.fitlim.nfit;
  float sum = 0.0f;
  for (std::size_t i = 0; i < static_cast<std::size_t>(nfit); ++i) {
    sum += st.caldat.fmin[i] * st.caldat.fmin[i];
  }
  // The root of the sum is divided by the number of points, not the sum under the root: residuals
  // 3 and 4 give 5 / 2 = 2.5.
  const float residual = nfit > 0 ? std::sqrt(sum) / static_cast<float>(nfit) : 0.0f;
  runtime::write_layout(out, "(' CURRENT RESIDUAL VALUE : ',G12.5)", residual);
  runtime::write_layout(kListing, "(/,' CURRENT RESIDUAL VALUE : ',G12.5,/,/)", residual);

  const auto& fr = st.fitlim.frange;
  write_range_summary(out);
  runtime::write_layout(kListing,
                        "(/,/,' THERE ARE ',I4,' POINTS IN THE CURRENT',' RANGE SET BY \"ONLY\" "
                        "COMMAND.',/,' CURRENT LIMITS (IF RANGE IS NON-ZERO) ARE : ',/,3(3X,"
                        "G12.4,'  TO  ',G12.4,/))",
                        nfit,
                        fr[0],
                        fr[1],
                        fr[2],
                        fr[3],
                        fr[4],
                        fr[5]);
  // Holds the settings, residual and range on screen before they are cleared; the goodness of fit
  // that follows is the last console output and has no pause after it.
  page_pause(st);

  // Goodness of fit, on the console and then in the file.
  const Chichi& ch = st.chichi;
  for (const int unit : {out, kListing}) {
    runtime::write_layout(unit,
                          "(/,/,' Mean R-factor is now',G10.2,'%     (old value ',G10.2,'%)')",
                          ch.rfac,
                          ch.rfacol);
  }
  if (ch.chired == 0.0f) {
    for (const int unit : {out, kListing}) {
      runtime::write_layout(unit,
                            "('  Degrees of Freedom<=0 or error estimates absent',/,' "
                            "Chi-squared and probability not calculated')");
    }
  } else if (ch.chired > 0.0f) {
    for (const int unit : {out, kListing}) {
      runtime::write_layout(unit,
                            "(' Reduced CHI-squared is now ',G10.2,' for ',I5,' degrees of "
                            "freedom',/,' (old value ',G10.2,')',/,' Chi-squared probability is "
                            "',G12.3,/)",
                            ch.chired,
                            ch.ndf,
                            ch.chirol,
                            ch.chprob);
    }
  }

  // The scaled covariance matrix of the last fit, row by row, and which parameter each row is.
  runtime::write_layout(kListing, "(/,' SCALED COVARIANCE MATRIX')");
  const int nvar = st.errorc.nvar;
  Values v;
  for (int j = 1; j <= nvar; ++j) v.emplace_back(std::int32_t{j});
  write_values(kListing, "(1X,I4,24I5)", v);
  for (int r = 1; r <= nvar; ++r) {
    v.clear();
    for (int c = 1; c <= nvar; ++c) {
      // The matrix is packed with a row length of nvar, not of the largest parameter count: with
      // nvar = 3, row 2, column 1 is element 3.
      v.emplace_back(st.errorc.covm[static_cast<std::size_t>((r - 1) * nvar + c - 1)]);
    }
    write_values(kListing, "(1X,25F5.0)", v);
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(npar); ++i) {
    const int j = st.cnstrn.varidx[i];
    // varidx is 1-based, and a value outside 1..nvar has no row in this matrix, so that parameter
    // is passed over.
    if (j >= 1 && j <= nvar) {
      runtime::write_layout(
          kListing, "(4X,A8,' CORRESPONDS TO MATRIX COMPONENT ',I2)", st.functc.parnam[i], j);
    }
  }

  // L F: the points in use with their model values and residuals, in the file only.
  const char first = st.tinc.cmdlin[0];
  // Either case of the letter is accepted, and only the first character of the command text is
  // looked at.
  if (first == 'F' || first == 'f') {
    v.clear();
    v.reserve(6 * static_cast<std::size_t>(nfit));
    for (std::size_t i = 0; i < static_cast<std::size_t>(nfit); ++i) {
      v.emplace_back(static_cast<std::int32_t>(i + 1));
      v.emplace_back(st.obsdat.xuse[i]);
      v.emplace_back(st.obsdat.yuse[i]);
      v.emplace_back(st.obsdat.yerror[i]);
      v.emplace_back(st.caldat.ycalcd[i]);
      v.emplace_back(st.caldat.fmin[i]);
    }
    // Six values per point match I5 and 5G12.4; the repeat returns to that last group, so the
    // column titles appear once.
    write_values(kListing,
                 "(('   N ',4X,'XUSE',8X,'YUSE',7X,'YERROR',6X,'YCALCD',4X,'F(MINIMISE)'),/,/,"
                 "((I5,5G12.4)))",
                 v);
  }
}

}  // namespace fitpkg
