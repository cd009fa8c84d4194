#!/usr/bin/env python3
"""End-to-end tests: run bodyskim on fixture trees and compare its results.

    python3 tests/run_e2e.py --program build/bodyskim [-k substring]

--program is a command prefix (split like a shell would, so it may be
"wine build/bodyskim.exe"); each case's arguments follow it.  Every case gets
a fresh temporary folder holding its fixture tree and runs with that folder as
the current directory.  The exit code, the exact console bytes, the exact
bytes of the output file and the untouched fixture are checked.  The last line
is "N passed, M failed"; the exit status is 1 when any case failed.
"""

import argparse
import difflib
import hashlib
import os
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True   # leave no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_cases as cases_module  # noqa: E402
from e2e_cases import ABSENT, DIR, FIFO, SOCKET, Big, Link, ReadOnly  # noqa: E402

# Path form of each build: separator, console line end.
PATH_FORMS = {
    "posix": ("/", b"\n"),
}


class Fixture:
    """A case's temporary folder."""

    def __init__(self, root):
        self.root = root

    def path(self, rel):
        return os.path.join(self.root, *rel.split("/"))

    def ls(self, rel):
        """The entries of a directory, in the file system's listing order."""
        return os.listdir(self.path(rel))


def build_tree(fx, tree):
    for rel, entry in tree.items():
        full = fx.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if entry is DIR:
            os.makedirs(full, exist_ok=True)
        elif isinstance(entry, bytes):
            with open(full, "wb") as f:
                f.write(entry)
        elif isinstance(entry, Big):
            with open(full, "wb") as f:
                f.write(entry.data())
        elif isinstance(entry, ReadOnly):
            with open(full, "wb") as f:
                f.write(entry.data)
            os.chmod(full, 0o444)
        elif isinstance(entry, Link):
            os.symlink(entry.target, full)
        elif entry is FIFO:
            os.mkfifo(full)
        elif entry is SOCKET:
            # Bound from its own folder: socket paths have a short length limit.
            here = os.getcwd()
            os.chdir(os.path.dirname(full))
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.bind(os.path.basename(full))
            finally:
                os.chdir(here)
        else:
            raise ValueError("unknown fixture entry for %s: %r" % (rel, entry))


def snapshot(root):
    """Every entry below root (links not followed): relative path -> description."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = ("directory",)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                entries[rel] = ("file", st.st_size, digest, oct(stat.S_IMODE(st.st_mode)))
            else:
                entries[rel] = ("special", stat.S_IFMT(st.st_mode))
    return entries


def resolve_prefix(prefix):
    """Words of the prefix that name existing files become absolute paths, since
    the program runs in the fixture folder."""
    return [os.path.abspath(word) if os.sep in word and os.path.exists(word) else word
            for word in prefix]


def run_program(command, cwd, timeout, fsize):
    def limit():
        if fsize is not None:
            import resource
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)   # a short write, not a kill
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

    proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True,
                            preexec_fn=limit if fsize is not None else None)
    try:
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err, False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return proc.returncode, out, err, True


def show_bytes_diff(expected, actual):
    if len(expected) + len(actual) <= 64 * 1024:
        diff = difflib.unified_diff([repr(l) for l in expected.splitlines(keepends=True)],
                                    [repr(l) for l in actual.splitlines(keepends=True)],
                                    "expected", "actual", lineterm="", n=2)
        lines = list(diff)
        if len(lines) > 60:
            lines = lines[:60] + ["... (%d more diff lines)" % (len(lines) - 60)]
        if lines:
            return "\n".join(lines)
    offset = next((i for i, (a, b) in enumerate(zip(expected, actual)) if a != b),
                  min(len(expected), len(actual)))
    start = max(0, offset - 40)
    return ("lengths: expected %d, actual %d; first difference at byte %d\n"
            "  expected: %r\n  actual:   %r"
            % (len(expected), len(actual), offset,
               expected[start:offset + 40], actual[start:offset + 40]))


def check_case(case, prefix, timeout, keep):
    root = tempfile.mkdtemp(prefix="bodyskim-e2e-")
    fx = Fixture(root)
    problems = []
    try:
        build_tree(fx, case["tree"])

        def value(expected):
            return expected(fx) if callable(expected) else expected

        want_stdout = value(case["stdout"])
        want_out = value(case["out"])
        out_path = case.get("out_path", case["args"][1] if len(case["args"]) == 2 else None)
        out_rel = None
        if out_path is not None:
            out_rel = os.path.relpath(os.path.normpath(os.path.join(root, out_path)), root)
            if out_rel.startswith(os.pardir):
                out_rel = None
        before = snapshot(root)

        code, stdout, stderr, timed_out = run_program(prefix + case["args"], root, timeout,
                                                      case.get("fsize"))

        if timed_out:
            problems.append(("time", "no end within %g s (killed)" % timeout))
        if stdout != want_stdout:
            problems.append(("stdout", "console output differs:\n"
                             + show_bytes_diff(want_stdout, stdout)))
        if code != case["exit"]:
            got = ("killed by signal %d" % -code) if code < 0 else str(code)
            problems.append(("exit code", "exit code: expected %d, actual %s" % (case["exit"], got)))
        if want_out is not None:
            full = os.path.join(root, out_path)
            if want_out is ABSENT:
                if os.path.lexists(full):
                    problems.append(("output", "output file %s exists, but none was expected"
                                     % out_path))
            elif not os.path.isfile(full):
                problems.append(("output", "output file %s is missing" % out_path))
            else:
                with open(full, "rb") as f:
                    got = f.read()
                if got != want_out:
                    problems.append(("output", "output file %s differs:\n%s"
                                     % (out_path, show_bytes_diff(want_out, got))))
        after = snapshot(root)
        if want_out is not None and out_rel is not None:
            before.pop(out_rel, None)
            after.pop(out_rel, None)
        if before != after:
            changes = ["  %s: %s -> %s" % (rel, before.get(rel, "(none)"), after.get(rel, "(none)"))
                       for rel in sorted(set(before) | set(after)) if before.get(rel) != after.get(rel)]
            problems.append(("tree", "fixture tree changed:\n" + "\n".join(changes[:20])))
        if "check" in case:
            message = case["check"](fx)
            if message:
                problems.append(("check", message))
        if problems and stderr:
            problems[0] = (problems[0][0], problems[0][1] + "\nstderr: %r" % stderr[:2000])
        if problems and keep:
            problems[0] = (problems[0][0], problems[0][1] + "\nfixture kept in " + root)
        return problems
    finally:
        if not (keep and problems):
            shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="command prefix that runs bodyskim")
    parser.add_argument("--platform", choices=sorted(PATH_FORMS), default="posix",
                        help="path form of the build under test")
    parser.add_argument("-k", dest="select", default="", help="run only cases whose name holds this")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds allowed per case")
    parser.add_argument("--keep", action="store_true", help="keep the fixture folders of failed cases")
    options = parser.parse_args()

    separator, line_end = PATH_FORMS[options.platform]
    cases_module.configure(options.platform, separator, line_end)
    prefix = resolve_prefix(shlex.split(options.program))

    passed = failed = 0
    for case in cases_module.all_cases():
        if options.select not in case["name"]:
            continue
        problems = check_case(case, prefix, options.timeout, options.keep)
        if problems:
            failed += 1
            print("FAIL %s" % case["name"])
            print("    " + problems[0][1].replace("\n", "\n    "))
            if len(problems) > 1:
                print("    also differs: " + ", ".join(kind for kind, _ in problems[1:]))
        else:
            passed += 1
            print("PASS %s" % case["name"])
        sys.stdout.flush()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
