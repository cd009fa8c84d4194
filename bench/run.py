#!/usr/bin/env python3
"""Benchmarks bodyskim side by side with ripgrep and a plain Python script.

    python3 bench/run.py [--data DIR] [--program build-bench/bodyskim] [--runs N]
                         [--trees pages,pages-cold,...] [--results FILE] [--baseline PROGRAM]

Generates the trees (bench/generate.py) when they are missing, then, for each
tree and in one run, times every contender with hyperfine (median of --runs
after one warm-up run), takes its peak memory with /usr/bin/time, and prints a
table of ratios against bodyskim.  The table also goes to --results
(bench/results.md unless told otherwise).

pages-cold and pages20k-cold are those trees with the page cache dropped
before every timed run (no warm-up; at most 3 runs), against ripgrep on its
default threads as well; they need root, and are left out with a note
otherwise.  sharedoc is the machine's own /usr/share/doc, links and all
(ripgrep with -L, since bodyskim follows links).  --baseline times another
build of bodyskim beside this one (the build a change starts from).  folder1m and
folders1k are a million empty files in one folder and in 1,000 folders.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


DROP_CACHES = "sync; echo 3 > /proc/sys/vm/drop_caches"


def contenders(program, baseline, tree, out, name):
    bodyskim = [("bodyskim", [program, tree, os.path.join(out, "bodyskim.tsv")])]
    if baseline:
        bodyskim.append(("baseline", [baseline, tree, os.path.join(out, "baseline.tsv")]))
    # The documentation tree links to files and folders elsewhere, which
    # bodyskim follows: ripgrep follows them too.
    follow = ["-L"] if name == "sharedoc" else []
    rg_one = ("ripgrep -j1", ["rg", "-j1"] + follow + ["-uuu", "-c", "-i", "<body", tree])
    if name.endswith("-cold"):
        # Cold, ripgrep on its default threads, on one, and on 32: how many
        # reads in flight the disk serves at once.
        rg_many = ("ripgrep -j32", ["rg", "-j32"] + follow + ["-uuu", "-c", "-i", "<body", tree])
        rg_default = ("ripgrep", ["rg"] + follow + ["-uuu", "-c", "-i", "<body", tree])
        return bodyskim + [rg_default, rg_one, rg_many]
    if name.startswith("folder"):
        return bodyskim + [rg_one]
    return bodyskim + [rg_one, ("python", [sys.executable, os.path.join(HERE, "skim.py"), tree,
                                           os.path.join(out, "python.tsv")])]


def tree_path(data, name):
    """Where the tree called name is: sharedoc is the machine's own
    /usr/share/doc, whatever packages put there; a -cold tree is the tree of
    its name without the suffix."""
    base = name[:-len("-cold")] if name.endswith("-cold") else name
    return "/usr/share/doc" if base == "sharedoc" else os.path.join(data, base)


def quote(words):
    return " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)


def time_all(commands, runs, cold=False, no_match=False):
    """hyperfine over every command in one run; name -> result.  Before
    every run the contender's own output is removed and the dirty pages
    written back (sync), so that no run pays for the deletion or the write-back
    of the run before it (an earlier run's output of a gigabyte, left dirty,
    made the next ones up to twice as slow); cold, the page cache is dropped
    as well, and there is no warm-up.  no_match: a tree without a page, on
    which ripgrep's exit code is 1, with links that lead nowhere, on which it
    is 2, or with pages too large to convert, on which bodyskim's is 1."""
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        call = ["hyperfine", "-N", "--runs", str(runs), "--export-json", export.name]
        call += ["--ignore-failure"] if no_match else []
        call += [] if cold else ["--warmup", "1"]
        for name, words in commands:
            # The output, where the contender writes one, is its last word.
            output = words[-1] if words[-1].endswith(".tsv") else ""
            prepare = ("rm -f %s; " % quote([output]) if output else "") + (DROP_CACHES if cold else "sync")
            call += ["--prepare", "sh -c %s" % quote([prepare])]
        for name, words in commands:
            call += ["-n", name, quote(words)]
        subprocess.run(call, check=True, stdout=subprocess.DEVNULL)
        results = json.load(open(export.name))["results"]
    return {r["command"]: r for r in results}


