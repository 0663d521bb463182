// The seam to the plotting library (giza's PGPLOT-compatible C interface), with its call trace.
#include "plot/pg.h"

#include <cpgplot.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "plot/window_client.h"

namespace plot::pg {

namespace {

// The plotting library is loaded when the first device is opened, not at start-up: a program
// run that draws nothing (a fit without a picture) does not pay for loading the library and
// the ones it brings (cairo, fontconfig, freetype, X11).
#define VELMOR_PG_FUNCTIONS \
  X(cpgask)                 \
  X(cpgbbuf)                \
  X(cpgbox)                 \
  X(cpgcirc)                \
  X(cpgclos)                \
  X(cpgcurs)                \
  X(cpgebuf)                \
  X(cpgerry)                \
  X(cpgline)                \
  X(cpgmtxt)                \
  X(cpgopen)                \
  X(cpgpage)                \
  X(cpgpt)                  \
  X(cpgqch)                 \
  X(cpgqci)                 \
  X(cpgqcr)                 \
  X(cpgqinf)                \
  X(cpgqls)                 \
  X(cpgqvp)                 \
  X(cpgqwin)                \
  X(cpgrect)                \
  X(cpgsch)                 \
  X(cpgsci)                 \
  X(cpgscr)                 \
  X(cpgsfs)                 \
  X(cpgslct)                \
  X(cpgsls)                 \
  X(cpgslw)                 \
  X(cpgsubp)                \
  X(cpgsvp)                 \
  X(cpgswin)                \
  X(cpgtext)                \
  X(cpgupdt)                \
  X(cpgwnad)

struct Library {
  bool loaded = false;
  std::string error;  // why it could not be loaded
#define X(name) decltype(&::name) name = nullptr;
  VELMOR_PG_FUNCTIONS
#undef X
};

constexpr const char* kLibraryName = "libcpgplot.so.0";

// The library, loaded on first use; every function is resolved or none is.
const Library& library() {
  static const Library lib = [] {
    Library l;
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      l.error = why != nullptr ? why : kLibraryName;
      return l;
    }
    bool all = true;
#define X(name)                                                         \
  l.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  all = all && l.name != nullptr;
    VELMOR_PG_FUNCTIONS
#undef X
    if (!all) {
      l = Library{};
      l.error = std::string(kLibraryName) + " lacks a function of the plotting interface";
      return l;
    }
    l.loaded = true;
    return l;
  }();
  return lib;
}

// The library draws markers at a fifth of the character advance: a "+" at the default character
// height is a three-pixel dot. Markers are drawn at this multiple of the character height in
// force, which gives them the size the plots were laid out for; the height is restored after.
constexpr float kMarkerScale = 3.0f;

// The colour indices whose defaults the library restores on every open.
constexpr int kBaseColours = 16;

// Identifiers of window-program devices start here, clear of the library's own.
constexpr int kFirstRemoteId = 1000;
// Points sent in one message at most; longer point lists go in pieces.
constexpr int kChunk = static_cast<int>(window::kMaxPoints);

using window::Floats;
using window::Op;

using Rgb = std::array<float, 3>;

// What the library forgets about a device when another one is opened or selected: the colour
// representations set on it and its colour index (both are global in the library).
struct DeviceColours {
  std::map<int, Rgb> table;
  int ci = 1;
};

// Settings remembered while no device is open, so that queries answer what was last set even
// when calls are only traced (tests without a device).
struct Shadow {
  int ci = 1;
  int ls = 1;
  float ch = 1.0f;
  std::array<float, 4> vp{0.0f, 1.0f, 0.0f, 1.0f};
  std::array<float, 4> win{0.0f, 1.0f, 0.0f, 1.0f};
};

struct Seam {
  std::vector<std::string>* trace = nullptr;
  std::map<int, DeviceColours> devices;  // open devices of the library by identifier
  int selected = 0;                      // identifier of the selected device, 0 when none
  // Window-program devices by identifier, and the identifier the next one gets.
  std::map<int, std::unique_ptr<window::RemoteDevice>> remotes;
  int next_remote = kFirstRemoteId;
  std::array<Rgb, kBaseColours> defaults{};
  Shadow shadow;
  CursorSource cursor_source;
};

Seam& seam() {
  static Seam s;
  return s;
}

// True when the selected device is one of the library's (not a window-program device).
bool device_open() { return seam().selected != 0 && seam().remotes.count(seam().selected) == 0; }

// The selected device when it is a window-program device.
window::RemoteDevice* remote() {
  const auto it = seam().remotes.find(seam().selected);
  return it == seam().remotes.end() ? nullptr : it->second.get();
}

// Sends a call to the selected window-program device; false when another device is selected.
template <class... F>
bool forward(Op op, const F&... fields) {
  window::RemoteDevice* r = remote();
  if (r == nullptr) return false;
  r->send(window::make_message(op, fields...));
  return true;
}

// Asks the selected window-program device; false when another device is selected or no answer
// came (the caller then answers as with no device).
template <class... F>
bool ask_remote(window::Message& reply, Op answer, Op op, const F&... fields) {
  window::RemoteDevice* r = remote();
  return r != nullptr && r->query(window::make_message(op, fields...), answer, reply);
}

// Shortest text that reads back as the same float.
std::string num(float v) {
  std::array<char, 32> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), res.ptr);
}

