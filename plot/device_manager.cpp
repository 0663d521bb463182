// The plot device manager: eight plot units bound to devices, hardcopy file names, panels,
// colours, printing on close, and the display-server start.
#include "plot/device_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plot/pg.h"
#include "runtime/channel.h"
#include "runtime/counter_file.h"
#include "runtime/exit_status.h"
#include "runtime/interrupt.h"
#include "runtime/layout.h"
#include "runtime/text.h"

namespace plot {

namespace {

constexpr int kUnits = 8;
constexpr std::size_t kDevLen = 30;  // characters of a device text and of a file name

// One plot unit.
struct Unit {
  int irdev = 0;                  // library identifier of the open device; 0: closed
  int iitype = 0;                 // kind code of the last device text classified; kept on close
  runtime::Text<kDevLen> ffname;  // hardcopy file name; blank for windows and closed units
  int lln = 0;                    // significant length of ffname
  std::string written;            // the file the library writes, when its name differs from ffname
  std::string library_type;       // device type handed to the library ("/CPS", "/PNG", ...)
  timespec opened{};              // when the unit was opened (the file system's clock)
  int held = -1;                  // slot of the file held until it is complete (runtime)
};

struct UnitTable {
  std::array<Unit, kUnits> units{};
  int icur = 0;  // current unit, 0: none
};

UnitTable& table() {
  static UnitTable t;
  return t;
}

Unit& unit_entry(int iunit) { return table().units[static_cast<std::size_t>(iunit - 1)]; }

bool valid_unit(int iunit) { return iunit >= 1 && iunit <= kUnits; }

// Default device text of each unit. Unit 1 is the screen: the window of the window program
// (drawwin), which has a cursor and keeps the plot on the screen after the program ends.
constexpr std::string_view kDefscr = "/GW";
std::array<std::string_view, kUnits> defdev = {"", "/CPS", "?", "?", "?", "?", "?", "?"};

// Hardcopy file extensions by kind code 1..8 (the null kind 6 has none). The image kind writes
// PNG: the library has no GIF output, and it numbers the pages of an image file itself, so no "#"
// is left for it.
constexpr std::array<std::string_view, 9> hcext = {
    "", ".ps", ".png", ".hjp", ".ljp", ".tex", "", ".pdf", ".svg"};

// Device types the library spells differently or lacks, and what is asked for instead.
struct TypeMap {
  std::string_view type;
  std::string_view library_type;
};
// The library's PDF is always in colour, as its PostScript is.
constexpr std::array<TypeMap, 5> kTypeMap = {
    {{"VCPS", "VPS"}, {"GIF", "PNG"}, {"VGIF", "PNG"}, {"CPDF", "PDF"}, {"VCPDF", "VPDF"}}};

// The type as handed to the library: the upper-case device text from its "/" on, with the type
// replaced where the library knows it under another name.
std::string library_type_text(std::string_view upper_from_slash) {
  const std::string_view type = runtime::trim_right(upper_from_slash.substr(1));
  for (const TypeMap& m : kTypeMap) {
    if (type == m.type) return "/" + std::string(m.library_type);
  }
  return std::string(upper_from_slash);
}

void warn_invalid(int iunit, std::string_view devtext) {
  std::string msg = "invalid PGPLOT_ZOR_DEV_";
  msg += static_cast<char>('0' + iunit);
  msg += "  ";
  msg += devtext;
  grwarn(msg);
}

// The running number after `old`: a number outside 0..999, or none read (a missing, empty,
// unreadable or non-plain counter file), counts as 0; 999 is followed by 0.
std::int32_t next_hardcopy_number(bool read, std::int32_t old) {
  if (!read || old < 0 || old > 999) old = 0;
  return (old + 1) % 1000;
}

// Next running number from the counter file "sequ.seq", written back as the file's only record
// under the file's lock, so that programs started together in one directory never share a
// number. A failure to write is ignored.
int next_sequence_number() {
  std::int32_t number = 0;
  runtime::take_running_number("sequ.seq", next_hardcopy_number, number);
  return number;
}

// The extension the library gives the file of a device type ("" for types without a file).
std::string library_extension(std::string_view type) {
  const std::string t = grtoup(runtime::trim_right(type));
  if (t == "/PS" || t == "/CPS" || t == "/VPS" || t == "/POSTSCRIPT") return ".ps";
  if (t == "/PDF" || t == "/VPDF") return ".pdf";
  if (t == "/EPS") return ".eps";
  if (t == "/PNG") return ".png";
  if (t == "/SVG") return ".svg";
  return "";
}

// The file the library writes for `file` and a library device type: it appends its own
// extension when the name does not already hold it, in any case ("out.eps" on /CPS becomes
// "out.eps.ps"). Types without a file of their own give the name unchanged.
std::string library_output_name(const std::string& file, std::string_view type) {
  const std::string ext = library_extension(type);
  if (ext.empty()) return file;
  std::string lower = file;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(ext) == std::string::npos ? file + ext : file;
}

// Whether the library writes a file of that type for each page, numbered when there is more
// than one (PNG and SVG: name_0000.png, name_0001.png, ...).
bool numbers_pages(std::string_view type) {
  const std::string ext = library_extension(type);
  return ext == ".png" || ext == ".svg";
}

// Whether `name` ends in `ext`, in any case.
bool ends_with_extension(std::string_view name, std::string_view ext) {
  return !ext.empty() && name.size() > ext.size() &&
         grtoup(name.substr(name.size() - ext.size())) == grtoup(ext);
}

// The file system's clock now: the clock file times are taken from.
timespec file_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// Whether `path` was written at or after `since`.
bool written_since(const std::string& path, const timespec& since) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_mtim.tv_sec > since.tv_sec ||
         (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec);
}

// The numbered page files the library wrote since `since` for a unit whose file is `file` of a
// page-numbering type: the name less its extension, "_", four digits and the extension. Files of
// an earlier run under the same name are older, and are left out.
std::vector<std::string> numbered_pages(const std::string& file,
                                        std::string_view type,
                                        const timespec& since) {
  const std::string ext = library_extension(type);
  const std::string stem =
      ends_with_extension(file, ext) ? file.substr(0, file.size() - ext.size()) : file;
  std::vector<std::string> pages;
  for (int page = 0; page < 10000; ++page) {
    const std::string name = stem + runtime::format_text_args(5, "('_',I4.4)", page) + ext;
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) break;
    if (written_since(name, since)) pages.push_back(name);
  }
  return pages;
}

