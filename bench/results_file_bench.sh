#!/usr/bin/env bash
# The cost of the package's results file over a long run: results_file_bench makes COUNT fits
# in one run of the package, each adding its record to the run's file, and prints the count,
# the seconds of the whole run and the file's size. A file rewritten whole after every fit costs
# time that grows with the square of the count; one that only adds each record grows linearly.
# Not a test: the figures depend on the machine, the file system and the load.
#   bash bench/results_file_bench.sh BUILD_DIR [COUNT...]     (COUNT defaults to 250 2000)
# BENCH_PROGRAM=path runs another build of the program (to compare two versions). The last
# column is the same run without the results file: the cost of the fits themselves.
set -euo pipefail
build=${1:?build directory}
shift
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(250 2000)
program=$(realpath "${BENCH_PROGRAM:-$build/bin/results_file_bench}")
[ -x "$program" ] || { echo "no $program: build it first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export PGPLOT_ZOR_DEV_1=/NULL PGPLOT_ZOR_DEV_2=/NULL
printf 'count\tseconds\tbytes\tfits_read_back\tseconds_without_file\n'
for count in "${counts[@]}"; do
  rm -f ./*.json ./*.part sequ.seq bnch.ffn
  line=$("$program" "$count" 2>/dev/null | tail -1)
  file=$(ls ./*.json)
  fits=$(python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))['fits']))" "$file")
  rm -f ./*.json sequ.seq bnch.ffn
  bare=$("$program" "$count" 0 2>/dev/null | tail -1 | cut -f2)
  printf '%s\t%s\t%s\n' "$line" "$fits" "$bare"
done
