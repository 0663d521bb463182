#!/usr/bin/env bash
# Fits per second of pfit --batch over generated 2100-point spectra (a Gaussian peak on a slope
# with noise), with 1 and 2 worker processes and no plots. Not a test: the figures depend on the
# machine and on what else runs on it, so the load average is printed beside them.
#   bash bench/batch_bench.sh BUILD_DIR [COUNT]
set -euo pipefail
build=${1:?build directory}
count=${2:-1000}
pfit="$(realpath "$build")/bin/pfit"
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
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for j in 1 2; do
  # Wall time, and (in a second run under time(1)) the CPU time of pfit and its workers, which a
  # loaded machine disturbs less.
  start=$(date +%s.%N)
  "$pfit" -m 'gauss(x,h,c,s) + a + b*x' -p h=75,c=0.05,s=0.6,a=5,b=0.5 \
    --batch s*.dat -j "$j" --results out$j.jsonl || true
  end=$(date +%s.%N)
  cpu=$( { /usr/bin/env time -f '%U %S' "$pfit" -m 'gauss(x,h,c,s) + a + b*x' \
      -p h=75,c=0.05,s=0.6,a=5,b=0.5 --batch s*.dat -j "$j" --results cpu.jsonl; } 2>&1 | tail -1)
  python3 - "$start" "$end" "$count" "$j" out$j.jsonl "$cpu" <<'PY'
import json, sys
start, end, count, j, path = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
user, system = (float(v) for v in sys.argv[6].split())
lines = [json.loads(l) for l in open(path)]
ok = sum(1 for l in lines if 'error' not in l)
conv = sum(1 for l in lines if l.get('end') == 'converged')
t = end - start
print(f"-j {j}: {count} spectra in {t:.2f} s = {count / t:.0f} fits/s wall; "
      f"{user + system:.2f} CPU s = {count / (user + system):.0f} fits per CPU second "
      f"({ok} fitted, {conv} converged)")
PY
  echo "load average after -j $j: $(cut -d' ' -f1-3 /proc/loadavg)"
done
cmp <(python3 -c "import json,sys;[print(json.dumps({k:v for k,v in json.loads(l).items() if k!='date'})) for l in open('out1.jsonl')]") \
    <(python3 -c "import json,sys;[print(json.dumps({k:v for k,v in json.loads(l).items() if k!='date'})) for l in open('out2.jsonl')]") \
  && echo "-j 1 and -j 2 wrote the same records (date aside)"
