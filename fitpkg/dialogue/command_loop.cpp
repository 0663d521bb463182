// The package entry velmor: the start-up sequence, the command loop over a dispatch table, the
// handlers the loop carries out itself, and the exit path.
#include "fitpkg/dialogue/command_loop.h"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "fitpkg/dialogue/command_reader.h"
#include "fitpkg/dialogue/console_reader.h"
#include "fitpkg/dialogue/help.h"
#include "fitpkg/engine/fit_driver.h"
#include "fitpkg/reports/fit_listing.h"
#include "fitpkg/reports/listing_channel.h"
#include "fitpkg/reports/parameter_command.h"
#include "fitpkg/reports/plot_data_file.h"
#include "fitpkg/reports/range_filter.h"
#include "fitpkg/reports/save_file.h"
#include "fitpkg/state/fit_state.h"
#include "plot/data_plot.h"
#include "plot/device_manager.h"
#include "plot/page.h"
#include "plot/pg.h"
#include "plot/scale_commands.h"
#include "runtime/exit_status.h"
#include "runtime/layout.h"
#include "runtime/stop.h"

namespace fitpkg {

namespace {

// State the loop keeps for the life of the process.
struct LoopState {
  Text<4> pnam;                      // copy of the program name given to the entry
  Text<4> parfl;                     // base of the parameter file name
  Text<20> parfll;                   // the parameter file name
  Text<11> logfil;                   // usage log name handed to the user-log hook, "velmors.use"
  Text<4> vershn;                    // the package version as text
  int nunit = 0;                     // channel of the parameter file
  int nunit2 = 0;                    // channel handed to the plot-data file writer
  float tvars1 = 0;                  // cursor toggle of command C: 0 or 1.0
  std::array<float, kMaxPar> old{};  // parameter values before the last fit
  std::array<float, kMaxPoints> fitdif{};  // residuals shifted into the plot
  float offset = 0;                        // zero line of fitdif
  Text<8> fitno;                           // the "FIT #" label
  int lastp = 0;                           // unit current before command P selected unit 2
  int nlastp = 0;                          // unit returned when P selects back
  Reader reader = nullptr;                 // the user program's routines
  Model model = nullptr;
};

LoopState& loop() {
  static LoopState state;
  return state;
}

// --- plot calls of the loop -------------------------------------------------------------------

// A new page with the box and labels over the plot limits. False when the limits are impossible:
// the range check has reported it and the rest of the plot is abandoned.
bool draw_frame() {
  const FitState& st = fit_state();
  const auto& pl = st.pltlim.plim;
  const float x[2] = {pl[0], pl[1]};
  const float y[2] = {pl[2], pl[3]};
  return plot::rsplt(x, y, y, 2, 0, 0, st.pltlic.xlabel, st.pltlic.ylabel, st.pltlic.dtitle);
}

// Every point read, marked with symbol 2.
void draw_data() {
  const FitState& st = fit_state();
  plot::rsplt(st.reditc.xread.data(),
              st.reditc.yread.data(),
              st.reditc.yread.data(),
              st.obsdat.nobs,
              -2,
              0,
              st.pltlic.xlabel,
              st.pltlic.ylabel,
              st.pltlic.dtitle);
}

// The manual title of command T above the box.
void draw_manual_title() {
  const FitState& st = fit_state();
  if (st.titlei.titlon != 1) return;
  plot::pg::bbuf();
  plot::pg::mtxt("T", 3.0f, 0.5f, 0.5f, st.titlex.ttext);
  plot::pg::ebuf();
}

// Frame, data and manual title; false when the frame could not be drawn.
bool draw_frame_and_data() {
  if (!draw_frame()) return false;
  draw_data();
  draw_manual_title();
  return true;
}

// After a fit or an evaluation: the fit number below the box, the residuals around a zero line
// at 80 per cent of the frame's height, and, after F or P with an iteration count of 1 or less,
// the model as dots over the parts of the plot outside the fitted region.
void finish_fit_plot(LoopState& lp) {
  FitState& st = fit_state();
  if (st.chichi.rfac != 0.0f) {
    lp.fitno.assign(runtime::format_text_args(8, "('FIT #',I3)", st.chichi.nfitno));
    plot::pg::bbuf();
    plot::pg::mtxt("B", 3.0f, 0.0f, 0.0f, lp.fitno);
    plot::pg::ebuf();
  }
  const auto& pl = st.pltlim.plim;
  lp.offset = pl[2] + 0.8f * (pl[3] - pl[2]);
  const auto nfit = static_cast<std::size_t>(st.fitlim.nfit);
  for (std::size_t i = 0; i < nfit; ++i) {
    lp.fitdif[i] = lp.offset + st.caldat.ycalcd[i] - st.obsdat.yuse[i];
  }
  plot::rsplt(st.obsdat.xuse.data(),
              lp.fitdif.data(),
              lp.fitdif.data(),
              st.fitlim.nfit,
              -100,
              0,
              st.pltlic.xlabel,
              st.pltlic.ylabel,
              st.pltlic.dtitle);
  Extplt& ex = st.extplt;
  if (ex.next > 0 && st.tin.cmdval[0] <= 1.0f) {
    const auto next = static_cast<std::size_t>(ex.next);
    for (std::size_t i = 0; i < next; ++i) {
      ex.yext[i] = 0.0f;
      ex.eext[i] = 1.0f;
      ex.ycext[i] = 0.0f;
      ex.fext[i] = 0.0f;
    }
    lp.model(st.functn.npar,
             st.functn.par.data(),
             ex.next,
             ex.xext.data(),
             ex.yext.data(),
             ex.eext.data(),
             ex.ycext.data(),
             ex.fext.data());
    plot::rsplt(ex.xext.data(),
                ex.ycext.data(),
                ex.ycext.data(),
                ex.next,
                -1,
                0,
                st.pltlic.xlabel,
                st.pltlic.ylabel,
                st.pltlic.dtitle);
  }
}

bool data_and_parameters_ready() {
  const FitState& st = fit_state();
  if (st.flags.datok == 0 || st.flags.parok == 0) {
    runtime::write_layout(st.tin.outunit, "(' DATA AND/OR FUNCTION PARAMETERS NOT INITIALISED')");
    return false;
  }
  return true;
}

// The program's look at the start values when F or P is asked to fit.
void before_fit() {
  const FitState& st = fit_state();
  const SessionHooks& sh = session_hooks();
  if (sh.before_fit != nullptr && command_integer(st.tin.cmdval[0]) > 0) {
    sh.before_fit(sh.context, st.functn.npar, st.functn.par.data(), st.functn.step.data());
  }
}

// --- handlers ------------------------------------------------------------------------------------
// Each returns whether the dialogue goes on.

bool exit_path(LoopState& lp);

bool cmd_help(LoopState& lp) {
  FitState& st = fit_state();
  plot::terase();
  st.flags.noplot = 0;
  fthelp(st.tin.inunit, st.tin.outunit, lp.pnam);
  return true;
}

// L (F): the listing of the last fit, on the console and in the run's listing file.
bool cmd_list(LoopState& lp) {
  FitState& st = fit_state();
  if (st.flags.datok == 0 || st.flags.parok == 0) {
    runtime::write_layout(st.tin.outunit, "(' NO FIT ATTEMPTS AVAILABLE FOR LISTING.')");
    return true;
  }
  lpout(st.tinc.prname, kListingUnit);
  ftlist(lp.old);
  return true;
}

// W name: data, fit and model curve into name.fpl.
bool cmd_write(LoopState& lp) {
  ftplot_data(lp.model);
  return true;
}

bool cmd_values(LoopState& lp) {
  FitState& st = fit_state();
  ftvals(st.functn.npar, st.functc.parnam, st.functn.par, st.functn.step, lp.old);
  return true;
}

// F n (N): fit n iterations on the screen, or with n = 0 show the current curve.
bool cmd_fit(LoopState& lp) {
  FitState& st = fit_state();
  st.flags.noplot = 0;
  st.spltc.curson = 0.0f;
  if (st.tin.cmdval[0] != 0.0f) {
    const std::string_view line = st.tinc.cmdlin.view();
    if (line.find_first_of("Nn") != std::string_view::npos) st.flags.noplot = 1;
  }
  if (!data_and_parameters_ready()) return true;
  before_fit();
  if (st.flags.noplot == 0) draw_frame_and_data();
  st.caldat.ncalf = 0;
  if (st.tin.cmdval[2] != 0.0f) lpout(lp.pnam, kListingUnit);
  if (st.tin.cmdval[0] != 0.0f) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(st.functn.npar); ++i) {
      lp.old[i] = st.functn.par[i];
    }
  }
  ftffff(lp.model);
  st.flags.noplot = 0;
  finish_fit_plot(lp);
  return true;
}

