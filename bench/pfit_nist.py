#!/usr/bin/env python3
"""pfit on the reference problems with certified results (tests/data/nist), from both starts.

  python3 bench/pfit_nist.py PFIT DATA_DIR [FIT_BENCH_OUTPUT]

Runs one pfit process per problem and start (`-c 2,1 --results -`), takes the parameters and the
sum of squares from its JSON record and prints, per fit, the correct digits (LRE,
-log10(|est - cert|/|cert|), capped at 11, 0 below 0 or when pfit gives no value) of the worst
parameter and of the sum of squares. With the output of `fit_bench DATA 0.0` it prints the same
digits of cminpack's lmdif and of GSL beside them (fit_bench's own LRE columns), and the counts
of fits at 6 and at 8 digits or more for each solver.
"""
import itertools
import json
import math
import os
import re
import subprocess
import sys

# The models as pfit formulas, by problem name.
FORMULAS = {
    "Misra1a": "b1*(1-exp(-b2*x))",
    "BoxBOD": "b1*(1-exp(-b2*x))",
    "Misra1b": "b1*(1-(1+b2*x/2)^(-2))",
    "Misra1c": "b1*(1-(1+2*b2*x)^(-0.5))",
    "Misra1d": "b1*b2*x*((1+b2*x)^(-1))",
    "Chwirut1": "exp(-b1*x)/(b2+b3*x)",
    "Chwirut2": "exp(-b1*x)/(b2+b3*x)",
    "DanWood": "b1*x^b2",
    "Gauss1": "b1*exp(-b2*x) + b3*exp(-((x-b4)^2)/b5^2) + b6*exp(-((x-b7)^2)/b8^2)",
    "Gauss2": "b1*exp(-b2*x) + b3*exp(-((x-b4)^2)/b5^2) + b6*exp(-((x-b7)^2)/b8^2)",
    "Gauss3": "b1*exp(-b2*x) + b3*exp(-((x-b4)^2)/b5^2) + b6*exp(-((x-b7)^2)/b8^2)",
    "Eckerle4": "(b1/b2)*exp(-0.5*((x-b3)/b2)^2)",
    "Rat42": "b1/(1+exp(b2-b3*x))",
    "Rat43": "b1/((1+exp(b2-b3*x))^(1/b4))",
    "MGH09": "b1*(x^2+x*b2)/(x^2+x*b3+b4)",
    "MGH10": "b1*exp(b2/(x+b3))",
    "MGH17": "b1 + b2*exp(-x*b4) + b3*exp(-x*b5)",
    "Thurber": "(b1+b2*x+b3*x^2+b4*x^3)/(1+b5*x+b6*x^2+b7*x^3)",
    "Hahn1": "(b1+b2*x+b3*x^2+b4*x^3)/(1+b5*x+b6*x^2+b7*x^3)",
    "Kirby2": "(b1+b2*x+b3*x^2)/(1+b4*x+b5*x^2)",
    "Lanczos1": "b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x)",
    "Lanczos2": "b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x)",
    "Lanczos3": "b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x)",
    "Bennett5": "b1*(b2+x)^(-1/b3)",
    "Roszman1": "b1 - b2*x - atan(b3/(x-b4))/pi",
    "ENSO": "b1 + b2*cos(2*pi*x/12) + b3*sin(2*pi*x/12) + b5*cos(2*pi*x/b4)"
            " + b6*sin(2*pi*x/b4) + b8*cos(2*pi*x/b7) + b9*sin(2*pi*x/b7)",
}


# Models whose terms can trade places without changing the curve: groups of parameter names
# that may be exchanged as a whole. Digits by name (as fit_bench counts them) are the ones
# counted; the best over these exchanges is printed beside them where it differs.
EXCHANGEABLE = {
    "Lanczos": [("b1", "b2"), ("b3", "b4"), ("b5", "b6")],
    "Gauss": [("b3", "b4", "b5"), ("b6", "b7", "b8")],
    "ENSO": [("b4", "b5", "b6"), ("b7", "b8", "b9")],
}


def lre_any_order(name, values, params):
    """The worst parameter's digits, best over the exchanges of equivalent terms."""
    cert = {p[0]: p[3] for p in params}
    groups = next((g for k, g in EXCHANGEABLE.items() if name.startswith(k)), None)
    if groups is None:
        return min(lre(values.get(p[0]), p[3]) for p in params)
    best = 0.0
    for order in itertools.permutations(range(len(groups))):
        mapped = dict(values)
        for src, dst in zip(groups, (groups[i] for i in order)):
            for a, b in zip(src, dst):
                mapped[b] = values.get(a)
        if name.startswith("Gauss"):  # the widths enter squared: their sign is free
            for w in ("b5", "b8"):
                if mapped.get(w) is not None:
                    mapped[w] = abs(mapped[w])
        best = max(best, min(lre(mapped.get(k), v) for k, v in cert.items()))
    return best


