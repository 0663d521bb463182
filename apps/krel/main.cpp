// krel: the example user program of the fitting package.
#include "apps/krel/krel_program.h"
#include "runtime/exit_status.h"

int main() {
  krel::declare_model();
  fitpkg::velmor("krel", krel::gsread, krel::gauss);
  // 0, or 1 when something asked for was lost on the way (the save at the end, a hardcopy file,
  // a print) or the console output could not be written.
  return runtime::end_status();
}
