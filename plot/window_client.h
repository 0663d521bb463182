// The plotting programs' side of the window program (drawwin): where it listens, how it is joined
// or started, the launcher run when a window device is opened, and the device that sends the plot
// seam's calls to it.
//
// One window program per user and display owns one window on the screen and keeps it there
// after the plotting programs have ended. It listens on a Unix socket in a directory that only
// its user may enter:
//   $XDG_RUNTIME_DIR/velmor/   when XDG_RUNTIME_DIR is set to an absolute path,
//   /tmp/velmor-<uid>/         otherwise,
// created with mode 0700 and used only when it is a real directory (not a link) owned by the
// user with no access for anyone else. In it, for the display named by DISPLAY:
//   window-<display>.sock   the socket
//   window-<display>.lock   held locked by the running window program, which writes its pid in it
//   window-<display>.log    the window program's error stream once it runs detached
// (<display> is DISPLAY with every character other than letters, digits, "." and "-" written as
// %XX).
//
// The window program is looked for as "drawwin" in PGPLOT_DIR, then in the directory of the
// running program, then on the PATH.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plot/window_protocol.h"

namespace plot::window {

inline constexpr std::string_view kWindowProgram = "drawwin";
inline constexpr std::string_view kLauncher = "drawhost";
inline constexpr std::string_view kWindowTitle = "Velmor plot";

// Where the window program of this user and display lives.
struct Place {
  std::string dir;
  std::string socket;
  std::string lock;
  std::string log;
};

// Finds (and creates when missing) the private directory and the paths in it. False, with the
// reason in `why`, when the directory cannot be made or is not private, or the socket path is too
// long for a Unix socket.
bool find_place(Place& place, std::string& why);

// Connects to the window program at `place`: the connected socket, or -1 when none listens there
// (no socket, or a socket left behind by a window program that has died) or it runs under
// another user id.
int connect_window(const Place& place);

// Joins a running window program: nwin becomes its window number (non-zero), or 0 when none is
// running. The position and show flags are not used (there is one window per display); title
// gets the window's title.
void gwjoin(int& nwin, int ix, int iy, int isw, std::string& title);
// Starts a new window program, detached, and waits until its window is open (or it failed): nwin
// is then the window number, 0 on failure. A window program that is already running is joined.
void gwopen(int& nwin, int mode);

// Starts the window program detached, with the caller's environment and working directory; true
// once it listens (or another one, started at the same time, does).
bool start_window_program();

// The launcher run before a window device attaches: drawhost from the directory in PGPLOT_DIR,
// run detached and waited for. PGPLOT_DIR unset or empty: "PGPLOT_DIR not set in Environment " on
// the error stream, no line end. A value longer than 258 characters, or no readable regular file
// "drawhost" there: nothing. A file that cannot be run: "CreateProcess failed." on the console,
// no line end.
void run_launcher();

// True for the device texts of the window program's devices: types /GW, /CGW, /GWD and /CGWD
// (any case; what stands before the "/" is not used).
bool is_window_device(std::string_view device);

// How a wait for the window program ended: it is ready, the connection is closed (or sent
// something that is not a message), the deadline passed, or Ctrl-C at a terminal broke it.
enum class Wait { kReady, kClosed, kTimedOut, kInterrupted };

// The deadline for the window program's welcome and answers and for taking what is sent
// (30 s; tests shorten it). A cursor read has none.
void set_answer_timeout(int milliseconds);

// A plot in the window program's window: the seam's calls, sent as messages. Calls that answer
// nothing are sent without waiting (while buffering is on, they are collected and sent
// together); queries and the cursor wait for their answer. When the window program goes away,
// one line says so on the error stream and the device draws nothing from then on; the same when
// it does not welcome the device, take what is sent or answer within the deadline, or when the
// user breaks the wait with Ctrl-C at a terminal (the dialogue goes on).
class RemoteDevice {
 public:
  explicit RemoteDevice(int fd);
  ~RemoteDevice();
  RemoteDevice(const RemoteDevice&) = delete;
  RemoteDevice& operator=(const RemoteDevice&) = delete;

  void send(const Message& m);
  // Sends a query and waits for its answer of operation `answer`; false when none came.
  bool query(const Message& request, Op answer, Message& reply);
  // Ends the plot; the picture stays in the window.
  void close();

 private:
  bool flush();
  void lose(Wait why);

  int fd_ = -1;
  std::vector<std::uint8_t> out_;  // frames not yet written
  std::vector<std::uint8_t> in_;   // bytes read and not yet decoded
  int buffering_ = 0;              // depth of bbuf calls not yet closed by ebuf
  bool lost_ = false;              // the window program has gone
};

// Opens a window device: runs the launcher, joins the window program (starting one when none
// runs) and greets it. nullptr when no window program could be reached; the reason has been
// reported on the error stream.
std::unique_ptr<RemoteDevice> open_device();

}  // namespace plot::window
