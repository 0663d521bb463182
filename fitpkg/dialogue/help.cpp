// The help text of command H, the default user hooks and the session hooks.
#include "fitpkg/dialogue/help.h"

#include "fitpkg/reports/listing_channel.h"
#include "fitpkg/state/fit_state.h"
#include "runtime/layout.h"

namespace fitpkg {

// The input channel goes unused. Versions and the E wording come from the shared settings on each
// call, so a change there shows in the next listing.
void fthelp(int /*in*/, int out, const runtime::Text<4>& name) {
  const FitState& st = fit_state();
  runtime::Text<20> date;
  dayt(date.c);
  runtime::write_layout(out,
                        "(1X,A4,' Version',F5.1,' (using VELMOR-',F3.1,')',3X,A)",
                        name,
                        st.settings.vuser,
                        st.settings.vpack,
                        date);
  // Called with no test for an empty entry, so whatever replaces this hook must be callable. It
  // gets the same channel, which puts its lines between the header and the command list.
  hooks().ftxhlp(out);
  // clang-format off
  runtime::write_layout(out, "(/,' Basic fitting and control commands',/,' H              type this list',/,' R              read in fresh data',/,' D              display data',/,' X min max      change current x-scale to min<x<max',/,'                if min and max are 0, show current limits',/,' Y min max      change current y-scale to min<y<max  etc.',/,' V n v s        change parameter number n to v',/,'                with associated step s (about 1.0) if',/,'                this is to be fitted.',/,'                if s is negative parameter n is tied',/,'                to preceding parameter #-s',/,' V              (no parameters) list current values',/,' F n (N)        fit n iterations (0 to show current curve)',/,'                N (optional) for no plot while fitting',/,' O a b c d e f  only fit spectrum between range of a<x<b',/,'                and c<x<d etc. (ignored if both are zero)',/,' P              plot fit and data on hardcopy',/,' W flnme        write fit and data onto output file flname.fpl',/,' L (F)          list last fit (F for full listing)',/,' S              save current parameters',/,' C              enable/disable cursor(in next plot)',/,' Z              clear screen',/,' T extra text   set manual title for graphs',/,' J              jump to special routine')");
  // clang-format on
  if (st.settings.seqmod == 0) {
    // The E line stays out of the fixed list because its wording depends on seqmod: 0 means E
    // leaves the program, any other value that sequences follow.
    runtime::write_layout(out, "(' E              EXIT from program.')");
  } else {
    runtime::write_layout(out, "(' E              EXIT from manual fit and do sequences')");
  }
}

// Writes nothing, so the command list then follows the header directly.
void default_ftxhlp(int /*out*/) {}

void default_iniwin(const runtime::Text<4>& /*name*/) {}

void default_userlog(const runtime::Text<4>& /*name*/, const runtime::Text<11>& /*logfile*/) {}

// Takes no channel, so the message goes to the shared state's outunit, and control then returns
// normally to the caller.
void default_ftextp() {
  runtime::write_layout(fit_state().tin.outunit,
                        "(' CALL MADE TO DUMMY ROUTINE \"FTEXTP\"',/,' RETURNING TO VELMOR')");
}

// One table for the whole process, built on the first call with the defaults in place. The
// reference lets callers replace entries, and a replacement lasts until it is overwritten.
Hooks& hooks() {
  static Hooks h{default_ftxhlp, default_iniwin, default_userlog, default_ftextp};
  return h;
}

// Also a single shared object built on first use, but no default functions are installed here.
SessionHooks& session_hooks() {
  static SessionHooks h;
  return h;
}

}  // namespace fitpkg
