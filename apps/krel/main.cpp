// krel: the example user program of the fitting package.
#include "apps/krel/krel_program.h"

int main() {
  krel::declare_model();
  fitpkg::velmor("krel", krel::gsread, krel::gauss);
  return 0;
}