// Whether the hardcopy file `file`, written by the library for device type `type`, came out
// whole: not empty, and ending in its format's last mark when the format has one (a disk that
// filled up leaves a file cut short). The image type writes a file only for a page drawn, so its
// absence loses nothing; the other types always write one. The null device writes none.
bool hardcopy_complete(const std::string& file, std::string_view type) {
  const std::string ext = library_extension(type);
  if (grtoup(runtime::trim_right(type)) == "/NULL") return true;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return ext == ".png";
  if (!S_ISREG(st.st_mode)) return true;  // a device named as the file: nothing to judge
  if (st.st_size == 0) return false;
  std::string_view mark;
  if (ext == ".ps" || ext == ".eps" || ext == ".pdf") mark = "%%EOF";
  if (ext == ".png") mark = "IEND";
  if (ext == ".svg") mark = "</svg>";
  if (mark.empty()) return true;
  constexpr long kTail = 64;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return false;
  std::string tail(static_cast<std::size_t>(kTail), '\0');
  const long from = st.st_size > kTail ? st.st_size - kTail : 0;
  std::size_t got = 0;
  if (std::fseek(f, from, SEEK_SET) == 0) got = std::fread(tail.data(), 1, tail.size(), f);
  std::fclose(f);
  tail.resize(got);
  return tail.find(mark) != std::string::npos;
}

