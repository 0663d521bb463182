#!/usr/bin/env bash
# Installs the package into a scratch prefix and builds the double-precision example
# (examples/least_squares_program) with nothing but pkg-config and the installed header; its fit
# of the reference data must agree with the certified values to 8 digits.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/velmor/fitpkg/least_squares.h" || { echo "header not installed"; exit 1; }
pc=$(find "$work/prefix" -name velmor.pc | head -1)
export PKG_CONFIG_PATH="$(dirname "$pc")"
cd "$work"
# shellcheck disable=SC2046,SC2086
${CXX_COMPILER:-g++} -std=c++20 ${CXX_FLAGS:-} "$source_dir/examples/least_squares_program/main.cpp" \
  $(pkg-config --cflags --libs velmor) -o misra_fit
out=$(./misra_fit)
# Here-strings rather than pipes: with pipefail, grep -q closing the pipe early could fail printf.
grep -q "^end converged" <<<"$out" || { echo "fit did not converge:"; printf '%s\n' "$out"; exit 1; }
awk '
  /^b1 = / { v = $3 + 0; if (v < 238.94212 || v > 238.94214) bad = bad " b1=" $3 }
  /^b2 = / { v = $3 + 0; if (v < 5.5015642e-4 || v > 5.5015644e-4) bad = bad " b2=" $3 }
  END { if (bad != "") { print "far from the certified values:" bad; exit 1 } }' <<<"$out"
echo "double-precision example built from the installed package and fitted"
