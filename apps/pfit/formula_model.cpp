// The formula model: the formula checked token by token, compiled by LuaJIT, run in a sandbox.
#include "apps/pfit/formula_model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <lua.hpp>
#include <unordered_map>

#include "apps/pfit/formula_derivatives.h"

namespace pfit {

namespace {

// Parameters held in locals of the compiled loop; LuaJIT allows about 200 locals a function.
constexpr std::size_t kLocalParameters = 150;

// A function of the formula language and its number of arguments (0: any number, at least one).
struct Function {
  std::string_view name;
  int arity;
};
constexpr std::array<Function, 21> kFunctions = {{
    {"exp", 1},   {"log", 1},     {"log10", 1},  {"sqrt", 1}, {"sin", 1},   {"cos", 1},
    {"tan", 1},   {"asin", 1},    {"acos", 1},   {"atan", 1}, {"sinh", 1},  {"cosh", 1},
    {"tanh", 1},  {"abs", 1},     {"min", 0},    {"max", 0},  {"floor", 1}, {"ceil", 1},
    {"gauss", 4}, {"lorentz", 4}, {"pvoigt", 5},
}};
constexpr std::string_view kConstant = "pi";

constexpr std::array<std::string_view, 22> kKeywords = {
    "and",      "break",  "do",   "else", "elseif", "end",  "false", "for",
    "function", "goto",   "if",   "in",   "local",  "nil",  "not",   "or",
    "repeat",   "return", "then", "true", "until",  "while"};

const Function* find_function(std::string_view name) {
  for (const Function& f : kFunctions) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool is_keyword(std::string_view name) {
  return std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end();
}

// The trusted part, run with the full library: the sandbox's names, the built-in peaks and the
// wrappers that hand the arrays to a compiled loop as typed pointers, in double and in single
// precision.
constexpr std::string_view kTrusted = R"lua(
local ffi = require("ffi")
local math = math
local log = math.log
local env = {}
for _, k in ipairs({"log", "log10", "sqrt", "sin", "cos", "tan", "asin", "acos", "atan",
                    "sinh", "cosh", "tanh", "abs", "min", "max", "floor", "ceil"}) do
  env[k] = math[k]
end
-- exp as the C library computes it, but without calling it where the result is 0 anyway: the
-- library's underflow path is slow, and a peak's tails underflow at most points of a pattern.
local math_exp = math.exp
local function exp(t)
  if t < -745.2 then return 0 end
  return math_exp(t)
end
env.exp = exp
env.pi = math.pi
function env.gauss(x, h, c, s)
  local t = (x - c) / s
  return h * exp(-0.5 * t * t)
end
function env.lorentz(x, h, c, w)
  local t = (x - c) / w
  return h / (1 + t * t)
end
local ln2 = log(2)
function env.pvoigt(x, h, c, w, eta)
  local t = (x - c) / w
  local t2 = t * t
  return h * (eta / (1 + t2) + (1 - eta) * exp(-ln2 * t2))
end
-- A wrapper hands the arrays to a compiled loop as typed pointers of one precision.
local cast = ffi.cast
-- A formula cut into several loops sums its terms in a double array of its own, grown with
-- the number of points, whatever the precision of the values.
local function wrapper(const_pointer, pointer)
  const_pointer, pointer = ffi.typeof(const_pointer), ffi.typeof(pointer)
  return function(loop)
    local w, points = nil, 0
    return function(p, x, yc, n)
      if n > points then
        w, points = ffi.new("double[?]", n), n
      end
      loop(cast(const_pointer, p), cast(const_pointer, x), cast(pointer, yc), n, w)
    end
  end
end
-- The loops of the values and derivatives get the Jacobian, a scratch array of their own for
-- the shared values that do not fit into locals, and an array of `columns` values per point
-- for those that a later loop needs, grown with the number of points.
local const_double, double = ffi.typeof("const double *"), ffi.typeof("double *")
local function jacobian_wrapper(loop, scratch, columns)
  local m = ffi.new("double[?]", scratch + 1)
  local w, points = ffi.new("double[1]"), 0
  return function(p, x, yc, jac, n)
    if columns > 0 and n > points then
      w, points = ffi.new("double[?]", columns * n), n
    end
    loop(cast(const_double, p), cast(const_double, x), cast(double, yc), cast(double, jac), n, m,
         w)
  end
end
return env, wrapper("const double *", "double *"), wrapper("const float *", "float *"),
       jacobian_wrapper
)lua";

using Kind = TokenKind;
using Token = FormulaToken;

std::string at(std::size_t pos, std::string_view reason) {
  return "formula error at position " + std::to_string(pos) + ": " + std::string(reason);
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Splits text into tokens; false with error set at the first character that cannot start one.
bool scan(std::string_view text, std::vector<Token>& tokens, std::string& error) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const std::size_t pos = i + 1;
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0 ||
               (c == '.' && i + 1 < text.size() &&
                std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0)) {
      std::size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) != 0) ++j;
      if (j < text.size() && text[j] == '.') ++j;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) != 0) ++j;
      if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])) != 0) {
          j = k;
          while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) != 0) ++j;
        }
      }
      if (j < text.size() && (name_char(text[j]) || text[j] == '.')) {
        error = at(pos, "malformed number");
        return false;
      }
      tokens.push_back({Kind::kNumber, std::string(text.substr(i, j - i)), pos});
      i = j;
    } else if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_') {
      std::size_t j = i;
      while (j < text.size() && name_char(text[j])) ++j;
      tokens.push_back({Kind::kName, std::string(text.substr(i, j - i)), pos});
      i = j;
    } else if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      tokens.push_back({Kind::kOperator, "^", pos});
      i += 2;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      error = at(pos, "'--' would start a comment; write '- (-a)'");
      return false;
    } else if (c == '+' || c == '-' || c == '*' || c == '/' || c == '^') {
      tokens.push_back({Kind::kOperator, std::string(1, c), pos});
      ++i;
    } else if (c == '(' || c == ')' || c == ',') {
      const Kind kind = c == '(' ? Kind::kOpen : c == ')' ? Kind::kClose : Kind::kComma;
      tokens.push_back({kind, std::string(1, c), pos});
      ++i;
    } else {
      const bool printable = std::isprint(static_cast<unsigned char>(c)) != 0;
      error = at(pos,
                 printable ? "character '" + std::string(1, c) + "' is not allowed in a formula"
                           : std::string("a character that is not allowed in a formula"));
      return false;
    }
  }
  if (tokens.empty()) {
    error = at(1, "the formula is empty");
    return false;
  }
  return true;
}