// True when the library will be able to write the file: the library itself notices a bad
// directory only when the file is closed, after the whole plot is lost.
bool file_writable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return !S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK) == 0;
  }
  const std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) dir = "/";
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Takes the name `path` for a plot file the library is about to write. A name held by a
// symbolic link is refused: in a directory shared with others a link may have been planted
// there to have the plot written through it, or its target created. A file the library creates
// as soon as the device opens (PostScript, PDF) is created here first, exclusively, so that no
// link can be put in its place between this check and the library's opening; `created` tells
// whether it was. A name that cannot be looked at is left to the writable-place check.
bool claim_plot_file(const std::string& path, std::string_view type, bool& created) {
  created = false;
  const std::string ext = library_extension(type);
  const bool created_at_open = ext == ".ps" || ext == ".pdf";
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return !S_ISLNK(st.st_mode);
    if (errno != ENOENT || !created_at_open) return true;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      created = true;
      return true;
    }
    if (errno != EEXIST) return true;  // something came there meanwhile: look again
  }
  return false;
}

// The text quoted for the shell, so that a file name is passed as one word whatever it holds.
std::string shell_quote(std::string_view text) {
  std::string q = "'";
  for (const char c : text) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Runs a command line through the shell and waits for it; console output written so far goes
// out first so that the lines stay in order. Returns the command's exit status (128 + the signal
// number when a signal ended it, -1 when no shell could be run); 127 is a command not found.
int run_command(const std::string& command) {
  runtime::flush_all();
  std::fflush(nullptr);
  const int raw = std::system(command.c_str());
  if (raw == -1) return -1;
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// A display-server name goes into a shell command line: only letters, digits, ".", "_" and "-"
// are let through, so that it can never be read as anything but one word.
bool plain_server_name(std::string_view name) {
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Panel count from PGPLOT_ZOR_PPAGE: an integer read free-form; anything else, or a count below
// 1, keeps one panel.
int panel_count() {
  std::string value;
  if (!grgenv("ZOR_PPAGE", value)) return 1;
  value = value.substr(0, 10);
  std::int32_t n = 1;
  const runtime::Target t[] = {&n};
  if (runtime::read_list_text(value, t) != runtime::ReadStatus::kOk || n < 1) return 1;
  return n;
}

}  // namespace

// Classifies the type text of a device (the characters after its "/", upper case, at most 8).
// Every test that matches overrides the earlier ones, so the last match wins: "CGW" first
// matches "GW", then "CGW".
int kind_code(std::string_view type) {
  type = type.substr(0, 8);
  const auto has = [type](std::string_view s) { return type.find(s) != std::string_view::npos; };
  int code = 0;
  if (has("PS")) code = 1;
  if (has("GI")) code = 2;
  if (has("HJ")) code = 3;
  if (has("LJ")) code = 4;
  if (has("LA")) code = 5;
  if (has("NU")) code = 6;
  if (has("PDF")) code = 7;
  if (has("SVG")) code = 8;
  if (has("PNG")) code = 2;
  if (has("XD")) code = 11;
  if (has("XS")) code = 12;
  if (has("XW")) code = 13;
  if (!type.empty() && type.front() == 'W') code = 14;
  if (has("GW")) code = 15;
  if (has("CGW")) code = 23;
  if (has("TEK")) code = 21;
  if (has("TK4")) code = 21;
  if (has("KR")) code = 21;
  if (has("XTK")) code = 21;
  if (has("MS")) code = 22;
  return code;
}

// Opens unit iunit on the device named by PGPLOT_ZOR_DEV_<iunit>, or the unit's default.
// Hardcopy devices get a file name (from the device text, else fname, else "pgplot"; a "#" asks
// for a running number), a writable-place check, and the panel division; window devices get
// white background and black foreground where their kind asks for it, no page prompt and a
// cleared first page. On success the unit is current and its device selected.
void pgnopn(int iunit, std::string_view fname, int& ierr) {
  if (!valid_unit(iunit)) {
    grwarn(runtime::format_text_args(80, "(' invalid device(',I3,') for PGPLOT_ZOR_DEV_')", iunit));
    ierr = -1;
    return;
  }
  defdev[0] = kDefscr;
  ierr = 0;
  Unit& u = unit_entry(iunit);
  if (u.irdev != 0) {
    grwarn("PGNOPN Device already open");
    ierr = -1;
    return;
  }

  const char digit = static_cast<char>('0' + iunit);
  std::string env;
  runtime::Text<kDevLen> devtext;
  std::size_t devlen = 0;
  if (grgenv(std::string("ZOR_DEV_") + digit, env)) {
    devtext.assign(env);
    devlen = devtext.trimmed().size();
  } else {
    const std::string_view def = defdev[static_cast<std::size_t>(iunit - 1)];
    devtext.assign(def);
    devlen = runtime::length_to_first_blank(devtext.view());
  }
  const std::string_view typed = devtext.view().substr(0, devlen);

  int code = 0;
  if (devtext.trimmed() == "?") {
    // The library would read the device from the console, and would ask for ever when the
    // console is not a terminal.
    if (::isatty(STDIN_FILENO) != 1) {
      warn_invalid(iunit, typed);
      ierr = -1;
      return;
    }
  } else {
    const std::string upper = grtoup(devtext.view());
    const int panels = panel_count();
    const std::size_t slash = upper.substr(0, devlen).find('/');
    if (slash == std::string::npos) {
      warn_invalid(iunit, typed);
      ierr = -1;
      return;
    }
    code = kind_code(upper.substr(slash + 1, 8));
    u.iitype = code;
    if (code == 0) {
      warn_invalid(iunit, typed);
      ierr = -1;
      return;
    }

    if (code <= 10) {
      // The name: the device text before its "/" as typed, else fname, else "pgplot".
      runtime::Text<kDevLen> name;
      int length = 0;
      if (slash > 0) {
        name.assign(devtext.view().substr(0, slash));
        length = static_cast<int>(slash);
      } else {
        name.assign(fname);
        const std::size_t blank = name.view().find(' ');
        length = blank == std::string_view::npos ? -1 : static_cast<int>(blank);
        if (length <= 0) {
          name.assign("pgplot");
          length = 6;
        }
      }
      std::string file(name.view().substr(0, static_cast<std::size_t>(length)));
      if (name.view().find('.') == std::string_view::npos) {
        if (name.view().find('#') != std::string_view::npos) {
          const std::string stem = file.substr(0, file.size() - 1);
          const int number = next_sequence_number();
          file = runtime::format_text_args(
              stem.size() + 3, "(A,I3.3)", std::string_view(stem), number);
        }
        if (static_cast<std::size_t>(code) < hcext.size()) {
          file += hcext[static_cast<std::size_t>(code)];
        }
      }
      const std::string type =
          library_type_text(std::string_view(upper).substr(slash, devlen - slash));
      // A type that numbers its pages gets the name without its own extension: given the
      // extension, the library cuts the name at its first "." to number the pages, directories
      // included; without it, one page still gets the extension and more pages are numbered.
      const std::string ext = library_extension(type);
      const bool strip = numbers_pages(type) && ends_with_extension(file, ext);
      const std::string handed = (strip ? file.substr(0, file.size() - ext.size()) : file) + type;
      // The library writes to the text before the last "/" of what it is handed.
      const bool writes_file = runtime::trim_right(type) != "/NULL";
      // The library writes to the text before the last "/" of what it is handed, with its own
      // extension added when that text lacks it.
      const std::size_t last = handed.rfind('/');
      const std::string target =
          library_output_name(handed.substr(0, last), std::string_view(handed).substr(last));
      // A name that does not fit the unit's 30-character file name could not be reported or
      // printed under its own name: refuse it like an unwritable one.
      const bool fits = file.size() <= kDevLen;
      bool created = false;
      const bool place_ok =
          fits && (!writes_file || (file_writable(target) &&
                                    claim_plot_file(target, std::string_view(type), created)));
      // Until it is closed the file is incomplete (empty, or not there at all): a signal that
      // ends the program meanwhile removes it rather than leave it so.
      u.held = place_ok && writes_file ? runtime::hold_file(target) : -1;
      u.opened = file_clock();
      const int id = place_ok ? pg::open(handed) : 0;
      if (id <= 0) {
        runtime::release_file(u.held);
        u.held = -1;
        if (created) ::unlink(target.c_str());
        grwarn("Filename is " + handed);
        warn_invalid(iunit, typed);
        ierr = -1;
        return;
      }
      pg::subp(1, panels);
      if (code == 2) {
        pg::scr(0, 1.0f, 1.0f, 1.0f);
        pg::scr(1, 0.0f, 0.0f, 0.0f);
      }
      u.irdev = id;
      u.ffname.assign(file);
      u.lln = static_cast<int>(file.size());
      u.written = writes_file && target != file ? target : std::string();
      u.library_type = std::string(runtime::trim_right(type));
      table().icur = iunit;
      return;
    }

    if (code == 11) {
      int jerr = 0;
      pgrunx(std::string_view(devtext.view()).substr(0, slash), jerr);
      if (jerr != 0) {
        warn_invalid(iunit, typed);
        ierr = -1;
        return;
      }
    }
  }

  // Window devices (and a device chosen at the terminal): the text as typed. Trailing blanks
  // mean nothing to the device and are not handed on.
  const int id = pg::open(runtime::trim_right(devtext.view()));
  if (id <= 0) {
    warn_invalid(iunit, typed);
    ierr = -1;
    return;
  }
  if (code >= 11 && code <= 20) {
    pg::scr(0, 1.0f, 1.0f, 1.0f);
    pg::scr(1, 0.0f, 0.0f, 0.0f);
  }
  pg::ask(false);
  pg::page();
  u.irdev = id;
  u.ffname.assign("");
  u.lln = 0;
  table().icur = iunit;
}

// Makes unit iunit current and selects its device. The selection counts only when the library's
// selected device really changed.
void pgnsel(int iunit, int& iprev, int& ierr) {
  UnitTable& t = table();
  ierr = 0;
  iprev = t.icur;
  if (valid_unit(iunit) && unit_entry(iunit).irdev != 0) {
    if (iunit == t.icur) return;
    const int before = pg::query_id();
    pg::select(unit_entry(iunit).irdev);
    const int after = pg::query_id();
    if (after != before) {
      t.icur = iunit;
      return;
    }
  }
  ierr = -1;
  grwarn(runtime::format_text_args(80, "('PGNSEL - trying to select unopened unit',I4)", iunit));
}

namespace {

// A hardcopy file completed by closing its unit: it is reported and, when PGPLOT_ZOR_PRINT_CMD
// names a command and the file exists, handed to that command. A file cut short (a full disk)
// is not a plot: it is said so and never printed.
void report_closed_file(const std::string& file, std::string_view library_type) {
  grwarn(" Closing file " + file);
  if (!hardcopy_complete(file, library_type)) {
    grwarn(" Hardcopy file " + file + " is empty or incomplete");
    runtime::note_lost_work();
    return;
  }
  std::string command;
  if (!grgenv("ZOR_PRINT_CMD", command)) return;
  command = command.substr(0, 60);
  if (!file_exists(file)) return;
  // The command is the user's own and runs as given; the file name is quoted so that it stays
  // one word for the shell.
  const int status =
      run_command(std::string(runtime::trim_right(command)) + " " + shell_quote(file));
  grwarn(" Printing " + file);
  if (status != 0) {
    grwarn(runtime::format_text_args(80, "(' Print command failed, status ',I0)", status));
    runtime::note_lost_work();
  }
}

}  // namespace

// Closes unit iunit if it is open. A hardcopy file is complete only now: it is reported and
// printed (report_closed_file), every numbered page file of a type that numbers its pages. The
// current unit stays current when another unit was closed.
void pgnend(int iunit) {
  if (!valid_unit(iunit)) return;
  UnitTable& t = table();
  Unit& u = unit_entry(iunit);
  if (u.irdev == 0) return;
  if (iunit != t.icur) pg::select(u.irdev);
  const runtime::Text<kDevLen> noted = u.ffname;
  pg::close();
  runtime::release_file(u.held);
  u.held = -1;
  // The library chose its own extension: the file takes the name it is reported and printed by.
  if (!u.written.empty() && file_exists(u.written)) {
    std::rename(u.written.c_str(), noted.str().c_str());
  }
  const std::string library_type = u.library_type;
  const timespec opened = u.opened;
  u.written.clear();
  u.library_type.clear();
  u.ffname.assign("");
  u.irdev = 0;
  if (t.icur != 0) {
    if (t.icur != iunit && unit_entry(t.icur).irdev != 0) {
      pg::select(unit_entry(t.icur).irdev);
    } else {
      t.icur = 0;
    }
  }
  if (noted.blank()) return;
  // A type that numbers its pages wrote its file for one page, or numbered files for more: each
  // file written is reported and printed.
  std::vector<std::string> files{noted.str()};
  if (numbers_pages(library_type) && !written_since(files.front(), opened)) {
    std::vector<std::string> pages = numbered_pages(files.front(), library_type, opened);
    if (!pages.empty()) files = std::move(pages);
  }
  for (const std::string& file : files) report_closed_file(file, library_type);
}

void pgtktr(int iunit, int& itek) {
  itek = 0;
  if (!valid_unit(iunit)) return;
  const int code = unit_entry(iunit).iitype;
  if (code >= 20 && code <= 30) itek = 1;
}

void pgqnop(int iunit, int& iopen) {
  iopen = valid_unit(iunit) && unit_entry(iunit).irdev != 0 ? 1 : 0;
}

// Starts the display server with the command in PGPLOT_ZOR_PGRUNFIGDISP, detached, passing the
// server's identifier in a 10-character option text. A name that is not a plain word (letters,
// digits, ".", "_", "-") is refused before anything runs.
void pgrunx(std::string_view name, int& ierr) {
  ierr = -1;
  if (!plain_server_name(name)) return;
  std::string command;
  if (!grgenv("ZOR_PGRUNFIGDISP", command)) {
    grwarn("please setenv or DEFine PGPLOT_ZOR_PGRUNFIGDISP");
    return;
  }
  command = command.substr(0, 100);
  runtime::Text<10> option;
  if (!name.empty()) option.assign(" -id " + std::string(name) + " ");
  run_command(std::string(runtime::trim_right(command)) + std::string(option.view()) + " &");
  ierr = 0;
}

// Only unit 1 defaults to a window device; a device variable the user set is the user's choice
// and gets no advice.
std::string_view no_display_advice(int iunit) {
  std::string env;
  if (iunit != 1 || grgenv("ZOR_DEV_1", env)) return {};
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr &&
      std::string_view(display).find_first_not_of(' ') != std::string_view::npos) {
    return {};
  }
  return "No display: set PGPLOT_ZOR_DEV_1=/NULL to run without screen plots, or a file device "
         "such as PGPLOT_ZOR_DEV_1=/PDF (plots in pgplot.pdf)";
}

bool grgenv(std::string_view name, std::string& value) {
  const std::string full = "PGPLOT_" + std::string(name);
  const char* v = std::getenv(full.c_str());
  value.clear();
  if (v == nullptr) return false;
  value = v;
  if (value.find_first_not_of(' ') == std::string::npos) {
    value.clear();
    return false;
  }
  return true;
}

void grwarn(std::string_view message) {
  runtime::write_layout(runtime::kConsoleOut, "(' %PGPLOT, ',A)", runtime::trim_right(message));
}

std::string grtoup(std::string_view text) {
  std::string up(text);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

void reset_device_manager() {
  UnitTable& t = table();
  for (Unit& u : t.units) {
    if (u.irdev != 0) {
      pg::select(u.irdev);
      pg::close();
    }
    runtime::release_file(u.held);
  }
  t = UnitTable{};
}

}  // namespace plot