def peak_kib(words):
    # ripgrep's exit code is 1 on a tree without a match.
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + words, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    return int(result.stderr.decode().strip().splitlines()[-1])


def syscall_counts(program, tree, out):
    """strace -c of one run of bodyskim: syscall -> calls."""
    summary = os.path.join(out, "strace.txt")
    subprocess.run(["strace", "-c", "-o", summary, program, tree, os.path.join(out, "small.tsv")],
                   stdout=subprocess.DEVNULL, check=True)
    counts = {}
    for line in open(summary):
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default="/var/tmp/bodyskim-bench")
    parser.add_argument("--program", default=os.path.join(HERE, "..", "build-bench", "bodyskim"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--results", default=os.path.join(HERE, "results.md"),
                        help="where the table goes (bench/results.md, which git tracks)")
    parser.add_argument("--trees", default="pages,pages-cold,pages20k,pages20k-cold,large,sharedoc,"
                        "wide2000,wide20000,folder1m,folders1k")
    parser.add_argument("--baseline", default="",
                        help="another build of bodyskim, timed side by side as 'baseline'")
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    baseline = os.path.abspath(options.baseline) if options.baseline else ""

    subprocess.run([sys.executable, os.path.join(HERE, "generate.py"), options.data, "all"], check=True)
    lines = ["| tree | program | median wall s | user s | system s | peak MiB | wall vs bodyskim |",
             "|---|---|---|---|---|---|---|"]
    medians, notes = {}, []
    with tempfile.TemporaryDirectory(prefix="bodyskim-bench-") as out:
        for tree in options.trees.split(","):
            cold = tree.endswith("-cold")
            if cold and os.geteuid() != 0:
                notes.append("%s left out: dropping the page cache needs root." % tree)
                continue
            path = tree_path(options.data, tree)
            commands = contenders(program, baseline, path, out, tree)
            timed = time_all(commands, min(options.runs, 3) if cold else options.runs, cold,
                             tree.startswith(("folder", "sharedoc", "large")))
            base = timed["bodyskim"]["median"]
            medians[tree] = base
            for name, words in commands:
                r = timed[name]
                peak = "-" if cold else "%.1f" % (peak_kib(words) / 1024.0)
                lines.append("| %s | %s | %.3f | %.3f | %.3f | %s | %.2f |"
                             % (tree, name, r["median"], r["user"], r["system"], peak,
                                r["median"] / base))
            print("\n".join(lines[-len(commands):]), flush=True)
            # The outputs go, so that a large one does not weigh on the next tree.
            for name in os.listdir(out):
                os.remove(os.path.join(out, name))
        counts = syscall_counts(program, os.path.join(HERE, "..", "examples", "site"), out)

    load = open("/proc/loadavg").read().split()[:3]
    report = ["Benchmark of one run (bench/run.py, %d timed runs each after a warm-up; the -cold trees at "
              "most 3, each after the page cache was dropped); load average at the end %s."
              % (options.runs, " ".join(load)), ""]
    report += lines
    if "wide2000" in medians and "wide20000" in medians:
        report += ["", "wide: 20,000 folders take %.2f times the time of 2,000."
                   % (medians["wide20000"] / medians["wide2000"])]
    if "folder1m" in medians and "folders1k" in medians:
        report += ["", "A million files in one folder take %.2f times the time of 1,000 folders of 1,000."
                   % (medians["folder1m"] / medians["folders1k"])]
    if notes:
        report += [""] + notes
    report += ["", "System calls of bodyskim on examples/site (strace -c): "
               + ", ".join("%s %d" % item for item in sorted(counts.items(), key=lambda i: -i[1]))]
    text = "\n".join(report) + "\n"
    print("\n" + text)
    with open(options.results, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
