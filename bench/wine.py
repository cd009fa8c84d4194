#!/usr/bin/env python3
"""Benchmarks the Windows build under Wine against the floor of its work.

    python3 bench/wine.py [--program build/windows/bodyskim.exe]
                          [--floor build/windows/floor.exe] [--data DIR] [--runs N]

The floor (bench/floor-win32.cpp, the Windows build's target "floor") lists
the tree, opens and reads each page, and appends one record per page with an
open, seek, write and close of its own.  Both run on wine20000 (20,000 pages
of 2 KB in 400 folders, made by bench/generate.py when missing), by turns, so
that a change in the machine's load weighs on both; one wineserver stays up
throughout.  Prints the median wall times and their ratio, and writes them to
bench/results-wine.md.  Not part of the test command.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build", "windows")


def windows_path(path):
    """The path under Wine's drive Z:, which is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def timed(command, env):
    start = time.perf_counter()
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(BUILD, "bodyskim.exe"))
    parser.add_argument("--floor", default=os.path.join(BUILD, "floor.exe"))
    parser.add_argument("--data", default="/var/tmp/bodyskim-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--wineprefix", help="default: wineprefix beside the program")
    options = parser.parse_args()
    program, floor = os.path.abspath(options.program), os.path.abspath(options.floor)
    for exe in (program, floor):
        if not os.path.isfile(exe):
            sys.exit("no %s (build the Windows targets bodyskim and floor)" % exe)

    subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), options.data, "wine"], check=True)
    tree = os.path.join(options.data, "wine20000")
    prefix = options.wineprefix or os.path.join(os.path.dirname(program), "wineprefix")
    env = dict(os.environ, WINEPREFIX=os.path.abspath(prefix), WINEDEBUG="-all", LC_ALL="C.UTF-8",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    subprocess.run(["wineserver", "-p"], env=env)
    times = {"bodyskim": [], "floor": []}
    try:
        with tempfile.TemporaryDirectory(prefix="bodyskim-wine-") as out:
            commands = {
                "bodyskim": ["wine", program, windows_path(tree), windows_path(os.path.join(out, "b.tsv"))],
                "floor": ["wine", floor, windows_path(tree), windows_path(os.path.join(out, "f.tsv"))],
            }
            for name in commands:   # warm-up: the page cache and Wine's own files
                timed(commands[name], env)
            for _ in range(options.runs):
                for name in commands:
                    times[name].append(timed(commands[name], env))
            records = sum(1 for _ in open(os.path.join(out, "b.tsv"), "rb"))
    finally:
        subprocess.run(["wineserver", "-k"], env=env)
    load = open("/proc/loadavg").read().split()[:3]
    medians = {name: statistics.median(values) for name, values in times.items()}
    lines = ["Wine benchmark (bench/wine.py): 20,000 pages of 2 KB in 400 folders, %d runs each by turns"
             " after a warm-up; %d processors, load average %s at the end." % (options.runs, os.cpu_count(),
                                                                              " ".join(load)),
             "",
             "| program | median wall s | runs s |",
             "|---|---|---|"]
    for name, values in times.items():
        lines.append("| %s | %.2f | %s |" % (name, medians[name], " ".join("%.2f" % v for v in values)))
    lines += ["", "bodyskim.exe wrote %d records; it takes %.2f times the floor."
              % (records, medians["bodyskim"] / medians["floor"])]
    text = "\n".join(lines) + "\n"
    print(text)
    with open(os.path.join(HERE, "results-wine.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
