#!/usr/bin/env python3
"""Writes the expected files of the golden session fit_list_write from the output layouts.

The session reads a spectrum whose model values are exact (HEIGHT and SLOPE are 0, so the model
is the flat background 5.0), evaluates it (F), lists (L), writes a plot-data file twice (W), then
reads a flat spectrum, fits the background alone (it is already exact, so the fit ends at once),
lists in full (L F) and writes again. Every figure is computed here in single precision by
rounding each operation to float32, and every line is formatted here from its layout with
Python's own formatting, independently of the program's layout engine.

Run from the top of the tree: python3 tests/golden/make_fit_list_write.py
"""
import math
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fit_list_write")
DATE = "DD-MMM-YYYY hh:mm:ss"  # the session runner masks the date text


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


# --- edit descriptors --------------------------------------------------------------------------

def fmt_i(v, w):
    s = str(v)
    return "*" * w if len(s) > w else s.rjust(w)


def fmt_f(v, w, d):
    s = f"{v:.{d}f}" + ("." if d == 0 else "")
    if s.startswith("-") and float(s) == 0.0:
        s = s[1:]
    if s.startswith("0.") and len(s) > w:
        s = s[1:]
    if s.startswith("-0.") and len(s) > w:
        s = "-" + s[2:]
    return "*" * w if len(s) > w else s.rjust(w)


def fmt_e(v, w, d):
    if v == 0.0:
        mant, exp = 0.0, 0
    else:
        exp = math.floor(math.log10(abs(v))) + 1
        mant = abs(v) / 10.0**exp
        if round(mant, d) >= 1.0:
            exp += 1
            mant = abs(v) / 10.0**exp
    digits = f"{mant:.{d}f}"  # "0.dddd"
    s = ("-" if v < 0 else "") + digits + f"E{'+' if exp >= 0 else '-'}{abs(exp):02d}"
    return "*" * w if len(s) > w else s.rjust(w)


def fmt_g(v, w, d):
    a = abs(v)
    if a == 0.0:
        return fmt_f(0.0, w - 4, d - 1) + "    "
    # Fixed form when the value rounded to d significant digits lies in [0.1, 10**d).
    exp = math.floor(math.log10(a)) + 1
    rounded = float(f"{a:.{d - 1}e}")
    if rounded >= 10.0**exp:
        exp += 1
    if 0.1 <= rounded < 10.0**d:
        return fmt_f(v, w - 4, d - exp) + "    "
    return fmt_e(v, w, d)


def fmt_a(text, w=None):
    return text if w is None else text[:w].ljust(w)


# --- the session's data --------------------------------------------------------------------------

NAMES = ["CENTRE", "SIGMA", "FLAT BAK", "SLOPE", "HEIGHT"]
EVEN_Y = [4.5, 5.5] * 5
FLAT_Y = [5.0] * 10
ERR = [0.5] * 10
X = [f32(f32(f32(0.1) * i) - 2.0) for i in range(1, 11)]
TITLE_EVEN = "EVEN SPECTRUM"
TITLE_FLAT = "FLAT SPECTRUM"
MENU = " TYPE HELP OR OPTION: H,R,D,X,Y,V,F,O,P,L,W,C,E,J,S,T,Z\n"
PROMPT = " krel>"

plim = [min(X), max(X), min(EVEN_Y), max(EVEN_Y)]


def residual(ycalc, y):
    s = 0.0
    for c, o in zip(ycalc, y):
        r = f32(c - o)
        s = f32(s + f32(r * r))
    return f32(f32(math.sqrt(s)) / len(y))


def data_file(title, y):
    lines = [title, "second line", "third line"]
    for g in range(0, 10, 5):
        lines.append("  ".join(f"{y[i]} {ERR[i]}" for i in range(g, g + 5)))
    return "\n".join(lines) + "\n"


def parameter_rows(par, old, step, pdev):
    return "".join(
        " " + fmt_i(i + 1, 4) + "   " + fmt_a(NAMES[i], 8) + "  " + fmt_g(par[i], 12, 4) + "("
        + fmt_g(old[i], 12, 4) + ")" + fmt_g(step[i], 12, 4) + fmt_f(pdev[i], 10, 2) + "\n"
        for i in range(5))


