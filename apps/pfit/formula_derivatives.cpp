// The formula's derivatives: GiNaC expressions from the tokens, printed as Lua with shared values.
#include "apps/pfit/formula_derivatives.h"

#include <ginac/ginac.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

// The functions with kinks, opaque to GiNaC: nothing evaluates, simplifies or differentiates
// them, so the model value keeps them as the formula wrote them.
namespace pfit_kinks {
DECLARE_FUNCTION_1P(kink_abs)
DECLARE_FUNCTION_1P(kink_floor)
DECLARE_FUNCTION_1P(kink_ceil)
DECLARE_FUNCTION_2P(kink_min)
DECLARE_FUNCTION_2P(kink_max)
REGISTER_FUNCTION(kink_abs, dummy())
REGISTER_FUNCTION(kink_floor, dummy())
REGISTER_FUNCTION(kink_ceil, dummy())
REGISTER_FUNCTION(kink_min, dummy())
REGISTER_FUNCTION(kink_max, dummy())
}  // namespace pfit_kinks

namespace pfit {

namespace {

using GiNaC::ex;
using GiNaC::ex_to;
using GiNaC::exvector;
using GiNaC::is_a;
using GiNaC::numeric;
using GiNaC::symbol;

// What the symbolic path cannot handle; the formula then has no derivatives.
class Unsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An integer power is kept exact (GiNaC then distributes it over a product and raises its
// numeric factor) only while the numbers it raises stay within kMaxBits; otherwise its exponent
// becomes a floating-point number, which GiNaC leaves alone. This bounds the cost of formulas
// such as ((3*a)^60)^60.
constexpr int kExactExponent = 64;
constexpr int kMaxBits = 4096;
// Nodes visited and factors copied while differentiating, and characters printed: a formula
// beyond these gets no derivatives rather than taking seconds.
constexpr long kMaxWork = 20'000'000;
constexpr std::size_t kMaxSource = 16u << 20;

// Every finite double as the exact rational it is.
numeric exact(double v) {
  if (!std::isfinite(v)) throw Unsupported("a constant that is not a finite number");
  if (v == 0.0) return 0;
  int e = 0;
  const double f = std::frexp(v, &e);  // v = f * 2^e with 0.5 <= |f| < 1
  const auto m = static_cast<long>(std::ldexp(f, 53));
  return numeric(m) * numeric(2).power(e - 53);
}

// The double nearest n (infinite beyond the range); cln itself refuses to underflow or overflow.
double as_double(const numeric& n) {
  if (!n.is_real()) throw Unsupported("a complex constant");
  static const numeric kLargest = exact(DBL_MAX);
  static const numeric kSmall = exact(std::ldexp(1.0, -1000));
  static const numeric kScale = numeric(2).power(1100);
  const numeric a = GiNaC::abs(n);
  if (a.is_zero()) return 0.0;
  if (a > kLargest) {
    return n.is_negative() ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity();
  }
  if (a < kSmall) return std::ldexp((n * kScale).to_double(), -1100);
  return n.to_double();
}

// The largest number of bits of a numerator or denominator inside e.
int max_bits(const ex& e) {
  int bits = 0;
  for (auto it = e.preorder_begin(); it != e.preorder_end(); ++it) {
    if (!is_a<numeric>(*it)) continue;
    const numeric& n = ex_to<numeric>(*it);
    if (!n.is_real()) throw Unsupported("a complex constant");
    if (n.is_rational()) bits = std::max({bits, n.numer().int_length(), n.denom().int_length()});
  }
  return bits;
}

// A function of the language on numbers, as Lua computes it; NaN for a name it does not know.
double apply_function(std::string_view name, const std::vector<double>& a) {
  if (name == "min" || name == "max") {
    double r = a.at(0);
    for (std::size_t k = 1; k < a.size(); ++k) {
      // As Lua's math.min and math.max: the first argument wins unless another beats it.
      if (name == "min" ? a[k] < r : a[k] > r) r = a[k];
    }
    return r;
  }
  if (a.size() != 1) return std::numeric_limits<double>::quiet_NaN();
  const double u = a[0];
  if (name == "exp") return std::exp(u);
  if (name == "log") return std::log(u);
  if (name == "log10") return std::log10(u);
  if (name == "sqrt") return std::sqrt(u);
  if (name == "sin") return std::sin(u);
  if (name == "cos") return std::cos(u);
  if (name == "tan") return std::tan(u);
  if (name == "asin") return std::asin(u);
  if (name == "acos") return std::acos(u);
  if (name == "atan") return std::atan(u);
  if (name == "sinh") return std::sinh(u);
  if (name == "cosh") return std::cosh(u);
  if (name == "tanh") return std::tanh(u);
  if (name == "abs") return std::fabs(u);
  if (name == "floor") return std::floor(u);
  if (name == "ceil") return std::ceil(u);
  return std::numeric_limits<double>::quiet_NaN();
}

bool all_numeric(const exvector& args) {
  return std::all_of(args.begin(), args.end(), [](const ex& a) { return is_a<numeric>(a); });
}

std::vector<double> doubles(const exvector& args) {
  std::vector<double> v;
  for (const ex& a : args) v.push_back(as_double(ex_to<numeric>(a)));
  return v;
}

// log(u); the log of a positive number stays symbolic (the printer writes its value) so that
// the rational it would be does not spread through the coefficients, and that of any other
// number is the NaN Lua computes, which no expression holds.
ex log_of(const ex& u) {
  if (is_a<numeric>(u) && !ex_to<numeric>(u).is_positive()) {
    throw Unsupported("the log of a number that is not positive");
  }
  return GiNaC::log(u);
}

// b^e, with numbers raised in double as Lua does unless the result is a small exact number.
// Division by zero is refused here: GiNaC would throw from inside the construction of the
// power and lose the object it was building.
ex power_of(const ex& b, ex e) {
  // Anything to the power 0 is 1, as Lua computes it; GiNaC would throw on 0^0 and lose the
  // object it was building.
  if (e.is_zero()) return ex(1);
  if (b.is_zero() && is_a<numeric>(e) && ex_to<numeric>(e).is_negative()) {
    throw Unsupported("a division by zero");
  }
  if (is_a<numeric>(b) && is_a<numeric>(e)) {
    const numeric& nb = ex_to<numeric>(b);
    const numeric& ne = ex_to<numeric>(e);
    if (ne.is_integer() && GiNaC::abs(ne) <= kExactExponent && nb.is_rational() &&
        max_bits(b) * GiNaC::abs(ne).to_int() <= kMaxBits) {
      return GiNaC::pow(b, e);
    }
    return exact(std::pow(as_double(nb), as_double(ne)));
  }
  if (is_a<numeric>(e) && ex_to<numeric>(e).is_integer()) {
    const numeric n = GiNaC::abs(ex_to<numeric>(e));
    if (n > kExactExponent || max_bits(b) * n.to_int() > kMaxBits) {
      e = numeric(as_double(ex_to<numeric>(e)));
    }
  }
  return GiNaC::pow(b, e);
}

// The formula as a GiNaC expression, read from its tokens by recursive descent with Lua's
// precedence: + and - lowest, then * and /, then unary - and +, then ^ (right-associative,
// its exponent may carry a unary sign). Names are x, pi, the parameters and the functions.
class Parser {
 public:
  Parser(const std::vector<FormulaToken>& tokens,
         const std::vector<symbol>& parameters,
         const symbol& x,
         std::vector<bool>& kinked)
      : tokens_(tokens), parameters_(parameters), x_(x), kinked_(kinked) {}

  ex parse() {
    const ex e = sum();
    if (k_ != tokens_.size()) fail();
    return e;
  }

 private:
  [[noreturn]] void fail() const { throw Unsupported("the formula cannot be read"); }
  bool at(TokenKind kind) const { return k_ < tokens_.size() && tokens_[k_].kind == kind; }
  bool at_operator(char op) const {
    return at(TokenKind::kOperator) && tokens_[k_].text.size() == 1 && tokens_[k_].text[0] == op;
  }
  void expect(TokenKind kind) {
    if (!at(kind)) fail();
    ++k_;
  }

  ex sum() {
    exvector terms{product()};
    while (at_operator('+') || at_operator('-')) {
      const bool minus = tokens_[k_++].text == "-";
      const ex t = product();
      terms.push_back(minus ? -t : t);
    }
    return terms.size() == 1 ? terms[0] : ex(GiNaC::dynallocate<GiNaC::add>(terms));
  }

  ex product() {
    exvector factors{unary()};
    while (at_operator('*') || at_operator('/')) {
      const bool divide = tokens_[k_++].text == "/";
      const ex f = unary();
      factors.push_back(divide ? power_of(f, -1) : f);
    }
    return factors.size() == 1 ? factors[0] : ex(GiNaC::dynallocate<GiNaC::mul>(factors));
  }

  ex unary() {
    if (at_operator('-')) {
      ++k_;
      return -unary();
    }
    if (at_operator('+')) {
      ++k_;
      return unary();
    }
    return power();
  }

  ex power() {
    const ex base = primary();
    if (!at_operator('^')) return base;
    ++k_;
    return power_of(base, unary());
  }

  ex primary() {
    if (at(TokenKind::kOpen)) {
      ++k_;
      const ex e = sum();
      expect(TokenKind::kClose);
      return e;
    }
    if (at(TokenKind::kNumber)) {
      const std::string& t = tokens_[k_++].text;
      double v = 0.0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || end != t.data() + t.size()) {
        throw Unsupported("a constant outside double range");
      }
      return exact(v);
    }
    if (!at(TokenKind::kName)) fail();
    const FormulaToken& t = tokens_[k_++];
    if (t.parameter >= 0) {
      if (static_cast<std::size_t>(t.parameter) >= parameters_.size()) fail();
      return parameters_[static_cast<std::size_t>(t.parameter)];
    }
    if (t.text == "x") return x_;
    if (t.text == "pi") return GiNaC::Pi;
    if (!at(TokenKind::kOpen)) fail();
    ++k_;
    exvector args{sum()};
    while (at(TokenKind::kComma)) {
      ++k_;
      args.push_back(sum());
    }
    expect(TokenKind::kClose);
    return call(t.text, args);
  }

  // A parameter inside an argument of a function with kinks gets its column by differences.
  void mark_kinked(const exvector& args) {
    for (const ex& a : args) {
      for (auto it = a.preorder_begin(); it != a.preorder_end(); ++it) {
        if (!is_a<symbol>(*it)) continue;
        for (std::size_t k = 0; k < parameters_.size(); ++k) {
          if (it->is_equal(parameters_[k])) kinked_[k] = true;
        }
      }
    }
  }

  ex call(const std::string& name, const exvector& a) {
    auto arity = [&](std::size_t n) {
      if (a.size() != n) fail();
    };
    const bool kink =
        name == "abs" || name == "floor" || name == "ceil" || name == "min" || name == "max";
    if (kink) mark_kinked(a);
    const bool numbers = all_numeric(a);
    if (name == "min" || name == "max") {
      if (a.empty()) fail();
      if (numbers) return exact(apply_function(name, doubles(a)));
      // Folded from the left, as Lua's math.min and math.max compare.
      ex r = a[0];
      for (std::size_t k = 1; k < a.size(); ++k) {
        r = name == "min" ? ex(pfit_kinks::kink_min(r, a[k])) : ex(pfit_kinks::kink_max(r, a[k]));
      }
      return r;
    }
    if (name == "gauss" || name == "lorentz" || name == "pvoigt") {
      arity(name == "pvoigt" ? 5 : 4);
      const ex t2 = power_of((a[0] - a[2]) * power_of(a[3], -1), 2);
      if (name == "gauss") return a[1] * GiNaC::exp(numeric(-1, 2) * t2);
      if (name == "lorentz") return a[1] * power_of(1 + t2, -1);
      const ex ln2 = log_of(2);
      return a[1] * (a[4] * power_of(1 + t2, -1) + (1 - a[4]) * GiNaC::exp(-ln2 * t2));
    }
    arity(1);
    const ex& u = a[0];
    if (numbers) return exact(apply_function(name, doubles(a)));
    if (name == "sqrt") return power_of(u, numeric(1, 2));
    if (name == "log10") return GiNaC::log(u) * power_of(log_of(10), -1);
    if (name == "exp") return GiNaC::exp(u);
    if (name == "log") return GiNaC::log(u);
    if (name == "sin") return GiNaC::sin(u);
    if (name == "cos") return GiNaC::cos(u);
    if (name == "tan") {
      // At an odd multiple of pi/2 GiNaC's tan throws (losing memory): refused here first.
      const ex turns = u * power_of(GiNaC::Pi, -1);
      if (is_a<numeric>(turns) && (ex_to<numeric>(turns) * 2).is_odd()) {
        throw Unsupported("tan at a pole");
      }
      return GiNaC::tan(u);
    }
    if (name == "asin") return GiNaC::asin(u);
    if (name == "acos") return GiNaC::acos(u);
    if (name == "atan") return GiNaC::atan(u);
    if (name == "sinh") return GiNaC::sinh(u);
    if (name == "cosh") return GiNaC::cosh(u);
    if (name == "tanh") return GiNaC::tanh(u);
    if (name == "abs") return pfit_kinks::kink_abs(u);
    if (name == "floor") return pfit_kinks::kink_floor(u);
    if (name == "ceil") return pfit_kinks::kink_ceil(u);
    fail();
  }

  const std::vector<FormulaToken>& tokens_;
  const std::vector<symbol>& parameters_;
  const symbol& x_;
  std::vector<bool>& kinked_;
  std::size_t k_ = 0;
};

// d/ds of an expression by the chain rule, each distinct subtree differentiated once. A
// product's derivative has a term only for the factors that depend on s, so a parameter costs
// in proportion to where it appears, not to the size of the products around it.
// The subtrees of the formula, each with its operands and the parameters it holds, found once.
// Taking an operand of a GiNaC sum or product builds it anew, so the derivatives for every
// parameter would otherwise rebuild the whole tree once per parameter; with the parameters of
// every subtree known, a derivative walks only the subtrees that hold its parameter.
class Structure {
 public:
  struct Node {
    exvector ops;                      // the operands, built once
    std::vector<std::uint64_t> holds;  // bit k: parameter k occurs in the subtree
  };

