#!/usr/bin/env bash
# Memory per point and time of one pfit fit of 10^6 points (the Gaussian peak on a slope of
# bench/peers.sh, x evenly over [-2, 2.2], fixed-seed noise of standard deviation 1, unweighted):
# peak resident memory from /usr/bin/time -v, less that of the same fit of a 1000-point file,
# divided by the difference in points. cfityk's same fit is run beside it for comparison. Not
# a test.
#   bash bench/memory_bench.sh BUILD_DIR [POINTS] [REPEATS]   (defaults 1000000 and 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/need-packages.sh"
need_packages python3 time fityk
build=$(realpath "${1:?build directory}")
points=${2:-1000000}
repeats=${3:-3}
pfit="$build/bin/pfit"
[ -x "$pfit" ] || { echo "no $pfit: build it first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for n in 1000 "$points"; do
  python3 - "$n" <<'PY'
import math, random, sys
n = int(sys.argv[1])
r = random.Random(n)
with open(f"peak{n}.dat", "w") as f:
    for i in range(n):
        x = -2.0 + 4.2 * i / (n - 1)
        y = 100 * math.exp(-0.5 * ((x - 0.3) / 0.4) ** 2) + 10 + 2 * x + r.gauss(0, 1)
        f.write(f"{x:.7f} {y:.6f}\n")
PY
  cat > "peak$n.fit" <<EOF
set default_sigma = one
@0 < 'peak$n.dat'
F += Linear(a0=~8, a1=~1)
F += Gaussian(height=~80, center=~0.1, hwhm=~0.7064460)
fit
info fit
EOF
done
machine_line
echo "files: peak1000.dat and peak$points.dat ($(stat -c %s "peak$points.dat") bytes); $repeats runs each, median"
# measure LABEL COMMAND...: the median peak RSS (KiB), wall and CPU seconds over the runs.
measure() {
  local label=$1; shift
  : > runs
  for r in $(seq "$repeats"); do
    /usr/bin/time -o t -f '%M %e %U %S %x' "$@" > out.txt 2>&1 || true
    tail -1 t >> runs
  done
  python3 - "$label" runs <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[2])]
rss = statistics.median(int(r[0]) for r in rows)
wall = statistics.median(float(r[1]) for r in rows)
cpu = statistics.median(float(r[2]) + float(r[3]) for r in rows)
open("rss", "a").write(f"{rss}\n")
print(f"{sys.argv[1]:34s} peak RSS {rss:8d} KiB  wall {wall:6.2f} s  cpu {cpu:6.2f} s"
      f"  exit {','.join(sorted({r[4] for r in rows}))}")
PY
  grep -h -e "SUM OF SQUARES" -e "WSSR" -e "evaluations" out.txt | sed 's/^/      /' | tail -3
}
model='gauss(x,h,c,s) + a + b*x'
start='h=80,c=0.1,s=0.6,a=8,b=1'
: > rss
measure "pfit 1000 points" "$pfit" -m "$model" -p "$start" peak1000.dat
measure "pfit $points points" "$pfit" -m "$model" -p "$start" "peak$points.dat"
measure "pfit $points points, --evals 1" "$pfit" -m "$model" -p "$start" --evals 1 "peak$points.dat"
measure "cfityk 1000 points" cfityk -n -I -q peak1000.fit
measure "cfityk $points points" cfityk -n -I -q "peak$points.fit"
# How the memory grows with the parameters: 2 and 8 of them, one evaluation each.
measure "pfit $points points, a+b*x, --evals 1" "$pfit" -m 'a+b*x' --evals 1 "peak$points.dat"
measure "pfit $points points, 8 parameters, --evals 1" "$pfit" \
  -m 'gauss(x,h,c,s) + gauss(x,h2,c2,s2) + a + b*x' -p "$start,h2=5,c2=1,s2=0.3" --evals 1 \
  "peak$points.dat"
python3 - "$points" rss <<'PY'
import sys
n = int(sys.argv[1])
small, big, big1, fsmall, fbig, n2, n8 = (int(v) for v in open(sys.argv[2]))
for name, a, b in (("pfit", small, big), ("cfityk", fsmall, fbig)):
    print(f"{name}: ({b} - {a}) KiB over {n - 1000} points = {(b - a) * 1024 / (n - 1000):.1f} bytes per point")
for k, b in ((2, n2), (5, big1), (8, n8)):
    print(f"pfit, {k} parameters, --evals 1: {(b - small) * 1024 / (n - 1000):.1f} bytes per point")
print(f"pfit: {(n8 - n2) * 1024 / (n - 1000) / 6:.1f} bytes per point for each parameter")
PY
