#!/usr/bin/env bash
# Installs the package into a scratch prefix and checks what a Debian user gets: the programs in
# bin/, the manual pages, and a user program built with nothing but pkg-config (the Lorentzian
# example), whose fit is compared with an independent weighted least-squares fit in double.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

for p in krel pfit mirax drawwin drawhost; do
  test -x "$prefix/bin/$p" || { echo "bin/$p is not installed"; exit 1; }
done

for page in krel pfit mirax drawwin drawhost; do
  file="$prefix/share/man/man1/$page.1"
  test -f "$file" || { echo "no manual page $page.1"; exit 1; }
  warnings=$(groff -man -ww -z "$file" 2>&1)
  [ -z "$warnings" ] || { echo "groff warns on $page.1: $warnings"; exit 1; }
  text=$(MANWIDTH=80 man -l -P cat "$file" 2>&1)
  for section in NAME SYNOPSIS DESCRIPTION COMMANDS ENVIRONMENT FILES "EXIT STATUS"; do
    printf '%s\n' "$text" | grep -q "^$section" || { echo "$page.1 has no $section"; exit 1; }
  done
done

pc=$(find "$prefix" -name velmor.pc | head -1)
[ -n "$pc" ] || { echo "no velmor.pc installed"; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
cd "$work"
# shellcheck disable=SC2046,SC2086
${CXX_COMPILER:-g++} -std=c++20 ${CXX_FLAGS:-} "$source_dir/examples/lorentz_program/main.cpp" \
  $(pkg-config --cflags --libs velmor) -o lorz
cp "$source_dir/examples/lorentz_program/peak.dat" .
out=$(printf 'R\npeak.dat\nV 1 1.0 1\nV 2 0.5 1\nV 3 60 1\nV 4 10 1\nV 200 0.000001\nF 500 N\nV\nE\nn\n' |
  PGPLOT_ZOR_DEV_1=/NULL PGPLOT_ZOR_DEV_2=/NULL ./lorz)
printf '%s\n' "$out" | grep -q " 61 points read" || { echo "reader failed:"; printf '%s\n' "$out"; exit 1; }
# The parameter table lines: number, name, value, (old value), step, % deviation.
printf '%s\n' "$out" | awk '/^    [1-4]   (CENTRE|HALFWID|HEIGHT|BACKGRND)/ { print $3 }' | tail -4 > fitted
python3 - peak.dat fitted <<'PY'
import math, sys
xs, ys, es = [], [], []
for line in open(sys.argv[1]):
    if line.startswith("#"):
        continue
    x, y, e = map(float, line.split())
    xs.append(x); ys.append(y); es.append(e)
# Weighted Gauss-Newton with step halving, in double, from the same start.
p = [1.0, 0.5, 60.0, 10.0]
def model(p, x):
    t = (x - p[0]) / p[1]
    return p[2] / (1 + t * t) + p[3]
def ssq(p):
    return sum(((model(p, x) - y) / e) ** 2 for x, y, e in zip(xs, ys, es))
def solve(a, b):
    n = len(b)
    for c in range(n):
        piv = max(range(c, n), key=lambda r: abs(a[r][c]))
        a[c], a[piv] = a[piv], a[c]; b[c], b[piv] = b[piv], b[c]
        for r in range(n):
            if r != c:
                q = a[r][c] / a[c][c]
                a[r] = [u - q * v for u, v in zip(a[r], a[c])]; b[r] -= q * b[c]
    return [b[i] / a[i][i] for i in range(n)]
for _ in range(200):
    jt = [[0.0] * 4 for _ in range(4)]; g = [0.0] * 4
    for x, y, e in zip(xs, ys, es):
        t = (x - p[0]) / p[1]; d = 1 + t * t
        r = (model(p, x) - y) / e
        grad = [p[2] * 2 * t / (p[1] * d * d) / e, p[2] * 2 * t * t / (p[1] * d * d) / e, 1 / d / e, 1 / e]
        for i in range(4):
            g[i] -= grad[i] * r
            for k in range(4):
                jt[i][k] += grad[i] * grad[k]
    step = solve(jt, g)
    lam = 1.0
    while lam > 1e-6 and ssq([a + lam * s for a, s in zip(p, step)]) > ssq(p):
        lam /= 2
    p = [a + lam * s for a, s in zip(p, step)]
fitted = [float(v) for v in open(sys.argv[2]).read().split()]
if len(fitted) != 4:
    sys.exit("parameter table not found")
for name, got, want in zip(["CENTRE", "HALFWID", "HEIGHT", "BACKGRND"], fitted, p):
    # The table shows four significant digits; single precision and the stopping rule add a
    # little more.
    if abs(got - want) > 2e-3 * abs(want):
        sys.exit(f"{name}: program {got}, independent fit {want:.6g}")
print("fit agrees with the independent fit:", " ".join(f"{v:.5g}" for v in p))
PY
echo "installed package: programs, manual pages and a pkg-config user program"
