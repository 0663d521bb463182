#!/usr/bin/env bash
# Start values and the global optimum: one 100-point Gaussian on a slope fitted from five sets of
# start values by pfit (--starts 1, --starts 10, and no -p), gnuplot, cfityk, lmfit and iminuit;
# the chi-squared each ends at, whether it says it converged, and the time of --starts 10
# against one start. Not a test.
#   bash bench/starts_global.sh BUILD_DIR [RUNS] [OUT_FILE]   (RUNS default 20; OUT_FILE
#                                                              default bench/results/starts_global.txt)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/need-packages.sh"
need_packages fityk gnuplot-nox python3-lmfit python3-numpy python3-iminuit
build=$(realpath "${1:?build directory}")
runs=${2:-20}
out=$(realpath -m "${3:-$root/bench/results/starts_global.txt}")
[ -x "$build/bin/pfit" ] || { echo "no $build/bin/pfit: build it first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$(dirname "$out")"
cd "$work"
{
  machine_line
  echo "$("$build/bin/pfit" --version 2>&1 | head -1); $(cfityk -V 2>&1 | head -1);" \
       "$(gnuplot --version); lmfit $(/usr/bin/python3 -c 'import lmfit; print(lmfit.__version__)')"
  /usr/bin/python3 "$root/bench/starts_global.py" "$build/bin/pfit" "$runs"
} | tee "$out"