// An open parenthesis and what it belongs to.
struct Open {
  const Function* call;  // nullptr: grouping
  std::size_t pos;       // of the function name, or of the parenthesis
  int commas;
  bool empty;                 // nothing inside yet
  int peak = -1;              // a built-in peak: its entry in the peaks found
  std::size_t arg_start = 0;  // the first token of the argument being read
};

bool is_peak(std::string_view name) {
  return name == "gauss" || name == "lorentz" || name == "pvoigt";
}

// The name of the language (x, pi or a function) that name differs from only in case; empty
// when there is none.
std::string_view case_variant(std::string_view name) {
  auto same = [name](std::string_view known) {
    return known.size() == name.size() && known != name &&
           std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  if (same("x")) return "x";
  if (same(kConstant)) return kConstant;
  for (const Function& f : kFunctions) {
    if (same(f.name)) return f.name;
  }
  return {};
}

// What check finds in a formula besides its parameters.
struct Findings {
  std::vector<std::string> names;
  bool uses_x = false;
  std::vector<std::string> functions;  // the functions and constants used, each once
  std::vector<std::string> warnings;
  std::vector<PeakCall> peaks;
};

// Argument arg (0 is x) of a peak, tokens [first, end): the parameter it is when it is one name
// alone, a leading '+' allowed.
void note_peak_argument(
    const std::vector<Token>& tokens, std::size_t first, std::size_t end, int arg, PeakCall& peak) {
  if (first < end && tokens[first].kind == Kind::kOperator && tokens[first].text == "+") ++first;
  if (first + 1 != end || tokens[first].parameter < 0) return;
  const int index = tokens[first].parameter;
  switch (arg) {
    case 1:
      peak.height = index;
      break;
    case 2:
      peak.centre = index;
      break;
    case 3:
      peak.width = index;
      break;
    case 4:
      peak.shape = index;
      break;
    default:
      break;
  }
}

// Checks what the scanner alone can see: names, calls and their arguments, parentheses and
// commas. Numbers the parameters and marks each token that is one. Everything else (an operator
// without an operand) is left to the compiler, whose message then names the place.
bool check(std::vector<Token>& tokens, Findings& found, std::string& error) {
  std::vector<Open> stack;
  std::unordered_map<std::string, int> index;  // of each parameter name
  auto use_function = [&found](const std::string& n) {
    if (std::find(found.functions.begin(), found.functions.end(), n) == found.functions.end()) {
      found.functions.push_back(n);
    }
  };
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    Token& t = tokens[k];
    const bool next_open = k + 1 < tokens.size() && tokens[k + 1].kind == Kind::kOpen;
    if (!stack.empty() && t.kind != Kind::kClose) stack.back().empty = false;
    switch (t.kind) {
      case Kind::kName: {
        const std::string& n = t.text;
        if (is_keyword(n)) {
          error = at(t.pos, "'" + n + "' is a keyword, not allowed in a formula");
          return false;
        }
        if (n[0] == '_') {
          error = at(t.pos, "a name may not start with '_'");
          return false;
        }
        if (const Function* f = find_function(n)) {
          if (!next_open) {
            error = at(t.pos, "function '" + n + "' needs its arguments in parentheses");
            return false;
          }
          use_function(n);
          Open call{f, t.pos, 0, true};
          if (is_peak(n)) {
            call.peak = static_cast<int>(found.peaks.size());
            found.peaks.push_back({n});
          }
          ++k;  // the parenthesis belongs to the call
          call.arg_start = k + 1;
          stack.push_back(call);
          break;
        }
        const std::string_view variant = case_variant(n);
        if (next_open) {
          std::string reason = "unknown function '" + n + "'";
          if (find_function(variant) != nullptr) {
            reason += " (did you mean '" + std::string(variant) + "'?)";
          }
          error = at(t.pos, reason);
          return false;
        }
        if (n == kConstant) {
          use_function(n);
          break;
        }
        if (n == "x") {
          found.uses_x = true;
          break;
        }
        const auto [it, added] = index.emplace(n, static_cast<int>(found.names.size()));
        if (added) {
          found.names.push_back(n);
          if (!variant.empty()) {
            found.warnings.push_back("'" + n + "' is taken as a parameter; did you mean '" +
                                     std::string(variant) + "'?");
          }
        }
        t.parameter = it->second;
        break;
      }
      case Kind::kOpen: {
        // A parenthesis after a value would call it.
        if (k > 0 && (tokens[k - 1].kind == Kind::kNumber || tokens[k - 1].kind == Kind::kClose)) {
          error = at(t.pos, "'(' after a value: an operator is missing");
          return false;
        }
        stack.push_back({nullptr, t.pos, 0, true});
        break;
      }
      case Kind::kClose: {
        if (stack.empty()) {
          error = at(t.pos, "')' without its '('");
          return false;
        }
        const Open o = stack.back();
        stack.pop_back();
        if (o.call != nullptr) {
          const int args = o.empty ? 0 : o.commas + 1;
          const bool ok = o.call->arity == 0 ? args >= 1 : args == o.call->arity;
          if (!ok) {
            const std::string want = o.call->arity == 0
                                         ? "at least 1 argument"
                                         : std::to_string(o.call->arity) +
                                               (o.call->arity == 1 ? " argument" : " arguments");
            error = at(o.pos,
                       "function '" + std::string(o.call->name) + "' takes " + want + ", not " +
                           std::to_string(args));
            return false;
          }
          if (o.peak >= 0) {
            note_peak_argument(
                tokens, o.arg_start, k, o.commas, found.peaks[static_cast<std::size_t>(o.peak)]);
          }
        }
        break;
      }
      case Kind::kComma: {
        if (stack.empty() || stack.back().call == nullptr) {
          error = at(t.pos, "',' outside the arguments of a function");
          return false;
        }
        Open& o = stack.back();
        if (o.peak >= 0) {
          note_peak_argument(
              tokens, o.arg_start, k, o.commas, found.peaks[static_cast<std::size_t>(o.peak)]);
        }
        ++o.commas;
        o.arg_start = k + 1;
        break;
      }
      case Kind::kNumber:
      case Kind::kOperator:
        break;
    }
  }
  if (!stack.empty()) {
    // A call is named by its function, which is where its position points.
    const Open& o = stack.back();
    error =
        at(o.pos, "'" + std::string(o.call != nullptr ? o.call->name : "") + "(' is never closed");
    return false;
  }
  return true;
}

