#!/usr/bin/python3
"""Fits with many peaks: pfit against cfityk and scipy.optimize, from the same start values.

  /usr/bin/python3 bench/many_peaks.py PFIT [RUNS]        (run by bench/many_peaks.sh)

  pv12   12 pseudo-Voigt peaks, each with its own width and shape, on a quadratic background,
         2951 points (x = 10, 10.02, ..., 69), Poisson-like noise from a fixed seed, errors the
         square root of the counts: 51 parameters. pfit (sum of pvoigt) against cfityk
         (PseudoVoigt + Quadratic): whole-process time and the chi-squared each reaches.
  gN     N Gaussian peaks (N = 1, 2, 5, 10, 20, 40) spread evenly over 8000 points on
         x in [0, 100), on a line, noise of standard deviation 1 from a fixed seed, errors 1:
         3N + 2 parameters (5 ... 122). pfit and cfityk as whole processes; scipy's
         least_squares (trf, and lm = MINPACK lmder, both with the analytic Jacobian) and
         leastsq (MINPACK lmdif, forward differences) timed inside one Python process.
         The growth of the time per fit with the number of parameters is fitted as a power law.

Start values: each centre off by 0.3 of its width (alternating sides), widths 1.3 or 0.75 times
the true ones, heights 0.8 or 1.2 times, every pseudo-Voigt shape 0.5, the background rough.
Times: RUNS runs of each command in turns after a warm-up (as bench/wholeproc.py), the median.
"""
import json
import math
import os
import random
import re
import statistics
import subprocess
import sys
import time

import numpy as np
import scipy
from scipy.optimize import least_squares, leastsq

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import wholeproc  # noqa: E402  (beside this script)

PFIT = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
LN2 = math.log(2.0)


def timed(commands, runs):
    """commands: {label: argv}; the median wall and CPU seconds of each, run in turns."""
    for argv in commands.values():
        wholeproc.run_once(argv)
    rows = {k: [] for k in commands}
    for _ in range(runs):
        for k, argv in commands.items():
            rows[k].append(wholeproc.run_once(argv))
    return {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v),
                min(r[0] for r in v), max(r[0] for r in v), sorted({r[3] for r in v}))
            for k, v in rows.items()}


def pfit_record(argv):
    out = subprocess.run(argv + ["--results", "-"], capture_output=True, text=True)
    recs = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]
    return recs[-1], out.returncode


def cfityk_run(script):
    out = subprocess.run(["cfityk", "-n", "-I", "-q", script], capture_output=True, text=True)
    text = out.stdout + out.stderr
    wssr = re.findall(r"WSSR=([0-9.eE+-]+)", text)
    ev = re.findall(r"([a-z_]+): (\d+) evaluations", text)
    return {"chi2": float(wssr[-1]) if wssr else float("nan"),
            "evals": int(ev[-1][1]) if ev else -1,
            "lines": [l for l in text.splitlines() if "evaluations" in l or "WSSR" in l
                      or "rror" in l or "arning" in l]}


# ---------------------------------------------------------------- the 12 pseudo-Voigt peaks
def make_pv12():
    r = random.Random(2951)
    centres = [14.2, 18.9, 22.5, 25.1, 29.8, 33.4, 33.85, 41.7, 46.3, 50.9, 57.2, 63.5]
    heights = [900, 350, 1500, 600, 250, 1100, 700, 400, 820, 300, 520, 200]
    etas = [0.2, 0.8, 0.5, 0.35, 0.65, 0.3, 0.7, 0.45, 0.25, 0.75, 0.55, 0.4]
    widths = [0.09 + 0.003 * c for c in centres]
    bg = (300.0, -4.0, 0.03)
    x = np.array([10 + 0.02 * i for i in range(2951)])
    y = np.full_like(x, 0.0)
    for h, c, w, t in zip(heights, centres, widths, etas):
        u = ((x - c) / w) ** 2
        y += h * (t / (1 + u) + (1 - t) * np.exp(-LN2 * u))
    y += bg[0] + bg[1] * x + bg[2] * x * x
    yo = np.array([v + math.sqrt(v) * r.gauss(0, 1) for v in y])
    err = np.sqrt(np.maximum(yo, 1.0))
    with open("pv12.dat", "w") as f:
        for a, b, e in zip(x, yo, err):
            f.write(f"{a:.4f} {b:.4f} {e:.5f}\n")
    starts = []
    for k, (h, c, w) in enumerate(zip(heights, centres, widths)):
        sgn = 1 if k % 2 == 0 else -1
        starts.append((h * (0.8 if k % 2 == 0 else 1.2), c + sgn * 0.3 * w,
                       w * (1.3 if k % 3 else 0.75), 0.5))
    return starts, (250.0, -3.0, 0.025)


