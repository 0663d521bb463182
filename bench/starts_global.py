#!/usr/bin/python3
"""Start values and the global optimum: one Gaussian on a slope from five sets of start values.

  /usr/bin/python3 bench/starts_global.py PFIT [RUNS]     (run by bench/starts_global.sh)

The data: 100 points, x = 0, 0.1, ..., 9.9, y = 50 exp(-((x - 4) / 0.8)^2 / 2) + 10 + 0.5 x plus
noise of standard deviation 1 (random.Random(100)), errors 1. The model h, c, s, a, b. Each
program starts from the same five sets and reports the chi-squared it ends at and whether it
says it converged: pfit with --starts 1 and --starts 10 and with no -p at all (its own guess),
gnuplot's fit (FIT_CONVERGED), cfityk (Gaussian + Linear, its hwhm = s sqrt(2 ln 2)), lmfit's
Model.fit (leastsq; success) and iminuit's migrad (valid). The optimum is the lowest chi-squared
any of them reached. Then the whole-process time of pfit --starts 10 against --starts 1 (RUNS
runs in turns after a warm-up, the median).
"""
import json
import math
import os
import random
import re
import statistics
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import wholeproc  # noqa: E402  (beside this script)

PFIT = os.path.abspath(sys.argv[1])
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
MODEL = "gauss(x,h,c,s) + a + b*x"
STARTS = {
    "good":        dict(h=45, c=4.2, s=1, a=8, b=0.4),
    "far centre":  dict(h=45, c=8.5, s=1, a=8, b=0.4),
    "wide sigma":  dict(h=45, c=4.2, s=20, a=8, b=0.4),
    "edge peak":   dict(h=45, c=0.2, s=0.3, a=8, b=0.4),
    "zero backgr": dict(h=45, c=4.2, s=1, a=0, b=0),
}
HW = math.sqrt(2 * math.log(2))


def make_data():
    r = random.Random(100)
    with open("g100.dat", "w") as f:
        for i in range(100):
            x = 0.1 * i
            y = 50 * math.exp(-0.5 * ((x - 4) / 0.8) ** 2) + 10 + 0.5 * x + r.gauss(0, 1)
            f.write(f"{x:.1f} {y:.6f} 1\n")


def pstr(p):
    return ",".join(f"{k}={v}" for k, v in p.items())


def pfit_argv(p, starts):
    argv = [PFIT, "-m", MODEL]
    if p is not None:
        argv += ["-p", pstr(p)]
    return argv + ["--starts", str(starts), "g100.dat"]


