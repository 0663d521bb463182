// pfit -i: the package's interactive dialogue over the formula.
#pragma once

namespace pfit {

// Runs the dialogue with argv without its "-i" and returns the exit status.
int run_dialogue(int argc, char* argv[]);

}  // namespace pfit