// P: the same fit and plot on the hardcopy unit; the screen unit is selected again afterwards.
bool cmd_plot(LoopState& lp) {
  FitState& st = fit_state();
  if (!data_and_parameters_ready()) return true;
  before_fit();
  int ierr = 0;
  plot::pgnsel(2, lp.lastp, ierr);
  if (ierr == -1) {
    plot::pgnsel(lp.lastp, lp.nlastp, ierr);
    return true;
  }
  draw_frame();
  draw_data();
  draw_manual_title();
  st.caldat.ncalf = 0;
  ftffff(lp.model);
  finish_fit_plot(lp);
  plot::pgnsel(lp.lastp, lp.nlastp, ierr);
  return true;
}

bool cmd_xscale(LoopState& /*lp*/) {
  FitState& st = fit_state();
  plot::ftxset(st.pltlic.xlabel);
  st.flags.noplot = 0;
  return true;
}

bool cmd_yscale(LoopState& /*lp*/) {
  FitState& st = fit_state();
  plot::ftyset(st.pltlic.ylabel);
  st.flags.noplot = 0;
  return true;
}

bool cmd_read(LoopState& lp) {
  FitState& st = fit_state();
  st.redinc.rdtext = st.tinc.cmdlin;
  plot::terase();
  Reditc& rd = st.reditc;
  lp.reader(rd.nread, rd.xread.data(), rd.yread.data(), rd.eread.data(), st.pltlic.dtitle);
  // A reader that claims more points than the arrays hold has already broken them; keep the count
  // inside them so that nothing later reads past their end.
  if (rd.nread < 0) rd.nread = 0;
  if (rd.nread > kMaxPoints) rd.nread = kMaxPoints;
  st.flags.datok = 1;
  auto& dl = st.pltlim.dlim;
  dl = {rd.xread[0], rd.xread[0], rd.yread[0], rd.yread[0]};
  // The limits come from the finite values only: an infinity or a NaN in the data would give
  // limits no plot can use, and the save file would keep them for later runs.
  bool x_seen = false;
  bool y_seen = false;
  auto widen = [](float v, bool& seen, float& lo, float& hi) {
    if (!std::isfinite(v)) return;
    if (!seen || v < lo) lo = v;
    if (!seen || v > hi) hi = v;
    seen = true;
  };
  for (std::size_t i = 0; i < static_cast<std::size_t>(rd.nread); ++i) {
    widen(rd.xread[i], x_seen, dl[0], dl[1]);
    widen(rd.yread[i], y_seen, dl[2], dl[3]);
  }
  if (rd.nread > 0 && !x_seen) dl[0] = dl[1] = 0.0f;
  if (rd.nread > 0 && !y_seen) dl[2] = dl[3] = 0.0f;
  auto& pl = st.pltlim.plim;
  if (!(pl[1] > pl[0]) || !(pl[3] > pl[2])) pl = dl;
  st.chichi.rfacol = st.chichi.rfac;
  st.chichi.chirol = st.chichi.chired;
  st.chichi.rfac = 0.0f;
  st.chichi.chired = 0.0f;
  st.obsdat.nobs = rd.nread;
  ftlimt(rd.xread.data(),
         rd.yread.data(),
         rd.eread.data(),
         st.obsdat.nobs,
         st.obsdat.xuse.data(),
         st.obsdat.yuse.data(),
         st.obsdat.yerror.data(),
         st.fitlim.nfit);
  st.flags.noplot = 0;
  return true;
}

