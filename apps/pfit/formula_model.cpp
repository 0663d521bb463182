// The formula model: the formula checked token by token, compiled by LuaJIT, run in a sandbox.
#include "apps/pfit/formula_model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <lua.hpp>

namespace pfit {

namespace {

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
// wrapper that hands the arrays to a compiled loop as typed pointers.
constexpr std::string_view kTrusted = R"lua(
local ffi = require("ffi")
local math = math
local exp, log = math.exp, math.log
local env = {}
for _, k in ipairs({"exp", "log", "log10", "sqrt", "sin", "cos", "tan", "asin", "acos", "atan",
                    "sinh", "cosh", "tanh", "abs", "min", "max", "floor", "ceil"}) do
  env[k] = math[k]
end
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
local cast, fp, cfp = ffi.cast, ffi.typeof("float *"), ffi.typeof("const float *")
local function wrap(loop)
  return function(p, x, yc, n) loop(cast(cfp, p), cast(cfp, x), cast(fp, yc), n) end
end
return env, wrap
)lua";

enum class Kind { kNumber, kName, kOperator, kOpen, kClose, kComma };

struct Token {
  Kind kind;
  std::string text;  // as it goes into the compiled loop ("**" becomes "^")
  std::size_t pos;   // 1-based character of the formula where it starts
};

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
  bool empty;  // nothing inside yet
};

// Checks what the scanner alone can see: names, calls and their arguments, parentheses and
// commas. Numbers the parameters. Everything else (an operator without an operand) is left to
// the compiler, whose message then names the place.
bool check(const std::vector<Token>& tokens,
           std::vector<std::string>& names,
           bool& uses_x,
           std::vector<std::string>& functions,
           std::string& error) {
  std::vector<Open> stack;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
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
          if (std::find(functions.begin(), functions.end(), n) == functions.end()) {
            functions.push_back(n);
          }
          stack.push_back({f, t.pos, 0, true});
          ++k;  // the parenthesis belongs to the call
          break;
        }
        if (next_open) {
          error = at(t.pos, "unknown function '" + n + "'");
          return false;
        }
        if (n == kConstant) {
          if (std::find(functions.begin(), functions.end(), n) == functions.end()) {
            functions.push_back(n);
          }
          break;
        }
        if (n == "x") {
          uses_x = true;
          break;
        }
        if (n.size() > kMaxNameLength) {
          error = at(t.pos,
                     "parameter name '" + n + "' is longer than " + std::to_string(kMaxNameLength) +
                         " characters");
          return false;
        }
        if (std::find(names.begin(), names.end(), n) == names.end()) {
          if (names.size() == kMaxParameters) {
            error = at(t.pos,
                       "more than " + std::to_string(kMaxParameters) + " parameters ('" + n +
                           "' is the " + std::to_string(kMaxParameters + 1) + "st)");
            return false;
          }
          names.push_back(n);
        }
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
        }
        break;
      }
      case Kind::kComma:
        if (stack.empty() || stack.back().call == nullptr) {
          error = at(t.pos, "',' outside the arguments of a function");
          return false;
        }
        ++stack.back().commas;
        break;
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

// The compiled loop's source. Every token of the formula starts a line of its own (a parenthesis
// stays on the line before it, as a call must), so the compiler's line number names the token
// where it stopped; line_pos maps each line to its 1-based character of the formula.
std::string loop_source(const std::vector<Token>& tokens,
                        const std::vector<std::string>& names,
                        const std::vector<std::string>& functions,
                        std::vector<std::size_t>& line_pos) {
  std::string src;
  line_pos.assign(2, 0);  // lines are 1-based; line 1 holds no token
  auto end_line = [&](std::size_t pos) {
    src += '\n';
    line_pos.push_back(pos);
  };
  for (const std::string& f : functions) {
    src += "local " + f + " = " + f;
    end_line(0);
  }
  src += "return function(_p, _x, _yc, _n)";
  end_line(0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    src += "local " + names[i] + " = _p[" + std::to_string(i) + "]";
    end_line(0);
  }
  src += "for _i = 0, _n - 1 do local x = _x[_i] _yc[_i] = (";
  for (const Token& t : tokens) {
    if (t.kind != Kind::kOpen) end_line(t.pos);
    src += t.text;
  }
  end_line(std::numeric_limits<std::size_t>::max());  // the end of the formula
  src += ") end end";
  return src;
}

// "formula:LINE: reason" from the compiler into one line naming the formula's position.
std::string compile_error(std::string_view message,
                          const std::vector<std::size_t>& line_pos,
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
  std::size_t pos = line < line_pos.size() ? line_pos[line] : 0;
  std::string reason(m);
  // The compiler's own line numbers mean nothing to the user.
  const std::size_t to_close = reason.find(" (to close");
  if (to_close != std::string::npos) {
    const std::size_t end = reason.find(')', to_close + 12);
    if (end != std::string::npos) reason.erase(to_close, end + 1 - to_close);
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

}  // namespace

std::unique_ptr<FormulaModel> FormulaModel::compile(std::string_view text, std::string& error) {
  std::vector<Token> tokens;
  if (!scan(text, tokens, error)) return nullptr;
  std::unique_ptr<FormulaModel> m(new FormulaModel);
  std::vector<std::string> functions;
  if (!check(tokens, m->names_, m->uses_x_, functions, error)) return nullptr;
  m->text_ = std::string(text);

  m->lua_ = luaL_newstate();
  lua_State* L = m->lua_;
  if (L == nullptr) {
    error = "cannot start the formula compiler";
    return nullptr;
  }
  luaL_openlibs(L);
  if (luaL_loadbuffer(L, kTrusted.data(), kTrusted.size(), "=trusted") != 0 ||
      lua_pcall(L, 0, 2, 0) != 0) {
    error = std::string("cannot start the formula compiler: ") + lua_tostring(L, -1);
    return nullptr;
  }
  // Stack: env, wrap.
  std::vector<std::size_t> line_pos;
  const std::string src = loop_source(tokens, m->names_, functions, line_pos);
  if (luaL_loadbuffer(L, src.data(), src.size(), "=formula") != 0) {
    error = compile_error(lua_tostring(L, -1), line_pos, text.size());
    return nullptr;
  }
  lua_pushvalue(L, -3);  // the sandbox is the only environment the formula sees
  lua_setfenv(L, -2);
  if (lua_pcall(L, 0, 1, 0) != 0) {
    error = compile_error(lua_tostring(L, -1), line_pos, text.size());
    return nullptr;
  }
  // Stack: env, wrap, loop.
  if (lua_pcall(L, 1, 1, 0) != 0) {
    error = std::string("cannot start the formula compiler: ") + lua_tostring(L, -1);
    return nullptr;
  }
  m->loop_ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_settop(L, 0);
  return m;
}

FormulaModel::~FormulaModel() {
  if (lua_ != nullptr) lua_close(lua_);
}

void FormulaModel::evaluate(const float p[], int n, const float x[], float yc[]) const {
  lua_State* L = lua_;
  lua_rawgeti(L, LUA_REGISTRYINDEX, loop_ref_);
  // The compiled loop writes through this pointer; the others it only reads.
  lua_pushlightuserdata(L, const_cast<float*>(p));
  lua_pushlightuserdata(L, const_cast<float*>(x));
  lua_pushlightuserdata(L, yc);
  lua_pushinteger(L, n);
  if (lua_pcall(L, 4, 0, 0) != 0) {
    lua_settop(L, 0);
    std::fill(yc, yc + std::max(n, 0), std::numeric_limits<float>::quiet_NaN());
  }
}

}  // namespace pfit
