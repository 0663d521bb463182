// The help text of command H and the default versions of the user hooks.
#pragma once

#include "runtime/text.h"

namespace fitpkg {

// Writes the help on channel out: the header with both versions and the date, the user program's
// extra lines (hook ftxhlp), the command list and the E line.
void fthelp(int in, int out, const runtime::Text<4>& name);

// Default hooks.
void default_ftxhlp(int out);
void default_iniwin(const runtime::Text<4>& name);
void default_userlog(const runtime::Text<4>& name, const runtime::Text<11>& logfile);
void default_ftextp();

}  // namespace fitpkg