// The save file, and the program's record beside it once the file is written.
bool save_parameters(LoopState& lp) {
  FitState& st = fit_state();
  const bool saved =
      ftsave(st.functn.npar, st.functn.par.data(), st.functn.step.data(), lp.nunit, lp.parfll);
  if (saved && session_hooks().after_save != nullptr) {
    session_hooks().after_save(session_hooks().context, lp.parfll.trimmed());
  }
  return saved;
}

bool cmd_save(LoopState& lp) {
  FitState& st = fit_state();
  save_parameters(lp);
  st.flags.noplot = 0;
  return true;
}

bool cmd_cursor(LoopState& lp) {
  lp.tvars1 = lp.tvars1 == 0.0f ? 1.0f : 0.0f;
  fit_state().flags.noplot = 0;
  return true;
}

bool cmd_exit(LoopState& lp) { return exit_path(lp); }

bool cmd_display(LoopState& /*lp*/) {
  FitState& st = fit_state();
  if (st.flags.datok == 0) {
    runtime::write_layout(st.tin.outunit, "(' NO DATA TO PLOT')");
    return true;
  }
  draw_frame_and_data();
  st.flags.noplot = 1;
  return true;
}

bool cmd_only(LoopState& /*lp*/) {
  ftonly();
  return true;
}

