// The fitting package as a user program sees it: everything a user program includes.
//
// A user program declares its model in the user blocks (parameter count, names, axis titles),
// may change a few settings, and hands its program name, its reader and its model to velmor(),
// which runs the whole command dialogue on the console and returns when the user leaves it.
//
//   int main() {
//     auto& u = fitpkg::user_blocks();
//     u.tnpar = 2;  u.tnames[0] = "HEIGHT";  u.tnames[1] = "WIDTH";
//     fitpkg::user_settings().vuser = 1.0f;
//     fitpkg::velmor("demo", my_reader, my_model);
//   }
//
// Reader contract. reader(n, x, y, e, title) is called by command R. It must set n (0..2100),
// fill x[0..n-1], y[0..n-1] and e[0..n-1] (e is one standard deviation of y; 0 or exactly 1.0 means
// "no error known"), and set title (50 characters; the package does not blank it first). It may
// talk to the console through runtime::unit(5) and runtime::unit(6); the text typed after R is in
// fitpkg::reader_text().
//
// Model contract. model(npar, p, n, x, y, e, yc, f) must compute yc[i] from p and x[i] alone and
// write the residual of point i into f[i]; the package minimises the sum of f[i]^2. y and e may be
// used only to form f. y and f may be the same array, so read y[i] before writing f[i]. The model
// must not change npar, p, n, x, y or e. All values are single precision.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "runtime/channel.h"
#include "runtime/text.h"

namespace fitpkg {

inline constexpr int kMaxPoints = 2100;  // data points read and in use
inline constexpr int kMaxPar = 40;       // model parameters

using runtime::Text;

using Reader = void (*)(int& n, float x[], float y[], float e[], Text<50>& title);
using Model = void (*)(int npar,
                       const float p[],
                       int n,
                       const float x[],
                       const float y[],
                       const float e[],
                       float yc[],
                       float f[]);

// The model declarations of the user program, fixed before velmor() is first called.
struct UserBlocks {
  int tnpar = 0;                        // number of model parameters, 1..40
  std::array<Text<8>, kMaxPar> tnames;  // parameter names; blank keeps a blank name
  Text<20> txaxis;                      // x-axis title; blank keeps "X"
  Text<20> tyaxis;                      // y-axis title; blank keeps "Y"
  std::string_view model;  // the model in words or as a formula, for the results file (the
                           // program keeps the text alive); empty: the file names none
};

// What the package keeps of each fit of a run (UserSettings::results).
enum class ResultsRecord {
  kNone,        // nothing
  kFile,        // each fit of the run is added to NAMEnnn.json (the program's name and a running
                // number from the listing files' counter; never a file of an earlier run), each
                // fit's record added in place in one write, so that the file is a complete
                // document between fits; every figure at full single precision
  kRecordOnly,  // no file, only last_fit_record() is kept (a batch writes its own lines)
};

// Settings a user program may change before (or between) calls of velmor().
struct UserSettings {
  int quiet = 0;    // non-zero: no progress messages from the range filter and the fit driver
  int stopcy = 0;   // non-zero: the dialogue leaves through its exit path before the next prompt
  int seqmod = 0;   // non-zero: the help text describes E as leaving for the program's sequences
  int closex = 1;   // 1: the exit path saves on request and closes files and plot devices;
                    // 0: velmor() returns at once, leaving everything open for a later call
  int inited = 0;   // 1 once the start-up sequence has run
  float vuser = 0;  // version of the user program, shown in headers; 0 or less becomes 1.0
  float vpack = 0;  // version of the package (6.6), set at start-up

