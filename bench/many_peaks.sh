#!/usr/bin/env bash
# Fits with many peaks (12 pseudo-Voigt peaks on 2951 points; 1 to 40 Gaussian peaks on 8000
# points): pfit against cfityk and scipy.optimize from the same starts, the chi-squared each
# reaches, the time per fit and how it grows with the number of parameters. Not a test.
#   bash bench/many_peaks.sh BUILD_DIR [RUNS] [OUT_FILE]   (RUNS default 5; OUT_FILE default
#                                                           bench/results/many_peaks.txt)
# What is generated and how it is timed: the head of bench/many_peaks.py.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/need-packages.sh"
need_packages fityk python3-scipy python3-numpy
build=$(realpath "${1:?build directory}")
runs=${2:-5}
out=$(realpath -m "${3:-$root/bench/results/many_peaks.txt}")
[ -x "$build/bin/pfit" ] || { echo "no $build/bin/pfit: build it first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$(dirname "$out")"
cd "$work"
{
  machine_line
  echo "$("$build/bin/pfit" --version 2>&1 | head -1); $(cfityk -V 2>&1 | head -1)"
  /usr/bin/python3 "$root/bench/many_peaks.py" "$build/bin/pfit" "$runs"
  echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out"