std::string num(int v) { return std::to_string(v); }

// True when someone listens to the trace. Every call site asks this before it formats its
// words: formatting the points of a plot nobody traces would cost more than drawing them.
bool tracing() { return seam().trace != nullptr; }

// Appends one trace line made of the words given, separated by blanks (only when tracing()).
template <class... W>
void record(const W&... words) {
  std::vector<std::string>* sink = seam().trace;
  if (sink == nullptr) return;
  std::string line;
  ((line += words, line += ' '), ...);
  line.pop_back();
  sink->push_back(std::move(line));
}

std::string points(int n, const float x[], const float y[]) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += num(x[i]) + ',' + num(y[i]);
  }
  return s;
}

// The library needs NUL-terminated strings.
std::string c_text(std::string_view s) { return std::string(s); }

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Sets the colour table and colour index of device id again, after the library reset or replaced
// them: the defaults it restores on open for indices the device never changed, then the device's
// own representations, then its colour index.
void reapply_colours(int id) {
  const DeviceColours& dev = seam().devices[id];
  for (int ci = 0; ci < kBaseColours; ++ci) {
    if (dev.table.count(ci) != 0) continue;
    const Rgb& c = seam().defaults[static_cast<std::size_t>(ci)];
    library().cpgscr(ci, c[0], c[1], c[2]);
  }
  for (const auto& [ci, c] : dev.table) library().cpgscr(ci, c[0], c[1], c[2]);
  library().cpgsci(dev.ci);
}

}  // namespace

// Opens a device; prompting before a new page is switched off at once, since the library turns
// it on for windows and a prompt would read the console. A device text starting with "?" makes
// the library ask for the device on standard input, and ask for ever when that is not a
// terminal: it is refused then.
int open(std::string_view device) {
  if (tracing()) record("open", c_text(device));
  if (window::is_window_device(device)) {
    std::unique_ptr<window::RemoteDevice> r = window::open_device();
    if (r == nullptr) return 0;
    Seam& s = seam();
    const int id = s.next_remote++;
    s.remotes[id] = std::move(r);
    s.selected = id;
    return id;
  }
  if (!device.empty() && device.front() == '?' && ::isatty(STDIN_FILENO) != 1) return 0;
  if (!library().loaded) {
    static bool told = false;  // once per run: every later open fails the same way
    if (!told)
      std::fprintf(stderr, "cannot load the plotting library: %s\n", library().error.c_str());
    told = true;
    return -1;
  }
  const int id = library().cpgopen(c_text(device).c_str());
  if (id <= 0) return id;
  library().cpgask(0);
  Seam& s = seam();
  // Right after an open the library's table holds its defaults: keep them for re-application.
  for (int ci = 0; ci < kBaseColours; ++ci) {
    Rgb& c = s.defaults[static_cast<std::size_t>(ci)];
    library().cpgqcr(ci, &c[0], &c[1], &c[2]);
  }
  s.devices[id] = DeviceColours{};
  s.selected = id;
  reapply_colours(id);
  return id;
}

void close() {
  if (tracing()) record("close");
  Seam& s = seam();
  if (s.remotes.erase(s.selected) != 0) {  // the device's destructor ends the plot
    s.selected = 0;
    return;
  }
  if (s.selected == 0) return;
  library().cpgclos();
  s.devices.erase(s.selected);
  s.selected = 0;
}