def pv12_commands(starts, bg):
    terms = ["a + b*x + q*x^2"] + [f"pvoigt(x,h{k},c{k},w{k},t{k})" for k in range(1, 13)]
    model = " + ".join(terms)
    p = [f"a={bg[0]}", f"b={bg[1]}", f"q={bg[2]}"]
    for k, (h, c, w, t) in enumerate(starts, 1):
        p += [f"h{k}={h:.6g}", f"c{k}={c:.6g}", f"w{k}={w:.6g}", f"t{k}={t}"]
    pfit = [PFIT, "-m", model, "-p", ",".join(p), "pv12.dat"]
    lines = ["set numeric_format = '%.12g'", "@0 < pv12.dat:1:2:3:",
             f"F += Quadratic(a0=~{bg[0]}, a1=~{bg[1]}, a2=~{bg[2]})"]
    for h, c, w, t in starts:
        lines.append(f"F += PseudoVoigt(height=~{h:.6g}, center=~{c:.6g}, hwhm=~{w:.6g}, shape=~{t})")
    lines += ["info fit", "fit", "info fit"]
    with open("pv12.fit", "w") as f:
        f.write("\n".join(lines) + "\n")
    return pfit, ["cfityk", "-n", "-I", "-q", "pv12.fit"]


# ---------------------------------------------------------------- N Gaussian peaks on a line
def make_gauss(n):
    r = random.Random(8000 + n)
    x = np.linspace(0, 100, 8000, endpoint=False)
    spacing = 100.0 / n
    peaks = []
    for k in range(n):
        h = 20 + 80 * r.random()
        c = (k + 0.5) * spacing + 0.1 * spacing * (r.random() - 0.5)
        s = min(0.3 + 0.3 * r.random(), spacing / 5)
        peaks.append((h, c, s))
    y = 5 + 0.05 * x
    for h, c, s in peaks:
        y = y + h * np.exp(-0.5 * ((x - c) / s) ** 2)
    y = y + np.array([r.gauss(0, 1) for _ in x])
    name = f"g{n}.dat"
    with open(name, "w") as f:
        for a, b in zip(x, y):
            f.write(f"{a:.5f} {b:.5f} 1\n")
    starts = []
    for k, (h, c, s) in enumerate(peaks):
        sgn = 1 if k % 2 == 0 else -1
        starts.append((h * (0.8 if k % 2 == 0 else 1.2), c + sgn * 0.3 * s,
                       s * (1.3 if k % 3 else 0.75)))
    x, y, _ = np.loadtxt(name, unpack=True)  # scipy fits the file's rounded values, as the others
    return name, x, y, starts, (4.0, 0.04)