  explicit Structure(const std::vector<symbol>& p) : words_((p.size() + 63) / 64) {
    for (std::size_t k = 0; k < p.size(); ++k) index_.emplace(p[k], k);
  }

  // The node of e; references stay valid while nodes are added.
  const Node& node(const ex& e) {
    const auto found = nodes_.find(e);
    if (found != nodes_.end()) return found->second;
    Node n;
    n.holds.assign(words_, 0);
    if (is_a<symbol>(e)) {
      const auto k = index_.find(e);
      if (k != index_.end()) n.holds[k->second / 64] |= std::uint64_t{1} << (k->second % 64);
    } else if (!is_a<numeric>(e) && !is_a<GiNaC::constant>(e)) {
      n.ops.reserve(e.nops());
      for (std::size_t i = 0; i < e.nops(); ++i) {
        n.ops.push_back(e.op(i));
        const Node& c = node(n.ops.back());
        for (std::size_t w = 0; w < words_; ++w) n.holds[w] |= c.holds[w];
      }
    }
    return nodes_.emplace(e, std::move(n)).first->second;
  }

  bool holds(const ex& e, std::size_t k) {
    return (node(e).holds[k / 64] >> (k % 64) & 1) != 0;
  }

 private:
  std::size_t words_;
  GiNaC::exhashmap<std::size_t> index_;
  GiNaC::exhashmap<Node> nodes_;
};

class Differentiator {
 public:
  Differentiator(Structure& structure, const symbol& s, std::size_t k, long& work)
      : structure_(structure), s_(s), k_(k), work_(work) {}

