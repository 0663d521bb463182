#!/usr/bin/env bash
# Installs the package into a scratch prefix, builds the example user program outside the tree
# against it, and runs one short session with it.
set -euo pipefail
build_dir=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/examples/user_program" -B "$work/build" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_COMPILER="$CXX_COMPILER" \
  -DCMAKE_CXX_FLAGS="$CXX_FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$CXX_FLAGS" >/dev/null
cmake --build "$work/build" >/dev/null
cd "$work"
printf '0.0 10.0 1.0\n1.0 6.0 1.0\n2.0 4.0 1.0\n' > d.dat
printf 'R\nd.dat\nE\n\n' >input
out=$(PGPLOT_ZOR_DEV_1=/NULL PGPLOT_ZOR_DEV_2=/NULL "$work/build/decay" <input)
expected=" dcay               version  1.5"
# No pipes into a reader that may quit early (head, grep -q): under pipefail the writer's
# SIGPIPE would fail the check.
first=${out%%$'\n'*}
if [ "$first" != "$expected" ]; then
  echo "unexpected first line: $first"; exit 1
fi
grep -q "THERE ARE    3 DATA POINTS IN CURRENT FITTING RANGE" <<<"$out" || {
  echo "no point count in:"; printf '%s\n' "$out"; exit 1; }
test -f dcay.ffn || { echo "no parameter file"; exit 1; }
echo "external user program linked and ran"