// One line of the compiled loop's source: the formula's character where its token starts, and
// the parameter name the token stands for (written there as an element of _p).
struct SourceLine {
  std::size_t pos = 0;  // 0: no token; the largest size_t: the end of the formula
  std::string_view parameter;
};

// The compiled loop's source. Every token of the formula starts a line of its own (a parenthesis
// stays on the line before it, as a call must), so the compiler's line number names the token
// where it stopped. The first kLocalParameters parameters are locals _qk read before the loop;
// any further one is read as _p[k] where it is used, as more locals would run into the
// compiler's bound on them. False with error when a name would reach the source
// that is not one of the language's own (x, pi and the functions): no name starting with '_'
// ever does, whatever let it through before.
bool loop_source(const std::vector<Token>& tokens,
                 const Findings& found,
                 std::string& src,
                 std::vector<SourceLine>& lines,
                 std::string& error) {
  src.clear();
  lines.assign(2, {});  // lines are 1-based; line 1 holds no token
  auto end_line = [&](std::size_t pos, std::string_view parameter) {
    src += '\n';
    lines.push_back({pos, parameter});
  };
  for (const std::string& f : found.functions) {
    src += "local " + f + " = " + f;
    end_line(0, {});
  }
  // The first parameters are read into locals before the loop: read as _p[k] inside it, each
  // would be loaded again at every point, as the compiler cannot tell the arrays apart.
  const std::size_t in_locals = std::min(found.names.size(), kLocalParameters);
  src += "return function(_p, _x, _yc, _n)";
  if (in_locals > 0) {
    std::string names, reads;
    for (std::size_t k = 0; k < in_locals; ++k) {
      names += (k > 0 ? ", _q" : "_q") + std::to_string(k);
      reads += (k > 0 ? ", _p[" : "_p[") + std::to_string(k) + "]";
    }
    src += " local " + names + " = " + reads;
  }
  src += " for _i = 0, _n - 1 do local x = _x[_i] _yc[_i] = (";
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    std::string_view parameter;
    std::string text = t.text;
    // A '+' where an operand begins is a unary plus, which the compiler lacks: it is left out.
    const Kind before = k == 0 ? Kind::kOpen : tokens[k - 1].kind;
    if (t.kind == Kind::kOperator && t.text == "+" &&
        (before == Kind::kOpen || before == Kind::kComma || before == Kind::kOperator)) {
      text.clear();
    }
    if (t.kind == Kind::kName) {
      if (t.parameter >= 0) {
        parameter = found.names[static_cast<std::size_t>(t.parameter)];
        const auto index = static_cast<std::size_t>(t.parameter);
        text = index < kLocalParameters ? "_q" + std::to_string(index)
                                        : "_p[" + std::to_string(index) + "]";
      } else if (t.text[0] == '_' ||
                 (t.text != "x" && t.text != kConstant && find_function(t.text) == nullptr)) {
        error = at(t.pos,
                   t.text[0] == '_' ? "a name may not start with '_'"
                                    : "name '" + t.text + "' cannot be compiled");
        return false;
      }
    }
    if (t.kind != Kind::kOpen) end_line(t.pos, parameter);
    src += text;
  }
  end_line(std::numeric_limits<std::size_t>::max(), {});  // the end of the formula
  src += ") end end";
  return true;
}

