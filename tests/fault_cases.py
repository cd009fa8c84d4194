#!/usr/bin/env python3
"""Fault injection, end to end: bodyskim on a full disk, as an unprivileged
user, with its tree changed under it, stopped by signals, sharing its output
with a second run, writing to a non-blocking console, on paths past the
system's limit and on a tree of a million files.

    python3 tests/fault_cases.py --program build/bodyskim [--million] [-k substring]

Every case builds its own tree in a fresh temporary folder and checks the exit
code, the exact console bytes, the exact output file and that no source was
changed.  The full disk is a small tmpfs mounted for the case, and a file size
limit; the unprivileged runs use setpriv; the tree is changed, or a signal
delivered, at a fixed point of the run by gdb, stopping at the open of the
file concerned, at a conversion or at a listing, whichever thread reaches it.
The signal sent mid-run, the two runs and the full pipe depend on timing only
in what they exercise: what they check holds at whatever moment.  The cases
that need root are skipped without it.  --million adds the trees of
1,000,000 files (one folder, and 1,000 folders), whose runs must also stay
within --max-rss-mb of peak memory, and a chain of 10,000 folders and a
folder of 300,000 subfolders, bound the same.  The last line is "N passed, M failed"; the exit status is 1
when any case failed.
"""

import argparse
import errno
import hashlib
import os
import platform
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True   # leave no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_cases import (PAGE, PAGE_BODY, found_line, lost_record, open_body_warning,  # noqa: E402
                       output_gone, output_refused, output_replaced, push_line, record, run_head,
                       scan_line,
                       unlisted, unreadable)
from e2e_cases import unreadable as unread_lines  # noqa: E402

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
PROGRAM = None          # the program under test, set from the command line
IS_ROOT = os.geteuid() == 0


class Skip(Exception):
    """The case cannot run on this machine."""


# ---------------------------------------------------------------------------
# Fixtures


def new_root(base=None):
    """A fresh case folder that every user may enter and write (the output of
    an unprivileged run goes there)."""
    root = tempfile.mkdtemp(prefix="bodyskim-fault-", dir=base)
    os.chmod(root, 0o777)
    return root


def put(root, rel, data=PAGE, mode=0o644):
    full = os.path.join(root, rel)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    os.chmod(full, mode)


def snapshot(root):
    """Every entry below root, by descriptor, so that paths past the system's
    length limit are seen too: relative path -> description."""
    entries = {}
    for folder, dirs, files, fd in os.fwalk(root):
        for name in dirs + files:
            rel = os.path.join(os.path.relpath(folder, root), name)
            st = os.lstat(name, dir_fd=fd)
            if stat.S_ISREG(st.st_mode):
                with open(os.open(name, os.O_RDONLY, dir_fd=fd), "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                entries[rel] = ("file", st.st_size, digest, oct(st.st_mode))
            elif stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", os.readlink(name, dir_fd=fd))
            else:
                entries[rel] = ("entry", oct(st.st_mode))
    return entries


def remove_tree(root):
    for folder, dirs, files, fd in os.fwalk(root):
        os.chmod(fd, 0o755)
        for name in dirs:
            if stat.S_ISDIR(os.lstat(name, dir_fd=fd).st_mode):
                os.chmod(name, 0o755, dir_fd=fd)
    shutil.rmtree(root, ignore_errors=True)


def expected_walk(root, start, out, unlistable=(), unreadable=()):
    """Console bytes and records of a run on a tree whose files named *.htm
    hold PAGE and whose other files are empty, in the file system's listing
    order: each directory lists its subdirectories
    and counts its files, the files are converted, then the subdirectories are
    scanned, the one listed last first.  Directories in unlistable give
    their two lines and "Found 0"; files in unreadable give their two lines."""
    console, records = [run_head(start, out)], []
    pending = [start]
    while pending:
        directory = pending.pop()
        console.append(scan_line(directory))
        if directory in unlistable:
            console.append(unlisted(directory) + found_line(0, directory))
            continue
        with os.scandir(os.path.join(root, directory)) as listing:
            entries = [(entry.name, entry.is_dir()) for entry in listing]
        subs = [directory + "/" + name for name, is_dir in entries if is_dir]
        files = [directory + "/" + name for name, is_dir in entries if not is_dir]
        console += [push_line(sub) for sub in subs]
        console.append(found_line(len(files), directory))
        for path in files:
            if path in unreadable:
                console.append(unread_lines(path))
            elif path.endswith(".htm") and path != out:
                records.append(record(os.path.splitext(path[len(start):])[0], PAGE_BODY))
        pending += subs
    return b"".join(console), b"".join(records)


def run(command, cwd, timeout=60, env=None, preexec=None):
    proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True, env=env,
                            preexec_fn=preexec)
    try:
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err, False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return proc.returncode, out, err, True


def compare(problems, what, want, got):
    if want != got:
        at = next((i for i, (a, b) in enumerate(zip(want, got)) if a != b), min(len(want), len(got)))
        problems.append("%s differs at byte %d (lengths %d, %d):\n  expected %r\n  actual   %r"
                        % (what, at, len(want), len(got), want[max(0, at - 60):at + 60],
                           got[max(0, at - 60):at + 60]))


UNCHECKED = object()
OLD_OUTPUT = b"/old\t<body>old</body>\r\n"   # an old output, left by an earlier run


def check_run(result, want_exit, want_stdout, out_file, want_out):
    """Problems of a finished run; want_out None: no output file may exist,
    UNCHECKED: the output file is not looked at."""
    code, stdout, stderr, timed_out = result
    problems = []
    if timed_out:
        problems.append("no end in time (killed)")
    if code != want_exit:
        problems.append("exit code: expected %d, actual %d" % (want_exit, code))
    compare(problems, "console", want_stdout, stdout)
    if want_out is UNCHECKED:
        pass
    elif want_out is None:
        if os.path.lexists(out_file):
            problems.append("an output file exists, but none was expected")
    elif not os.path.isfile(out_file):
        problems.append("the output file is missing")
    else:
        with open(out_file, "rb") as f:
            compare(problems, "output file", want_out, f.read())
    if problems and stderr:
        problems.append("stderr: %r" % stderr[-2000:])
    return problems


def unchanged(before, after):
    changes = [rel for rel in sorted(set(before) | set(after)) if before.get(rel) != after.get(rel)]
    return ["sources changed: %s" % ", ".join(changes[:10])] if changes else []


def program_copy(root):
    """The program, copied where an unprivileged user may run it."""
    copy = os.path.join(root, "bodyskim")
    shutil.copy(PROGRAM, copy)
    os.chmod(copy, 0o755)
    return copy


# ---------------------------------------------------------------------------
# The cases: each returns a list of problems (empty when it passed).


def case_full_disk():
    """The output reaches the end of a full disk mid-run: the records that fit
    are whole, the rest are each reported lost, and nothing partial stays.
    The disk is a 64 KiB tmpfs (with root) and, as well, a file size limit of
    64 KiB with SIGXFSZ left at its default, as a shell's ulimit leaves it."""
    problems = []
    for tmpfs in ([True] if IS_ROOT else []) + [False]:
        problems += full_disk_run(tmpfs)
    return problems


def full_disk_run(tmpfs):
    root = new_root()
    disk = os.path.join(root, "disk")
    os.mkdir(disk)
    capacity = 64 * 1024
    mounted = tmpfs and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=%d" % capacity, "tmpfs", disk],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    if tmpfs and not mounted:
        remove_tree(root)
        print("    full disk: no tmpfs could be mounted")
        return []

    def file_size_limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (capacity, capacity))

    how = "a 64 KiB tmpfs" if mounted else "a file size limit of 64 KiB"
    print("    full disk: %s" % how)
    try:
        # A chain of ten directories, one page of 10,000 body bytes in each.
        page = b"<body>" + b"x" * 10000 + b"</body>"
        dirs = ["site" + "/d" * depth for depth in range(10)]
        for directory in dirs:
            put(root, directory + "/p.htm", page)
        records = [record(directory[len("site"):] + "/p", page[:-7]) for directory in dirs]
        before = snapshot(os.path.join(root, "site"))
        result = run([PROGRAM, "site", "disk/out.tsv"], root,
                     preexec=None if mounted else file_size_limit)
        with open(os.path.join(disk, "out.tsv"), "rb") as f:
            stored = f.read()
        fits = 0
        while fits < len(records) and len(b"".join(records[:fits + 1])) <= len(stored):
            fits += 1
        stdout = run_head("site", "disk/out.tsv")
        for depth, directory in enumerate(dirs):
            stdout += scan_line(directory)
            if depth + 1 < len(dirs):
                stdout += push_line(dirs[depth + 1])
            stdout += found_line(1, directory)
            if depth >= fits:
                stdout += lost_record("disk/out.tsv", directory + "/p.htm")
        problems = check_run(result, 1, stdout, os.path.join(disk, "out.tsv"),
                             b"".join(records[:fits]))
        if not 0 < fits < len(records):
            problems.append("%d of %d records stored: the disk did not fill mid-run"
                            % (fits, len(records)))
        problems += unchanged(before, snapshot(os.path.join(root, "site")))
        return ["%s: %s" % (how, text) for text in problems]
    finally:
        if mounted:
            subprocess.run(["umount", disk])
        remove_tree(root)


def case_unreadable():
    """Run as an unprivileged user: each file that cannot be opened is
    reported, and each folder that cannot be listed (not even entered, only
    entered, or entered but with files that cannot be opened), in listing
    order; the run goes on and ends with exit code 1."""
    if not IS_ROOT:
        raise Skip("needs root to run as another user")
    root = new_root()
    try:
        put(root, "site/open.htm")
        put(root, "site/secret.htm", mode=0o000)
        put(root, "site/writeonly.htm", mode=0o200)
        put(root, "site/locked/p.htm")             # folder mode 000: not even listed
        put(root, "site/private/p.htm")            # root's, mode 700
        put(root, "site/enteronly/p.htm")          # --x: entered, never listed
        put(root, "site/listonly/p.htm")           # r--: its files cannot be opened
        put(root, "site/after/p.htm")              # scanned after the others fail
        for folder, mode in [("locked", 0o000), ("private", 0o700), ("enteronly", 0o111),
                             ("listonly", 0o444)]:
            os.chmod(os.path.join(root, "site", folder), mode)
        want_stdout, want_out = expected_walk(
            root, "site", "out.txt",
            unlistable={"site/locked", "site/private", "site/enteronly"},
            unreadable={"site/secret.htm", "site/writeonly.htm", "site/listonly/p.htm"})
        before = snapshot(os.path.join(root, "site"))
        program = program_copy(root)
        result = run(NOBODY + [program, "site", "out.txt"], root)
        problems = (check_run(result, 1, want_stdout, os.path.join(root, "out.txt"), want_out)
                    + unchanged(before, snapshot(os.path.join(root, "site"))))
        # A start folder that can be listed but not entered (r--): listed,
        # and each of its files reported.
        put(root, "old.txt", OLD_OUTPUT, mode=0o666)
        result = run(NOBODY + [program, "site/listonly", "old.txt"], root)
        problems += ["a start folder of mode r--: %s" % text for text in check_run(
            result, 1, run_head("site/listonly", "old.txt") + scan_line("site/listonly")
            + found_line(1, "site/listonly") + unread_lines("site/listonly/p.htm"),
            os.path.join(root, "old.txt"), b"")]
        # One that cannot be listed at all ends the run at the start, the old
        # output kept.
        put(root, "old.txt", OLD_OUTPUT, mode=0o666)
        result = run(NOBODY + [program, "site/locked", "old.txt"], root)
        problems += ["a start folder of mode ---: %s" % text for text in check_run(
            result, 1, run_head("site/locked", "old.txt") + scan_line("site/locked")
            + unlisted("site/locked"), os.path.join(root, "old.txt"), OLD_OUTPUT)]
        return problems
    finally:
        remove_tree(root)