  ex d(const ex& e) {
    if (is_a<symbol>(e)) return e.is_equal(s_) ? 1 : 0;
    if (is_a<numeric>(e) || is_a<GiNaC::constant>(e)) return 0;
    if (!structure_.holds(e, k_)) return 0;
    const auto found = memo_.find(e);
    if (found != memo_.end()) return found->second;
    spend(1);
    const ex r = compute(e);
    memo_.emplace(e, r);
    return r;
  }

 private:
  void spend(std::size_t n) {
    work_ += static_cast<long>(n);
    if (work_ > kMaxWork) throw Unsupported("the formula is too large to differentiate");
  }

  ex compute(const ex& e) {
    const exvector& ops = structure_.node(e).ops;
    if (is_a<GiNaC::add>(e)) {
      exvector terms;
      for (const ex& op : ops) {
        const ex t = d(op);
        if (!t.is_zero()) terms.push_back(t);
      }
      return terms.empty() ? ex(0) : ex(GiNaC::dynallocate<GiNaC::add>(terms));
    }
    if (is_a<GiNaC::mul>(e)) {
      const std::size_t n = ops.size();
      exvector terms;
      for (std::size_t i = 0; i < n; ++i) {
        const ex di = d(ops[i]);
        if (di.is_zero()) continue;
        spend(n);
        exvector factors(ops);
        factors[i] = di;
        terms.push_back(GiNaC::dynallocate<GiNaC::mul>(factors));
      }
      return terms.empty() ? ex(0) : ex(GiNaC::dynallocate<GiNaC::add>(terms));
    }
    if (is_a<GiNaC::power>(e)) {
      const ex b = ops[0], p = ops[1];
      const ex db = d(b), dp = d(p);
      ex r = 0;
      if (!db.is_zero()) r = p * power_of(b, p - 1) * db;
      if (!dp.is_zero()) r += e * log_of(b) * dp;
      return r;
    }
    if (is_a<GiNaC::function>(e)) {
      const std::string name = ex_to<GiNaC::function>(e).get_name();
      for (std::size_t i = 1; i < ops.size(); ++i) {
        if (!d(ops[i]).is_zero()) throw Unsupported("a kink depends on a parameter");
      }
      const ex u = ops[0];
      const ex du = d(u);
      if (du.is_zero()) return 0;
      return outer(name, e, u) * du;
    }
    throw Unsupported("an expression that cannot be differentiated");
  }

