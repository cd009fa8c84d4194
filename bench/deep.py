#!/usr/bin/env python3
"""Times bodyskim on deep and on wide trees, with its peak memory.

    python3 bench/deep.py --program build/bodyskim [--baseline OTHER] [--data DIR]
                          [--depths 2500,10000,20000] [--width 300000] [--runs 3]

A deep tree is a chain of folders named d, one page in each; a wide one is a
folder of that many empty subfolders.  Each program runs --runs times on each
tree, its console to /dev/null; the table gives the fastest run's seconds, the
largest peak memory, and for each depth its time over the first depth's (the
console lines alone grow by the square of the depth, so 4 times the depth can
cost no less than 16 times the time).
"""

import argparse
import os
import re
import subprocess
import tempfile

PAGE = b"<html><body>page</body></html>"


def make_chain(root, depth):
    os.mkdir(os.path.join(root, "site"))
    # Descriptors all the way: the whole path is past what the system takes.
    fd = os.open(os.path.join(root, "site"), os.O_RDONLY)
    for level in range(depth + 1):
        page = os.open("p.htm", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(page, PAGE)
        os.close(page)
        if level < depth:
            os.mkdir("d", dir_fd=fd)
            inner = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
    os.close(fd)


def make_wide(root, width):
    os.mkdir(os.path.join(root, "site"))
    for index in range(width):
        os.mkdir(os.path.join(root, "site", "d%06d" % index))


def measure(program, root, runs):
    seconds, peak = None, 0
    report = os.path.join(root, "time.txt")
    for _ in range(runs):
        with open(os.devnull, "wb") as sink:
            subprocess.run(["/usr/bin/time", "-v", "-o", report, program, "site", "out.txt"],
                           cwd=root, stdout=sink, stdin=subprocess.DEVNULL, check=False)
        with open(report) as f:
            text = f.read()
        wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", text)
        value = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
        seconds = value if seconds is None else min(seconds, value)
        peak = max(peak, int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)))
    return seconds, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--baseline", help="another build to time beside it")
    parser.add_argument("--data", help="where the trees are made (a temporary folder otherwise)")
    parser.add_argument("--depths", default="2500,10000,20000")
    parser.add_argument("--width", type=int, default=300000)
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    programs = [("this build", os.path.abspath(options.program))]
    if options.baseline:
        programs.append(("baseline", os.path.abspath(options.baseline)))
    trees = [("%d levels" % depth, make_chain, depth)
             for depth in map(int, options.depths.split(","))]
    if options.width:
        trees.append(("%d sibling folders" % options.width, make_wide, options.width))
    print("| tree | build | seconds | ratio to the first depth | peak memory (KiB) |")
    print("|---|---|---|---|---|")
    first = {}
    for name, make, size in trees:
        root = tempfile.mkdtemp(prefix="bodyskim-deep-", dir=options.data)
        try:
            make(root, size)
            for label, program in programs:
                seconds, peak = measure(program, root, options.runs)
                ratio = ""
                if make is make_chain:
                    first.setdefault(label, seconds)
                    ratio = "%.1f" % (seconds / first[label]) if first[label] > 0 else ""
                print("| %s | %s | %.2f | %s | %d |" % (name, label, seconds, ratio, peak), flush=True)
        finally:
            # rm, which goes as deep as the tree: shutil.rmtree recurses in Python.
            subprocess.run(["rm", "-rf", root], check=False)


if __name__ == "__main__":
    main()
