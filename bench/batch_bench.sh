#!/usr/bin/env bash
# Fits per second of pfit --batch over generated 2100-point spectra (a Gaussian peak on a slope
# with noise, errors 1.5), with 1, 2, 4 and 8 worker processes and no plots. Not a test: the
# figures depend on the machine and on what else runs on it, so the cores and the load average
# are printed beside them.
#   bash bench/batch_bench.sh BUILD_DIR [COUNT] [REPEATS] [WORKERS...]
#     COUNT spectra (default 1000); each -j runs REPEATS times (default 3) and the median run
#     is reported; WORKERS defaults to 1 2 4 8.
# BENCH_PFIT_OPTS='--method va05' adds options to every pfit run (split at spaces).
# BENCH_CPUS=0,1 (taskset's list) runs pfit and its workers on those processors only, to see a
# machine of fewer cores on a larger one.
# Each run is timed by /usr/bin/time: wall seconds, and the user and system seconds of pfit and
# of the workers it waited for. The records (JSON lines) of every -j must be the same, in the
# same order, as those of the first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/need-packages.sh"
need_packages python3 time util-linux
build=${1:?build directory}
count=${2:-1000}
repeats=${3:-3}
shift $(( $# < 3 ? $# : 3 ))
workers=("$@")
[ ${#workers[@]} -gt 0 ] || workers=(1 2 4 8)
pfit="$(realpath "$build")/bin/pfit"
[ -x "$pfit" ] || { echo "no $pfit: build it first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" "$count" <<'PY'
import math, random, sys
work, count = sys.argv[1], int(sys.argv[2])
random.seed(14)
for k in range(count):
    h, c, s = 80 + random.uniform(-10, 10), random.uniform(-0.5, 0.5), random.uniform(0.4, 0.8)
    with open(f"{work}/s{k:04d}.dat", "w") as f:
        for i in range(2100):
            x = -2.0 + 4.0 * i / 2099
            y = h * math.exp(-((x - c) / s) ** 2 / 2) + 8 + x + random.gauss(0, 1)
            f.write(f"{x:.6f} {y:.5f} 1.5\n")
PY
cd "$work"
pin=()
read -r -a extra <<< "${BENCH_PFIT_OPTS:-}"
[ ${#extra[@]} -gt 0 ] && echo "pfit options added: ${extra[*]}"
[ -n "${BENCH_CPUS:-}" ] && pin=(taskset -c "$BENCH_CPUS")
machine_line
[ -n "${BENCH_CPUS:-}" ] && echo "pinned to processors $BENCH_CPUS (taskset -c)"
echo "$count spectra of 2100 points; $repeats runs per -j, the median by wall time"
for j in "${workers[@]}"; do
  : > "times$j"
  for r in $(seq "$repeats"); do
    rm -f "out$j.jsonl"
    /usr/bin/time -o "t" -f '%e %U %S' "${pin[@]}" "$pfit" -m 'gauss(x,h,c,s) + a + b*x' \
      -p h=75,c=0.05,s=0.6,a=5,b=0.5 "${extra[@]}" --batch s*.dat -j "$j" --results "out$j.jsonl" \
      > /dev/null || true
    tail -1 t >> "times$j"
  done
  python3 - "$count" "$j" "out$j.jsonl" "times$j" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, statistics, sys
count, j, path, times, load = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
runs = sorted(tuple(float(v) for v in line.split()) for line in open(times))
wall, user, system = runs[len(runs) // 2]
cpu = user + system
lines = [json.loads(l) for l in open(path)]
ok = sum(1 for l in lines if 'error' not in l)
conv = sum(1 for l in lines if l.get('end') == 'converged')
evals = statistics.mean(l['evaluations'] for l in lines if 'evaluations' in l)
print(f"-j {j}: {count} fits in {wall:.2f} s wall = {count / wall:.0f} fits/s; "
      f"{cpu:.2f} CPU s (user {user:.2f}, system {system:.2f}) = {count / cpu:.0f} fits per CPU "
      f"second; walls {' '.join(f'{r[0]:.2f}' for r in runs)}; {len(lines)} records, {ok} fitted, "
      f"{conv} converged, {evals:.1f} evaluations a fit; load average after {load}")
PY
done
for j in "${workers[@]:1}"; do
  cmp -s "out${workers[0]}.jsonl" "out$j.jsonl" &&
    echo "-j $j wrote the same records as -j ${workers[0]}" ||
    echo "-j $j wrote DIFFERENT records from -j ${workers[0]}"
done