bool cmd_special(LoopState& /*lp*/) {
  hooks().ftextp();
  return true;
}

bool cmd_clear(LoopState& lp) {
  FitState& st = fit_state();
  if (st.tinc.cmdlin[0] == 'Z') {
    runtime::write_layout(runtime::kConsoleOut,
                          "(' JAVA enabled - Velmor ',A,' - type RETURN to continue : ',$)",
                          lp.vershn);
    flusht(st.tin.outunit);
    runtime::read_layout(runtime::unit(st.tin.inunit), "(1X)", {});  // end of input is RETURN
  } else {
    plot::terase();
  }
  return true;
}

bool cmd_title(LoopState& /*lp*/) {
  FitState& st = fit_state();
  st.titlex.ttext.assign(st.tinc.cmdlin.view().substr(0, 50));
  st.titlei.titlon = 1;
  return true;
}

// The exit path: offers to save, closes the listing file and both plot units.
bool exit_path(LoopState& lp) {
  FitState& st = fit_state();
  if (st.settings.closex == 0) return false;
  runtime::write_layout(st.tin.outunit,
                        "(' DO YOU WISH TO SAVE THE CURRENT PARAMETER VALUES (Y/N)[N] : ')");
  flusht(st.tin.outunit);
  char ans[1] = {'N'};
  const runtime::Target answer[] = {std::span<char>(ans)};
  if (runtime::read_layout(runtime::unit(st.tin.inunit), "(A1)", answer) !=
      runtime::ReadStatus::kOk) {
    ans[0] = 'N';
  }
  if (ans[0] == 'Y' || ans[0] == 'y') {
    // The save asked for on the way out is lost when it fails: the program's status says so.
    if (!save_parameters(lp)) runtime::note_lost_work();
  }
  lpendf();
  plot::pgnend(2);
  plot::pgnend(1);
  return false;
}

// The dispatch table, in the order of the command letters.
struct Command {
  char letter;
  bool (*handler)(LoopState&);
};
constexpr std::string_view kComm = "HVXFRPSYCEDOLWJZT   ";
constexpr int kNcom = 17;
constexpr std::array<Command, kNcom> kCommands = {{
    {'H', cmd_help},
    {'V', cmd_values},
    {'X', cmd_xscale},
    {'F', cmd_fit},
    {'R', cmd_read},
    {'P', cmd_plot},
    {'S', cmd_save},
    {'Y', cmd_yscale},
    {'C', cmd_cursor},
    {'E', cmd_exit},
    {'D', cmd_display},
    {'O', cmd_only},
    {'L', cmd_list},
    {'W', cmd_write},
    {'J', cmd_special},
    {'Z', cmd_clear},
    {'T', cmd_title},
}};
constexpr bool table_matches_letters() {
  for (int i = 0; i < kNcom; ++i) {
    if (kCommands[static_cast<std::size_t>(i)].letter != kComm[static_cast<std::size_t>(i)]) {
      return false;
    }
  }
  return kComm.size() == 20;
}
static_assert(table_matches_letters(), "dispatch table out of step with the command letters");