def run_pfit(p, starts):
    out = subprocess.run(pfit_argv(p, starts) + ["--results", "-"], capture_output=True, text=True)
    rec = [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")][-1]
    v = {q["name"]: q["value"] for q in rec["parameters"]}
    warn = ",".join(w["code"] for w in rec.get("warnings", []))
    st = rec.get("starts", {})
    return (rec["chi_squared"], rec["end"],
            f"exit {out.returncode}; c={v['c']:.4g} s={v['s']:.4g}; starts {st}; "
            f"warnings {warn or '-'}; evaluations {rec['evaluations']}")


def run_gnuplot(p):
    script = ("set fit quiet\nset fit logfile '/dev/null'\nset fit errorvariables\n"
              "f(x) = h*exp(-0.5*((x-c)/s)**2) + a + b*x\n"
              + "".join(f"{k} = {float(v)}\n" for k, v in p.items())
              + "fit f(x) 'g100.dat' using 1:2:3 via h, c, s, a, b\n"
              + 'print sprintf("RESULT %.10g %d %d c=%.4g s=%.4g", FIT_WSSR, FIT_CONVERGED, FIT_NITER, c, s)\n')
    with open("g.gp", "w") as f:
        f.write(script)
    out = subprocess.run(["gnuplot", "g.gp"], capture_output=True, text=True)
    text = out.stdout + out.stderr
    m = re.search(r"RESULT (\S+) (\d+) (\d+) (.*)", text)
    if not m:
        return float("nan"), "error", " | ".join(text.strip().splitlines()[-2:])
    return (float(m.group(1)), "converged" if m.group(2) == "1" else "not converged",
            f"{m.group(3)} iterations; {m.group(4)}")


def run_cfityk(p):
    script = ("set numeric_format = '%.10g'\n@0 < g100.dat:1:2:3:\n"
              f"F += Linear(a0=~{p['a']}, a1=~{p['b']})\n"
              f"F += Gaussian(height=~{p['h']}, center=~{p['c']}, hwhm=~{p['s'] * HW:.8g})\n"
              "fit\ninfo fit\ninfo F\n")
    with open("g.fit", "w") as f:
        f.write(script)
    out = subprocess.run(["cfityk", "-n", "-I", "-q", "g.fit"], capture_output=True,
                         text=True)
    text = out.stdout + out.stderr
    m = re.findall(r"WSSR=([0-9.eE+-]+)", text)
    lines = [l.strip() for l in text.splitlines()
             if re.search(r"evaluations|stop|onverge|rror|arning|Gaussian\(", l)]
    return (float(m[-1]) if m else float("nan"), "(says: " + " | ".join(lines) + ")", "")


def lmfit_all():
    import numpy as np
    from lmfit import Model
    x, y, e = np.loadtxt("g100.dat", unpack=True)

    def f(x, h, c, s, a, b):
        return h * np.exp(-0.5 * ((x - c) / s) ** 2) + a + b * x
    res = {}
    for name, p in STARTS.items():
        r = Model(f).fit(y, x=x, weights=1 / e, **p)
        res[name] = (r.chisqr, "converged" if r.success else "not converged",
                     f"nfev {r.nfev}; c={r.params['c'].value:.4g} s={r.params['s'].value:.4g};"
                     f" {r.message}")
    return res


def iminuit_all():
    try:
        import numpy as np
        import iminuit
        from iminuit import Minuit
        from iminuit.cost import LeastSquares
    except ImportError as exc:
        return None, str(exc)
    x, y, e = np.loadtxt("g100.dat", unpack=True)

    def f(x, h, c, s, a, b):
        return h * np.exp(-0.5 * ((x - c) / s) ** 2) + a + b * x
    res = {}
    for name, p in STARTS.items():
        m = Minuit(LeastSquares(x, y, e, f), **p)
        m.migrad()
        res[name] = (m.fval, "valid (converged)" if m.valid else "NOT valid",
                     f"nfcn {m.nfcn}; c={m.values['c']:.4g} s={m.values['s']:.4g}")
    return res, iminuit.__version__


def main():
    make_data()
    rows = []
    for name, p in STARTS.items():
        rows.append((name, "pfit --starts 1", *run_pfit(p, 1)))
        rows.append((name, "pfit --starts 10", *run_pfit(p, 10)))
        rows.append((name, "gnuplot", *run_gnuplot(p)))
        rows.append((name, "cfityk", *run_cfityk(p)))
    rows.append(("(no -p)", "pfit --starts 1", *run_pfit(None, 1)))
    rows.append(("(no -p)", "pfit --starts 10", *run_pfit(None, 10)))
    for name, r in lmfit_all().items():
        rows.append((name, "lmfit", *r))
    im, version = iminuit_all()
    if im is None:
        print(f"iminuit: not available ({version})")
    else:
        print(f"iminuit {version}")
        for name, r in im.items():
            rows.append((name, "iminuit", *r))
    true = dict(h=50, c=4, s=0.8, a=10, b=0.5)
    rows.append(("true values", "pfit --starts 1", *run_pfit(true, 1)))
    best = min(r[2] for r in rows if r[2] == r[2])
    print(f"model {MODEL}; data g100.dat (100 points, errors 1)")
    print(f"optimum: the lowest chi-squared reached by any program: {best:.10g}")
    print(f"{'start':12s} {'program':17s} {'chi-squared':>14s} {'at optimum':>10s}  says / detail")
    order = {n: i for i, n in enumerate(list(STARTS) + ["(no -p)", "true values"])}
    for r in sorted(rows, key=lambda r: order[r[0]]):
        at = "yes" if r[2] == r[2] and r[2] <= best * (1 + 1e-6) else "NO"
        print(f"{r[0]:12s} {r[1]:17s} {r[2]:14.8g} {at:>10s}  {r[3]} {r[4]}")
    print("\npfit commands: " + " ".join(
        f"'{a}'" if " " in a or "(" in a else a for a in pfit_argv(STARTS["far centre"], 10)))
    print("  (the other starts: -p " + " | -p ".join(pstr(p) for p in STARTS.values())
          + "; --starts 1 or 10; or no -p)")
    commands = {}
    for name in ("good", "far centre"):
        commands[f"{name}, --starts 1"] = pfit_argv(STARTS[name], 1)
        commands[f"{name}, --starts 10"] = pfit_argv(STARTS[name], 10)
    commands["no -p, --starts 1"] = pfit_argv(None, 1)
    commands["no -p, --starts 10"] = pfit_argv(None, 10)
    for argv in commands.values():
        wholeproc.run_once(argv)
    t = {k: [] for k in commands}
    for _ in range(RUNS):
        for k, argv in commands.items():
            t[k].append(wholeproc.run_once(argv))
    print(f"\nwhole-process time, {RUNS} runs in turns after a warm-up, median (ms):")
    for k, v in t.items():
        print(f"  {k:24s} wall {statistics.median(r[0] for r in v)*1e3:7.2f}"
              f"  cpu {statistics.median(r[1] for r in v)*1e3:7.2f}")
    for name in ("good", "far centre", "no -p"):
        a = statistics.median(r[0] for r in t[f"{name}, --starts 1"])
        b = statistics.median(r[0] for r in t[f"{name}, --starts 10"])
        print(f"  {name}: --starts 10 / --starts 1 wall = {b / a:.2f}")


if __name__ == "__main__":
    main()
