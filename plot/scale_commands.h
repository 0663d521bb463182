// Commands X and Y: set or show the plot limits; X also lays out the model-curve grid.
#pragma once

#include "runtime/text.h"

namespace plot {

void ftxset(const runtime::Text<20>& xlabel);
void ftyset(const runtime::Text<20>& ylabel);

}  // namespace plot
