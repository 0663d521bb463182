#!/usr/bin/env bash
# One fit as a whole process: pfit against cfityk (fityk's command-line program), gnuplot's fit
# and lmfit (Python), on a 2100-point Gaussian peak on a slope and on the reference problem Gauss2
# (250 points, 8 parameters), from the same start values. Not a test.
#   bash bench/peers.sh BUILD_DIR [RUNS] [OUT_FILE]   (RUNS default 20; OUT_FILE default
#                                                      bench/results/peers.txt)
# First it runs each fit once and prints the sum of squares every program reached, then it times
# whole processes, RUNS runs of each command in turns (bench/wholeproc.py). The rows
# pfit_evals_1 (the same pfit command with --evals 1: start-up, reading, one evaluation and the
# report) and pfit_version / cfityk_version (start-up alone) show where a one-shot run's time goes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/need-packages.sh"
need_packages python3 time fityk gnuplot-nox python3-lmfit python3-scipy python3-numpy
build=$(realpath "${1:?build directory}")
runs=${2:-20}
out=$(realpath -m "${3:-$root/bench/results/peers.txt}")
pfit="$build/bin/pfit"
[ -x "$pfit" ] || { echo "no $pfit: build it first" >&2; exit 1; }
# lmfit and numpy are Debian's: use Debian's interpreter, whatever python3 is first on PATH.
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$(dirname "$out")"
cd "$work"

# The peak: centre 0.3, sigma 0.4, height 100 on 10 + 2x, x evenly over [-2, 2.2], noise of
# standard deviation 1 from a fixed seed; no errors column (every fit is unweighted).
"$py" - <<'PY'
import math, random
r = random.Random(2100)
with open("peak2100.dat", "w") as f:
    for i in range(2100):
        x = -2.0 + 4.2 * i / 2099
        y = 100 * math.exp(-0.5 * ((x - 0.3) / 0.4) ** 2) + 10 + 2 * x + r.gauss(0, 1)
        f.write(f"{x:.6f} {y:.6f}\n")
PY
# Gauss2 as x y columns (the published file has y first, after its second "Data:" line).
tr -d '\r' < "$root/tests/data/nist/Gauss2.dat" |
  awk 'f >= 2 && NF == 2 { print $2, $1 } /^Data:/ { f++ }' > gauss2.dat

peak='gauss(x,h,c,s) + a + b*x'
peak_start='h=80,c=0.1,s=0.6,a=8,b=1'
g2='b1*exp(-b2*x) + b3*exp(-(x-b4)^2/b5^2) + b6*exp(-(x-b7)^2/b8^2)'
g2_start='b1=96,b2=0.009,b3=103,b4=106,b5=18,b6=72,b7=151,b8=18'

# cfityk: the peak with fityk's own Gaussian (its width is the half width at half maximum,
# sigma*sqrt(2 ln 2): 0.6 -> 0.706446) and Linear, and again as one defined function in pfit's
# parameters; Gauss2 as one defined function. Unit errors (default_sigma = one), so that WSSR is
# the plain sum of squares.
cat > peak.fit <<'EOF'
set default_sigma = one
set numeric_format = '%.12g'
@0 < 'peak2100.dat'
F += Linear(a0=~8, a1=~1)
F += Gaussian(height=~80, center=~0.1, hwhm=~0.7064460)
fit
info fit
EOF
cat > peak_define.fit <<'EOF'
set default_sigma = one
set numeric_format = '%.12g'
@0 < 'peak2100.dat'
define PeakOnSlope(h, c, s, a, b) = h*exp(-0.5*((x-c)/s)^2) + a + b*x
F += PeakOnSlope(~80, ~0.1, ~0.6, ~8, ~1)
fit
info fit
EOF
cat > gauss2.fit <<'EOF'
set default_sigma = one
set numeric_format = '%.12g'
@0 < 'gauss2.dat'
define NistGauss(b1, b2, b3, b4, b5, b6, b7, b8) = b1*exp(-b2*x) + b3*exp(-(x-b4)^2/b5^2) + b6*exp(-(x-b7)^2/b8^2)
F += NistGauss(~96, ~0.009, ~103, ~106, ~18, ~72, ~151, ~18)
fit
info fit
EOF
# gnuplot: its fit command with its default controls (FIT_LIMIT 1e-5).
cat > peak.gp <<'EOF'
set fit quiet
set fit logfile '/dev/null'
f(x) = h*exp(-0.5*((x-c)/s)**2) + a + b*x
h = 80; c = 0.1; s = 0.6; a = 8; b = 1
fit f(x) 'peak2100.dat' using 1:2 via h, c, s, a, b
print sprintf("sum_of_squares %.12g", FIT_WSSR)
EOF
cat > gauss2.gp <<'EOF'
set fit quiet
set fit logfile '/dev/null'
f(x) = b1*exp(-b2*x) + b3*exp(-(x-b4)**2/b5**2) + b6*exp(-(x-b7)**2/b8**2)
b1 = 96; b2 = 0.009; b3 = 103; b4 = 106; b5 = 18; b6 = 72; b7 = 151; b8 = 18
fit f(x) 'gauss2.dat' using 1:2 via b1, b2, b3, b4, b5, b6, b7, b8
print sprintf("sum_of_squares %.12g", FIT_WSSR)
EOF
# lmfit: Model.fit with its default method (leastsq).
cat > peak_lmfit.py <<'EOF'
import sys
import numpy as np
from lmfit import Model
x, y = np.loadtxt(sys.argv[1], unpack=True)
def peak(x, h, c, s, a, b):
    return h * np.exp(-0.5 * ((x - c) / s) ** 2) + a + b * x
