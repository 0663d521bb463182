// Plot units 1 to 8, each bound to one plotting device chosen by PGPLOT_ZOR_DEV_<n>.
#pragma once

#include <string>
#include <string_view>

namespace plot {

// Opens unit iunit. fname names the hardcopy file when the device text names none ("#" asks for a
// running number from "sequ.seq"); blank gives "pgplot". ierr: 0 opened, -1 refused or failed.
void pgnopn(int iunit, std::string_view fname, int& ierr);
// Makes iunit current; iprev gets the unit current before. ierr: 0 selected, -1 not open.
void pgnsel(int iunit, int& iprev, int& ierr);
// Closes iunit if open; a hardcopy file is completed, reported and printed when asked (a PNG or
// SVG unit that drew several pages: each numbered page file, name_0000.png, ...). A file
// that came out empty or cut short, and a print command that fails, get one more warning line
// each and are noted as lost work for the exit status (runtime/exit_status.h).
void pgnend(int iunit);
// itek = 1 when iunit's device is of the terminal kind.
void pgtktr(int iunit, int& itek);
// iopen = 1 when iunit is open.
void pgqnop(int iunit, int& iopen);
// Starts the display server; ierr = -1 when no start command is configured or the name is not
// a plain word of letters, digits, ".", "_" and "-".
void pgrunx(std::string_view name, int& ierr);

// The advice that follows a failed start-up when unit iunit was left at its default window device
// and there is no display (DISPLAY unset or blank): how to run without one. Empty otherwise.
std::string_view no_display_advice(int iunit);

// Environment look-up with the "PGPLOT_" prefix; absent or blank gives false.
bool grgenv(std::string_view name, std::string& value);
// One console line: a blank, "%PGPLOT, " and the message without trailing blanks.
void grwarn(std::string_view message);
// Upper-cases a text.
std::string grtoup(std::string_view text);

// Device kind code of a type text (the upper-case characters after the "/", at most 8 used):
// 0 invalid, 1..10 hardcopy, above 10 window; 20..30 are of the terminal kind. The hardcopy
// kinds and the files they write: 1 PostScript (/PS, /CPS, /VPS, /VCPS, /EPS: .ps), 2 image
// (/PNG, /GIF: .png), 3 .hjp, 4 .ljp, 5 .tex, 6 null (no file), 7 PDF (/PDF, /VPDF, /CPDF,
// /VCPDF: .pdf), 8 SVG (/SVG: .svg).
int kind_code(std::string_view type);

// Closes every unit and forgets the unit table (tests).
void reset_device_manager();

}  // namespace plot
