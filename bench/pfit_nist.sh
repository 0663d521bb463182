#!/usr/bin/env bash
# pfit's one-shot fits of the reference problems with certified results (tests/data/nist, 26
# problems, both published starts), beside cminpack's lmdif and GSL as fit_bench runs them.
# Not a test. Needs pfit and fit_bench built in BUILD_DIR (Release):
#   cmake -S . -B BUILD_DIR -DCMAKE_BUILD_TYPE=Release && cmake --build BUILD_DIR --target pfit fit_bench
#   bash bench/pfit_nist.sh BUILD_DIR [OUT_DIR]     (OUT_DIR defaults to bench/results)
# Writes OUT_DIR/nist_fit_bench.txt (fit_bench's whole output) and OUT_DIR/nist_pfit.txt (the
# table, the counts of fits at 6 and 8 digits, and every pfit command with its record).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/need-packages.sh"
need_packages python3 libcminpack-dev libgsl-dev
build=$(realpath "${1:?build directory}")
out=$(realpath -m "${2:-$root/bench/results}")
mkdir -p "$out"
for b in pfit fit_bench; do
  [ -x "$build/bin/$b" ] || { echo "no $build/bin/$b: build it first (see the head of $0)" >&2; exit 1; }
done
cd "$root"
# The digits and evaluations do not depend on the timing window: 0.0 runs each fit once a round.
"$build/bin/fit_bench" tests/data 0.0 > "$out/nist_fit_bench.txt"
{
  machine_line
  echo "pfit: $build/bin/pfit"
  python3 bench/pfit_nist.py "$build/bin/pfit" tests/data/nist "$out/nist_fit_bench.txt"
} > "$out/nist_pfit.txt"
sed -n '/^fits at/,/ftva05 double /p' "$out/nist_pfit.txt"