r = Model(peak).fit(y, x=x, h=80, c=0.1, s=0.6, a=8, b=1)
print(f"sum_of_squares {r.chisqr:.12g} nfev {r.nfev}")
EOF
cat > gauss2_lmfit.py <<'EOF'
import sys
import numpy as np
from lmfit import Model
x, y = np.loadtxt(sys.argv[1], unpack=True)
def gauss2(x, b1, b2, b3, b4, b5, b6, b7, b8):
    return (b1 * np.exp(-b2 * x) + b3 * np.exp(-(x - b4) ** 2 / b5 ** 2)
            + b6 * np.exp(-(x - b7) ** 2 / b8 ** 2))
r = Model(gauss2).fit(y, x=x, b1=96, b2=0.009, b3=103, b4=106, b5=18, b6=72, b7=151, b8=18)
print(f"sum_of_squares {r.chisqr:.12g} nfev {r.nfev}")
EOF

pfit_ssq() {  # the sum of squares and evaluations from pfit's record
  "$pfit" -m "$1" -p "$2" --results - "$3" | "$py" -c '
import json, sys
r = [json.loads(l) for l in sys.stdin if l.startswith("{")][-1]
print("sum_of_squares %.12g evaluations %d end %s" % (r["sum_of_squares"], r["evaluations"], r["end"]))'
}
fityk_ssq() { cfityk -n -I -q "$1" | grep -o -e 'WSSR=[^ ]*' -e '[a-z_]*: [0-9]* evaluations' | tr '\n' ' '; echo; }

{
  machine_line
  echo "$("$pfit" --version 2>&1 | head -1); $(cfityk -V 2>&1 | head -1);" \
       "$(gnuplot --version); lmfit $("$py" -c 'import lmfit; print(lmfit.__version__)')"
  echo
  echo "sum of squares reached (each program run once):"
  echo "peak2100  pfit           $(pfit_ssq "$peak" "$peak_start" peak2100.dat)"
  echo "peak2100  cfityk         $(fityk_ssq peak.fit)"
  echo "peak2100  cfityk define  $(fityk_ssq peak_define.fit)"
  echo "peak2100  gnuplot        $(gnuplot peak.gp 2>&1)"
  echo "peak2100  lmfit          $("$py" peak_lmfit.py peak2100.dat)"
  echo "gauss2    pfit           $(pfit_ssq "$g2" "$g2_start" gauss2.dat)"
  echo "gauss2    cfityk define  $(fityk_ssq gauss2.fit)"
  echo "gauss2    gnuplot        $(gnuplot gauss2.gp 2>&1)"
  echo "gauss2    lmfit          $("$py" gauss2_lmfit.py gauss2.dat)"
  echo "(Gauss2 certified: 1.2475282092E+03)"
  echo
  echo "load average before the timing: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "peak2100 (2100 points, 5 parameters):"
  "$py" "$root/bench/wholeproc.py" "$runs" \
    "pfit=$pfit -m '$peak' -p $peak_start peak2100.dat" \
    "cfityk=cfityk -n -I -q peak.fit" \
    "cfityk_define=cfityk -n -I -q peak_define.fit" \
    "gnuplot=gnuplot peak.gp" \
    "lmfit=$py peak_lmfit.py peak2100.dat" \
    "pfit_evals_1=$pfit -m '$peak' -p $peak_start --evals 1 peak2100.dat" \
    "pfit_version=$pfit --version" \
    "cfityk_version=cfityk -V"
  echo
  echo "gauss2 (250 points, 8 parameters):"
  "$py" "$root/bench/wholeproc.py" "$runs" \
    "pfit=$pfit -m '$g2' -p $g2_start gauss2.dat" \
    "cfityk=cfityk -n -I -q gauss2.fit" \
    "gnuplot=gnuplot gauss2.gp" \
    "lmfit=$py gauss2_lmfit.py gauss2.dat" \
    "pfit_evals_1=$pfit -m '$g2' -p $g2_start --evals 1 gauss2.dat"
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "peak resident memory, one run each under /usr/bin/time (KiB):"
  for c in "pfit -m '$peak' -p $peak_start peak2100.dat" "cfityk -n -I -q peak.fit" \
           "gnuplot peak.gp" "lmfit peak_lmfit.py peak2100.dat" \
           "pfit -m '$g2' -p $g2_start gauss2.dat" "cfityk -n -I -q gauss2.fit" \
           "gnuplot gauss2.gp" "lmfit gauss2_lmfit.py gauss2.dat"; do
    eval "set -- $c"
    prog=$1; shift
    case $prog in pfit) prog=$pfit ;; lmfit) prog=$py ;; esac
    printf '  %8s  %s\n' "$(/usr/bin/time -f %M "$prog" "$@" 2>&1 >/dev/null | tail -1)" "$c"
  done
} | tee "$out"