def gauss_commands(n, name, starts, bg):
    terms = ["a + b*x"] + [f"gauss(x,h{k},c{k},s{k})" for k in range(1, n + 1)]
    p = [f"a={bg[0]}", f"b={bg[1]}"]
    for k, (h, c, s) in enumerate(starts, 1):
        p += [f"h{k}={h:.6g}", f"c{k}={c:.6g}", f"s{k}={s:.6g}"]
    pfit = [PFIT, "-m", " + ".join(terms), "-p", ",".join(p), name]
    f2 = math.sqrt(2 * LN2)
    lines = ["set numeric_format = '%.12g'", f"@0 < {name}:1:2:3:",
             f"F += Linear(a0=~{bg[0]}, a1=~{bg[1]})"]
    for h, c, s in starts:
        lines.append(f"F += Gaussian(height=~{h:.6g}, center=~{c:.6g}, hwhm=~{s * f2:.8g})")
    lines += ["info fit", "fit", "info fit"]
    with open(f"g{n}.fit", "w") as f:
        f.write("\n".join(lines) + "\n")
    return pfit, ["cfityk", "-n", "-I", "-q", f"g{n}.fit"]


def scipy_fits(x, y, starts, bg, repeats=3):
    n = len(starts)
    p0 = np.array(list(bg) + [v for s in starts for v in s])

    def model_parts(p):
        h, c, s = p[2::3], p[3::3], p[4::3]
        d = (x[:, None] - c[None, :]) / s[None, :]
        g = np.exp(-0.5 * d * d)
        return h, s, d, g

    def resid(p):
        h, s, d, g = model_parts(p)
        return p[0] + p[1] * x + g @ h - y

    def jac(p):
        h, s, d, g = model_parts(p)
        J = np.empty((x.size, p.size))
        J[:, 0] = 1.0
        J[:, 1] = x
        J[:, 2::3] = g
        J[:, 3::3] = g * h * d / s
        J[:, 4::3] = g * h * d * d / s
        return J

    out = {}
    for label, call in [
        ("scipy least_squares trf, jac", lambda: least_squares(resid, p0, jac=jac)),
        ("scipy least_squares lm (lmder), jac", lambda: least_squares(resid, p0, jac=jac, method="lm")),
        ("scipy leastsq (lmdif)", lambda: leastsq(resid, p0, full_output=True)),
    ]:
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            res = call()
            times.append(time.perf_counter() - t0)
        if isinstance(res, tuple):
            chi2 = float(np.sum(res[2]["fvec"] ** 2))
            nfev, njev, ok = res[2]["nfev"], 0, f"ier {res[4]}"
        else:
            chi2 = float(2 * res.cost)
            nfev, njev, ok = res.nfev, res.njev or 0, f"status {res.status}"
        out[label] = (statistics.median(times), chi2, nfev, njev, ok)
    return out