def listing(title, par, old, step, pdev, nfitno, resid, nvar, full, y, ycalc):
    """Console part and file part of one L command."""
    title50 = fmt_a(title, 50)
    blank50 = " " * 50
    con = (" VELMOR 6.6  TITLE: " + title50 + "\n" + " " * 20 + blank50 + "\n")
    con += (" FITTING Y : " + fmt_a("COUNTS", 20) + " " * 10 + " FIT NUMBER " + fmt_i(nfitno, 4)
            + "\n   VERSUS X : " + fmt_a("CHANNEL", 20) + "\n"
            + " NUMBER  PARAMETER   VALUE    (  OLD VALUE )    STEP      % DEVIATION \n")
    con += parameter_rows(par, old, step, pdev)
    con += ("  100     MAXIMUM STEP " + fmt_g(100.0, 12, 4) + " SUBSTEP " + fmt_f(0.01, 10, 5)
            + "\n  200     ACCURACY     " + fmt_g(0.01, 12, 4) + "\n")
    con += " CURRENT RESIDUAL VALUE : " + fmt_g(resid, 12, 5) + "\n"
    con += (" THERE ARE " + fmt_i(10, 4) + " POINTS IN THE CURRENT RANGE SET BY \"ONLY\" COMMAND.\n"
            " CURRENT LIMITS (IF RANGE IS NON-ZERO) ARE : \n"
            + "".join(" " + fmt_g(0.0, 10, 3) + " TO" + fmt_g(0.0, 10, 3) for _ in range(3))
            + "\n")
    stats = ("\n\n Mean R-factor is now" + fmt_g(0.0, 10, 2) + "%     (old value "
             + fmt_g(0.0, 10, 2) + "%)\n")
    stats += ("  Degrees of Freedom<=0 or error estimates absent\n"
              " Chi-squared and probability not calculated\n")
    con += stats

    fil = ("1krel" + " " * 25 + DATE + "\n\n OUTPUT BY VERSION 6.6  OF VELMOR.\n\n"
           " *****  SPECTRUM TITLE : " + title50 + "\n" + " " * 25 + blank50 + "\n\n")
    fil += ("  PARAMETERS IN FITTING Y : " + fmt_a("COUNTS", 20) + " " * 10 + " FIT NUMBER"
            + fmt_i(nfitno, 4) + "\n                 VERSUS X : " + fmt_a("CHANNEL", 20)
            + "\n\n NUMBER  PARAMETER   VALUE    (  OLD VALUE )    STEP      % DEVIATION \n")
    fil += parameter_rows(par, old, step, pdev)
    fil += ("\n  100     MAXIMUM STEP " + fmt_g(100.0, 12, 4) + " SUBSTEP " + fmt_f(0.01, 10, 5)
            + "\n  200     ACCURACY     " + fmt_g(0.01, 12, 4) + "\n\n")
    fil += "\n CURRENT RESIDUAL VALUE : " + fmt_g(resid, 12, 5) + "\n\n\n"
    fil += ("\n\n THERE ARE " + fmt_i(10, 4)
            + " POINTS IN THE CURRENT RANGE SET BY \"ONLY\" COMMAND.\n"
            " CURRENT LIMITS (IF RANGE IS NON-ZERO) ARE : \n"
            + "".join("   " + fmt_g(0.0, 12, 4) + "  TO  " + fmt_g(0.0, 12, 4) + "\n"
                      for _ in range(3)) + "\n")
    fil += stats
    fil += "\n SCALED COVARIANCE MATRIX\n"
    if nvar == 0:
        fil += "\n"  # the column numbers of an empty matrix: one empty record
    else:
        fil += " " + fmt_i(1, 4) + "\n" + " " + fmt_f(100.0, 5, 0) + "\n"
        fil += "    " + fmt_a("FLAT BAK", 8) + " CORRESPONDS TO MATRIX COMPONENT " + fmt_i(1, 2) + "\n"
    if full:
        fil += ("   N     XUSE        YUSE       YERROR      YCALCD    F(MINIMISE)\n\n")
        for i in range(10):
            fil += (fmt_i(i + 1, 5) + fmt_g(X[i], 12, 4) + fmt_g(y[i], 12, 4) + fmt_g(ERR[i], 12, 4)
                    + fmt_g(ycalc[i], 12, 4) + fmt_g(f32(ycalc[i] - y[i]), 12, 4) + "\n")
    return con, fil