void select(int id) {
  if (tracing()) record("select", num(id));
  Seam& s = seam();
  if (s.remotes.count(id) != 0) {
    s.selected = id;
    return;
  }
  if (s.devices.count(id) == 0) return;
  library().cpgslct(id);
  s.selected = id;
  reapply_colours(id);
}

int query_id() {
  if (tracing()) record("qid");
  return seam().selected;
}

void subp(int nx, int ny) {
  if (tracing()) record("subp", num(nx), num(ny));
  if (forward(Op::kSubp, nx, ny)) return;
  if (device_open()) library().cpgsubp(nx, ny);
}

void scr(int ci, float r, float g, float b) {
  if (tracing()) record("scr", num(ci), num(r), num(g), num(b));
  if (forward(Op::kScr, ci, r, g, b)) return;
  if (!device_open()) return;
  library().cpgscr(ci, r, g, b);
  seam().devices[seam().selected].table[ci] = Rgb{r, g, b};
}

void ask(bool prompt) {
  if (tracing()) record("ask", num(prompt ? 1 : 0));
  if (forward(Op::kAsk, prompt ? 1 : 0)) return;
  if (device_open()) library().cpgask(prompt ? 1 : 0);
}

void page() {
  if (tracing()) record("page");
  if (forward(Op::kPage)) return;
  if (device_open()) library().cpgpage();
}

bool has_cursor() {
  if (tracing()) record("has_cursor");
  if (seam().cursor_source) return true;
  if (window::Message a; ask_remote(a, Op::kAnswerInt, Op::kHasCursor)) return a.ints[0] != 0;
  if (!device_open()) return false;
  std::array<char, 16> value{};
  int length = static_cast<int>(value.size()) - 1;
  library().cpgqinf("CURSOR", value.data(), &length);
  return std::string_view(value.data(), static_cast<std::size_t>(std::max(length, 0))) == "YES";
}

bool picture_stays() {
  if (tracing()) record("picture_stays");
  return remote() != nullptr;
}

void svp(float x1, float x2, float y1, float y2) {
  if (tracing()) record("svp", num(x1), num(x2), num(y1), num(y2));
  seam().shadow.vp = {x1, x2, y1, y2};
  if (forward(Op::kSvp, x1, x2, y1, y2)) return;
  if (device_open()) library().cpgsvp(x1, x2, y1, y2);
}

void swin(float x1, float x2, float y1, float y2) {
  if (tracing()) record("swin", num(x1), num(x2), num(y1), num(y2));
  seam().shadow.win = {x1, x2, y1, y2};
  if (forward(Op::kSwin, x1, x2, y1, y2)) return;
  if (device_open()) library().cpgswin(x1, x2, y1, y2);
}

void wnad(float x1, float x2, float y1, float y2) {
  if (tracing()) record("wnad", num(x1), num(x2), num(y1), num(y2));
  seam().shadow.win = {x1, x2, y1, y2};
  if (forward(Op::kWnad, x1, x2, y1, y2)) return;
  if (device_open()) library().cpgwnad(x1, x2, y1, y2);
}

void qvp(int units, float& x1, float& x2, float& y1, float& y2) {
  if (tracing()) record("qvp", num(units));
  if (window::Message a; ask_remote(a, Op::kAnswer4, Op::kQvp, units)) {
    x1 = a.floats[0];
    x2 = a.floats[1];
    y1 = a.floats[2];
    y2 = a.floats[3];
    return;
  }
  if (device_open()) {
    library().cpgqvp(units, &x1, &x2, &y1, &y2);
    return;
  }
  const auto& vp = seam().shadow.vp;
  x1 = vp[0];
  x2 = vp[1];
  y1 = vp[2];
  y2 = vp[3];
}

void qwin(float& x1, float& x2, float& y1, float& y2) {
  if (tracing()) record("qwin");
  if (window::Message a; ask_remote(a, Op::kAnswer4, Op::kQwin)) {
    x1 = a.floats[0];
    x2 = a.floats[1];
    y1 = a.floats[2];
    y2 = a.floats[3];
    return;
  }
  if (device_open()) {
    library().cpgqwin(&x1, &x2, &y1, &y2);
    return;
  }
  const auto& win = seam().shadow.win;
  x1 = win[0];
  x2 = win[1];
  y1 = win[2];
  y2 = win[3];
}

