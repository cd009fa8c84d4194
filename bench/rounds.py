#!/usr/bin/env python3
"""Times the contenders of bench/run.py in rounds, each round running every
contender once in turn, so that a machine whose speed drifts (other work, a
virtual disk that slows down) weighs on all of them alike.

    python3 bench/rounds.py [--data DIR] [--program PATH] [--baseline PATH]
                            [--rounds N] [--versus NAME] TREE...

Each run is prepared as run.py prepares it (the contender's old output
removed and dirty pages written back; for a -cold tree the page cache
dropped as well).  Prints, per tree and contender, the median wall time,
the median, lowest and highest of its per-round ratios to bodyskim, and
its median system time (from the kernel's account of the finished process;
bench/run.py gives peak memory, which a child forked from Python cannot
tell apart from Python's own).  --versus NAME takes the ratios to another
contender instead: --versus ripgrep gives each contender's time over
ripgrep's on its default threads, round by round (a -cold tree).  pages2m is generated only when asked for:
python3 bench/generate.py DIR pages2m.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import DROP_CACHES, contenders, tree_path  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default="/var/tmp/bodyskim-bench")
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build-bench", "bodyskim"))
    parser.add_argument("--baseline", default="")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--versus", default="bodyskim")
    parser.add_argument("trees", nargs="+")
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    baseline = os.path.abspath(options.baseline) if options.baseline else ""
    with tempfile.TemporaryDirectory(prefix="bodyskim-rounds-") as out:
        for tree in options.trees:
            cold = tree.endswith("-cold")
            every = contenders(program, baseline, tree_path(options.data, tree), out, tree)
            commands = [(n, w) for n, w in every if n != "python"]
            times = {name: [] for name, _ in commands}
            system = {name: [] for name, _ in commands}
            for _ in range(options.rounds):
                for name, words in commands:
                    # Only the contender's own output, as run.py does: with every
                    # output removed before every run, the first run after
                    # ripgrep's (bodyskim's, every round) was the only one to
                    # begin without the pages of an output just deleted, and
                    # took longer whatever it ran (one build against a copy of
                    # itself: 0.89 times, with more system time in the first).
                    if words[-1].endswith(".tsv"):
                        subprocess.run(["rm", "-f", words[-1]])
                    subprocess.run(["sh", "-c", DROP_CACHES if cold else "sync"], check=True)
                    start = time.perf_counter()
                    proc = subprocess.Popen(words, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    _, _, usage = os.wait4(proc.pid, 0)
                    times[name].append(time.perf_counter() - start)
                    proc.returncode = 0
                    system[name].append(usage.ru_stime)
            load = open("/proc/loadavg").read().split()[0]
            for name, _ in commands:
                ratios = [a / b for a, b in zip(times[name], times[options.versus])]
                print("| %s | %s | %.3f | %.2f | %.2f to %.2f | %.3f | %s |"
                      % (tree, name, statistics.median(times[name]), statistics.median(ratios),
                         min(ratios), max(ratios), statistics.median(system[name]), load), flush=True)


if __name__ == "__main__":
    main()