// A formula with many parameters as several loops, for a formula that compiles as one (the one
// loop names the place of any error). The compiler keeps every local of a loop in registers
// and gives up on a loop that holds too many (its trace then runs uncompiled, many times
// slower), so a sum at the top of the formula is cut between its terms into loops of at most
// kChunkParameters parameters each, every loop reading its own parameters into locals. The
// first loop writes its share of the sum into the double array _w, the next ones add their
// terms to it in the formula's order and the last one stores the value: the same operations,
// in the same order, as the one loop. Empty when the formula is one piece.
constexpr std::size_t kChunkParameters = 40;

std::string chunked_loop_source(const std::vector<Token>& tokens, const Findings& found) {
  // The places where the top-level sum may be cut: a binary + or - outside any parentheses.
  std::vector<std::size_t> cuts;
  int depth = 0;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.kind == Kind::kOpen) ++depth;
    if (t.kind == Kind::kClose) --depth;
    if (depth == 0 && k > 0 && t.kind == Kind::kOperator && (t.text == "+" || t.text == "-")) {
      const Kind before = tokens[k - 1].kind;
      if (before == Kind::kNumber || before == Kind::kName || before == Kind::kClose) {
        cuts.push_back(k);
      }
    }
  }
  // The pieces: runs of terms with at most kChunkParameters parameters.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;  // token ranges [first, last)
  std::vector<std::vector<int>> uses;                        // the parameters of each piece
  std::size_t first = 0;
  std::vector<int> used;
  auto term_end = [&](std::size_t c) { return c < cuts.size() ? cuts[c] : tokens.size(); };
  std::size_t start = 0;
  for (std::size_t c = 0; c <= cuts.size(); ++c) {
    std::vector<int> with = used;
    for (std::size_t k = start; k < term_end(c); ++k) {
      const int q = tokens[k].parameter;
      if (q >= 0 && std::find(with.begin(), with.end(), q) == with.end()) with.push_back(q);
    }
    if (with.size() > kChunkParameters && start > first) {
      pieces.emplace_back(first, start);
      uses.push_back(used);
      first = start;
      with.clear();
      for (std::size_t k = start; k < term_end(c); ++k) {
        const int q = tokens[k].parameter;
        if (q >= 0 && std::find(with.begin(), with.end(), q) == with.end()) with.push_back(q);
      }
    }
    used = std::move(with);
    start = term_end(c);
  }
  pieces.emplace_back(first, tokens.size());
  uses.push_back(used);
  if (pieces.size() < 2) return {};

  std::string src;
  for (const std::string& f : found.functions) src += "local " + f + " = " + f + "\n";
  src += "return function(_p, _x, _yc, _n, _w)\n";
  for (std::size_t c = 0; c < pieces.size(); ++c) {
    std::vector<int>& q = uses[c];
    std::sort(q.begin(), q.end());
    const std::size_t in_locals = std::min(q.size(), kLocalParameters);
    src += "do\n";
    if (in_locals > 0) {
      std::string names, reads;
      for (std::size_t k = 0; k < in_locals; ++k) {
        names += (k > 0 ? ", _q" : "_q") + std::to_string(q[k]);
        reads += (k > 0 ? ", _p[" : "_p[") + std::to_string(q[k]) + "]";
      }
      src += "local " + names + " = " + reads + "\n";
    }
    const bool last = c + 1 == pieces.size();
    src += "for _i = 0, _n - 1 do local x = _x[_i] ";
    src += last ? "_yc[_i] = " : "_w[_i] = ";
    src += c == 0 ? "(" : "_w[_i]";
    for (std::size_t k = pieces[c].first; k < pieces[c].second; ++k) {
      const Token& t = tokens[k];
      std::string text = t.text;
      const Kind before = k == 0 ? Kind::kOpen : tokens[k - 1].kind;
      if (t.kind == Kind::kOperator && t.text == "+" &&
          (before == Kind::kOpen || before == Kind::kComma || before == Kind::kOperator)) {
        text.clear();
      }
      if (t.kind == Kind::kName && t.parameter >= 0) {
        const int index = t.parameter;
        const bool local = std::find(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(in_locals),
                                     index) != q.begin() + static_cast<std::ptrdiff_t>(in_locals);
        text = local ? "_q" + std::to_string(index) : "_p[" + std::to_string(index) + "]";
      }
      src += (t.kind == Kind::kOpen ? "" : " ") + text;
    }
    src += c == 0 ? ")" : "";
    src += " end\nend\n";
  }
  src += "end\n";
  return src;
}

