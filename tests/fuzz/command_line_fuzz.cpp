// Fuzz target: arbitrary bytes typed at the command prompt go through the reader, the command
// word and the number decoder without crashing, and leave the decoded numbers in their slots.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fitpkg/dialogue/command_reader.h"
#include "fitpkg/state/fit_state.h"
#include "runtime/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::string sink;
  sink.clear();
  fitpkg::FitState& st = fitpkg::fit_state();
  st.tin.inunit = runtime::kConsoleIn;
  st.tin.outunit = runtime::kConsoleOut;
  st.tinc.prname = "fuzz";
  runtime::unit(runtime::kConsoleOut).attach_sink(&sink);
  runtime::unit(runtime::kConsoleIn)
      .attach_source(std::string(reinterpret_cast<const char*>(data), size));
  constexpr std::string_view kComm = "HVXFRPSYCEDOLWJZT   ";
  while (fitpkg::iftcmd(17, kComm) != -1) {
  }

  // The decoder on the raw bytes, with and without reporting.
  std::string line(reinterpret_cast<const char*>(data), size);
  float v[10];
  int ierr = 1;
  fitpkg::ftfdcd(v, line, ierr);
  ierr = 0;
  fitpkg::ftfdcd(v, line, ierr);
  runtime::unit(runtime::kConsoleIn).close();
  runtime::unit(runtime::kConsoleOut).close();
  return 0;
}
