#!/usr/bin/env python3
"""Measures what each number of reader threads gives, side by side.

    python3 bench/readers.py [--tree DIR] [--counts 1,2,4,8] [--runs N] [--cold]
                             [--baseline PROGRAM]

Builds bodyskim once per reader count (BODYSKIM_READERS=N, in
build-readers-N), then times every build on one tree in one hyperfine run
(medians; with --cold the page cache is dropped before every run, which
needs root), beside --baseline when given and ripgrep (rg -j1 warm, rg on
its own threads cold).  The tree is bench/generate.py's pages20k unless told
otherwise: 20,000 pages of about 11 KB in 800 folders of 25.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DROP_CACHES = "sync; echo 3 > /proc/sys/vm/drop_caches"


def build(count):
    folder = os.path.join(ROOT, "build-readers-%d" % count)
    subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=Release", "-DBODYSKIM_TESTS=OFF",
                    "-DBODYSKIM_READERS=%d" % count], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", folder, "-j8", "--target", "bodyskim"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(folder, "bodyskim")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", default="/var/tmp/bodyskim-bench/pages20k")
    parser.add_argument("--counts", default="1,2,4,8")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--baseline", default="")
    options = parser.parse_args()
    if not os.path.isdir(options.tree):
        subprocess.run([sys.executable, os.path.join(HERE, "generate.py"),
                        os.path.dirname(options.tree), "mid"], check=True)
    with tempfile.TemporaryDirectory(prefix="bodyskim-readers-") as out, \
            tempfile.NamedTemporaryFile(suffix=".json") as export:
        commands = []
        for count in [int(c) for c in options.counts.split(",")]:
            command = "%s %s %s/r%d.tsv" % (build(count), options.tree, out, count)
            commands.append(("%d readers" % count, command))
        if options.baseline:
            commands.append(("baseline", "%s %s %s/base.tsv" % (options.baseline, options.tree, out)))
        rg = "rg -uuu -c -i <body " if options.cold else "rg -j1 -uuu -c -i <body "
        commands.append(("ripgrep" if options.cold else "ripgrep -j1", rg + options.tree))
        call = ["hyperfine", "-N", "--runs", str(min(options.runs, 3) if options.cold else options.runs),
                "--export-json", export.name]
        call += ["--prepare", "sh -c '%s'" % DROP_CACHES] if options.cold else ["--warmup", "1"]
        for name, command in commands:
            call += ["-n", name, command]
        subprocess.run(call, check=True, stdout=subprocess.DEVNULL)
        results = json.load(open(export.name))["results"]
    load = open("/proc/loadavg").read().split()[:3]
    state = "cold" if options.cold else "warm"
    print("%s, %s; load average at the end %s" % (options.tree, state, " ".join(load)))
    print("| program | median wall s | user s | system s |")
    print("|---|---|---|---|")
    for r in results:
        print("| %s | %.3f | %.3f | %.3f |" % (r["command"], r["median"], r["user"], r["system"]))


if __name__ == "__main__":
    main()