def lre(est, cert):
    """Correct digits as fit_bench counts them: 0..11, absolute error for a certified 0."""
    if est is None or not math.isfinite(est):
        return 0.0
    err = abs(est - cert) if cert == 0 else abs(est - cert) / abs(cert)
    if err == 0:
        return 11.0
    return max(0.0, min(11.0, -math.log10(err)))


def read_problem(path):
    text = open(path, encoding="ascii", errors="replace").read().replace("\r", "")
    name = re.search(r"Dataset Name:\s+(\S+)", text).group(1)
    params = []
    for m in re.finditer(r"^\s*(b\d+)\s*=\s*(\S+)\s+(\S+)\s+(\S+)\s+(\S+)", text, re.M):
        params.append((m.group(1), m.group(2), m.group(3), float(m.group(4))))
    ssq = float(re.search(r"Residual Sum of Squares:\s+(\S+)", text).group(1))
    return name, params, ssq


def fit_bench_digits(path):
    """(problem, start, solver) -> (evals, lre_b, lre_s, end) from fit_bench's reference rows."""
    rows = {}
    if not path:
        return rows
    reference = False
    for line in open(path):
        if "Reference problems" in line:
            reference = True
        if not reference:
            continue
        m = re.match(r"\s*(\S+)\s+([12])\s+(lmdif double|gsl double|ftva05 double)\s+(\d+)\s+\S+"
                     r"\s+([\d.]+)\s+([\d.]+)\s+[\d.]+\s+(.*)$", line)
        if m:
            rows[(m.group(1), int(m.group(2)), m.group(3))] = (
                int(m.group(4)), float(m.group(5)), float(m.group(6)), m.group(7).strip())
    return rows


def main():
    pfit, data = sys.argv[1], sys.argv[2]
    peers = fit_bench_digits(sys.argv[3] if len(sys.argv) > 3 else None)
    files = sorted(f for f in os.listdir(data) if f.endswith(".dat"))
    print("problem st | pfit: evals, LRE b / s, end | lmdif: evals, LRE b / s | GSL: evals, LRE b / s")
    counts = {s: [0, 0, 0, 0, 0] for s in ("pfit", "lmdif double", "gsl double", "ftva05 double")}
    records = []
    for f in files:
        name, params, cert_ssq = read_problem(os.path.join(data, f))
        formula = FORMULAS[name]
        for start in (1, 2):
            starts = ",".join(f"{p[0]}={p[start]}" for p in params)
            cmd = [pfit, "-m", formula, "-p", starts, "-c", "2,1", "--results", "-",
                   os.path.join(data, f)]
            run = subprocess.run(cmd, capture_output=True, text=True)
            rec = None
            for line in run.stdout.splitlines():
                if line.startswith("{"):
                    rec = json.loads(line)
            values, ssq, evals, end = {}, None, None, f"exit {run.returncode}, no record"
            if rec is not None:
                values = {p["name"]: p["value"] for p in rec["parameters"]}
                ssq, evals, end = rec.get("sum_of_squares"), rec.get("evaluations"), rec.get("end")
            lb = min(lre(values.get(p[0]), p[3]) for p in params)
            ls = lre(ssq, cert_ssq)
            lb_any = lre_any_order(name, values, params)
            records.append({"problem": name, "start": start, "exit": run.returncode, "end": end,
                            "evaluations": evals, "lre_b": round(lb, 2), "lre_b_any_order": round(lb_any, 2), "lre_s": round(ls, 2),
                            "command": " ".join(f"'{c}'" if " " in c or "*" in c or "(" in c
                                                else c for c in cmd)})
            for solver, b, s_ in (("pfit", lb, ls),) + tuple(
                    (s, peers[(name, start, s)][1], peers[(name, start, s)][2]) for s in
                    ("lmdif double", "gsl double", "ftva05 double") if (name, start, s) in peers):
                c = counts[solver]
                c[0] += 1
                c[1] += b >= 6
                c[2] += b >= 8
                c[3] += s_ >= 6
                c[4] += s_ >= 8
            swapped = f" (terms exchanged: {lb_any:.1f})" if lb_any > lb + 0.05 else ""
            cells = [f"{evals}, {lb:.1f} / {ls:.1f}, {end}{swapped}"]
            for s in ("lmdif double", "gsl double"):
                p = peers.get((name, start, s))
                cells.append(f"{p[0]}, {p[1]:.1f} / {p[2]:.1f}" if p else "-")
            print(f"| {name} | {start} | " + " | ".join(cells) + " |")
    print()
    print("fits at >= 6 and >= 8 correct digits (worst parameter; sum of squares):")
    for solver, (n, six, eight, s6, s8) in counts.items():
        if n:
            print(f"  {solver:14s} {n} fits: {six} at >= 6, {eight} at >= 8;"
                  f" sum of squares {s6} at >= 6, {s8} at >= 8")
    print()
    print("pfit commands and records:")
    for r in records:
        print(json.dumps(r))


if __name__ == "__main__":
    main()