// "formula:LINE: reason" from the compiler into one line naming the formula's position.
std::string compile_error(std::string_view message,
                          const std::vector<SourceLine>& lines,
                          std::size_t text_size) {
  std::string_view m = message;
  constexpr std::string_view kChunk = "formula:";
  std::size_t line = 0;
  if (m.substr(0, kChunk.size()) == kChunk) {
    m.remove_prefix(kChunk.size());
    std::size_t k = 0;
    while (k < m.size() && std::isdigit(static_cast<unsigned char>(m[k])) != 0) {
      line = line * 10 + static_cast<std::size_t>(m[k] - '0');
      ++k;
    }
    m.remove_prefix(std::min(m.size(), k + 2));  // the line number and ": "
  }
  const SourceLine where = line < lines.size() ? lines[line] : SourceLine{};
  std::size_t pos = where.pos;
  std::string reason(m);
  // The compiler's own line numbers mean nothing to the user.
  const std::size_t to_close = reason.find(" (to close");
  if (to_close != std::string::npos) {
    const std::size_t end = reason.find(')', to_close + 12);
    if (end != std::string::npos) reason.erase(to_close, end + 1 - to_close);
  }
  // The compiler stopped at a parameter, which it knows as an element of _p or as a local _qk.
  constexpr std::string_view kElement = "'_p'";
  const std::size_t element = reason.find(kElement);
  if (!where.parameter.empty() && element != std::string::npos) {
    reason.replace(element, kElement.size(), "'" + std::string(where.parameter) + "'");
  }
  const std::size_t local = reason.find("'_q");
  if (!where.parameter.empty() && local != std::string::npos) {
    const std::size_t close = reason.find('\'', local + 1);
    if (close != std::string::npos) {
      reason.replace(local, close + 1 - local, "'" + std::string(where.parameter) + "'");
    }
  }
  // Two values side by side: the compiler expected the closing parenthesis.
  constexpr std::string_view kCloseExpected = "')' expected near";
  if (reason.rfind(kCloseExpected, 0) == 0) {
    reason.replace(0, kCloseExpected.size(), "an operator is missing before");
  }
  if (pos == std::numeric_limits<std::size_t>::max() || pos == 0) {
    pos = text_size + 1;
    const std::size_t near = reason.find(" near ')'");
    if (near != std::string::npos) reason.replace(near, std::string::npos, " at the end");
  }
  return at(pos, reason);
}