void box(
    std::string_view xopt, float xtick, int nxsub, std::string_view yopt, float ytick, int nysub) {
  if (tracing())
    record("box", c_text(xopt), num(xtick), num(nxsub), c_text(yopt), num(ytick), num(nysub));
  if (forward(Op::kBox, xopt, xtick, nxsub, yopt, ytick, nysub)) return;
  if (device_open()) {
    library().cpgbox(c_text(xopt).c_str(), xtick, nxsub, c_text(yopt).c_str(), ytick, nysub);
  }
}

// Trailing blanks are dropped before the text is escaped: they would shift centred text.
void mtxt(std::string_view side, float disp, float coord, float fjust, std::string_view text) {
  const std::string shown = escape_text(trim_right(text));
  if (tracing()) record("mtxt", c_text(side), num(disp), num(coord), num(fjust), shown);
  if (forward(Op::kMtxt, side, disp, coord, fjust, text.substr(0, window::kMaxText))) return;
  if (device_open()) library().cpgmtxt(c_text(side).c_str(), disp, coord, fjust, shown.c_str());
}

void text(float x, float y, std::string_view text) {
  const std::string shown = escape_text(trim_right(text));
  if (tracing()) record("text", num(x), num(y), shown);
  if (forward(Op::kText, x, y, text.substr(0, window::kMaxText))) return;
  if (device_open()) library().cpgtext(x, y, shown.c_str());
}

void qch(float& size) {
  if (tracing()) record("qch");
  if (window::Message a; ask_remote(a, Op::kAnswerFloat, Op::kQch)) {
    size = a.floats[0];
    return;
  }
  if (device_open()) {
    library().cpgqch(&size);
  } else {
    size = seam().shadow.ch;
  }
}

void sch(float size) {
  if (tracing()) record("sch", num(size));
  seam().shadow.ch = size;
  if (forward(Op::kSch, size)) return;
  if (device_open()) library().cpgsch(size);
}

void point(int n, const float x[], const float y[], int symbol) {
  if (tracing()) record("pt", num(n), num(symbol), points(n, x, y));
  if (remote() != nullptr) {
    for (int i = 0; i < n; i += kChunk) {
      const auto k = static_cast<std::size_t>(std::min(kChunk, n - i));
      forward(Op::kPoint, Floats{x + i, k}, Floats{y + i, k}, symbol);
    }
    return;
  }
  if (!device_open() || n <= 0) return;
  float ch = 1.0f;
  library().cpgqch(&ch);
  library().cpgsch(ch * kMarkerScale);
  library().cpgpt(n, x, y, symbol);
  library().cpgsch(ch);
}

void erry(int n, const float x[], const float y1[], const float y2[], float t) {
  if (tracing()) {
    std::string bars;
    for (int i = 0; i < n; ++i) {
      if (i > 0) bars += ' ';
      bars += num(x[i]) + ',' + num(y1[i]) + ',' + num(y2[i]);
    }
    record("erry", num(n), num(t), bars);
  }
  if (remote() != nullptr) {
    for (int i = 0; i < n; i += kChunk) {
      const auto k = static_cast<std::size_t>(std::min(kChunk, n - i));
      forward(Op::kErry, Floats{x + i, k}, Floats{y1 + i, k}, Floats{y2 + i, k}, t);
    }
    return;
  }
  if (device_open() && n > 0) library().cpgerry(n, x, y1, y2, t);
}

// A point that is not a finite number cannot be placed: the polyline is drawn in pieces around it
// instead of being sent to some arbitrary place.
void line(int n, const float x[], const float y[]) {
  if (tracing()) record("line", num(n), points(n, x, y));
  if (remote() != nullptr) {
    // Pieces overlap by one point, so that the polyline stays joined.
    for (int i = 0; i < n - 1; i += kChunk - 1) {
      const auto k = static_cast<std::size_t>(std::min(kChunk, n - i));
      forward(Op::kLine, Floats{x + i, k}, Floats{y + i, k});
    }
    return;
  }
  if (!device_open()) return;
  int start = 0;
  for (int i = 0; i <= n; ++i) {
    const bool bad = i == n || !std::isfinite(x[i]) || !std::isfinite(y[i]);
    if (!bad) continue;
    if (i - start >= 2) library().cpgline(i - start, x + start, y + start);
    start = i + 1;
  }
}

