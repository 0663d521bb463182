#!/usr/bin/env python3
"""Whole-process timing of several commands, run in turns.

  python3 bench/wholeproc.py RUNS LABEL=COMMAND [LABEL=COMMAND ...]

Each COMMAND is one shell-quoted string (split with shlex, run without a shell, standard output
and error to /dev/null, in the current directory). After one warm-up run of each, the commands
run RUNS times in turn (A B C A B C ...), so that a slow spell of the machine falls on all of
them alike. Per run: wall seconds from just before the start to just after the child is reaped
(time.perf_counter), CPU seconds (user + system) as the kernel accounts them for the finished child
(os.wait4, as /usr/bin/time reports them). (Peak memory is not taken here: a child forked from
this interpreter inherits its high-water mark; measure it with /usr/bin/time -v.) Prints min, median and
max of each, and the median ratio of the first command's wall and CPU time to each command's,
taken run by run (below 1: the first is faster).
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def run_once(argv):
    with open(os.devnull, "wb") as null:
        t0 = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=null, stderr=null)
        _, status, usage = os.wait4(proc.pid, 0)
        t1 = time.perf_counter()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return t1 - t0, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, proc.returncode


def main():
    runs = int(sys.argv[1])
    commands = []
    for arg in sys.argv[2:]:
        label, _, command = arg.partition("=")
        commands.append((label, shlex.split(command)))
    for _, argv in commands:  # warm-up: caches, page cache, the dynamic loader
        run_once(argv)
    results = {label: [] for label, _ in commands}
    for _ in range(runs):
        for label, argv in commands:
            results[label].append(run_once(argv))
    first = commands[0][0]
    print(f"{runs} runs of each, in turns, after one warm-up run; median (min - max)")
    print(f"{'command':24s} {'wall ms':>22s} {'cpu ms':>22s}"
          f" {first + ' / this, wall':>18s} {'cpu':>6s}  exit")
    for label, _ in commands:
        rows = results[label]
        wall = [r[0] * 1e3 for r in rows]
        cpu = [r[1] * 1e3 for r in rows]
        ratio_w = statistics.median(b[0] / a[0] for a, b in zip(rows, results[first]))
        ratio_c = statistics.median(b[1] / a[1] if a[1] > 0 else float("nan")
                                    for a, b in zip(rows, results[first]))
        exits = sorted({r[3] for r in rows})
        print(f"{label:24s} {statistics.median(wall):8.2f} ({min(wall):5.2f} - {max(wall):6.2f})"
              f" {statistics.median(cpu):8.2f} ({min(cpu):5.2f} - {max(cpu):6.2f})"
              f" {ratio_w:18.2f} {ratio_c:6.2f}  {','.join(map(str, exits))}")


if __name__ == "__main__":
    main()