def plot_data(title, y, ycalc):
    lines = [fmt_a(title, 50), fmt_a("CHANNEL", 20), fmt_a("COUNTS", 20),
             fmt_i(10, 10) + fmt_i(10, 10) + fmt_i(200, 10)]
    lines += [fmt_g(X[i], 12, 5) + fmt_g(y[i], 12, 5) + fmt_g(ERR[i], 12, 5) for i in range(10)]
    lines += [fmt_g(X[i], 12, 5) + fmt_g(y[i], 12, 5) + fmt_g(ycalc[i], 12, 5) for i in range(10)]
    d = f32(f32(plim[1] - plim[0]) / 200.0)
    for i in range(1, 201):
        xf = f32(f32(float(i) * d) + plim[0])
        lines.append(fmt_g(xf, 12, 5) + fmt_g(5.0, 12, 5))
    return "\n".join(lines) + "\n"


def main():
    os.makedirs(os.path.join(HERE, "setup"), exist_ok=True)
    os.makedirs(os.path.join(HERE, "files"), exist_ok=True)

    def put(name, text):
        with open(os.path.join(HERE, name), "w") as f:
            f.write(text)

    put("setup/even.dat", data_file(TITLE_EVEN, EVEN_Y))
    put("setup/flat.dat", data_file(TITLE_FLAT, FLAT_Y))
    put("input", "R\neven.dat\nV 2 1\nV 3 5 1\nF\nL\nW even\nW even\nW a.b\n"
                 "R\nflat.dat\nF 10 N\nL F\nW flat\nE\nn\n")

    ycalc = [5.0] * 10
    par = [0.0, 1.0, 5.0, 0.0, 0.0]
    step = [0.0, 0.0, 1.0, 0.0, 0.0]
    zero = [0.0] * 5
    con1, fil1 = listing(TITLE_EVEN, par, zero, step, zero, 0, residual(ycalc, EVEN_Y), 0, False,
                         EVEN_Y, ycalc)
    # The flat spectrum is fitted exactly from the start: the parameters stay, the old values
    # are those before the fit, and the error of an exact fit is 0.
    con2, fil2 = listing(TITLE_FLAT, par, par, step, zero, 1, residual(ycalc, FLAT_Y), 1, True,
                         FLAT_Y, ycalc)

    out = " krel               version  2.0\n" + MENU + PROMPT
    out += " Give input filename : " + fmt_i(10, 3) + " lines have been read in\n"
    out += " THERE ARE " + fmt_i(10, 4) + " DATA POINTS IN CURRENT FITTING RANGE\n"
    out += MENU + PROMPT            # V 2 1 sets a value: the next prompt has no menu line
    out += PROMPT                   # V 3 5 1, which does the same
    out += PROMPT                   # F: an evaluation writes nothing on the console
    out += MENU + PROMPT + con1     # L
    out += MENU + PROMPT + " OUTPUT FILE \"even.fpl  \" COMPLETED\n"
    out += MENU + PROMPT + " FILE even.fpl   ALREADY EXISTS\n"
    out += MENU + PROMPT + " UNACCEPTABLE FILENAME (up to 5 numbers/characters)\n"
    out += MENU + PROMPT + " Give input filename : " + fmt_i(10, 3) + " lines have been read in\n"
    out += " THERE ARE " + fmt_i(10, 4) + " DATA POINTS IN CURRENT FITTING RANGE\n"
    out += MENU + PROMPT + " FITTING.....\n\n .....ENDED\n"
    out += MENU + PROMPT + con2
    out += MENU + PROMPT + " OUTPUT FILE \"flat.fpl  \" COMPLETED\n"
    out += MENU + PROMPT + " DO YOU WISH TO SAVE THE CURRENT PARAMETER VALUES (Y/N)[N] : \n"
    out += " Closing listing file krel002.lis\n"
    out += " %PGPLOT,  Closing file krel001\n %PGPLOT,  Closing file pgplot\n"
    put("stdout", out)
    put("files/krel002.lis", fil1 + fil2)
    put("files/even.fpl", plot_data(TITLE_EVEN, EVEN_Y, ycalc))
    put("files/flat.fpl", plot_data(TITLE_FLAT, FLAT_Y, ycalc))
    put("files/sequ.seq", " " + fmt_i(2, 5) + "\n")  # (1X,I5)


if __name__ == "__main__":
    main()