def main():
    work = os.getcwd()
    print(f"scipy {scipy.__version__}, numpy {np.__version__}; {RUNS} timed runs per command"
          f" (whole processes in turns, the median); work directory {work}")
    # ---- (a)
    starts, bg = make_pv12()
    pf, cf = pv12_commands(starts, bg)
    rec, rc = pfit_record(pf)
    cr = cfityk_run("pv12.fit")
    print("\n== 12 pseudo-Voigt peaks on a quadratic background, 2951 points, 51 parameters")
    print("pfit command:", " ".join(f"'{a}'" if " " in a or "(" in a else a for a in pf))
    print("cfityk script pv12.fit:")
    print(open("pv12.fit").read().rstrip())
    print(f"pfit   start chi2 {rec['start_sum_of_squares']:.10g} -> chi2 {rec['chi_squared']:.10g}"
          f"  evaluations {rec['evaluations']} (jacobians {rec.get('jacobian_evaluations')})"
          f"  end {rec['end']}  exit {rc}")
    print(f"cfityk chi2 (WSSR) {cr['chi2']:.10g}  evaluations {cr['evals']}")
    for l in cr["lines"]:
        print("  cfityk:", l)
    pe1 = pf[:-1] + ["--evals", "1", pf[-1]]
    t = timed({"pfit": pf, "cfityk": cf, "pfit --evals 1": pe1}, RUNS)
    for k, v in t.items():
        print(f"  {k:16s} wall {v[0]*1e3:9.1f} ms (min {v[2]*1e3:.1f}, max {v[3]*1e3:.1f})"
              f"  cpu {v[1]*1e3:9.1f} ms  exit {v[4]}")
    print(f"  cfityk / pfit wall: {t['cfityk'][0] / t['pfit'][0]:.2f}")
    # ---- (b), (c)
    print("\n== N Gaussian peaks on a line, 8000 points, errors 1")
    rows = []
    for n in (1, 2, 5, 10, 20, 40):
        name, x, y, starts, bg = make_gauss(n)
        pf, cf = gauss_commands(n, name, starts, bg)
        rec, rc = pfit_record(pf)
        cr = cfityk_run(f"g{n}.fit")
        pe1 = pf[:-1] + ["--evals", "1", pf[-1]]
        t = timed({"pfit": pf, "cfityk": cf, "pfit --evals 1": pe1}, RUNS)
        sp = scipy_fits(x, y, starts, bg)
        p = 3 * n + 2
        print(f"\n-- {n} peaks, {p} parameters ({name})")
        if n == 40:
            print("pfit command:", " ".join(f"'{a}'" if " " in a or "(" in a else a for a in pf))
        print(f"pfit    chi2 {rec['chi_squared']:.10g}  evaluations {rec['evaluations']}"
              f" (jacobians {rec.get('jacobian_evaluations')})  end {rec['end']}  exit {rc};"
              f" wall {t['pfit'][0]*1e3:.1f} ms, cpu {t['pfit'][1]*1e3:.1f} ms;"
              f" --evals 1 wall {t['pfit --evals 1'][0]*1e3:.1f} ms")
        print(f"cfityk  chi2 {cr['chi2']:.10g}  evaluations {cr['evals']};"
              f" wall {t['cfityk'][0]*1e3:.1f} ms, cpu {t['cfityk'][1]*1e3:.1f} ms;"
              f" {' | '.join(l for l in cr['lines'] if 'evaluations' in l)}")
        for k, (tt, chi2, nfev, njev, ok) in sp.items():
            print(f"{k:36s} chi2 {chi2:.10g}  nfev {nfev} njev {njev}  {ok};"
                  f" {tt*1e3:.1f} ms in process")
        rows.append((n, p, t["pfit"][0], t["pfit"][0] - t["pfit --evals 1"][0],
                     t["cfityk"][0], sp["scipy leastsq (lmdif)"][0],
                     sp["scipy least_squares lm (lmder), jac"][0]))
    print("\n== time per fit against the number of parameters p (ms); exponent k of time ~ p^k")
    print(f"{'peaks':>5s} {'p':>4s} {'pfit wall':>10s} {'pfit net':>9s} {'cfityk':>9s}"
          f" {'lmdif':>9s} {'lmder':>9s}")
    for r in rows:
        print(f"{r[0]:5d} {r[1]:4d} {r[2]*1e3:10.1f} {r[3]*1e3:9.1f} {r[4]*1e3:9.1f}"
              f" {r[5]*1e3:9.1f} {r[6]*1e3:9.1f}")
    lp = np.log([r[1] for r in rows])
    for col, label in [(2, "pfit whole process"), (3, "pfit net of --evals 1"),
                       (4, "cfityk whole process"), (5, "lmdif (scipy leastsq, in process)"),
                       (6, "lmder (scipy least_squares lm, jac, in process)")]:
        v = np.array([r[col] for r in rows])
        ok = v > 0
        k_all = np.polyfit(lp[ok], np.log(v[ok]), 1)[0]
        big = ok & (np.array([r[1] for r in rows]) >= 17)
        k_big = np.polyfit(lp[big], np.log(v[big]), 1)[0] if big.sum() >= 2 else float("nan")
        print(f"  {label:48s} k = {k_all:.2f} over p = 5..122; k = {k_big:.2f} over p = 17..122")


if __name__ == "__main__":
    main()