def case_undeletable_output():
    """Run as an unprivileged user, with an old output in a read-only folder,
    so that it cannot be deleted.  A writable file of one link is emptied and
    rebuilt; every other one (locked by another program for the whole run, a
    hard link of a page, one that cannot be opened for writing, a link to a
    file or to /dev/null) ends the run at the start, before the scan, with
    exit code 1 and everything exactly as it was: no record ever follows a
    stale one, no page's bytes are destroyed, nothing is written through a
    link."""
    if not IS_ROOT:
        raise Skip("needs root to run as another user")
    import fcntl
    old = b"/old\t<body>old</body>\r\n"
    rows = [
        # name, output, its entry (mode, "locked", "hard link", or a link
        # target), rebuilt
        ("writable, outside the tree", "outdir/out.txt", 0o666, True),
        ("root's and read-only", "outdir/out.txt", 0o444, False),
        ("locked by another program", "outdir/out.txt", "locked", False),
        ("a hard link of a writable page", "outdir/out.txt", "hard link", False),
        ("root's, inside the tree", "site/out.txt", 0o644, False),
        ("a link to a writable file, inside the tree", "site/out.txt", "../target.txt", False),
        ("a link to /dev/null", "outdir/out.txt", "/dev/null", False),
    ]
    problems = []
    for name, out, entry, rebuilt in rows:
        root = new_root()
        holder = None
        try:
            put(root, "site/index.htm", mode=0o666)
            put(root, "target.txt", old, mode=0o666)
            os.makedirs(os.path.join(root, os.path.dirname(out)), exist_ok=True)
            if isinstance(entry, int):
                put(root, out, old, mode=entry)
            elif entry == "locked":
                put(root, out, old, mode=0o666)
                holder = open(os.path.join(root, out), "rb")
                fcntl.flock(holder, fcntl.LOCK_EX)
            elif entry == "hard link":
                os.link(os.path.join(root, "site/index.htm"), os.path.join(root, out))
            else:
                os.symlink(entry, os.path.join(root, out))
            os.chmod(os.path.join(root, os.path.dirname(out)), 0o555)
            program = program_copy(root)
            before = snapshot(root)
            result = run(NOBODY + [program, "site", out], root)
            if rebuilt:
                stdout = run_head("site", out) + scan_line("site") + found_line(1, "site")
                found = check_run(result, 0, stdout, os.path.join(root, out),
                                  record("/index", PAGE_BODY))
                before.pop(out, None)
                after = snapshot(root)
                after.pop(out, None)
                found += unchanged(before, after)
            else:
                stdout = run_head("site", out) + output_refused(out, "deleted or emptied")
                # The output is among the entries that must stay as they were.
                found = check_run(result, 1, stdout, os.path.join(root, out), UNCHECKED)
                found += unchanged(before, snapshot(root))
            problems += ["%s: %s" % (name, text) for text in found]
        finally:
            if holder:
                holder.close()
            remove_tree(root)
    return problems


def run_under_gdb(root, args, function, skipped_calls, shell_command, resume="continue"):
    """Runs the program under gdb, which stops at function after skipped_calls
    calls of it, runs shell_command in root, and lets the program go on with
    resume (such as "signal SIGINT", which delivers that signal there).  The
    breakpoint goes first: a signal's handler returns to it."""
    return gdb_run(root, "handle SIGINT SIGTERM SIGHUP nostop noprint pass\nbreak %s\nignore 1 %d\n"
                   "run %s > CONSOLE\ndelete 1\nshell %s\n%s\n"
                   % (function, skipped_calls, " ".join(args), shell_command, resume))


def gdb_run(root, commands, prefix=()):
    """Runs the program under gdb with these commands (CONSOLE in them is
    where its standard output goes), started through prefix (such as
    taskset); the result as run gives it, with the console's bytes."""
    script = os.path.join(root, "run.gdb")
    console = os.path.join(root, "console.bin")
    with open(script, "w") as f:
        f.write("set pagination off\nset confirm off\nset startup-with-shell on\n"
                "set breakpoint pending on\n"
                + commands.replace("CONSOLE", console) + "quit $_exitcode\n")
    env = dict(os.environ)
    # Leak checking does not work under a debugger; the other checks still do.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    command = list(prefix) + ["gdb", "-batch", "-nx", "-x", script, PROGRAM]
    code, _, err, timed_out = run(command, root, env=env)
    os.remove(script)
    stdout = b""
    if os.path.exists(console):
        with open(console, "rb") as f:
            stdout = f.read()
        os.remove(console)
    return code, stdout, err, timed_out


def at_open(path):
    """A breakpoint at the open of the source path, whichever thread opens
    it: openSource(folder, path, ...) has the path as its second argument,
    in rsi at the function's first byte."""
    return "*openSource if $_streq((char *) $rsi, \"%s\")" % path


def at_folder(path):
    """A breakpoint at the open of the folder path for its scan (the first
    argument, in rdi)."""
    return "*openFolder if $_streq((char *) $rdi, \"%s\")" % path


def at_status(name):
    """A breakpoint at a status query of the entry name relative to a folder
    (fstatat(folder, name, ...), the name in rsi), as a listing makes it for
    an entry it has just read."""
    return "fstatat if $_streq((char *) $rsi, \"%s\")" % name


def case_tree_changes():
    """The tree changes at a fixed point of the run: a file changed between
    its listing and its read is read as it is then, one gone or no longer a
    file yields nothing and is not recreated, nothing blocks the run, and no
    file's bytes ever stand in another file's record."""
    if platform.machine() not in ("x86_64", "AMD64"):
        raise Skip("the breakpoint reads its argument from an x86-64 register")
    new_page = b"<html><body>new</body></html>"
    rows = [
        # name, change made just before the file is opened, the entry
        # afterwards (None: gone), the record of gone.htm (None: none)
        ("a file removed after its listing", "rm site/gone.htm", None, None),
        ("a file replaced by a FIFO after its listing", "rm site/gone.htm && mkfifo site/gone.htm",
         stat.S_ISFIFO, None),
        ("a file replaced by a folder after its listing", "rm site/gone.htm && mkdir site/gone.htm",
         stat.S_ISDIR, None),
        ("a file rewritten after its listing", "printf '%s' > site/gone.htm" % new_page.decode(),
         stat.S_ISREG, b"<body>new"),
        # Listed as a file, it is opened without following a link, and
        # reported.
        ("a file replaced by a link to a page outside the tree after its listing",
         "rm site/gone.htm && ln -s ../outside.htm site/gone.htm", stat.S_ISLNK, "reported"),
    ]
    problems = []
    for name, change, kind, body in rows:
        root = new_root()
        try:
            # Enough pages that the readers run ahead of the walk.
            pages = ["site/p%03d.htm" % i for i in range(200)]
            for page in pages:
                put(root, page, b"<html><body>" + page.encode() + b"</body></html>")
            put(root, "site/gone.htm")
            put(root, "outside.htm", b"<body>outside</body>")
            with os.scandir(os.path.join(root, "site")) as listing:
                order = [entry.name for entry in listing]
            result = run_under_gdb(root, ["site", "out.txt"], at_open("site/gone.htm"), 0, change)
            stdout = (run_head("site", "out.txt") + scan_line("site") + found_line(len(order), "site"))
            records = b""
            for entry in order:
                if entry != "gone.htm":
                    records += record("/" + entry[:-4], b"<body>site/" + entry.encode())
                elif body == "reported":
                    stdout += unreadable("site/gone.htm")
                elif body is not None:
                    records += record("/gone", body)
            found = check_run(result, 1 if body == "reported" else 0, stdout,
                              os.path.join(root, "out.txt"), records)
            gone = os.path.join(root, "site/gone.htm")
            if kind is None and os.path.lexists(gone):
                found.append("the removed file was recreated")
            if kind is not None and not kind(os.lstat(gone).st_mode):
                found.append("the entry that took the file's place was changed")
            if kind is stat.S_ISREG and open(gone, "rb").read() != new_page:
                found.append("the rewritten file was changed")
            problems += ["%s: %s" % (name, text) for text in found]
        finally:
            remove_tree(root)

    # A folder that is gone by the time its scan begins gives "Found 0".
    root = new_root()
    try:
        put(root, "site/index.htm")
        put(root, "site/gone/p.htm")
        stdout = (run_head("site", "out.txt") + scan_line("site") + push_line("site/gone")
                  + found_line(1, "site") + scan_line("site/gone") + found_line(0, "site/gone"))
        result = run_under_gdb(root, ["site", "out.txt"], at_folder("site/gone"), 0, "rm -r site/gone")
        found = check_run(result, 0, stdout, os.path.join(root, "out.txt"),
                          record("/index", PAGE_BODY))
        if os.path.lexists(os.path.join(root, "site/gone")):
            found.append("the removed folder was recreated")
        problems += ["a folder removed before its scan: %s" % text for text in found]
    finally:
        remove_tree(root)

    # The output replaced by a link after the first record: said once, and
    # the later records are lost, never written through it.
    root = new_root()
    try:
        put(root, "site/p.htm")
        put(root, "site/d/p.htm")
        put(root, "target.txt", b"target\r\n")
        stdout = (run_head("site", "out.txt") + scan_line("site") + push_line("site/d")
                  + found_line(1, "site") + scan_line("site/d") + found_line(1, "site/d")
                  + output_replaced("out.txt"))
        # The walk emits each file's lines and record, in order.
        result = run_under_gdb(root, ["site", "out.txt"], "emitRecord", 1,
                               "mv out.txt first.txt && ln -s target.txt out.txt")
        found = check_run(result, 1, stdout, os.path.join(root, "first.txt"), record("/p", PAGE_BODY))
        with open(os.path.join(root, "target.txt"), "rb") as f:
            if f.read() != b"target\r\n":
                found.append("the link's target was written")
        problems += ["the output replaced by a link mid-run: %s" % text for text in found]
    finally:
        remove_tree(root)
    return problems


