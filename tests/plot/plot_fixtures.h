// Fixtures of the plot tests: pictures read from PPM files, PostScript rendering, child processes
// that run beside the test, and a private X server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace plot_testing {

// An RGB picture; (0,0) is the top-left pixel.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  bool dark(int x, int y) const;                         // clearly darker than the white background
  int count_dark(int x0, int y0, int x1, int y1) const;  // inclusive bounds, clipped
  // Longest run of dark pixels along row y / column x within [from, to].
  int dark_run_in_row(int y, int from, int to) const;
  int dark_run_in_column(int x, int from, int to) const;
  // A "+" reaching at least `arm` pixels to each side of a centre within `slack` pixels of
  // (x, y), with its diagonals clear.
  bool plus_near(int x, int y, int arm, int slack) const;
};

// Reads a binary PPM (P6); an empty picture when it cannot.
Picture read_ppm(const std::filesystem::path& file);

// Renders the first page of a PostScript file at 100 dpi into a PPM; false on failure.
bool render_postscript(const std::filesystem::path& ps, const std::filesystem::path& ppm);

// True when a program of that name is on the PATH.
bool have_program(const std::string& name);

// A program running beside the test, its output going to files.
class Child {
 public:
  Child(const std::string& program,
        const std::vector<std::string>& args,
        const std::map<std::string, std::string>& extra_env,
        const std::filesystem::path& workdir,
        const std::filesystem::path& out_file,
        const std::filesystem::path& err_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Exit status once the program ended (128 + signal when killed); -1 when it is still running
  // after timeout_ms.
  int wait(int timeout_ms);
  bool running();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The shared waits of the test support: for the condition itself, with a deadline.
using testing_support::kPatienceMs;
using testing_support::wait_until;

// Waits until the file holds the text; false after timeout_ms of real time.
bool wait_for_text(const std::filesystem::path& file,
                   const std::string& text,
                   int timeout_ms = kPatienceMs);

// An X server of its own on a free display, for the life of the object.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs a shell command line with DISPLAY set; returns its standard output.
std::string run_on_display(const std::string& display, const std::string& command);

// Screenshot of a window into a picture (through xwd and ImageMagick).
Picture grab_window(const std::string& display,
                    const std::string& window_id,
                    const std::filesystem::path& workdir);

void sleep_ms(int ms);

// The process id written in a window program's lock file, while a window program holds that
// lock; 0 when none does.
pid_t window_program_pid(const std::filesystem::path& lock);

// Ends every window program that holds a lock under run_dir/velmor (the runtime directory given
// to it as XDG_RUNTIME_DIR): they run detached, nobody's children, so a test must end them
// itself. SIGTERM first, SIGKILL after five seconds; returns once every lock is free.
void stop_window_programs(const std::filesystem::path& run_dir);

}  // namespace plot_testing