// Compiles src in the sandbox at stack index env and leaves wrap(loop) on the stack, wrap being
// the wrapper at stack index wrap. False with error (the stack then undefined).
bool compile_loop(lua_State* L,
                  const std::string& src,
                  int env,
                  int wrap,
                  const std::vector<SourceLine>& lines,
                  std::size_t text_size,
                  std::string& error) {
  lua_pushvalue(L, wrap);
  if (luaL_loadbuffer(L, src.data(), src.size(), "=formula") != 0) {
    error = compile_error(lua_tostring(L, -1), lines, text_size);
    return false;
  }
  lua_pushvalue(L, env);  // the sandbox is the only environment the formula sees
  lua_setfenv(L, -2);
  if (lua_pcall(L, 0, 1, 0) != 0) {
    error = compile_error(lua_tostring(L, -1), lines, text_size);
    return false;
  }
  // Stack: wrap, loop.
  if (lua_pcall(L, 1, 1, 0) != 0) {
    error = std::string("cannot start the formula compiler: ") + lua_tostring(L, -1);
    return false;
  }
  return true;
}

// Compiles the loops of values and derivatives src in the sandbox at stack index env and leaves
// wrap(loop, scratch, columns) on the stack. False with the compiler's message in error.
bool compile_jacobian(lua_State* L,
                      const std::string& src,
                      int env,
                      int wrap,
                      const LoopLayout& layout,
                      std::string& error) {
  lua_pushvalue(L, wrap);
  if (luaL_loadbuffer(L, src.data(), src.size(), "=jacobian") != 0) {
    error = std::string("no derivatives: ") + lua_tostring(L, -1);
    return false;
  }
  lua_pushvalue(L, env);
  lua_setfenv(L, -2);
  if (lua_pcall(L, 0, 1, 0) != 0) {
    error = std::string("no derivatives: ") + lua_tostring(L, -1);
    return false;
  }
  lua_pushinteger(L, layout.scratch);
  lua_pushinteger(L, layout.columns);
  if (lua_pcall(L, 3, 1, 0) != 0) {
    error = std::string("no derivatives: ") + lua_tostring(L, -1);
    return false;
  }
  return true;
}