  // Switches for a fit that tells the truth, all off by default; a program sets them before
  // calling velmor(). Off, nothing a program prints or writes changes.
  bool converge = false;  // F and P restart the minimiser from its best point, with a fresh
                          // difference Jacobian, after each normal end, until a restart no longer
                          // lowers the sum of squares by more than the accuracy or no longer
                          // moves a free parameter by 1/100 of its standard error (at most 10
                          // restarts, all within the evaluation count given to F)
  bool verdict = false;   // after each F or P with an iteration count, one line says how the fit
                          // ended (converged, or not and why), then one " WARNING: " line per
                          // doubt about the result (see Hooks::check_fit for a program's own)
  ResultsRecord results = ResultsRecord::kNone;  // what is kept of each fit (see ResultsRecord)
};

// Plot layout settings and the geometry of the last frame drawn.
struct Spltc {
  float curson = 0;  // 1.0: after a plot of points or lines the cursor loop runs
  float vpx1 = 0;    // left edge of a user viewport (NDC); vpx1 = vpx2 = 0: standard layout
  float vpy1 = 0;    // bottom edge of the user viewport
  float wxmin = 0, wxmax = 0, wymin = 0, wymax = 0;  // window of the last frame
  float xscale = 0, yscale = 0;  // 1/(wxmax-wxmin) and 1/(wymax-wymin) of the last frame
  float vpx2 = 0;                // right edge of the user viewport
  float vpy2 = 0;                // top edge of the user viewport
  float notitl = 0;              // 2.0: frames carry no title and no axis labels
};

// Positions marked with the cursor over the whole run.
struct Cursorc {
  std::array<float, 100> xcur{};  // x (world) of each remembered position
  std::array<float, 100> ycur{};  // y of each remembered position
  int ncur = 0;                   // number remembered, 0..100
};

UserBlocks& user_blocks();
UserSettings& user_settings();
Spltc& plot_settings();
Cursorc& cursor_marks();
// The text typed after command R, for a reader that wants it (80 characters).
const Text<80>& reader_text();

// The finished fit as a program's verdict hook sees it. The spans stay valid during the call.
struct FitView {
  int npar = 0;                   // number of parameters
  std::span<const Text<8>> name;  // parameter names
  std::span<const float> par;     // values after the fit
  std::span<const float> start;   // values before the fit
  std::span<const float> step;    // > 0 free, 0 fixed, < 0 tied (as command V sets it)
  std::span<const float> error;   // standard error of each value (0 for a fixed one)
  std::span<const float> x;       // x of the points in use
  float xlow = 0;                 // smallest x in use
  float xhigh = 0;                // largest x in use
};

// Adds one warning to the verdict: warn(code, text) with code a short upper-case word, kept in
// the results file, and text what is written after " WARNING: " (at most 120 characters are
// written). The package hands one to Hooks::check_fit, valid during that call.
struct VerdictWarning {
  void (*add)(void* verdict, std::string_view code, std::string_view text) = nullptr;
  void* verdict = nullptr;  // the verdict being made, for add
  void operator()(std::string_view code, std::string_view text) const { add(verdict, code, text); }
};

// Hooks: points where a user program adds behaviour. Each starts as the package's default;
// replace a pointer before calling velmor().
struct Hooks {
  void (*ftxhlp)(int out_unit);         // extra help lines after H's header
  void (*iniwin)(const Text<4>& name);  // before any device is opened
  void (*userlog)(const Text<4>& name, const Text<11>& logfile);  // usage log at start-up
  void (*ftextp)();                                               // command J
  // After each fit with the verdict or the results file on, once the package has made its own
  // checks: the program's checks of the fitted values (a peak centre outside the data, a width
  // wider than the fitted range...), each doubt handed to `warn`; context is check_fit_context.
  // nullptr: none.
  void (*check_fit)(void* context, const FitView& fit, VerdictWarning warn) = nullptr;
  void* check_fit_context = nullptr;  // handed to check_fit as it stands
};
Hooks& hooks();

// The record of the last fit that F or P made, as one line of JSON (the fields of one fit in
// the results file); empty before the first fit, or when user_settings().results is kNone.
std::string last_fit_record();

// Hooks for a user program that brings its own start values and keeps its own records beside the
// save file. Each is empty (nullptr) until the program sets it before calling velmor(); an empty
// hook does nothing, so a program that sets none behaves as before. Every hook gets `context`
// as its first argument, as the program set it.
struct SessionHooks {
  void* context = nullptr;  // handed to each hook as it stands
  // At start-up, once the save file has been read back: the program may replace any of the npar
  // values in par and step (a step 0 keeps a parameter fixed; see command V).
  void (*replace_start_values)(void* context, int npar, float par[], float step[]) = nullptr;
  // After the save file file_name was written in full (command S, or Y at the exit question).
  void (*after_save)(void* context, std::string_view file_name) = nullptr;
  // When F or P is asked to fit (an iteration count above 0) with data and parameters ready,
  // before the fit starts: the program may warn about the values it is about to fit from.
  void (*before_fit)(void* context, int npar, const float par[], const float step[]) = nullptr;
};
SessionHooks& session_hooks();

// A command line taken as if it were typed at the next prompt: the prompt is written and the
// line shown after it, as a transcript shows typed input. Used once; a later call replaces a line
// not yet used. At most 80 characters are kept.
void first_command(std::string_view line);

// Fits without the dialogue, for a program that fits many data sets in one process (a batch).
//
// velmor_script() runs `commands` (command lines as typed, each ended by a line end) as velmor()
// runs lines typed at the console, keeps everything the package would write on the console in
// `transcript` instead, and returns at their end: there is no exit question, and files and plot
// units stay open for the next call. The start-up runs on the first call of either entry.
// last_fit_record() is emptied first, so afterwards it holds the record of the commands' last
// fit, or is empty when they made none (the transcript says why). Each call starts with no
// points read, so an R whose file cannot be read never leaves an earlier call's data in use.
// Afterwards the console is the standard input and output again.
void velmor_script(std::string_view name,
                   Reader reader,
                   Model model,
                   std::string_view commands,
                   std::string& transcript);

// Sets the parameter values and steps as command V would (steps: > 0 free, 0 fixed, < 0 tied),
// without a round trip through decimal text; par and step hold one entry per parameter. Call it
// after the start-up (velmor_script() with no commands runs it).
void set_parameters(std::span<const float> par, std::span<const float> step);

// The current parameter values and steps, one entry per parameter (as far as the spans hold).
void get_parameters(std::span<float> par, std::span<float> step);

// Closes the hardcopy plot unit (the one command P draws on) and opens it again writing `file`,
// a file name without extension (the device kind of PGPLOT_ZOR_DEV_2, e.g. /PDF, adds it); an
// empty name only closes it, completing the last file. False when it cannot be opened; P then
// draws nothing. The console lines of closing the previous file
// go to the console (within velmor_script(), to its transcript).
bool hardcopy_file(std::string_view file);

// The package entry: runs the dialogue; returns when the user leaves it (E, end of input, or
// stopcy). The start-up sequence runs on the first call only. velmors() behaves identically.
// Bad calls are checked in every build, by velmor_script() too: a null reader or model, or a
// tnpar outside 1..40, ends the program at once with a message and exit status 1.
void velmor(std::string_view name, Reader reader, Model model);
void velmors(std::string_view name, Reader reader, Model model);

}  // namespace fitpkg