  // f'(u) for f(u) = e.
  static ex outer(const std::string& name, const ex& e, const ex& u) {
    if (name == "exp") return e;
    if (name == "log") return power_of(u, -1);
    if (name == "sin") return GiNaC::cos(u);
    if (name == "cos") return -GiNaC::sin(u);
    if (name == "tan") return 1 + power_of(e, 2);
    if (name == "asin") return power_of(1 - power_of(u, 2), numeric(-1, 2));
    if (name == "acos") return -power_of(1 - power_of(u, 2), numeric(-1, 2));
    if (name == "atan") return power_of(1 + power_of(u, 2), -1);
    if (name == "sinh") return GiNaC::cosh(u);
    if (name == "cosh") return GiNaC::sinh(u);
    if (name == "tanh") return 1 - power_of(e, 2);
    throw Unsupported("a kink depends on a parameter");
  }

  Structure& structure_;
  const symbol& s_;
  std::size_t k_;  // the parameter's index
  long& work_;
  GiNaC::exhashmap<ex> memo_;
};

// Operator levels of printed Lua, loosest first: a text of a lower level than its place needs
// goes into parentheses.
enum Level { kSum = 1, kProduct, kUnary, kPower, kAtom };
struct Text {
  std::string s;
  int level;
};

std::string wrap(const Text& t, int level) { return t.level < level ? "(" + t.s + ")" : t.s; }

std::string decimal(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Lua source of the expressions. A subtree met at least twice (the same by hash and
// is_equal) that costs more than one operation on a name is printed once as a value of its own,
// which the text refers to as @v@; its definition goes into code.statements before the first
// statement that uses it.
class Printer {
 public:
  explicit Printer(JacobianCode& code) : code_(code) {}

  // Counts the subtrees of e; a subtree met again is not entered again.
  void count(const ex& e) {
    // What is not shareable holds nothing but names and numbers.
    if (shareable(e) && ++counts_[e] == 1) enter(e);
  }

  std::string output(const ex& e) {
    std::string s = print(e).s;
    printed_ += s.size();
    if (printed_ > kMaxSource) throw Unsupported("the derivatives are too large to print");
    return s;
  }

  std::vector<std::string> names() const { return {names_.begin(), names_.end()}; }

 private:
  void enter(const ex& e) {
    for (std::size_t i = 0; i < e.nops(); ++i) count(e.op(i));
  }

  static bool name_like(const ex& e) {
    return is_a<symbol>(e) || is_a<numeric>(e) || is_a<GiNaC::constant>(e);
  }

  // A function of numbers, which the printer writes as its value.
  static bool constant_call(const ex& e) {
    if (!is_a<GiNaC::function>(e)) return false;
    for (std::size_t i = 0; i < e.nops(); ++i) {
      if (!is_a<numeric>(e.op(i))) return false;
    }
    return true;
  }

  // Worth a value of its own when repeated: anything but a name, a number, a function of
  // numbers or a power of one, a number times a name, and a name squared or inverted.
  static bool shareable(const ex& e) {
    if (name_like(e) || constant_call(e)) return false;
    if (is_a<GiNaC::power>(e) && constant_call(e.op(0)) && is_a<numeric>(e.op(1))) return false;
    if (is_a<GiNaC::mul>(e)) {
      int names = 0;
      for (std::size_t i = 0; i < e.nops(); ++i) {
        if (!name_like(e.op(i))) return true;
        if (!is_a<numeric>(e.op(i))) ++names;
      }
      return names > 1;
    }
    if (is_a<GiNaC::power>(e)) {
      if (!is_a<symbol>(e.op(0)) || !is_a<numeric>(e.op(1))) return true;
      const numeric& n = ex_to<numeric>(e.op(1));
      return !(n == 2 || n == -1);
    }
    return true;
  }

  // A text of e that does not depend on the order GiNaC keeps operands in: that order follows
  // hash values drawn partly from addresses, which differ from run to run, and the order of the
  // operations decides the last bits of the result.
  const std::string& canonical(const ex& e) {
    const auto found = canon_.find(e);
    if (found != canon_.end()) return found->second;
    std::string key;
    if (is_a<numeric>(e)) {
      std::ostringstream out;
      out << ex_to<numeric>(e);
      key = "n" + out.str();
    } else if (is_a<symbol>(e)) {
      key = "s" + ex_to<symbol>(e).get_name();
    } else if (is_a<GiNaC::constant>(e)) {
      key = "pi";
    } else {
      std::vector<std::string> parts;
      for (std::size_t i = 0; i < e.nops(); ++i) parts.push_back(canonical(e.op(i)));
      const bool commutes = is_a<GiNaC::add>(e) || is_a<GiNaC::mul>(e);
      if (commutes) std::sort(parts.begin(), parts.end());
      key = is_a<GiNaC::add>(e)        ? "+("
            : is_a<GiNaC::mul>(e)      ? "*("
            : is_a<GiNaC::power>(e)    ? "^("
            : is_a<GiNaC::function>(e) ? ex_to<GiNaC::function>(e).get_name() + "("
                                       : "?(";
      for (const std::string& part : parts) key += part + ",";
      key += ")";
    }
    return canon_.emplace(e, std::move(key)).first->second;
  }

  // The operands of a sum or a product in canonical order.
  // The operands of e in canonical order, sorted once per subtree (counting and printing both
  // walk them, and taking an operand of a sum or product builds it anew).
  const exvector& ordered(const ex& e) {
    const auto found = ordered_.find(e);
    if (found != ordered_.end()) return found->second;
    exvector ops(e.begin(), e.end());
    std::stable_sort(ops.begin(), ops.end(), [this](const ex& a, const ex& b) {
      return canonical(a) < canonical(b);
    });
    return ordered_.emplace(e, std::move(ops)).first->second;
  }

  bool is_value(const ex& e) const {
    if (!shareable(e)) return false;
    const auto c = counts_.find(e);
    return c != counts_.end() && c->second >= 2;
  }

  Text print(const ex& e) {
    if (!is_value(e)) return node(e);
    auto v = values_.find(e);
    if (v == values_.end()) {
      const Text body = node(e);
      const int id = code_.values++;
      code_.statements.push_back({id, -1, body.s});
      printed_ += body.s.size();
      v = values_.emplace(e, id).first;
    }
    return {"@" + std::to_string(v->second) + "@", kAtom};
  }

  Text number(const numeric& n) {
    const double v = as_double(n);
    if (std::isinf(v)) return {v < 0 ? "(-1/0)" : "(1/0)", kAtom};
    if (v < 0) return {"-" + decimal(-v), kUnary};
    return {decimal(v), kAtom};
  }

  Text node(const ex& e) {
    if (is_a<numeric>(e)) return number(ex_to<numeric>(e));
    if (is_a<symbol>(e)) return {ex_to<symbol>(e).get_name(), kAtom};
    if (is_a<GiNaC::constant>(e)) {
      if (!e.is_equal(GiNaC::Pi)) throw Unsupported("a constant other than pi");
      names_.insert("pi");
      return {"pi", kAtom};
    }
    if (is_a<GiNaC::add>(e)) return sum(e);
    if (is_a<GiNaC::mul>(e)) return product(e, false);
    if (is_a<GiNaC::power>(e)) return power(e);
    if (is_a<GiNaC::function>(e)) return call(e);
    throw Unsupported("an expression that cannot be printed");
  }

  // A term of a sum without its sign, which goes into negative.
  Text term(const ex& t, bool& negative) {
    negative = false;
    if (is_value(t)) return print(t);
    if (is_a<numeric>(t)) {
      const numeric& n = ex_to<numeric>(t);
      negative = n.is_negative();
      return number(negative ? -n : n);
    }
    if (is_a<GiNaC::mul>(t)) {
      negative = coefficient(t).is_negative();
      return product(t, negative);
    }
    return print(t);
  }

  Text sum(const ex& e) {
    std::string s;
    const exvector ops = ordered(e);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      bool negative = false;
      const Text t = term(ops[i], negative);
      if (i == 0) {
        s = (negative ? "-" : "") + wrap(t, kProduct);
      } else {
        s += (negative ? " - " : " + ") + wrap(t, kProduct);
      }
    }
    return {s, kSum};
  }

  static numeric coefficient(const ex& m) {
    numeric c = 1;
    for (std::size_t i = 0; i < m.nops(); ++i) {
      if (is_a<numeric>(m.op(i))) c *= ex_to<numeric>(m.op(i));
    }
    return c;
  }

  // A product with its factors of negative numeric exponent as divisors; negate flips its sign.
  Text product(const ex& e, bool negate) {
    numeric c = 1;
    std::vector<Text> up, down;
    for (const ex& f : ordered(e)) {
      if (is_a<numeric>(f)) {
        c *= ex_to<numeric>(f);
      } else if (is_a<GiNaC::power>(f) && !is_value(f) && is_a<numeric>(f.op(1)) &&
                 ex_to<numeric>(f.op(1)).is_negative()) {
        down.push_back(positive_power(f.op(0), -ex_to<numeric>(f.op(1))));
      } else {
        up.push_back(print(f));
      }
    }
    if (negate) c = -c;
    const bool minus = c.is_negative();
    const numeric size = GiNaC::abs(c);
    std::string s;
    int level = kProduct;
    if (size != 1 || up.empty()) s = number(size).s;
    for (const Text& f : up) s.append(s.empty() ? "" : "*").append(wrap(f, kProduct));
    if (size == 1 && up.size() == 1 && down.empty()) level = up[0].level;
    for (const Text& f : down) s.append("/").append(wrap(f, kPower));
    if (minus) return {"-" + wrap({s, level}, kProduct), kUnary};
    return {s, level};
  }

  Text positive_power(const ex& b, const numeric& n) {
    if (n == numeric(1, 2)) {
      names_.insert("sqrt");
      return {"sqrt(" + print(b).s + ")", kAtom};
    }
    const Text base = print(b);
    if (n == 1) return base;
    // Small whole powers of a name as products: the point loop then calls no pow.
    if (base.level == kAtom && n.is_integer() && n >= 2 && n <= 4) {
      std::string s = base.s;
      for (int k = 1; k < n.to_int(); ++k) s.append("*").append(base.s);
      return {s, kProduct};
    }
    return {wrap(base, kAtom) + "^" + wrap(number(n), kAtom), kPower};
  }

  Text power(const ex& e) {
    const ex b = e.op(0), p = e.op(1);
    if (is_a<numeric>(p)) {
      const numeric& n = ex_to<numeric>(p);
      if (!n.is_negative()) return positive_power(b, n);
      return {"1/" + wrap(positive_power(b, -n), kPower), kProduct};
    }
    return {wrap(print(b), kAtom) + "^" + wrap(print(p), kPower), kPower};
  }

  Text call(const ex& e) {
    std::string name = ex_to<GiNaC::function>(e).get_name();
    if (name.rfind("kink_", 0) == 0) name.erase(0, 5);
    constexpr std::string_view kKnown =
        " exp log sin cos tan asin acos atan sinh cosh tanh abs floor ceil min max ";
    if (kKnown.find(" " + name + " ") == std::string_view::npos) {
      throw Unsupported("function '" + name + "'");
    }
    exvector args;
    for (std::size_t i = 0; i < e.nops(); ++i) args.push_back(e.op(i));
    if (all_numeric(args)) {
      const double v = apply_function(name, doubles(args));
      if (std::isfinite(v)) return number(exact(v));
    }
    names_.insert(name);
    std::string s = name + "(";
    for (std::size_t i = 0; i < args.size(); ++i) s += (i > 0 ? ", " : "") + print(args[i]).s;
    return {s + ")", kAtom};
  }

  JacobianCode& code_;
  GiNaC::exhashmap<int> counts_;
  GiNaC::exhashmap<int> values_;
  GiNaC::exhashmap<std::string> canon_;  // canonical texts of the subtrees met
  GiNaC::exhashmap<exvector> ordered_;   // and their operands in that order
  std::set<std::string> names_;
  std::size_t printed_ = 0;
};

// The symbols of x and of the parameters, made once for the process: however many formulas
// are compiled, the symbols (and so the counts of GiNaC's objects) stay bounded, and a formula
// compiled again is built from the very same symbols.
const symbol& x_symbol() {
  static const symbol x("x");
  return x;
}
std::vector<symbol> parameter_symbols(std::size_t n) {
  static std::vector<symbol> made;
  x_symbol();
  while (made.size() < n) made.emplace_back("_p[" + std::to_string(made.size()) + "]");
  return {made.begin(), made.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace

bool form_derivatives(const std::vector<FormulaToken>& tokens,
                      std::size_t parameters,
                      JacobianCode& code,
                      std::string& error) {
  code = {};
  try {
    const symbol& x = x_symbol();
    const std::vector<symbol> p = parameter_symbols(parameters);
    std::vector<bool> kinked(parameters, false);
    const ex yc = Parser(tokens, p, x, kinked).parse();
    long work = 0;
    std::vector<ex> d(parameters);
    Structure structure(p);
    for (std::size_t k = 0; k < parameters; ++k) {
      if (kinked[k]) {
        code.difference.push_back(static_cast<int>(k));
      } else {
        d[k] = Differentiator(structure, p[k], k, work).d(yc);
      }
    }
    Printer printer(code);
    printer.count(yc);
    for (std::size_t k = 0; k < parameters; ++k) {
      if (!kinked[k]) printer.count(d[k]);
    }
    // The columns first and the value last: the values shared within the columns of one peak
    // are then no longer needed once they are written, and only those that the model value
    // uses too stay live until its end.
    for (std::size_t k = 0; k < parameters; ++k) {
      if (kinked[k]) continue;
      const std::string column = printer.output(d[k]);
      code.statements.push_back({-1, static_cast<int>(k), column});
    }
    const std::string value = printer.output(yc);
    code.statements.push_back({-1, -1, value});
    code.names = printer.names();
  } catch (const std::exception& e) {
    error = std::string("no derivatives: ") + e.what();
    code = {};
    return false;
  }
  return true;
}

std::string jacobian_source(const JacobianCode& code,
                            int locals,
                            int loop_cost,
                            LoopLayout* layout) {
  // A statement's text cut at its references: pieces[i] alternates text and value numbers.
  struct Piece {
    std::string text;
    int value = -1;
  };
  const std::size_t count = code.statements.size();
  const auto values = static_cast<std::size_t>(code.values);
  std::vector<std::vector<Piece>> pieces(count);
  std::vector<std::size_t> defined(values, 0), last_use(values, 0);
  std::vector<int> loop_of(count, 0);
  int loop = 0, cost = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& t = code.statements[i].text;
    if (code.statements[i].defines >= 0)
      defined[static_cast<std::size_t>(code.statements[i].defines)] = i;
    // The cost of a statement in operations of the trace: its operators, calls and reads of
    // parameters. A loop ends before the statement that would take it beyond loop_cost.
    int c = 1;
    for (const char ch : t) c += std::string_view("+-*/^(,[").find(ch) != std::string_view::npos;
    if (i > 0 && cost + c > loop_cost) {
      ++loop;
      cost = 0;
    }
    cost += c;
    loop_of[i] = loop;
    std::size_t from = 0;
    while (from < t.size()) {
      const std::size_t at = t.find('@', from);
      if (at == std::string::npos) {
        pieces[i].push_back({t.substr(from), -1});
        break;
      }
      const std::size_t close = t.find('@', at + 1);
      pieces[i].push_back({t.substr(from, at - from), -1});
      const int v = std::stoi(t.substr(at + 1, close - at - 1));
      pieces[i].push_back({{}, v});
      last_use[static_cast<std::size_t>(v)] = i;
      from = close + 1;
    }
  }
  // Places within a loop: a local slot (>= 0) or a slot of the scratch array _m (-1 - index). A
  // value gives up its place after the statement that uses it last; the statement may then put
  // its own value there, since Lua evaluates the right side first. A value that a later loop
  // needs is also stored per point in the array _w, in a column of its own until that last use.
  std::vector<int> place(values, 0), column(values, -1);
  std::set<int> free_locals, free_scratch, free_columns;
  int used_locals = 0, used_scratch = 0, most_locals = 0, most_scratch = 0, columns = 0;
  std::vector<bool> declared;
  auto take = [](std::set<int>& pool, int& used) {
    if (pool.empty()) return used++;
    const int at = *pool.begin();
    pool.erase(pool.begin());
    return at;
  };
  auto local_name = [&](int at) {
    return at >= 0 ? "_s" + std::to_string(at) : "_m[" + std::to_string(-1 - at) + "]";
  };
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0 || loop_of[i] != loop_of[i - 1]) {
      if (i > 0) body += "end\n";
      body += "for _i = 0, _n - 1 do\nlocal x = _x[_i]\n";
      free_locals.clear();
      free_scratch.clear();
      declared.clear();
      used_locals = used_scratch = 0;
    }
    const JacobianCode::Statement& st = code.statements[i];
    for (const Piece& piece : pieces[i]) {
      if (piece.value < 0) continue;
      const auto v = static_cast<std::size_t>(piece.value);
      if (last_use[v] != i) continue;
      if (column[v] >= 0) {
        free_columns.insert(column[v]);
        column[v] = -1 - column[v];  // still named by its column below
      }
      if (loop_of[defined[v]] == loop_of[i]) {
        const int at = place[v];
        (at >= 0 ? free_locals : free_scratch).insert(at >= 0 ? at : -1 - at);
      }
    }
    std::string line;
    if (st.defines >= 0) {
      const auto v = static_cast<std::size_t>(st.defines);
      int at = 0;
      if (!free_locals.empty() || used_locals < locals) {
        at = take(free_locals, used_locals);
        if (static_cast<std::size_t>(at) >= declared.size()) declared.resize(at + 1u, false);
      } else {
        at = -1 - take(free_scratch, used_scratch);
      }
      place[v] = at;
      most_locals = std::max(most_locals, used_locals);
      most_scratch = std::max(most_scratch, used_scratch);
      if (at >= 0) {
        line = (declared[static_cast<std::size_t>(at)] ? "" : "local ") + local_name(at);
        declared[static_cast<std::size_t>(at)] = true;
      } else {
        line = local_name(at);
      }
      if (loop_of[last_use[v]] != loop_of[i]) column[v] = take(free_columns, columns);
    } else if (st.output < 0) {
      line = "_yc[_i]";
    } else if (st.output == 0) {
      line = "_j[_i]";
    } else {
      line = "_j[" + std::to_string(st.output) + " * _n + _i]";
    }
    line += " = ";
    for (const Piece& piece : pieces[i]) {
      if (piece.value < 0) {
        line += piece.text;
        continue;
      }
      const auto v = static_cast<std::size_t>(piece.value);
      if (loop_of[defined[v]] == loop_of[i]) {
        line += local_name(place[v]);
      } else {
        const int c = column[v] >= 0 ? column[v] : -1 - column[v];
        line += "_w[" + std::to_string(c) + " * _n + _i]";
      }
    }
    body += line + "\n";
    if (st.defines >= 0 && column[static_cast<std::size_t>(st.defines)] >= 0) {
      const auto v = static_cast<std::size_t>(st.defines);
      body += "_w[" + std::to_string(column[v]) + " * _n + _i] = " + local_name(place[v]) + "\n";
    }
  }
  if (count > 0) body += "end\n";

  // The parameters the loops read most often are read once into locals before them, as many as
  // the locals left over allow. Read through _p inside a loop, a parameter would be loaded
  // again after every store into _j or _yc, which the compiler cannot tell apart from _p, and
  // nothing computed from parameters alone could leave the loop.
  std::vector<std::pair<int, int>> uses;  // (count, parameter)
  auto each_parameter = [&body](auto&& f) {
    constexpr std::string_view kRead = "_p[";
    for (std::size_t at = body.find(kRead); at != std::string::npos;
         at = body.find(kRead, at + 1)) {
      const std::size_t close = body.find(']', at);
      f(at, close + 1, std::stoi(body.substr(at + kRead.size(), close - at - kRead.size())));
    }
  };
  each_parameter([&uses](std::size_t, std::size_t, int k) {
    if (static_cast<std::size_t>(k) >= uses.size()) uses.resize(static_cast<std::size_t>(k) + 1);
    uses[static_cast<std::size_t>(k)] = {uses[static_cast<std::size_t>(k)].first + 1, k};
  });
  std::sort(uses.begin(), uses.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<bool> hoisted;
  std::string header;
  const int room = std::max(0, locals - most_locals);
  for (std::size_t i = 0; i < uses.size() && static_cast<int>(i) < room; ++i) {
    if (uses[i].first == 0) break;
    const auto k = static_cast<std::size_t>(uses[i].second);
    if (k >= hoisted.size()) hoisted.resize(k + 1, false);
    hoisted[k] = true;
    header += "local _q" + std::to_string(k) + " = _p[" + std::to_string(k) + "]\n";
  }
  std::string loops;
  std::size_t copied = 0;
  each_parameter([&](std::size_t at, std::size_t end, int k) {
    if (static_cast<std::size_t>(k) >= hoisted.size() || !hoisted[static_cast<std::size_t>(k)]) {
      return;
    }
    loops += body.substr(copied, at - copied) + "_q" + std::to_string(k);
    copied = end;
  });
  loops += body.substr(copied);

  std::string src;
  for (const std::string& n : code.names) src += "local " + n + " = " + n + "\n";
  src += "return function(_p, _x, _yc, _j, _n, _m, _w)\n" + header + loops + "end\n";
  if (layout != nullptr) *layout = {most_scratch, columns, count > 0 ? loop + 1 : 0};
  return src;
}

}  // namespace pfit