void circ(float xc, float yc, float radius) {
  if (tracing()) record("circ", num(xc), num(yc), num(radius));
  if (forward(Op::kCirc, xc, yc, radius)) return;
  if (device_open()) library().cpgcirc(xc, yc, radius);
}

void rect(float x1, float x2, float y1, float y2) {
  if (tracing()) record("rect", num(x1), num(x2), num(y1), num(y2));
  if (forward(Op::kRect, x1, x2, y1, y2)) return;
  if (device_open()) library().cpgrect(x1, x2, y1, y2);
}

void sci(int ci) {
  if (tracing()) record("sci", num(ci));
  seam().shadow.ci = ci;
  if (forward(Op::kSci, ci)) return;
  if (!device_open()) return;
  library().cpgsci(ci);
  // The library refuses some indices; remember what is really in force.
  int actual = ci;
  library().cpgqci(&actual);
  seam().devices[seam().selected].ci = actual;
}

void qci(int& ci) {
  if (tracing()) record("qci");
  if (window::Message a; ask_remote(a, Op::kAnswerInt, Op::kQci)) {
    ci = a.ints[0];
    return;
  }
  if (device_open()) {
    library().cpgqci(&ci);
  } else {
    ci = seam().shadow.ci;
  }
}

void qcr(int ci, float& r, float& g, float& b) {
  if (tracing()) record("qcr", num(ci));
  r = g = b = 0.0f;
  if (window::Message a; ask_remote(a, Op::kAnswer3, Op::kQcr, ci)) {
    r = a.floats[0];
    g = a.floats[1];
    b = a.floats[2];
    return;
  }
  if (device_open()) library().cpgqcr(ci, &r, &g, &b);
}

void sls(int ls) {
  if (tracing()) record("sls", num(ls));
  seam().shadow.ls = ls;
  if (forward(Op::kSls, ls)) return;
  if (device_open()) library().cpgsls(ls);
}

void qls(int& ls) {
  if (tracing()) record("qls");
  if (window::Message a; ask_remote(a, Op::kAnswerInt, Op::kQls)) {
    ls = a.ints[0];
    return;
  }
  if (device_open()) {
    library().cpgqls(&ls);
  } else {
    ls = seam().shadow.ls;
  }
}

void slw(int lw) {
  if (tracing()) record("slw", num(lw));
  if (device_open()) library().cpgslw(lw);
}

void sfs(int fs) {
  if (tracing()) record("sfs", num(fs));
  if (forward(Op::kSfs, fs)) return;
  if (device_open()) library().cpgsfs(fs);
}

void bbuf() {
  if (tracing()) record("bbuf");
  if (forward(Op::kBbuf)) return;
  if (device_open()) library().cpgbbuf();
}

void ebuf() {
  if (tracing()) record("ebuf");
  if (forward(Op::kEbuf)) return;
  if (device_open()) library().cpgebuf();
}

void updt() {
  if (tracing()) record("updt");
  if (forward(Op::kUpdt)) return;
  if (device_open()) library().cpgupdt();
}

// The library answers 0 for success. Without a cursor it would still answer at once, leave ch
// alone and return an undefined position, so it is not asked at all then.
bool curs(float& x, float& y, char& ch) {
  if (tracing()) record("curs", num(x), num(y));
  Seam& s = seam();
  if (s.cursor_source) return s.cursor_source(x, y, ch);
  // The window program moves the pointer to the start position first.
  if (remote() != nullptr) {
    window::Message a;
    if (!ask_remote(a, Op::kAnswerCurs, Op::kCurs, x, y) || a.ints[0] == 0) return false;
    x = a.floats[0];
    y = a.floats[1];
    ch = static_cast<char>(a.ints[1]);
    return true;
  }
  if (!device_open() || !has_cursor()) return false;
  char c = ch;
  float cx = x;
  float cy = y;
  if (library().cpgcurs(&cx, &cy, &c) != 0) return false;
  x = cx;
  y = cy;
  ch = c;
  return true;
}

// Markup characters get a backslash so that they show as typed; bytes outside printable 7-bit
// ASCII become '?', since any other byte stops the library drawing on that page.
std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) {
      out += '?';
    } else if (c == '_' || c == '^' || c == '{' || c == '}') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

void set_trace(std::vector<std::string>* sink) { seam().trace = sink; }

void set_cursor_source(CursorSource source) { seam().cursor_source = std::move(source); }

}  // namespace plot::pg