def case_swaps():
    """Folders and outputs swapped for others mid-run, stopped by gdb at a
    fixed point: nothing is read through a path the listing did not show,
    and no record goes to a file the run did not make.  Each row builds its
    tree and gives the run and what it must leave: (args, breakpoint, calls
    skipped, change made there, exit code, console, output file, its bytes,
    other files and the bytes they must keep)."""

    def pages(root, folder, count):
        for index in range(count):
            name = "%s/s%02d.htm" % (folder, index)
            put(root, name, b"<body>" + name.encode() + b"</body>")
            put(root, "outside/s%02d.htm" % index, b"<body>outside</body>")
        return [name for name, _ in sorted_listing(root, folder)]

    def chain_records(dirs):
        return b"".join(record(d[len("site"):] + "/p", PAGE_BODY) for d in dirs)

    def folder_swapped_while_read(root):
        # The rest of its files are still read from the folder as listed.
        order = pages(root, "site/sub", 40)
        return (["site", "out.txt"], at_open("site/sub/" + order[0]), 0,
                "mv site/sub site/sub.moved && ln -s ../outside site/sub", 0,
                run_head("site", "out.txt") + scan_line("site") + push_line("site/sub")
                + found_line(0, "site") + scan_line("site/sub") + found_line(40, "site/sub"),
                "out.txt", b"".join(record("/sub/" + name[:-4], b"<body>site/sub/" + name.encode())
                                    for name in order), {})

    def pending_folder_swapped(root):
        # Another folder is there when it is opened to be listed (ahead of its
        # turn or at it): reported at its turn, not scanned.
        put(root, "site/index.htm")
        pages(root, "site/sub", 3)
        return (["site", "out.txt"], at_folder("site/sub"), 0,
                "mv site/sub site/sub.moved && ln -s ../outside site/sub", 1,
                run_head("site", "out.txt") + scan_line("site") + push_line("site/sub")
                + found_line(1, "site") + scan_line("site/sub") + unlisted("site/sub")
                + found_line(0, "site/sub"),
                "out.txt", record("/index", PAGE_BODY), {})

    def output_folder_swapped(root):
        # Every record still goes to the run's own file, in the folder as it
        # was opened; the out.txt of the folder put in its place is untouched,
        # and the name as it was given, which now leads there, is reported at
        # the end.
        dirs = chain_tree(root, 2)
        put(root, "elsewhere/out.txt", b"theirs")
        os.mkdir(os.path.join(root, "o"))
        return (["site", "o/out.txt"], "emitRecord", 1, "mv o o.moved && ln -s elsewhere o", 1,
                chain_console(dirs, 2).replace(b"Writing: out.txt", b"Writing: o/out.txt")
                + output_gone("o/out.txt"),
                "o.moved/out.txt", chain_records(dirs), {"elsewhere/out.txt": b"theirs"})

    def same_size(root):
        # Another file's bytes, as many as the output holds after one record.
        return "t" * len(record("/p", PAGE_BODY))

    def output_changed_at_same_size(command):
        # Another's bytes at the output's name, as many as the run's own:
        # command puts them there, theirs standing for the bytes.
        def case(root):
            dirs = chain_tree(root, 2)
            theirs = same_size(root)
            return (["site", "out.txt"], "emitRecord", 1, command % theirs, 1,
                    chain_console(dirs, 1) + output_replaced("out.txt") + scan_line(dirs[2])
                    + found_line(1, dirs[2]),
                    "out.txt", theirs.encode(), {})
        return case

    # Removed, and a new file of the same size made at its name (which the
    # system may give the number of the one removed).
    output_remade_same_size = output_changed_at_same_size("rm out.txt && printf '%s' > out.txt")
    # The same file, rewritten by another with bytes of the same size.
    output_rewritten_in_place = output_changed_at_same_size("printf '%s' > out.txt")

    def output_replaced_at_end(root):
        # After the last record: another file at the name is reported.
        dirs = chain_tree(root, 2)
        return (["site", "out.txt"], "finishOutput", 0, "mv out.txt first.txt && printf theirs > out.txt", 1,
                chain_console(dirs, 2) + output_gone("out.txt"),
                "out.txt", b"theirs", {"first.txt": chain_records(dirs)})

    def output_removed_at_end(root):
        # After the last record: no file at the name is reported.
        dirs = chain_tree(root, 2)
        return (["site", "out.txt"], "finishOutput", 0, "rm out.txt", 1,
                chain_console(dirs, 2) + output_gone("out.txt"), "out.txt", None, {})

    def output_copied(root):
        # A copy of the output, byte for byte, is another file all the same.
        dirs = chain_tree(root, 2)
        return (["site", "out.txt"], "emitRecord", 1, "cp out.txt copy.txt && mv copy.txt out.txt", 1,
                chain_console(dirs, 1) + output_replaced("out.txt") + scan_line(dirs[2])
                + found_line(1, dirs[2]),
                "out.txt", record("/p", PAGE_BODY), {})

    def second_run(root):
        # The first run finds the second's file at the name, says so once and
        # writes nothing more; the second's output is its records alone.
        dirs = chain_tree(root, 2)
        return (["site", "out.txt"], "emitRecord", 1, "%s site out.txt > second.txt" % PROGRAM, 1,
                chain_console(dirs, 1) + output_replaced("out.txt") + scan_line(dirs[2])
                + found_line(1, dirs[2]),
                "out.txt", chain_records(dirs), {"second.txt": chain_console(dirs, 2)})

    def output_made_before_listing(root):
        # Made at the output's name in the start folder after the old output
        # went and before the scan's listing (the first listing is the start
        # folder's check, before the old output goes): never read into the
        # output, which is not the run's own.
        put(root, "site/index.htm")
        theirs = b"<body>theirs</body>"
        return (["site", "site/out.txt"], "listFirst", 1,
                "printf '%s' > site/out.txt" % theirs.decode(), 1,
                run_head("site", "site/out.txt") + scan_line("site") + found_line(2, "site")
                + output_replaced("site/out.txt"),
                "site/out.txt", theirs, {})

    def empty_output_made_before_create(root):
        # An empty file made at the name after the old output went and before
        # the run makes its own (the create's openat, O_CREAT in its flags):
        # the create, exclusive, finds it, the run ends at the start, and the
        # other's file is left as it is, empty.
        put(root, "site/index.htm")
        put(root, "out.txt", OLD_OUTPUT)
        return (["site", "out.txt"], "openat if $_streq((char *) $rsi, \"out.txt\") && ($rdx & 0100)", 0,
                ": > out.txt", 1, run_head("site", "out.txt") + output_refused("out.txt", "written"),
                "out.txt", b"", {})

    def empty_output_made_before_listing(root):
        # The run's own output removed and an empty file made at its name
        # before the first record: of the same size as the run's own, it is
        # another file all the same, and left as it is.
        put(root, "site/index.htm")
        return (["site", "site/out.txt"], "listFirst", 1, "rm site/out.txt && : > site/out.txt", 1,
                run_head("site", "site/out.txt") + scan_line("site") + found_line(2, "site")
                + output_replaced("site/out.txt"),
                "site/out.txt", b"", {})

    def output_linked_to_itself(root):
        # A link put at the output's name mid-run that leads to the run's own
        # file (moved aside): the name holds a link, not the run's file, so
        # it is reported and the later records are lost, however the link
        # resolves.
        dirs = chain_tree(root, 2)
        return (["site", "out.txt"], "emitRecord", 1, "mv out.txt first.txt && ln -s first.txt out.txt", 1,
                chain_console(dirs, 1) + output_replaced("out.txt") + scan_line(dirs[2])
                + found_line(1, dirs[2]),
                "first.txt", record("/p", PAGE_BODY), {"out.txt": record("/p", PAGE_BODY)})

    def folder_swapped_as_listed(root):
        # Swapped for a link between its listing and the query of its
        # identity: the identity is what the listing showed, the link, never
        # the folder the link leads to, which is reported at its turn.
        put(root, "site/mid/index.htm")
        pages(root, "site/mid/sub", 3)
        return (["site", "out.txt"], at_status("sub"), 0,
                "mv site/mid/sub site/mid/sub.moved && ln -s ../../outside site/mid/sub", 1,
                run_head("site", "out.txt") + scan_line("site") + push_line("site/mid")
                + found_line(0, "site") + scan_line("site/mid") + push_line("site/mid/sub")
                + found_line(1, "site/mid") + scan_line("site/mid/sub") + unlisted("site/mid/sub")
                + found_line(0, "site/mid/sub"),
                "out.txt", record("/mid/index", PAGE_BODY), {})

    rows = [("a folder swapped while read", folder_swapped_while_read),
            ("a pending folder swapped", pending_folder_swapped),
            ("a folder swapped for a link as it is listed", folder_swapped_as_listed),
            ("the output's folder swapped", output_folder_swapped),
            ("the output replaced by a copy", output_copied),
            ("the output removed and remade at the same size", output_remade_same_size),
            ("the output rewritten in place at the same size", output_rewritten_in_place),
            ("the output replaced after the last record", output_replaced_at_end),
            ("the output removed after the last record", output_removed_at_end),
            ("a second run on the same output", second_run),
            ("an output made by another program before the listing", output_made_before_listing),
            ("an empty file made at the output's name before its create", empty_output_made_before_create),
            ("an empty file made at the output's name before the listing", empty_output_made_before_listing),
            ("a link to the run's own output put at its name mid-run", output_linked_to_itself)]
    problems = []
    for name, build in rows:
        root = new_root()
        try:
            args, at, skipped, change, want_exit, want_stdout, out, want_out, kept = build(root)
            result = run_under_gdb(root, args, at, skipped, change)
            found = check_run(result, want_exit, want_stdout, os.path.join(root, out), want_out)
            for rel, data in kept.items():
                with open(os.path.join(root, rel), "rb") as f:
                    compare(found, rel, data, f.read())
            problems += ["%s: %s" % (name, text) for text in found]
        finally:
            remove_tree(root)
    return problems


def case_listing_fails_part_way():
    """A listing that fails after its first entries (an I/O error where the
    folder's end would be read): the folder is reported as not listed, none
    of its files converted, exit 1.  gdb stops at the scan's listFirst (the
    second: the first is the start folder's check), then makes the walking
    thread's next getdents64 that would tell the end return EIO instead."""
    if platform.machine() not in ("x86_64", "AMD64"):
        raise Skip("the system call's result is set in an x86-64 register")
    root = new_root()
    try:
        for index in range(3):
            put(root, "site/p%d.htm" % index)
        result = gdb_run(root, "break listFirst\nignore 1 1\nrun site out.txt > CONSOLE\ndelete\n"
                         "catch syscall getdents64\ncondition 2 $_thread == 1 && $rax == 0\ncontinue\n"
                         "set $rax = -%d\ndelete\ncontinue\n" % errno.EIO)
        return check_run(result, 1, run_head("site", "out.txt") + scan_line("site") + unlisted("site")
                         + found_line(0, "site"), os.path.join(root, "out.txt"), b"")
    finally:
        remove_tree(root)


