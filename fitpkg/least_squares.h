// The double-precision engine for programs that call it directly, under the package's include
// path: everything is declared in engine/least_squares.h.
#pragma once

#include "engine/least_squares.h"