// Runs the wrapped loop at registry reference ref; NaN in yc when the formula fails.
template <class T>
void run_loop(lua_State* L, int ref, const T p[], int n, const T x[], T yc[]) {
  lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
  // The compiled loop writes through this pointer; the others it only reads.
  lua_pushlightuserdata(L, const_cast<T*>(p));
  lua_pushlightuserdata(L, const_cast<T*>(x));
  lua_pushlightuserdata(L, yc);
  lua_pushinteger(L, n);
  if (lua_pcall(L, 4, 0, 0) != 0) {
    lua_settop(L, 0);
    std::fill(yc, yc + std::max(n, 0), std::numeric_limits<T>::quiet_NaN());
  }
}

}  // namespace

bool formula_tokens(std::string_view text,
                    std::vector<FormulaToken>& tokens,
                    std::size_t& parameters,
                    std::string& error) {
  tokens.clear();
  Findings found;
  if (!scan(text, tokens, error) || !check(tokens, found, error)) return false;
  parameters = found.names.size();
  return true;
}

std::unique_ptr<FormulaModel> FormulaModel::compile(std::string_view text, std::string& error) {
  std::vector<Token> tokens;
  if (!scan(text, tokens, error)) return nullptr;
  Findings found;
  if (!check(tokens, found, error)) return nullptr;
  std::string src;
  std::vector<SourceLine> lines;
  if (!loop_source(tokens, found, src, lines, error)) return nullptr;

  std::unique_ptr<FormulaModel> m(new FormulaModel);
  m->lua_ = luaL_newstate();
  lua_State* L = m->lua_;
  if (L == nullptr) {
    error = "cannot start the formula compiler";
    return nullptr;
  }
  luaL_openlibs(L);
  if (luaL_loadbuffer(L, kTrusted.data(), kTrusted.size(), "=trusted") != 0 ||
      lua_pcall(L, 0, 4, 0) != 0) {
    error = std::string("cannot start the formula compiler: ") + lua_tostring(L, -1);
    return nullptr;
  }
  // Stack: env, wrap double, wrap float, wrap Jacobian. The loop is compiled once for each
  // precision, so each copy is traced for its own type of array.
  constexpr int kEnv = 1, kWrapDouble = 2, kWrapFloat = 3, kWrapJacobian = 4;
  if (!compile_loop(L, src, kEnv, kWrapDouble, lines, text.size(), error)) return nullptr;
  // The formula compiles; with many parameters it runs as several loops.
  const std::string chunked = chunked_loop_source(tokens, found);
  if (!chunked.empty()) {
    lua_pop(L, 1);
    if (!compile_loop(L, chunked, kEnv, kWrapDouble, lines, text.size(), error)) return nullptr;
  }
  m->loop_ref_double_ = luaL_ref(L, LUA_REGISTRYINDEX);
  const std::string& loop = chunked.empty() ? src : chunked;
  if (!compile_loop(L, loop, kEnv, kWrapFloat, lines, text.size(), error)) return nullptr;
  m->loop_ref_float_ = luaL_ref(L, LUA_REGISTRYINDEX);
  // The derivatives, once the formula is known to compile. Should the compiler refuse the
  // loops (a bound on the registers of an expression), they are tried with fewer locals, the
  // last time with every shared value in the scratch array and every parameter read where it
  // is used.
  JacobianCode code;
  if (form_derivatives(tokens, found.names.size(), code, m->jacobian_error_)) {
    for (const int locals : {kJacobianLocals, 60, 0}) {
      LoopLayout layout;
      const std::string jsrc = pfit::jacobian_source(code, locals, kLoopOperations, &layout);
      if (compile_jacobian(L, jsrc, kEnv, kWrapJacobian, layout, m->jacobian_error_)) {
        m->loop_ref_jacobian_ = luaL_ref(L, LUA_REGISTRYINDEX);
        m->has_jacobian_ = true;
        m->jacobian_error_.clear();
        m->difference_ = code.difference;
        m->jacobian_source_ = jsrc;
        break;
      }
      lua_settop(L, kWrapJacobian);
    }
  }
  if (!m->has_jacobian_) {
    for (std::size_t k = 0; k < found.names.size(); ++k) {
      m->difference_.push_back(static_cast<int>(k));
    }
  }
  lua_settop(L, 0);
  m->names_ = std::move(found.names);
  m->uses_x_ = found.uses_x;
  m->text_ = std::string(text);
  m->warnings_ = std::move(found.warnings);
  m->peaks_ = std::move(found.peaks);
  return m;
}

