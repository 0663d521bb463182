// The command line reader: iftcmd (prompt, read, look-up), ftgech (command word), ftfdcd (numbers).
#include "fitpkg/dialogue/command_reader.h"

#include <array>
#include <cmath>

#include "fitpkg/reports/listing_channel.h"
#include "fitpkg/state/fit_state.h"
#include "runtime/layout.h"

namespace fitpkg {

namespace {

// The line given to first_command(), not yet taken by a prompt.
struct FirstCommand {
  Text<kCmdLen> line;
  bool pending = false;
};
FirstCommand first;

// The next command line into cmdlin: the pending first command, shown after the prompt, or a
// line read from the console.
runtime::ReadStatus next_command_line(FitState& st) {
  if (first.pending) {
    first.pending = false;
    st.tinc.cmdlin = first.line;
    runtime::write_layout(st.tin.outunit, "(A)", st.tinc.cmdlin.trimmed());
    return runtime::ReadStatus::kOk;
  }
  const runtime::Target line[] = {std::span<char>(st.tinc.cmdlin.c)};
  return runtime::read_layout(runtime::unit(st.tin.inunit), "(80A1)", line);
}

}  // namespace

void first_command(std::string_view line) {
  first.line.assign(line.substr(0, std::min(line.size(), first.line.size())));
  first.pending = true;
}

int iftcmd(int ncom, std::string_view comm) {
  FitState& st = fit_state();
  for (;;) {
    if (st.prompt.nomenu == 0) {
      runtime::write_layout(st.tin.outunit,
                            "(' TYPE HELP OR OPTION:',' H,R,D,X,Y,V,F,O,P,L,W,C,E,J,S,T,Z')");
    }
    st.prompt.nomenu = 0;
    runtime::write_layout(st.tin.outunit, "(' ',A4,'>',$)", st.tinc.prname);
    st.tinc.cmdlin.assign("");
    flusht(st.tin.outunit);
    const runtime::ReadStatus rs = next_command_line(st);
    // Text fields cannot fail to read; should the console fail, it ends the dialogue like the
    // end of input rather than asking again for ever.
    if (rs != runtime::ReadStatus::kOk) return -1;
    char ch = ftgech();
    if (ch == ';' || ch == ' ') continue;
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    const std::size_t n = std::min(comm.size(), static_cast<std::size_t>(ncom));
    const std::size_t i = comm.substr(0, n).find(ch);
    if (i == std::string_view::npos) {
      runtime::write_layout(st.tin.outunit, "(' COMMAND NOT KNOWN - TYPE H<RETURN> FOR HELP')");
      continue;
    }
    if (ch != 'T' && ch != 'W' && ch != 'Z' && ch != 'R') {
      int ierr = 0;  // unknown characters count as blanks: F looks for its N in cmdlin afterwards
      ftfdcd(st.tin.cmdval, st.tinc.cmdlin.c, ierr);
    }
    return static_cast<int>(i) + 1;
  }
}

char ftgech() {
  auto& c = fit_state().tinc.cmdlin.c;
  constexpr std::size_t kLen = kCmdLen;
  std::size_t k = 0;
  while (k < kLen && c[k] == ' ') ++k;
  if (k == kLen) return ' ';
  if (c[k] == ',') c[k] = ' ';
  const char ch = c[k];
  while (k < kLen && c[k] != ' ' && c[k] != ',') {
    c[k] = ' ';
    ++k;
  }
  if (k < kLen) c[k] = ' ';  // the blank or comma that ended the word
  const auto copy = c;
  c.fill(' ');
  std::size_t to = 0;
  bool seen = false;
  for (std::size_t from = k + 1; from < kLen; ++from) {
    if (!seen && copy[from] == ' ') continue;
    seen = true;
    c[to++] = copy[from];
  }
  return ch;
}

namespace {

constexpr int kBlank = 10, kPoint = 11, kPlus = 12, kMinus = 13, kIllegal = -1;

// Class of a character: its value for a digit, 10..17 for blank . + - D E d e, else illegal.
int char_class(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  static constexpr std::string_view kTable = " .+-DEde";
  const std::size_t i = kTable.find(ch);
  return i == std::string_view::npos ? kIllegal : static_cast<int>(i) + kBlank;
}

// 10**e in single precision by repeated squaring; a negative e squares 1/10.
float power_of_ten(int e) {
  float x = 10.0f;
  float pow = 1.0f;
  unsigned u = 0;
  if (e < 0) {
    u = static_cast<unsigned>(-static_cast<long>(e));
    x = pow / x;
  } else {
    u = static_cast<unsigned>(e);
  }
  while (u != 0) {
    if ((u & 1u) != 0) pow *= x;
    u >>= 1;
    if (u != 0) x *= x;
  }
  return pow;
}

// Integer part of a decoded exponent, cut towards zero. Exponents far outside the float range are
// held at +-1000, which already gives infinity or zero; this keeps the conversion defined.
int exponent_of(float x) {
  if (std::isnan(x)) return 0;
  if (x > 1000.0f) return 1000;
  if (x < -1000.0f) return -1000;
  return static_cast<int>(x);
}

}  // namespace

void ftfdcd(std::span<float> v, std::span<char> line, int& ierr) {
  for (float& x : v) x = 0.0f;
  const bool report = ierr > 0;
  ierr = 0;
  const std::size_t len = std::min<std::size_t>(line.size(), kCmdLen);
  std::array<int, kCmdLen> cls{};
  for (std::size_t i = 0; i < len; ++i) {
    if (line[i] == ',' || line[i] == '\t') line[i] = ' ';
    cls[i] = char_class(line[i]);
    if (cls[i] == kIllegal) {
      ierr = -static_cast<int>(i + 1);
      if (report) {
        runtime::write_layout(runtime::kConsoleOut,
                              "(1X,I2,'TH. CHARACTER (',A1,') NOT ALLOWED - RETYPE LINE')",
                              static_cast<int>(i + 1),
                              std::string_view(&line[i], 1));
        return;
      }
      cls[i] = kBlank;
    }
  }

  std::size_t p = 0;  // columns taken so far
  for (std::size_t n = 0; n < v.size(); ++n) {
    bool started = false;
    float part[2] = {0.0f, 0.0f};  // mantissa, exponent
    float sign[2] = {1.0f, 1.0f};
    int cur = 0;
    bool fraction = false;
    float f = 1.0f;
    while (p < len) {
      const int c = cls[p++];
      if (!started && (c >= 14 || c == kBlank)) continue;  // exponent letters before a number
      started = true;
      if (c <= 9) {
        if (!fraction) {
          part[cur] = part[cur] * 10.0f + static_cast<float>(c);
        } else {
          f = f * 0.1f;
          part[cur] = part[cur] + static_cast<float>(c) * f;
        }
      } else if (c == kPoint) {
        fraction = true;
      } else if (c == kPlus) {
        // a plus sign changes nothing
      } else if (c == kMinus) {
        sign[cur] = -1.0f;
      } else if (c == kBlank) {
        break;
      } else {  // D, E, d, e: the exponent starts
        cur = 1;
        f = 1.0f;
        fraction = false;
      }
    }
    const int e = exponent_of(sign[1] * part[1]);
    v[n] = sign[0] * part[0] * power_of_ten(e);
  }
}

int command_integer(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483520.0f) return 2147483647;
  if (v <= -2147483520.0f) return -2147483647;
  return static_cast<int>(v);
}

}  // namespace fitpkg
