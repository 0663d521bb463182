// The command line reader: menu line and prompt, the command word, and the number decoder.
#pragma once

#include <span>
#include <string_view>

namespace fitpkg {

// Shows the menu line (unless nomenu) and the prompt, reads one line into cmdlin, takes the
// command word off and looks its first letter up in comm[0..ncom-1]. Returns the 1-based position
// of the letter, or -1 at end of input. Lines that are empty, start with ";" or name no command
// are answered and read again. For commands other than T, W, Z and R the numbers of the line are
// decoded into cmdval.
int iftcmd(int ncom, std::string_view comm);

// Takes the command word off cmdlin, shifts the argument text to column 1 and returns the word's
// first character (blank for an empty line).
char ftgech();

// Decodes up to v.size() numbers from the first min(line.size(), 80) characters of line, turning
// commas and tabs into blanks. On entry ierr > 0 asks for a report of an illegal character (which
// then stops the decoding with every v 0); otherwise illegal characters count as blanks. On return
// ierr is 0 or minus the 1-based position of an illegal character.
void ftfdcd(std::span<float> v, std::span<char> line, int& ierr);

// A decoded command number as a count or an item number: truncated toward zero (2.7 gives 2,
// -0.5 gives 0), held inside the int range; NaN gives 0.
int command_integer(float v);

}  // namespace fitpkg
