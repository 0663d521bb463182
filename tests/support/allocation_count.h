// Counts the allocations through operator new between start and stop. Linking this piece
// replaces the program's global operator new and delete (with malloc and free).
#pragma once

namespace testing_support {

// Starts counting from zero.
void start_counting_allocations();

// Stops counting and returns the allocations made since the start.
int stop_counting_allocations();

}  // namespace testing_support