def sanitized():
    """True when the program is built with a sanitizer, whose allocator ends
    the program where an allocation fails instead of throwing."""
    with open(PROGRAM, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def case_reader_allocation_fails():
    """A reader's allocation that fails, on a thread other than the walking
    one, stopped there by gdb: the first nothrow new[] of more than a slot's
    64 KiB (a large page's buffer) made to return null, and, in a build
    without a sanitizer, the first new of a page's path made to ask for more
    than any system has, so that it throws.  Either way the page is left to
    the walk, and every page gives its record."""
    if len(os.sched_getaffinity(0)) < 2:
        raise Skip("no reader threads on one processor")
    rows = [("a large page's buffer", "break _ZnamRKSt9nothrow_t if $_thread != 1 && $rdi > 65536\n"
             "run site out.txt > CONSOLE\nreturn (char *) 0\n")]
    if not sanitized():
        rows.append(("a page's path", "break _Znwm if $_thread != 1 && $rdi < 4096\n"
                     "run site out.txt > CONSOLE\nset $rdi = 0x4000000000000000\n"))
    problems = []
    for name, stop in rows:
        root = new_root()
        try:
            # The pages of site/sub have paths too long to be held without an
            # allocation.
            pages = limit_tree(root, 20, size=200 * 1024)
            body = b"<body>" + b"x" * (200 * 1024 - 13)
            want_stdout = expected_walk(root, "site", "out.txt")[0]
            want_out = b"".join(record(path[len("site"):-4], body) for path in pages)
            result = gdb_run(root, stop + "delete\ncontinue\n")
            problems += ["%s: %s" % (name, text) for text in
                         check_run(result, 0, want_stdout, os.path.join(root, "out.txt"), want_out)]
        finally:
            remove_tree(root)
    return problems


def case_own_open_too_many():
    """Too many open files on the walking thread's own open of a page, and of
    a folder at its turn (gdb makes that openat return EMFILE): asked once
    more, every page gives its record.  On one processor, where no folder is
    listed ahead, so that the folder's open is the one at its turn."""
    if platform.machine() not in ("x86_64", "AMD64"):
        raise Skip("the system call's result is set in an x86-64 register")
    problems = []
    for name, opened in [("a page", "p.htm"), ("a folder at its turn", "site/d")]:
        root = new_root()
        try:
            dirs = chain_tree(root, 2)
            result = gdb_run(root, "catch syscall openat\n"
                             "condition 1 $_thread == 1 && $rax != -%d && $_streq((char *) $rsi, \"%s\")\n"
                             "run site out.txt > CONSOLE\nset $rax = -%d\ndelete\ncontinue\n"
                             % (errno.ENOSYS, opened, errno.EMFILE), prefix=["taskset", "-c", "0"])
            problems += ["%s: %s" % (name, text) for text in check_run(
                result, 0, chain_console(dirs, 2), os.path.join(root, "out.txt"),
                b"".join(record(d[len("site"):] + "/p", PAGE_BODY) for d in dirs))]
        finally:
            remove_tree(root)
    return problems


def case_reader_open_too_many():
    """Too many open files on a reader's open of a page (gdb makes the first
    one return EMFILE), with one reader (two processors): the page is left
    to its turn, no reader opens a file again for the rest of the run, and
    every page gives its record."""
    if platform.machine() not in ("x86_64", "AMD64"):
        raise Skip("the system call's result is set in an x86-64 register")
    processors = sorted(os.sched_getaffinity(0))
    if len(processors) < 2:
        raise Skip("no reader threads on one processor")
    root = new_root()
    try:
        pages = limit_tree(root, 200)
        want_stdout, want_out = expected_walk(root, "site", "out.txt")
        result = gdb_run(root, "catch syscall openat\ncondition 1 $_thread != 1 && $rax != -%d\n"
                         "run site out.txt > CONSOLE\nset $rax = -%d\ndelete\nshell touch refused\n"
                         "catch syscall openat\ncondition 2 $_thread != 1\n"
                         "commands 2\nshell touch opened-again\ncontinue\nend\ncontinue\n"
                         % (errno.ENOSYS, errno.EMFILE),
                         prefix=["taskset", "-c", "%d,%d" % tuple(processors[:2])])
        problems = check_run(result, 0, want_stdout, os.path.join(root, "out.txt"), want_out)
        if not os.path.exists(os.path.join(root, "refused")):
            problems.append("no reader opened a page of the %d" % len(pages))
        if os.path.exists(os.path.join(root, "opened-again")):
            problems.append("a reader opened a file after one was refused")
        return problems
    finally:
        remove_tree(root)


# gdb's Python for the walk's open refused while a reader holds a page: at
# each of the walk's reads of a page at the page's own turn (breakpoint 1:
# readSafely, ownTurn in the third argument), unless the reader is asleep,
# the reader alone is let on to its next open of a page and through it, so
# that it holds the page; every descriptor is taken (the soft limit lowered
# to 32, and the table filled with duplicates of standard input), and the
# walk alone is let on.  Written to the file "reached" then: "quieted" when
# the walk came to quietReaders before it waited for anything, else
# "waited".
HELD_BY_READER_PYTHON = """python
import resource
def frames(thread):
    thread.switch()
    frame, found = gdb.newest_frame(), []
    while frame is not None:
        found.append(frame.name() or "")
        frame = frame.older()
    return found
def run_alone(thread, *functions):
    thread.switch()
    stops = []
    for function in functions:
        stop = gdb.Breakpoint(function.split(" if ")[0], internal=True)
        stop.thread = thread.global_num
        if " if " in function:
            stop.condition = function.split(" if ")[1]
        stops.append(stop)
    # A stop of another kind (an event the debugger held back) is passed.
    for attempt in range(20):
        gdb.execute("continue")
        if any(frames(thread)[0].startswith(function) for function in functions):
            break
    for stop in stops:
        stop.delete()
    return frames(thread)[0]
def asleep(thread):
    # Asleep, or waiting for the lock: it would never come back alone.
    return any(word in name for name in frames(thread) for word in ("Wakeup", "futex", "lll_"))
def hold_and_open():
    threads = sorted(gdb.selected_inferior().threads(), key=lambda thread: thread.num)
    if len(threads) < 2 or threads[0].num != 1:
        return True
    # The reader is the last thread made (a sanitizer's own, if any, starts
    # before it).
    walk, reader = threads[0], threads[-1]
    walk.switch()
    if gdb.newest_frame().pc() != gdb.breakpoints()[0].locations[0].address or asleep(reader):
        return False
    gdb.breakpoints()[0].enabled = False
    gdb.execute("set scheduler-locking on")
    try:
        if not run_alone(reader, "openSource", "waitForWakeup").startswith("openSource"):
            return False
        gdb.execute("finish")
        pid = gdb.selected_inferior().pid
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (32, resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]))
        while int(gdb.parse_and_eval("(int) dup(0)")) >= 0:
            pass
        reached = run_alone(walk, "quietReaders", "waitForWakeup")
        with open("reached", "w") as f:
            f.write("quieted" if reached.startswith("quietReaders") else "waited")
        return True
    finally:
        gdb.execute("set scheduler-locking off")
        gdb.breakpoints()[0].enabled = True
end
"""


def case_walk_open_too_many_while_reader_holds():
    """Too many open files on the walking thread's own open of a page while
    a reader holds another, with one reader (two processors), slowed by a
    breakpoint at each of its reads that never stops it, so that the walk
    reads pages of its own while the reader reads: gdb stops the walk as it
    reads a page at the page's own turn, lets the reader alone
    open a page and hold it, takes every descriptor left, then lets the walk
    alone on.  The walk waits until the reader is quiet, asks again and is
    given the reader's descriptor; no reader takes a file any more, and every
    page gives its record.  Where the reader is asleep at every such read
    (the scheduler's choice), the run is made again, up to ten times."""
    if platform.machine() not in ("x86_64", "AMD64"):
        raise Skip("the breakpoint reads its argument from an x86-64 register")
    processors = sorted(os.sched_getaffinity(0))
    if len(processors) < 2:
        raise Skip("no reader threads on one processor")
    pair = "%d,%d" % tuple(processors[:2])
    for attempt in range(10):
        root = new_root()
        try:
            limit_tree(root, 200)
            want_stdout, want_out = expected_walk(root, "site", "out.txt")
            result = gdb_run(root, HELD_BY_READER_PYTHON
                             + "break readSafely if $_thread == 1 && ($rdx & 0xff) != 0\n"
                             "break readSourceWithoutWait if $_thread == 0\n"
                             "run site out.txt > CONSOLE\npython\nwhile not hold_and_open():\n"
                             "    gdb.execute('continue')\nend\ndelete\ncontinue\n",
                             prefix=["taskset", "-c", pair])
            problems = check_run(result, 0, want_stdout, os.path.join(root, "out.txt"), want_out)
            reached = os.path.join(root, "reached")
            if not os.path.exists(reached):
                problems.append("the reader never held a page while the walk opened one")
                continue
            with open(reached) as f:
                if f.read() != "quieted":
                    problems.append("the walk, refused, waited for a file before the readers were quiet")
            return problems
        finally:
            remove_tree(root)
    return problems


# gdb's Python: the inferior's soft limit of open files set to limit (None:
# back to what it was), and the table filled with duplicates of standard
# input up to the limit, or those duplicates closed again.
DESCRIPTOR_PYTHON = """python
import resource
def set_open_files(limit):
    global kept_limit
    pid = gdb.selected_inferior().pid
    if limit is not None:
        kept_limit = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit or kept_limit[0], kept_limit[1]))
def fill_table():
    global fillers
    fillers = []
    while True:
        fd = int(gdb.parse_and_eval("(int) dup(0)"))
        if fd < 0:
            break
        fillers.append(fd)
def empty_table():
    for fd in fillers:
        gdb.parse_and_eval("(int) close(%d)" % fd)
end
"""


def case_output_spare():
    """The spare descriptor kept for the output's open, on one processor
    (no readers).  Given up before the output is opened: the descriptor
    table filled where the old output is to be removed (at its query of what
    the name holds, the limit lowered to 32 so that few duplicates fill it),
    the new output is made all the same (the fillers closed and the limit put
    back as the readers would start).  Not held on once the output is made:
    the table filled at the first append (the limit lowered to the seven the
    walk needs then: the standard three, the output's folder, the output, a
    folder and a page), every page still gives its record."""
    rows = [("the table filled at the output's open",
             "break outputNameHolds\nrun site out.txt > CONSOLE\ndelete\n"
             "python set_open_files(32)\npython fill_table()\n"
             "break startReaders\ncontinue\ndelete\npython empty_table()\npython set_open_files(None)\n"),
            ("the table filled at the first append",
             "break appendRecord\nrun site out.txt > CONSOLE\ndelete\npython set_open_files(7)\n")]
    problems = []
    for name, stops in rows:
        root = new_root()
        try:
            limit_tree(root, 12)
            put(root, "out.txt", OLD_OUTPUT)
            want_stdout, want_out = expected_walk(root, "site", "out.txt")
            result = gdb_run(root, DESCRIPTOR_PYTHON + stops + "continue\n", prefix=["taskset", "-c", "0"])
            problems += ["%s: %s" % (name, text) for text in
                         check_run(result, 0, want_stdout, os.path.join(root, "out.txt"), want_out)]
        finally:
            remove_tree(root)
    return problems


def case_start_allocation_fails():
    """An allocation that fails at the start folder's check, before the old
    output is touched: exit 255, the console ends at the run's head, and the
    old output is kept.  gdb lets the check's openFolder (the first) return,
    then makes the walking thread's next new (the listing's pattern, made of
    the start folder's long name) ask for more than any system has, so that
    it throws.  Not with a sanitizer, whose allocator ends the program
    there."""
    if sanitized():
        raise Skip("a sanitizer's allocator does not throw")
    root = new_root()
    try:
        start = "a-start-folder-of-a-long-name"
        put(root, start + "/index.htm")
        put(root, "out.txt", OLD_OUTPUT)
        result = gdb_run(root, "break openFolder\nrun %s out.txt > CONSOLE\ndelete\nfinish\n"
                         "break _Znwm thread 1\ncontinue\nset $rdi = 0x4000000000000000\ndelete\ncontinue\n"
                         % start)
        return check_run(result, 255, run_head(start, "out.txt"), os.path.join(root, "out.txt"), OLD_OUTPUT)
    finally:
        remove_tree(root)


def case_source_grows_after_size_query():
    """A page that grows past a result slot's 64 KiB between the query of its
    size ahead of the walk and its open: gdb stops at sourceSize of the page
    (made only for a file read ahead of its turn), then at that page's
    openSource, where the page is rewritten larger.  Its record is of the
    bytes it holds when read, as are all the others.  Which thread comes to
    the page first is the scheduler's choice: where the walk does, the run
    has no size query to stop at, and the case is skipped rather than
    passed."""
    if platform.machine() not in ("x86_64", "AMD64"):
        raise Skip("the breakpoint reads its argument from an x86-64 register")
    root = new_root()
    try:
        # Enough pages before it that it is read ahead of the walk.
        for index in range(200):
            put(root, "site/p%03d.htm" % index, b"<body>%03d</body>" % index)
        put(root, "site/grow.htm", b"<body>small</body>")
        grown = b"<body>" + b"g" * (200 * 1024) + b"</body>"
        with open(os.path.join(root, "grown.htm"), "wb") as f:
            f.write(grown)
        path = '"site/grow.htm"'
        result = gdb_run(root, "break *sourceSize if $_streq((char *) $rsi, %s)\nrun site out.txt > CONSOLE\n"
                         "delete\nbreak *openSource if $_streq((char *) $rsi, %s)\ncontinue\ndelete\n"
                         "shell touch stopped\nshell cat grown.htm > site/grow.htm\ncontinue\n"
                         % (path, path))
        if not os.path.exists(os.path.join(root, "stopped")):
            # The walk came to the page before any reader did, so its size
            # was never asked ahead of its read: nothing to see in this run.
            raise Skip("the walk read the page at its own turn")
        names = [name for name, _ in sorted_listing(root, "site")]
        want_out = b"".join(record("/" + name[:-4], grown[:-7] if name == "grow.htm" else
                                   b"<body>" + name[1:4].encode()) for name in names)
        return check_run(result, 0, run_head("site", "out.txt") + scan_line("site")
                         + found_line(len(names), "site"), os.path.join(root, "out.txt"), want_out)
    finally:
        remove_tree(root)


def case_console_write_interrupted():
    """A console write interrupted by a signal before it wrote a byte (gdb
    makes the third write to standard output write nothing and return
    EINTR): it is asked again, and the console is whole."""
    if platform.machine() not in ("x86_64", "AMD64"):
        raise Skip("the system call's arguments are set in x86-64 registers")
    root = new_root()
    try:
        dirs = chain_tree(root, 2)
        # Each stop is a write's entry or its return: four stops pass by.
        result = gdb_run(root, "catch syscall write\ncondition 1 $_thread == 1 && $rdi == 1\nignore 1 4\n"
                         "run site out.txt > CONSOLE\nset $rdx = 0\ncontinue\nset $rax = -%d\ndelete\n"
                         "continue\n" % errno.EINTR)
        return check_run(result, 0, chain_console(dirs, 2), os.path.join(root, "out.txt"),
                         b"".join(record(d[len("site"):] + "/p", PAGE_BODY) for d in dirs))
    finally:
        remove_tree(root)


def case_console_cut_after_stop():
    """Once a console write is dropped after a stop, every later one is,
    though the console has room again: the console is a FIFO of one page,
    filled so that the text of the second folder's scan line cannot go in.
    gdb stops at that write (its system call's entry), sends SIGTERM, lets
    the program go on to the poll that finds the console full (the line is
    dropped there), drains the FIFO, and lets the program end.  What was
    drained is exactly what came before the line, and nothing, not even
    that line's end, follows it."""
    import fcntl
    if platform.machine() not in ("x86_64", "AMD64"):
        raise Skip("the system call's arguments are read from x86-64 registers")
    root = new_root()
    reading = None
    try:
        dirs = chain_tree(root, 2)
        before = chain_console(dirs, 0)
        blocked = len(scan_line(dirs[1])) - 1   # the line's text, written apart from its end
        fifo = os.path.join(root, "console.fifo")
        os.mkfifo(fifo)
        reading = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            room = fcntl.fcntl(reading, F_SETPIPE_SZ, 4096)
        except OSError as error:
            raise Skip("no FIFO of one page: %s" % error)
        writing = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        fill = room - len(before)
        os.write(writing, b"#" * fill)
        os.close(writing)
        drained = os.path.join(root, "drained.bin")
        script = os.path.join(root, "cut.gdb")
        with open(script, "w") as f:
            f.write("set pagination off\nset confirm off\nset startup-with-shell on\n"
                    "set breakpoint pending on\nhandle SIGTERM nostop noprint pass\n"
                    "catch syscall write\ncondition 1 $rdi == 1 && $rdx == %d\n"
                    "run site out.txt > %s\ndelete\n"
                    "python import os; os.kill(gdb.selected_inferior().pid, 15)\n"
                    "break poll\ncontinue\ndelete\nfinish\n"
                    "shell dd if=%s iflag=nonblock of=%s bs=65536 count=1 2>/dev/null\n"
                    "continue\nquit $_exitcode\n" % (blocked, fifo, fifo, drained))
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        code, _, err, timed_out = run(["gdb", "-batch", "-nx", "-x", script, PROGRAM], root, env=env)
        rest = b""
        try:
            for chunk in iter(lambda: os.read(reading, 65536), b""):
                rest += chunk
        except BlockingIOError:
            pass
        console = b""
        if os.path.exists(drained):
            with open(drained, "rb") as f:
                console = f.read()
        problems = check_run((code, console[fill:] + rest, err, timed_out), 130, before,
                             os.path.join(root, "out.txt"), record("/p", PAGE_BODY))
        if console[:fill] != b"#" * fill:
            problems.append("the FIFO's filling was not drained first")
        return problems
    finally:
        if reading is not None:
            os.close(reading)
        remove_tree(root)


def case_one_thread_at_a_time():
    """Moments where the walk and the one reader (two processors) must be at
    given points together, reached by gdb running one thread at a time
    (scheduler locking).  Whichever comes first stops both: the reader at its
    first takeFile, before it takes anything, or the walk at the end of the
    start folder's files (finishBatch; its batch handed over by then).  If
    the reader came first, the walk alone runs on to that end.  Then each row
    runs the walk and the reader on to its moment; the reader is the last
    thread made (a sanitizer's own thread, if any, starts before it).  Each
    row builds its tree and gives what gdb does next, the output's path, the
    console and the output's bytes, and a file that gdb makes once the moment
    is reached (None: none)."""

    def output_folder_at_its_turn(root):
        # The output's folder comes right after a folder of pages that the
        # reader has taken whole before the first record is written, the
        # moment the walk would list it ahead if it were allowed to: the
        # reader alone runs on until it has read the last page.  Listed then,
        # the folder would not yet hold the output; at its turn it does.
        for index in range(6):
            put(root, "site/p/n%d.htm" % index, b"<body>%d</body>" % index)
        os.makedirs(os.path.join(root, "site/p/o"))
        order = [name for name, _ in sorted_listing(root, "site/p") if name != "o"]
        out = "site/p/o/out.txt"
        # takeFile(job, finished): the job in rdi (its place in the sequence
        # of all files first), finished in sil; the last page is number 5.
        steps = ("eval \"thread %d\", $_inferior_thread_count\n"
                 "break *takeFile if *(unsigned long *)$rdi == 5 && ($rsi & 0xff) == 1\ncontinue\ndelete\n")
        want_stdout = (run_head("site", out) + scan_line("site") + push_line("site/p") + found_line(0, "site")
                       + scan_line("site/p") + push_line("site/p/o") + found_line(6, "site/p")
                       + scan_line("site/p/o") + found_line(1, "site/p/o"))
        want_out = b"".join(record("/p/" + name[:-4], b"<body>" + name[1:2].encode()) for name in order)
        return steps, out, want_stdout, want_out, None

    def reader_opens_link_to_output(root):
        # A link to the output, made before the output is (dangling until the
        # run starts), listed in the folder after the start folder: the walk
        # alone writes the start folder's record and stops at its first claim
        # of the link's folder, before it reads anything there; the reader
        # alone then opens the link, finds the output there, and ends its read.
        # Once open it is the output, never read as a page, whichever thread
        # opens it.
        put(root, "site/a.htm")
        os.makedirs(os.path.join(root, "site/sub"))
        os.symlink("../../out.txt", os.path.join(root, "site/sub/out.htm"))
        steps = ("break claimFile\ncontinue\ndelete\n"
                 "eval \"thread %%d\", $_inferior_thread_count\n"
                 "break %s\ncontinue\ndelete\nshell touch opened\n"
                 "eval \"break *takeFile thread %%d\", $_thread\ncontinue\ndelete\n"
                 % at_open("site/sub/out.htm"))
        want_stdout = (run_head("site", "out.txt") + scan_line("site") + push_line("site/sub")
                       + found_line(1, "site") + scan_line("site/sub") + found_line(1, "site/sub"))
        return steps, "out.txt", want_stdout, record("/a", PAGE_BODY), "opened"

    rows = [("the output's folder listed at its turn", output_folder_at_its_turn),
            ("a link to the output opened by the reader after the first record", reader_opens_link_to_output)]
    problems = []
    for name, build in rows:
        root = new_root()
        try:
            steps, out, want_stdout, want_out, marker = build(root)
            result = gdb_run(root, "break *takeFile\nbreak finishBatch\nrun site %s > CONSOLE\n"
                             "set scheduler-locking on\n"
                             "if $_thread != 1\ndelete 1\nthread 1\ncontinue\nend\ndelete\n"
                             "%sset scheduler-locking off\ncontinue\n" % (out, steps),
                             prefix=["taskset", "-c", "0,1"])
            found = check_run(result, 0, want_stdout, os.path.join(root, out), want_out)
            if marker and not os.path.exists(os.path.join(root, marker)):
                found.append("the moment was never reached")
            problems += ["%s: %s" % (name, text) for text in found]
        finally:
            remove_tree(root)
    return problems


def chain_tree(root, depth, page=PAGE):
    """A page in site and in each of depth folders below it, one inside the
    next (site/d, site/d/d, ...), so that the order of the run is fixed; the
    folders, outermost first."""
    dirs = ["site" + "/d" * level for level in range(depth + 1)]
    for directory in dirs:
        put(root, directory + "/p.htm", page)
    return dirs


def chain_console(dirs, done):
    """The console of a run on chain_tree's folders up to and including the
    scan of the folder at index done."""
    text = run_head("site", "out.txt")
    for level, directory in enumerate(dirs[:done + 1]):
        text += scan_line(directory)
        if level + 1 < len(dirs):
            text += push_line(dirs[level + 1])
        text += found_line(1, directory)
    return text


INTERRUPTED = b"Interrupted: the output file holds every record written so far.\n"


def case_signals():
    """SIGINT, SIGTERM and SIGHUP: the record in progress is finished, nothing after
    it is converted, one line says so, and the exit code is 130.  Delivered
    by gdb at the start of the second conversion, before the first, and at a
    console line that cannot be written."""
    problems = []
    # Stopped before its first record, a run leaves an empty output.
    root = new_root()
    try:
        dirs = chain_tree(root, 2)
        put(root, "out.txt", b"/stale\t<body>old</body>\r\n")
        # The second listing is the start folder's scan; the first its check.
        result = run_under_gdb(root, ["site", "out.txt"], "listFirst", 1, "true",
                               resume="signal SIGINT")
        problems += ["SIGINT before the first record: %s" % text for text in check_run(
            result, 130, chain_console(dirs, 0) + INTERRUPTED, os.path.join(root, "out.txt"), b"")]
    finally:
        remove_tree(root)
    for name in ["SIGINT", "SIGTERM", "SIGHUP"]:
        root = new_root()
        try:
            dirs = chain_tree(root, 2)
            # The walk emits each file's lines and record, in order.
            result = run_under_gdb(root, ["site", "out.txt"], "emitRecord", 1, "true",
                                   resume="signal " + name)
            found = check_run(result, 130, chain_console(dirs, 1) + INTERRUPTED,
                              os.path.join(root, "out.txt"),
                              record("/p", PAGE_BODY) + record("/d/p", PAGE_BODY))
            problems += ["%s at a conversion: %s" % (name, text) for text in found]
        finally:
            remove_tree(root)

    # Each signal again while the walking thread is held at a console line
    # of its own: standard output is a pipe that the case fills and does
    # not read, so that the "Found" line of the seventh folder cannot be
    # written.  Once the pipe holds every byte before that line, the records
    # of the first six folders are all written and nothing else can be;
    # the signal then ends the run there, whenever it arrives.
    root = new_root()
    try:
        for index in range(12):
            put(root, "site/d%02d/p.htm" % index, b"<body>" + b"x" * 3000 + b"</body>")
        writes = walk_writes(root)
        gate = [i for i, (text, _) in enumerate(writes) if text.startswith(b"Found")][6]
        before = b"".join(text for text, _ in writes[:gate])
        for number in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
            out = os.path.join(root, "out.txt")
            if os.path.exists(out):
                os.remove(out)
            found = gated_stop(root, number, before, len(writes[gate][0]), writes[gate][1])
            problems += ["%s at a full console: %s" % (signal.Signals(number).name, text)
                         for text in found]
    finally:
        remove_tree(root)
    return problems


def walk_writes(root):
    """The console writes of a run on root's site (to out.txt) whose folders
    each hold one page that ends in its closing tag: every line as two
    writes, its text and its line end.  Beside each write, the output file
    as it stands when that write is made: a folder's records follow its
    "Found" line."""
    writes, output = [], b""

    def say(text):
        for part in text.split(b"\n")[:-1]:
            writes.extend([(part, output), (b"\n", output)])

    say(run_head("site", "out.txt"))
    pending = ["site"]
    while pending:
        directory = pending.pop()
        entries = sorted_listing(root, directory)
        subs = [directory + "/" + name for name, is_dir in entries if is_dir]
        files = [name for name, is_dir in entries if not is_dir]
        say(scan_line(directory) + b"".join(push_line(sub) for sub in subs)
            + found_line(len(files), directory))
        for name in files:
            with open(os.path.join(root, directory, name), "rb") as f:
                body = f.read()[:-len(b"</body>")]
            output += record((directory + "/" + name)[len("site"):-len(".htm")], body)
        pending += subs
    return writes


def sorted_listing(root, directory):
    with os.scandir(os.path.join(root, directory)) as listing:
        return [(entry.name, entry.is_dir()) for entry in listing]


def gated_stop(root, number, before, blocked_size, records):
    """Runs the program with a console pipe of one page that the case fills
    so that the write after the bytes before cannot go in (blocked_size
    bytes), waits until the pipe holds exactly those bytes, sends the signal
    and reads the pipe only once the program has ended."""
    import fcntl
    import termios
    reading, writing = os.pipe()
    try:
        capacity = fcntl.fcntl(writing, 1031, 4096)    # F_SETPIPE_SZ
    except OSError as error:
        return ["no pipe of one page: %s" % error]
    fill = capacity - len(before) - blocked_size + 1
    if fill < 0:
        return ["the gate lies beyond one page of console"]
    os.write(writing, b"f" * fill)
    proc = subprocess.Popen([PROGRAM, "site", "out.txt"], cwd=root, stdin=subprocess.DEVNULL,
                            stdout=writing, stderr=subprocess.PIPE, start_new_session=True)
    os.close(writing)
    problems = []
    try:
        # A condition, not a time: the bytes in the pipe (30 s hang guard).
        deadline = time.monotonic() + 30
        held = 0
        while time.monotonic() < deadline and proc.poll() is None:
            held = struct.unpack("i", fcntl.ioctl(reading, termios.FIONREAD, b"\0\0\0\0"))[0]
            if held >= fill + len(before):
                break
            time.sleep(0.001)
        if held != fill + len(before):
            problems.append("the pipe holds %d bytes, not the %d before the gate"
                            % (held, fill + len(before)))
        proc.send_signal(number)
        try:
            _, stderr = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            return problems + ["no end within 30 s of the signal (killed)"]
        with os.fdopen(reading, "rb") as pipe:
            reading = None
            console = pipe.read()
        if proc.returncode != 130:
            problems.append("exit code: expected 130, actual %d (stderr %r)"
                            % (proc.returncode, stderr[-500:]))
        compare(problems, "console", b"f" * fill + before, console)
        with open(os.path.join(root, "out.txt"), "rb") as f:
            compare(problems, "output", records, f.read())
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        if reading is not None:
            os.close(reading)
    return problems


def case_two_runs():
    """Two runs started together on one tree and one output: each line of the
    output is a whole record, whichever run wrote it; a record that one run
    could not append while the other held the output is reported lost."""
    root = new_root()
    try:
        for index in range(2000):
            put(root, "site/p%04d.htm" % index)
        records = {record("/p%04d" % index, PAGE_BODY) for index in range(2000)}
        runs = [subprocess.Popen([PROGRAM, "site", "out.txt"], cwd=root, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
        problems = []
        for proc in runs:
            stdout, _ = proc.communicate(timeout=120)
            if proc.returncode not in (0, 1):
                problems.append("exit code %d" % proc.returncode)
            for text in stdout.split(b"\n"):
                if b"has been lost" in text and not re.fullmatch(
                        rb"       The record for \(site/p\d{4}\.htm\) has been lost\.", text):
                    problems.append("a lost-record line names no page: %r" % text)
        with open(os.path.join(root, "out.txt"), "rb") as f:
            lines = f.read().split(b"\r\n")
        bad = [line for line in lines[:-1] if line + b"\r\n" not in records]
        if lines[-1] != b"" or bad:
            problems.append("%d of %d lines are not whole records, such as %r"
                            % (len(bad) + (lines[-1] != b""), len(lines), (bad + [lines[-1]])[0][:100]))
        return problems
    finally:
        remove_tree(root)


def case_nonblocking_console():
    """Standard output a pipe left non-blocking by the parent, and full: every
    console line still arrives, none is taken for a failed write."""
    root = new_root()
    try:
        for index in range(2000):
            put(root, "site/p%04d.htm" % index, b"<body>open")   # each a warning
        names = os.listdir(os.path.join(root, "site"))
        want = run_head("site", "out.txt") + scan_line("site") + found_line(len(names), "site")
        want += b"".join(open_body_warning("site/" + name) for name in names)
        reading, writing = os.pipe()
        os.set_blocking(writing, False)
        proc = subprocess.Popen([PROGRAM, "site", "out.txt"], cwd=root, stdin=subprocess.DEVNULL,
                                stdout=writing, stderr=subprocess.DEVNULL)
        os.close(writing)
        time.sleep(0.5)   # the pipe fills meanwhile
        chunks = []
        with os.fdopen(reading, "rb") as pipe:
            for chunk in iter(lambda: pipe.read(65536), b""):
                chunks.append(chunk)
        proc.wait(timeout=60)
        problems = [] if proc.returncode == 0 else ["exit code: expected 0, actual %d" % proc.returncode]
        compare(problems, "console", want, b"".join(chunks))
        return problems
    finally:
        remove_tree(root)


def case_long_path():
    """Folders of 250-byte names 33 deep: the pages at every depth are
    converted, also the ones on paths of over 4,096 bytes, the system's limit,
    and the last on a path of over 8,000."""
    root = new_root()
    name = "d" * 250
    depth = 33
    try:
        # Made folder by folder from descriptors: the whole path is too long
        # for the system to take at once.
        os.mkdir(os.path.join(root, "site"))
        fd = os.open(os.path.join(root, "site"), os.O_RDONLY)
        for level in range(depth + 1):
            page = os.open("p.htm", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(page, PAGE)
            os.close(page)
            if level < depth:
                os.mkdir(name, dir_fd=fd)
                inner = os.open(name, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = inner
        os.close(fd)
        dirs = ["site" + ("/" + name) * level for level in range(depth + 1)]
        assert len(dirs[-1] + "/p.htm") > 8000
        stdout, records = run_head("site", "out.txt"), b""
        for level, directory in enumerate(dirs):
            stdout += scan_line(directory)
            if level < depth:
                stdout += push_line(dirs[level + 1])
            stdout += found_line(1, directory)
            records += record(directory[len("site"):] + "/p", PAGE_BODY)
        before = snapshot(os.path.join(root, "site"))
        result = run([PROGRAM, "site", "out.txt"], root)
        return (check_run(result, 0, stdout, os.path.join(root, "out.txt"), records)
                + unchanged(before, snapshot(os.path.join(root, "site"))))
    finally:
        remove_tree(root)


def case_million(max_rss_mb):
    """1,000,000 files, all in one folder, and 1,000,000 in 1,000 folders of
    1,000 (one page among each 1,000 files): every record is there, and peak
    memory stays under max_rss_mb.  Their times are compared in bench/, not
    here: a test never depends on how busy the machine is."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    if base is not None:
        fs = os.statvfs(base)
        if fs.f_favail < 2400000 or fs.f_bavail * fs.f_frsize < (2 << 30):
            base = None
    problems, runs, peak_kb, roots, wanted = [], {}, {}, {}, {}
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    layouts = [("one folder", 1), ("1,000 folders", 1000)]
    def make(root, folders):
        for a in range(folders):
            folder = "%s/site/d%03d" % (root, a) if folders > 1 else root + "/site"
            os.makedirs(folder)
            per_folder = 1000000 // folders
            for f in range(per_folder):
                fd = os.open("%s/f%06d%s" % (folder, f, ".htm" if f % 1000 == 500 else ""),
                             flags, 0o644)
                if f % 1000 == 500:
                    os.write(fd, PAGE)
                os.close(fd)

    try:
        for layout, folders in layouts:
            root = roots[layout] = new_root(base)
            try:
                make(root, folders)
            except OSError as error:
                # /dev/shm is shared: another suite beside this one may fill
                # it meanwhile.  The disk then.
                if error.errno != errno.ENOSPC or base is None:
                    raise
                shutil.rmtree(root, ignore_errors=True)
                root = roots[layout] = new_root()
                make(root, folders)
            wanted[layout] = expected_walk(root, "site", "out.txt")
            runs[layout], peak_kb[layout] = [], 0
        for layout, _folders in layouts:
            root = roots[layout]
            want_stdout, want_out = wanted[layout]
            console = os.path.join(root, "console.bin")
            report = os.path.join(root, "time.txt")
            started = time.monotonic()
            with open(console, "wb") as out:
                code = subprocess.run(["/usr/bin/time", "-v", "-o", report, PROGRAM, "site",
                                       "out.txt"], cwd=root, stdin=subprocess.DEVNULL,
                                      stdout=out, timeout=300).returncode
            runs[layout].append(time.monotonic() - started)
            with open(report) as f:
                peak_kb[layout] = max(peak_kb[layout], int(re.search(
                    r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1)))
            with open(console, "rb") as f:
                stdout = f.read()
            problems += ["%s: %s" % (layout, text) for text in check_run(
                (code, stdout, b"", False), 0, want_stdout, os.path.join(root, "out.txt"),
                want_out)]
    finally:
        for root in roots.values():
            shutil.rmtree(root, ignore_errors=True)
    seconds = {layout: min(times) for layout, times in runs.items()}
    for layout, _folders in layouts:
        print("    1,000,000 files in %s: %.2f s, peak memory %d KiB"
              % (layout, seconds[layout], peak_kb[layout]))
        if peak_kb[layout] > max_rss_mb * 1024:
            problems.append("%s: peak memory %d KiB, over the bound of %d MiB"
                            % (layout, peak_kb[layout], max_rss_mb))
    return problems


def case_deep_and_wide(max_rss_mb):
    """A chain of 10,000 folders, a page at its top and at its bottom, and a
    folder of 300,000 empty subfolders: the console and the output are exact,
    and peak memory stays under max_rss_mb (a copy of every ancestor's path,
    or some 170 bytes for each pending folder, once took far more).  The
    console, some 300 MB for the chain, is compared by its digest as it
    comes."""
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    if base is not None:
        fs = os.statvfs(base)
        if fs.f_favail < 400000 or fs.f_bavail * fs.f_frsize < (1 << 30):
            base = None
    depth, width = 10000, 300000

    def chain(root):
        os.mkdir(os.path.join(root, "site"))
        # By descriptors: the deeper paths are past what the system takes.
        fd = os.open(os.path.join(root, "site"), os.O_RDONLY)
        for level in range(depth + 1):
            if level in (0, depth):
                page = os.open("p.htm", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.write(page, PAGE)
                os.close(page)
            if level < depth:
                os.mkdir("d", dir_fd=fd)
                inner = os.open("d", os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = inner
        os.close(fd)
        console = hashlib.sha256(run_head("site", "out.txt"))
        for level in range(depth + 1):
            directory = "site" + "/d" * level
            console.update(scan_line(directory))
            if level < depth:
                console.update(push_line(directory + "/d"))
            console.update(found_line(1 if level in (0, depth) else 0, directory))
        return console.hexdigest(), record("/p", PAGE_BODY) + record("/d" * depth + "/p", PAGE_BODY)

    def wide(root):
        for index in range(width):
            os.makedirs(os.path.join(root, "site", "d%06d" % index))
        subs = ["site/" + name for name, _ in sorted_listing(root, "site")]
        console = hashlib.sha256(run_head("site", "out.txt") + scan_line("site"))
        for sub in subs:
            console.update(push_line(sub))
        console.update(found_line(0, "site"))
        for sub in reversed(subs):
            console.update(scan_line(sub) + found_line(0, sub))
        return console.hexdigest(), b""

    problems = []
    for name, make in [("%d levels" % depth, chain), ("%d sibling folders" % width, wide)]:
        root = new_root(base)
        try:
            want_console, want_out = make(root)
            report = os.path.join(root, "time.txt")
            proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", report, PROGRAM, "site", "out.txt"],
                                    cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            console = hashlib.sha256()
            for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
                console.update(chunk)
            code = proc.wait()
            with open(report) as f:
                peak_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read()).group(1))
            print("    %s: peak memory %d KiB" % (name, peak_kb))
            if code != 0:
                problems.append("%s: exit code %d" % (name, code))
            if console.hexdigest() != want_console:
                problems.append("%s: the console differs" % name)
            with open(os.path.join(root, "out.txt"), "rb") as f:
                compare(problems, "%s: output file" % name, want_out, f.read())
            if peak_kb > max_rss_mb * 1024:
                problems.append("%s: peak memory %d KiB, over the bound of %d MiB"
                                % (name, peak_kb, max_rss_mb))
        finally:
            # rm goes as deep as the chain; shutil.rmtree recurses in Python.
            subprocess.run(["rm", "-rf", root], check=False)
    return problems


def case_special_entries_never_opened():
    """Devices and FIFOs in the tree are counted, never opened: opening a
    device can have effects of its own.  The opens are seen with strace."""
    if not IS_ROOT:
        raise Skip("making a device node needs root")
    if shutil.which("strace") is None:
        raise Skip("strace is not installed")
    root = new_root()
    try:
        put(root, "site/page.htm")
        os.mknod(os.path.join(root, "site/null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.mkfifo(os.path.join(root, "site/fifo"))
        os.symlink("null", os.path.join(root, "site/link-to-null"))
        log = os.path.join(root, "opens.log")
        # The leak checker cannot work under a tracer.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        result = run(["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", log,
                      PROGRAM, "site", "out.txt"], root, env=env)
        want = run_head("site", "out.txt") + scan_line("site") + found_line(4, "site")
        problems = check_run(result, 0, want, os.path.join(root, "out.txt"),
                             record("/page", PAGE_BODY))
        # Opens name an entry relative to its folder's descriptor
        # (openat(4, "fifo", ...)) or by its path; the page's own open shows
        # that the log holds the opens at all.
        with open(log) as f:
            opens = [line.strip() for line in f if re.search(r'\bopen(at)?\(', line)]
        opened = [text for text in opens if re.search(r'"(site/)?(null|fifo|link-to-null)"', text)]
        if not any(re.search(r'"(site/)?page\.htm"', text) for text in opens):
            problems.append("the log shows no open of the page:\n  " + "\n  ".join(opens[-10:]))
        if opened:
            problems.append("special entries were opened:\n  " + "\n  ".join(opened))
        return problems
    finally:
        remove_tree(root)


def evict_files(root):
    """Drops every file's pages below root from memory (written to the disk
    first), as a cold tree has them; false when the file system keeps them
    (one held in memory alone), as mincore tells of each file's first page."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                          ctypes.c_long]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    evicted = True
    for folder, _, files, fd in os.fwalk(root):
        for name in files:
            page = os.open(name, os.O_RDONLY, dir_fd=fd)
            try:
                os.fsync(page)
                os.posix_fadvise(page, 0, 0, os.POSIX_FADV_DONTNEED)
                # Mapped, never touched: mincore tells what the page cache holds.
                mapped = libc.mmap(None, 1, 1, 1, page, 0)   # PROT_READ, MAP_SHARED
                resident = ctypes.create_string_buffer(1)
                if mapped in (None, ctypes.c_void_p(-1).value) or libc.mincore(mapped, 1, resident) != 0:
                    evicted = False
                elif resident.raw[0] & 1:
                    evicted = False
                if mapped not in (None, ctypes.c_void_p(-1).value):
                    libc.munmap(mapped, 1)
            finally:
                os.close(page)
    return evicted


def case_cold_tree():
    """A tree whose pages are not in memory (dropped after they were written,
    as after a restart): reads that say they would wait for the disk have
    more readers started, a larger ring of result slots put in use and the
    pending folders primed, mid-run; the console and the output are exactly
    those of the same tree warm.  The threads started are seen with strace:
    more than the readers of a warm run."""
    readers = min(len(os.sched_getaffinity(0)) - 1, 8)
    if readers < 1:
        raise Skip("no reader threads on one processor")
    if shutil.which("strace") is None:
        raise Skip("strace is not installed")
    root = new_root()
    try:
        for top in range(6):
            for sub in range(4):
                for number in range(30):
                    put(root, "site/t%d/s%d/p%d.htm" % (top, sub, number))
            put(root, "site/t%d/index.htm" % top)
        want_stdout, want_out = expected_walk(root, "site", "out.txt")
        problems = check_run(run([PROGRAM, "site", "out.txt"], root), 0, want_stdout,
                             os.path.join(root, "out.txt"), want_out)
        os.remove(os.path.join(root, "out.txt"))
        if not evict_files(root):
            raise Skip("this file system keeps the pages in memory")
        log = os.path.join(root, "threads.log")
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        result = run(["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", log,
                      PROGRAM, "site", "out.txt"], root, env=env)
        problems += ["cold: " + text for text in
                     check_run(result, 0, want_stdout, os.path.join(root, "out.txt"), want_out)]
        with open(log) as f:
            started = sum(1 for line in f if re.search(r"\bclone3?\(", line))
        # A sanitizer may start a thread of its own.
        if started <= readers + 1:
            problems.append("cold: %d threads started, no more than a warm run's %d readers"
                            % (started, readers))
        return problems
    finally:
        remove_tree(root)


LEASE_HOLDER = r"""
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
if sys.argv[2] == "release":
    # Let go of the lease when the program's open asks for it.
    signal.signal(signal.SIGIO, lambda *_: fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK))
else:
    signal.signal(signal.SIGIO, signal.SIG_IGN)
fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
print("ready", flush=True)
sys.stdin.read()
"""


def case_lease():
    """A page under a write lease of another process: the program's open
    fails at once (it never waits in the open), asks again for up to a second,
    and then reports the page, exit 1; a holder that lets go when the open
    asks for it (the notice the open sends) gives the page its record."""
    problems = []
    for mode, reported in [("hold", True), ("release", False)]:
        root = new_root()
        holder = None
        try:
            for index in range(20):
                put(root, "site/p%02d.htm" % index)
            put(root, "site/leased.htm")
            holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER,
                                       os.path.join(root, "site/leased.htm"), mode],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            if holder.stdout.readline() != b"ready\n":
                raise Skip("no write lease could be taken in %s" % root)
            want_stdout, want_out = expected_walk(
                root, "site", "out.txt", unreadable={"site/leased.htm"} if reported else ())
            result = run([PROGRAM, "site", "out.txt"], root)
            problems += ["a lease %s: %s" % ("held" if reported else "released on notice", text)
                         for text in check_run(result, 1 if reported else 0, want_stdout,
                                               os.path.join(root, "out.txt"), want_out)]
        finally:
            if holder:
                holder.stdin.close()
                holder.wait(timeout=30)
            remove_tree(root)
    return problems


def case_dev_stdout():
    """As root, the output named /dev/stdout, the system's link: it is never
    deleted nor written through; the run ends at the start."""
    if not IS_ROOT:
        raise Skip("needs root, who may delete /dev/stdout")
    if not os.path.islink("/dev/stdout"):
        raise Skip("/dev/stdout is not a link here")
    target = os.readlink("/dev/stdout")
    root = new_root()
    try:
        put(root, "site/index.htm")
        result = run([PROGRAM, "site", "/dev/stdout"], root)
        problems = check_run(result, 1, run_head("site", "/dev/stdout")
                             + output_refused("/dev/stdout", "deleted or emptied"),
                             "/dev/stdout", UNCHECKED)
        if not os.path.islink("/dev/stdout") or os.readlink("/dev/stdout") != target:
            problems.append("/dev/stdout is no longer the link to %s" % target)
        return problems
    finally:
        if not os.path.islink("/dev/stdout"):   # put the system's link back
            if os.path.lexists("/dev/stdout"):
                os.remove("/dev/stdout")
            os.symlink(target, "/dev/stdout")
        remove_tree(root)


def limited(nofile=None, address_space=None, one_processor=False):
    """A preexec function for run(): limits of the started program, as
    prlimit and taskset -c 0 would set them."""
    def apply():
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if one_processor:
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    return apply



def accounted(root, result, pages, body=PAGE_BODY, start="site", out="out.txt"):
    """Problems of a run under a limit, whatever it could do: it ended with
    exit code 0 or 1 (or 255, before anything was touched), and each page has
    its record, once and in its folder's order, or is reported, or lies in a
    folder that is reported; a run that reported anything ends with 1.  A
    run whose start folder could not be listed, or that ended with 255, left
    the old output (OLD_OUTPUT) as it was.  pages: the paths of the pages,
    in the order of their records, each giving a record of body."""
    code, stdout, stderr, timed_out = result
    problems = []
    if timed_out:
        problems.append("no end in time (killed)")
    if os.path.exists(os.path.join(root, out)):
        with open(os.path.join(root, out), "rb") as f:
            stored = f.read()
    else:
        stored = None
        problems.append("the output file is gone")
    # A start folder that cannot be listed ends the run with its lines, the
    # old output kept.  One that the walk could not list, for want of
    # memory, is reported with its "Found 0" line, and its pages with it.
    start_failed = stdout.endswith(scan_line(start) + unlisted(start))
    if (unlisted(start) in stdout and not start_failed
            and unlisted(start) + found_line(0, start) not in stdout):
        problems.append("the start folder could not be listed, but the run went on: %r"
                        % stdout[-200:])
    # So does an output that cannot be readied at the start.
    if stdout == run_head(start, out) + output_refused(out, "written"):
        start_failed = True
    if code == 255 or start_failed:
        if stored != OLD_OUTPUT:
            problems.append("exit code %d%s, but the old output was changed"
                            % (code, ", the start folder unlisted" if start_failed else ""))
        if code == 255 and not stdout.startswith(run_head(start, out)) and stdout != b"":
            problems.append("exit code 255 after an unexpected console: %r" % stdout[-300:])
        # A start folder or an output's folder that could not be opened for
        # want of descriptors is reported as any other, with 1.
        if code not in ((1,) if start_failed else (1, 255)):
            problems.append("exit code %d" % code)
        return problems + (["stderr: %r" % stderr[-500:]] if problems else [])
    if code not in (0, 1):
        problems.append("exit code %d (expected 0, 1 or 255)" % code)
    files = set(re.findall(rb"ERROR: Source HTML File \((.*)\) could not be read!\n", stdout))
    folders = set(re.findall(rb"ERROR: Directory \((.*)\) could not be listed!\n", stdout))
    lines = (stored or b"").split(b"\r\n")
    if lines[-1] != b"":
        problems.append("the output ends in a partial record")
    got = [line + b"\r\n" for line in lines[:-1]]
    want = [record(path[len(start):-len(".htm")], body) for path in pages]
    kept = [rec for rec in want if rec in got]
    if got != kept:
        problems.append("the output holds records out of order, twice or not of a page: %r"
                        % [rec for rec in got if rec not in want][:3])
    silent = []
    for path, rec in zip(pages, want):
        folder = os.fsencode(os.path.dirname(path))
        if rec in got or os.fsencode(path) in files or any(
                folder == f or folder.startswith(f + b"/") for f in folders):
            continue
        silent.append(path)
    if silent:
        problems.append("%d pages neither converted nor reported, such as %s"
                        % (len(silent), silent[0]))
    if (files or folders or len(kept) < len(want)) and code == 0:
        problems.append("pages were reported, but the exit code is 0")
    if problems:
        problems.append("console ends %r; stderr %r" % (stdout[-300:], stderr[-500:]))
    return problems


def limit_tree(root, count, size=None):
    """count pages in site and site/sub (a quarter there), of PAGE or of size
    bytes; their paths in the order of their records."""
    body = PAGE if size is None else b"<body>" + b"x" * (size - 13) + b"</body>"
    for index in range(count):
        put(root, ("site/sub/p%03d.htm" if index % 4 == 0 else "site/p%03d.htm") % index, body)
    order = []
    for folder in ["site", "site/sub"]:
        with os.scandir(os.path.join(root, folder)) as listing:
            order += [folder + "/" + e.name for e in listing if e.is_file()]
    return order


def case_open_files():
    """Under a limit of 7 open files, 200 pages are all converted, the same on
    three runs in a row: the readers never make a page fail that one thread
    converts.  Under lower limits, where the walking thread's own opens fail,
    every page is converted or reported, never lost in silence, and the run
    never aborts."""
    problems = []
    root = new_root()
    try:
        limit_tree(root, 200)
        want_stdout, want_out = expected_walk(root, "site", "out.txt")
        for attempt in range(3):
            result = run([PROGRAM, "site", "out.txt"], root, preexec=limited(nofile=7))
            problems += ["7 open files, run %d: %s" % (attempt + 1, text) for text in
                         check_run(result, 0, want_stdout, os.path.join(root, "out.txt"), want_out)]
    finally:
        remove_tree(root)
    for nofile in [4, 5, 6]:
        root = new_root()
        try:
            pages = limit_tree(root, 40)
            put(root, "out.txt", OLD_OUTPUT)
            result = run([PROGRAM, "site", "out.txt"], root, preexec=limited(nofile=nofile))
            problems += ["%d open files: %s" % (nofile, text)
                         for text in accounted(root, result, pages)]
        finally:
            remove_tree(root)
    return problems


def case_address_space():
    """Under a limit of address space: 10 pages of 200 KB.  The smallest limit
    at which the run bound to one processor converts every page is found by
    bisection; at twice that, the run with all its readers converts every page
    too.  At every limit from far below that up, the run ends with every page
    converted or reported, or with 255 and the old output untouched: never an
    abort."""
    root = new_root()
    problems = []
    try:
        pages = limit_tree(root, 10, size=200 * 1024)
        body = b"<body>" + b"x" * (200 * 1024 - 13)
        want_stdout = expected_walk(root, "site", "out.txt")[0]
        want_out = b"".join(record(path[len("site"):-4], body) for path in pages)

        def attempt(limit, one_processor):
            put(root, "out.txt", OLD_OUTPUT)
            return run([PROGRAM, "site", "out.txt"], root,
                       preexec=limited(address_space=limit, one_processor=one_processor))

        def converts(result):
            return not check_run(result, 0, want_stdout, os.path.join(root, "out.txt"), want_out)

        mib = 1 << 20
        low, high = 1 * mib, 4096 * mib
        if not converts(attempt(high, True)):
            return ["no run converts every page even under %d MiB" % (high // mib)]
        while high - low > mib:
            middle = (low + high) // 2
            if converts(attempt(middle, True)):
                high = middle
            else:
                low = middle
        print("    one processor needs %.0f MiB of address space" % (high / mib))
        problems += ["twice that, all readers: %s" % text for text in check_run(
            attempt(2 * high, False), 0, want_stdout, os.path.join(root, "out.txt"), want_out)]
        limit = 4 * mib
        while limit <= 2 * high:
            for one_processor in (True, False):
                result = attempt(limit, one_processor)
                if result[0] == 127 and result[1] == b"":
                    continue   # the loader could not map the program: it never started
                problems += ["%d MiB%s: %s" % (limit // mib, ", one processor" if one_processor
                                                else "", text)
                             for text in accounted(root, result, pages, body)]
            limit = limit * 5 // 4
        return problems
    finally:
        remove_tree(root)


def case_memory_sweep():
    """40 folders of one page each, under every limit of address space from
    8 to 16 MiB in steps of 64 KiB: each run ends without a signal, with
    every page converted or reported, or at the start with the old output
    untouched (where the pending folders' storage grows, a failure there once
    left a slot counted that did not exist)."""
    root = new_root()
    problems = []
    try:
        for index in range(40):
            put(root, "site/d%02d/p.htm" % index)
        subs = [name for name, _ in sorted_listing(root, "site")]
        pages = ["site/%s/p.htm" % name for name in reversed(subs)]
        for limit in range(8 << 20, (16 << 20) + 1, 64 << 10):
            put(root, "out.txt", OLD_OUTPUT)
            result = run([PROGRAM, "site", "out.txt"], root, preexec=limited(address_space=limit))
            if result[0] == 127 and result[1] == b"":
                continue   # the loader could not map the program: it never started
            problems += ["%d KiB: %s" % (limit >> 10, text) for text in accounted(root, result, pages)]
    finally:
        remove_tree(root)
    return problems


F_SETPIPE_SZ = 1031


def gated_run(root, args, console_before, preexec=None):
    """Starts the program with its console a pipe of 4,096 bytes that the
    case does not read, filled so that the program blocks writing the first
    line after console_before (its exact bytes), and returns once it blocks
    there: the pipe is full and a thread of it is in a write to its standard
    output.  Returns the process and the pipe's reading end."""
    import fcntl
    import termios
    reading, writing = os.pipe()
    fcntl.fcntl(writing, F_SETPIPE_SZ, 4096)
    room = fcntl.fcntl(writing, fcntl.F_GETPIPE_SZ)
    if room != 4096 or len(console_before) >= room:
        os.close(reading)
        os.close(writing)
        raise Skip("no pipe of 4,096 bytes")
    os.write(writing, b"#" * (room - len(console_before)))
    proc = subprocess.Popen([PROGRAM] + args, cwd=root, stdin=subprocess.DEVNULL, stdout=writing,
                            stderr=subprocess.DEVNULL, start_new_session=True, preexec_fn=preexec)
    os.close(writing)

    def blocked():
        held = bytearray(4)
        fcntl.ioctl(reading, termios.FIONREAD, held)
        if int.from_bytes(held, sys.byteorder) < room:
            return False
        for task in os.listdir("/proc/%d/task" % proc.pid):
            try:
                with open("/proc/%d/task/%s/syscall" % (proc.pid, task)) as f:
                    fields = f.read().split()
            except OSError:
                continue
            if fields[:2] == ["1", "0x1"]:   # write(1, ...) on x86-64
                return True
        return False

    deadline = time.monotonic() + 30   # a hang guard
    while proc.poll() is None and not blocked():
        if time.monotonic() > deadline:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            os.close(reading)
            raise RuntimeError("the program never blocked on its console")
        time.sleep(0.01)
    return proc, reading


def drain(reading):
    chunks = []
    with os.fdopen(reading, "rb") as pipe:
        for chunk in iter(lambda: pipe.read(65536), b""):
            chunks.append(chunk)
    return b"".join(chunks).lstrip(b"#")


def case_console_gate_signals():
    """Mid-run, at a known console line (the program blocked writing it to a
    full pipe): a SIGINT that was ignored when the program started stays
    ignored (a background job of a shell), the run ends with exit code 0 and
    every record; a SIGTERM ends a run whose console is a full blocking pipe
    that nobody reads; and a SIGTERM there, the pipe drained once the
    program has found it full (stopped by gdb): the console is exactly what
    came before the gate, and the output the records written before it."""
    if platform.machine() not in ("x86_64", "AMD64"):
        raise Skip("the system call number read is x86-64's")
    problems = []
    for name in ["SIGINT ignored at the start", "SIGTERM at a full console",
                 "SIGTERM at a full console, then the pipe drained"]:
        root = new_root()
        proc = None
        try:
            for index in range(30):
                put(root, "site/p%02d.htm" % index)
                put(root, "site/sub/q%02d.htm" % index)
            want_stdout, want_out = expected_walk(root, "site", "out.txt")
            gate = want_stdout.index(scan_line("site/sub"))
            ignored = name.startswith("SIGINT")
            proc, reading = gated_run(
                root, ["site", "out.txt"], want_stdout[:gate],
                preexec=(lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignored else None)
            if ignored:
                proc.send_signal(signal.SIGINT)
                stdout = drain(reading)
                proc.wait(timeout=30)
                found = check_run((proc.returncode, stdout, b"", False), 0, want_stdout,
                                  os.path.join(root, "out.txt"), want_out)
            elif name.endswith("drained"):
                records = b"".join(record("/" + entry[:-4], PAGE_BODY)
                                   for entry, is_dir in sorted_listing(root, "site") if not is_dir)
                found = drained_stop(root, proc, reading, want_stdout[:gate], records)
                reading = None
            else:
                proc.send_signal(signal.SIGTERM)
                found = []
                try:
                    proc.wait(timeout=30)   # a hang guard: the pipe is not read meanwhile
                except subprocess.TimeoutExpired:
                    found.append("SIGTERM did not end the run blocked on its console")
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                stdout = drain(reading)
                if proc.returncode == 0:
                    found.append("exit code 0 after SIGTERM mid-run")
                # The line blocked at the gate is dropped at the stop, and so
                # is every one after it: the console is exactly what came
                # before the gate.
                compare(found, "console", want_stdout[:gate], stdout)
                with open(os.path.join(root, "out.txt"), "rb") as f:
                    stored = f.read()
                if not want_out.startswith(stored) or stored[-2:] not in (b"", b"\r\n"):
                    found.append("the output is not whole records in order: %r" % stored[-200:])
            problems += ["%s: %s" % (name, text) for text in found]
        finally:
            if proc and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            remove_tree(root)
    return problems


# gdb's part of drained_stop: the walking thread is the one whose number is
# the process's; the SIGTERM goes to the process.  Its console write, cut
# short by the signal, is followed by the poll that finds the pipe full (where
# the program drops the line), or, were the line not dropped, by the write
# asked again (a write's entry shows -ENOSYS in rax).  Either way, the pipe
# is drained there, into drained.bin, and the program let go.
DRAIN_AT_STOP = r"""
set pagination off
set confirm off
handle SIGTERM nostop noprint pass
python
import fcntl, os
pid = gdb.selected_inferior().pid
walk = [thread for thread in gdb.selected_inferior().threads() if thread.ptid[1] == pid][0]
gdb.execute("break *poll thread %d" % walk.num)
gdb.execute("catch syscall write")
gdb.execute("condition 2 $_thread == %d && $rdi == 1 && $rax == -ENOSYS" % walk.num)
os.kill(pid, 15)
gdb.execute("continue")
if int(gdb.parse_and_eval("$pc")) == int(gdb.parse_and_eval("(long) &poll")):
    gdb.execute("finish")
    open("polled", "w").close()
flags = fcntl.fcntl(FD, fcntl.F_GETFL)
fcntl.fcntl(FD, fcntl.F_SETFL, flags | os.O_NONBLOCK)
drained = b""
try:
    for chunk in iter(lambda: os.read(FD, 65536), b""):
        drained += chunk
except BlockingIOError:
    pass
fcntl.fcntl(FD, fcntl.F_SETFL, flags)
open("drained.bin", "wb").write(drained)
gdb.execute("delete")
gdb.execute("detach")
end
"""


def drained_stop(root, proc, reading, before, records):
    """gated_run's proc, held at its gate: gdb, attached, sends SIGTERM and
    drains the pipe once the program has found it full (DRAIN_AT_STOP); the
    pipe is then read to its end.  The console must be exactly before (what
    gated_run filled the pipe with first included), the exit code 130 and
    the output records."""
    script = os.path.join(root, "drain.gdb")
    with open(script, "w") as f:
        f.write(DRAIN_AT_STOP.replace("ENOSYS", str(errno.ENOSYS)).replace("FD", str(reading)))
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    problems = []
    gdb = subprocess.run(["gdb", "-batch", "-nx", "-p", str(proc.pid), "-x", script], cwd=root, env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         pass_fds=(reading,), timeout=60)
    drained = b""
    if os.path.exists(os.path.join(root, "drained.bin")):
        with open(os.path.join(root, "drained.bin"), "rb") as f:
            drained = f.read()
    else:
        problems.append("gdb drained nothing: %r" % gdb.stdout[-1000:])
    with os.fdopen(reading, "rb") as pipe:
        rest = pipe.read()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        problems.append("no end within 30 s of the signal (killed)")
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    if not os.path.exists(os.path.join(root, "polled")):
        problems.append("the console write was asked again after the stop, with no look for room")
    if proc.returncode != 130:
        problems.append("exit code: expected 130, actual %d" % proc.returncode)
    console = drained + rest
    compare(problems, "console", before, console.lstrip(b"#"))
    with open(os.path.join(root, "out.txt"), "rb") as f:
        compare(problems, "output", records, f.read())
    return problems


def main():
    global PROGRAM
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the bodyskim program")
    parser.add_argument("--million", action="store_true", help="add the tree of a million files")
    parser.add_argument("--limits", action="store_true",
                        help="add the runs under limits of open files and address space")
    parser.add_argument("--max-rss-mb", type=int, default=24,
                        help="peak memory allowed for the million files and the deep and wide trees")
    parser.add_argument("-k", dest="select", default="", help="run only cases whose name holds this")
    options = parser.parse_args()
    PROGRAM = os.path.abspath(options.program)

    cases = [("full disk", case_full_disk),
             ("unreadable files and folders", case_unreadable),
             ("old output that cannot be deleted", case_undeletable_output),
             ("tree changes during the run", case_tree_changes),
             ("folders and outputs swapped mid-run", case_swaps),
             ("the walk and the reader one at a time", case_one_thread_at_a_time),
             ("a listing that fails part way", case_listing_fails_part_way),
             ("a reader's allocation that fails", case_reader_allocation_fails),
             ("too many open files on the walk's own opens", case_own_open_too_many),
             ("too many open files on a reader's open", case_reader_open_too_many),
             ("too many open files on the walk's open while a reader holds a page",
              case_walk_open_too_many_while_reader_holds),
             ("the spare descriptor kept for the output's open", case_output_spare),
             ("an allocation that fails at the start folder's check", case_start_allocation_fails),
             ("a page that grows after its size was asked", case_source_grows_after_size_query),
             ("an interrupted console write", case_console_write_interrupted),
             ("console writes dropped after a stop", case_console_cut_after_stop),
             ("paths past the system's limit", case_long_path),
             ("special entries never opened", case_special_entries_never_opened),
             ("a cold tree", case_cold_tree),
             ("SIGINT, SIGTERM and SIGHUP", case_signals),
             ("two runs on one output", case_two_runs),
             ("non-blocking console", case_nonblocking_console),
             ("a page under another process's write lease", case_lease),
             ("output named /dev/stdout", case_dev_stdout),
             ("signals at a console that blocks", case_console_gate_signals)]
    if options.limits:
        cases += [("limits of open files", case_open_files),
                  ("limits of address space", case_address_space),
                  ("address space from 8 to 16 MiB on 40 folders", case_memory_sweep)]
    if options.million:
        cases.append(("a million files", lambda: case_million(options.max_rss_mb)))
        cases.append(("deep and wide trees", lambda: case_deep_and_wide(options.max_rss_mb)))
    passed = failed = 0
    for name, case in cases:
        if options.select not in name:
            continue
        try:
            problems = case()
        except Skip as reason:
            print("SKIP %s (%s)" % (name, reason))
            continue
        except Exception as error:   # a fixture that could not be made is a failure too
            problems = ["%s: %s" % (type(error).__name__, error)]
        if problems:
            failed += 1
            print("FAIL %s" % name)
            for text in problems:
                print("    " + text.replace("\n", "\n    "))
        else:
            passed += 1
            print("PASS %s" % name)
        sys.stdout.flush()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