// The first call's start-up: declarations checked, defaults set, hooks, plot units, read-back.
void start_up(LoopState& lp, const Text<4>& name) {
  FitState& st = fit_state();
  if (st.titles.tnpar <= 0) runtime::stop("NO PARAMETERS SET", 1);
  if (st.titles.tnpar > kMaxPar) runtime::stop("TOO MANY PARAMETERS", 1);
  st.functn.npar = st.titles.tnpar;
  lp.parfl = name.blank() ? Text<4>("FFFF") : name;
  hooks().iniwin(lp.parfl);
  lp.parfll.assign(std::string(lp.parfl.view()) + ".ffn");
  for (std::size_t i = 0; i < kMaxPar; ++i) {
    st.errorc.pdev[i] = 0.0f;
    if (!st.titles.tnames[i].blank()) st.functc.parnam[i] = st.titles.tnames[i];
  }
  if (!st.titles.txaxis.blank()) st.pltlic.xlabel = st.titles.txaxis;
  if (!st.titles.tyaxis.blank()) st.pltlic.ylabel = st.titles.tyaxis;
  st.titlex.ttext.assign("");
  st.titlei.titlon = 0;
  lp.pnam = name;
  st.tinc.prname = name;
  lp.logfil.assign("velmors.use");
  lp.vershn.assign("6.6 ");
  st.settings.vpack = 6.6f;
  if (st.settings.vuser <= 0.0f) st.settings.vuser = 1.0f;
  st.fitcon.vpktxt = lp.vershn;
  lp.nunit = 1;
  lp.nunit2 = 2;
  st.tin.inunit = runtime::kConsoleIn;
  st.tin.outunit = runtime::kConsoleOut;
  open_console(name.view());
  st.flags = Flags{};
  st.chichi = Chichi{};
  st.pltlim.plim = {0.0f, 0.0f, 0.0f, 0.0f};
  lp.tvars1 = 0.0f;
  st.fitcon.hsub = 0.01f;
  st.fitcon.dmax = 100.0f;
  st.fitcon.acc = 0.01f;
  st.fitlim.nfit = 0;
  hooks().userlog(name, lp.logfil);

  int ierr = 0;
  plot::pgnopn(1, " ", ierr);
  if (ierr != 0) {
    runtime::stop("FAILED TO OPEN PLOTTING ON ZOR_DEV_1", 1, plot::no_display_advice(1));
  }
  plot::pgnopn(2, std::string(name.view()) + "#", ierr);
  if (ierr != 0) runtime::stop("FAILED TO OPEN PLOTTING ON ZOR_DEV_2", 1);
  int previous = 0;
  plot::pgnsel(1, previous, ierr);
  if (ierr != 0) runtime::stop("FAILED TO RE-FIND DISPLAY DEVICE", 1);
  plot::pgtktr(1, st.tekenv.tekscr);

  for (std::size_t i = 0; i < static_cast<std::size_t>(st.functn.npar); ++i) {
    st.functn.par[i] = 0.0f;
    st.functn.step[i] = 0.0f;
    st.functn.pwork[i] = 1.0f;
  }
  read_save_file(lp.nunit, lp.parfll);
  if (session_hooks().replace_start_values != nullptr) {
    session_hooks().replace_start_values(
        session_hooks().context, st.functn.npar, st.functn.par.data(), st.functn.step.data());
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(st.functn.npar); ++i) {
    lp.old[i] = st.functn.par[i];
  }
  st.spltc = Spltc{};
  st.settings.inited = 1;
}

void run_entry(std::string_view name_text, Reader reader, Model model) {
  FitState& st = fit_state();
  LoopState& lp = loop();
  const Text<4> name(name_text);
  // Checked in every build: without them R or F would call through a null pointer.
  if (reader == nullptr) runtime::stop("NO READER GIVEN", 1);
  if (model == nullptr) runtime::stop("NO MODEL GIVEN", 1);
  lp.reader = reader;
  lp.model = model;
  st.settings.quiet = 0;
  if (st.settings.inited != 1) start_up(lp, name);
  st.flags.parok = 1;
  plot::terase();
  runtime::write_layout(st.tin.outunit, "(1X,A4,15X,'version',F5.1)", name, st.settings.vuser);
  for (;;) {
    if (st.settings.stopcy != 0) {
      exit_path(lp);
      return;
    }
    const int i = iftcmd(kNcom, kComm);
    if (i == -1) {
      exit_path(lp);
      return;
    }
    st.spltc.curson = lp.tvars1;
    if (!kCommands[static_cast<std::size_t>(i - 1)].handler(lp)) return;
  }
}

}  // namespace

std::span<float> old_values() { return loop().old; }

void reset_command_loop() { loop() = LoopState{}; }

void velmor(std::string_view name, Reader reader, Model model) { run_entry(name, reader, model); }

void velmors(std::string_view name, Reader reader, Model model) { run_entry(name, reader, model); }

}  // namespace fitpkg