FormulaModel::~FormulaModel() {
  if (lua_ != nullptr) lua_close(lua_);
}

void FormulaModel::evaluate(const double p[], int n, const double x[], double yc[]) const {
  run_loop(lua_, loop_ref_double_, p, n, x, yc);
}

void FormulaModel::evaluate(const float p[], int n, const float x[], float yc[]) const {
  run_loop(lua_, loop_ref_float_, p, n, x, yc);
}

void FormulaModel::evaluate_jacobian(
    const double p[], int n, const double x[], double yc[], double jac[]) const {
  if (n <= 0) return;
  const std::size_t points = static_cast<std::size_t>(n);
  const std::size_t count = names_.size();
  if (has_jacobian_) {
    lua_State* L = lua_;
    lua_rawgeti(L, LUA_REGISTRYINDEX, loop_ref_jacobian_);
    // The compiled loop writes through the last two; the others it only reads.
    lua_pushlightuserdata(L, const_cast<double*>(p));
    lua_pushlightuserdata(L, const_cast<double*>(x));
    lua_pushlightuserdata(L, yc);
    lua_pushlightuserdata(L, jac);
    lua_pushinteger(L, n);
    if (lua_pcall(L, 5, 0, 0) != 0) {
      lua_settop(L, 0);
      std::fill(yc, yc + points, std::numeric_limits<double>::quiet_NaN());
      std::fill(jac, jac + points * count, std::numeric_limits<double>::quiet_NaN());
      return;
    }
  } else {
    evaluate(p, n, x, yc);
  }
  if (difference_.empty()) return;
  // A step of cbrt(epsilon) relative to the value balances truncation against rounding; the
  // floor keeps a parameter at 0 from a step of 0.
  const double rel = std::cbrt(std::numeric_limits<double>::epsilon());
  std::vector<double> q(p, p + count), up(points), down(points);
  for (const int k : difference_) {
    const std::size_t i = static_cast<std::size_t>(k);
    const double h = rel * std::max(std::fabs(p[i]), 1e-8);
    q[i] = p[i] + h;
    const double high = q[i];
    evaluate(q.data(), n, x, up.data());
    q[i] = p[i] - h;
    const double low = q[i];
    evaluate(q.data(), n, x, down.data());
    q[i] = p[i];
    double* col = jac + i * points;
    for (std::size_t j = 0; j < points; ++j) col[j] = (up[j] - down[j]) / (high - low);
  }
}

}  // namespace pfit
