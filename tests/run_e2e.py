#!/usr/bin/env python3
"""End-to-end tests: run bodyskim on fixture trees and compare its results.

    python3 tests/run_e2e.py --program build/bodyskim [-k substring]
    python3 tests/run_e2e.py --platform windows --program "wine build-win/bodyskim.exe"

--program is a command prefix (split like a shell would); each case's
arguments follow it.  Every case gets a fresh temporary folder holding its
fixture tree and runs with that folder as the current directory.

With --platform windows the program is a Windows build run under Wine (see
start_wine): drive S: and the share \\localhost\s are the case's folder, so
a case can name its fixture as S:\site, and a case with a "command_line"
runs that exact line from a batch file through cmd.  The exit code, the exact
console bytes, the exact bytes of the output file and the untouched fixture
are checked.  The last line
is "N passed, M failed"; the exit status is 1 when any case failed.
"""

import argparse
import difflib
import fcntl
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
from e2e_cases import (ABSENT, DIR, FIFO, SOCKET, Attributes, Big, HardLink, Link,  # noqa: E402
                       ReadOnly)

# Path form of each build: separator, console line end.
PATH_FORMS = {
    "posix": ("/", b"\n"),
    "windows": ("\\", b"\r\n"),
}

# Drive letters under Wine: the fixture of the running case, the program's
# folder and the folder of the batch files.
FIXTURE_DRIVE, PROGRAM_DRIVE, BATCH_DRIVE = "s:", "p:", "t:"
# The share that is the fixture as well: \\localhost\s (Wine finds the
# shares of \\host\share under dosdevices/unc/host/share).
FIXTURE_SHARE = "unc/localhost/s"
# The program's folder once more, under a name with a blank, on BATCH_DRIVE.
SPACED_FOLDER = "bin dir"
# A folder holding a copy of the program, named with characters that code
# page 1252 lacks.
UNHELD_FOLDER = "\u0141\u00f3d\u017a"


class Fixture:
    """A case's temporary folder."""

    def __init__(self, root, platform):
        self.root = root
        self.platform = platform

    def path(self, rel):
        return os.path.join(self.root, *rel.split("/"))

    def local(self, program_path):
        """Where a path as the program was given it lies on this machine."""
        if self.platform != "windows":
            return os.path.join(self.root, program_path)
        if program_path[:2].lower() == FIXTURE_DRIVE:
            program_path = program_path[2:]
        return self.path(program_path.replace("\\", "/").lstrip("/"))

    def ls(self, rel):
        """The entries of a directory, in the listing order the program sees.
        Wine lists a folder sorted by name without regard to letter case."""
        names = os.listdir(self.path(rel))
        if self.platform == "windows":
            names.sort(key=lambda name: (name.upper(), name))
        return names


def build_long(fx, rel, entry):
    """Makes a file or folder whose path is too long for the system to take
    at once, folder by folder from descriptors."""
    parts = rel.split("/")
    fd = os.open(fx.root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in parts[:-1] + ([parts[-1]] if entry is DIR else []):
            try:
                os.mkdir(part, dir_fd=fd)
            except FileExistsError:
                pass
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        if isinstance(entry, bytes):
            page = os.open(parts[-1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
            os.write(page, entry)
            os.close(page)
        elif entry is not DIR:
            raise ValueError("only files and folders can lie on a long path: %s" % rel)
    finally:
        os.close(fd)


def build_tree(fx, tree):
    for rel, entry in tree.items():
        full = fx.path(rel)
        if len(os.fsencode(full)) >= 4000:
            build_long(fx, rel, entry)
            continue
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
        elif isinstance(entry, Attributes):
            with open(full, "wb") as f:
                f.write(entry.data)
            try:
                # Where Wine keeps the hidden and system attributes.
                os.setxattr(full, "user.DOSATTRIB", b"0x%x" % entry.bits)
            except OSError as error:
                raise Skip("no extended attributes in %s (%s)" % (fx.root, error))
        elif isinstance(entry, Link):
            os.symlink(entry.target, full)
        elif isinstance(entry, HardLink):
            os.link(fx.path(entry.target), full)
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
    """Every entry below root (links not followed): relative path -> description.
    Walked by descriptor, so that paths past the system's limit are seen too."""
    entries = {}
    for folder, dirs, files, fd in os.fwalk(root):
        for name in dirs + files:
            rel = os.path.normpath(os.path.join(os.path.relpath(folder, root), name))
            st = os.lstat(name, dir_fd=fd)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", os.readlink(name, dir_fd=fd))
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = ("directory",)
            elif stat.S_ISREG(st.st_mode):
                with open(os.open(name, os.O_RDONLY, dir_fd=fd), "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                entries[rel] = ("file", st.st_size, digest, oct(stat.S_IMODE(st.st_mode)))
            else:
                entries[rel] = ("special", stat.S_IFMT(st.st_mode))
    return entries


class Skip(Exception):
    """A case this machine cannot set up."""


def start_wine(prefix, wineprefix):
    """Readies Wine for the Windows build named in prefix (the word ending in
    ".exe"); returns what stop_wine and wine_command need: the environment
    for its runs, the folder for batch files, and the prefix's lock.

    The prefix is made once, in the build tree; one wineserver stays up for
    the whole run (stop_wine ends it), so a case costs one process start.
    Runs that share the prefix wait for each other, since each maps S: to its
    own cases."""
    exe = next(word for word in reversed(prefix) if word.lower().endswith(".exe"))
    wineprefix = os.path.abspath(wineprefix or os.path.join(os.path.dirname(exe), "wineprefix"))
    # Under a UTF-8 locale Wine shows a Linux name by the characters of its
    # UTF-8 bytes, as the system would hold them; C gives code page 1252.
    env = dict(os.environ, WINEPREFIX=wineprefix, WINEDEBUG="-all", LC_ALL="C.UTF-8",
               WINEDLLOVERRIDES="mscoree,mshtml=")   # no Mono or Gecko set-up dialogs
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    lock = open(wineprefix + ".lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if not os.path.exists(os.path.join(wineprefix, "system.reg")):
        print("Making the Wine prefix %s" % wineprefix)
        sys.stdout.flush()
        subprocess.run([prefix[0], "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run(["wineserver", "-w"], env=env, timeout=300)
    # Kept up until 30 s after its last client, should stop_wine never run;
    # this fails, harmlessly, when a server is up already.
    subprocess.run(["wineserver", "-p30"], env=env)
    batches = tempfile.mkdtemp(prefix="bodyskim-bat-")
    os.symlink(os.path.dirname(exe), os.path.join(batches, SPACED_FOLDER))
    # A copy, not a link: Wine names a program by its real path.
    os.mkdir(os.path.join(batches, UNHELD_FOLDER))
    shutil.copy(exe, os.path.join(batches, UNHELD_FOLDER))
    map_drive(wineprefix, PROGRAM_DRIVE, os.path.dirname(exe))
    map_drive(wineprefix, BATCH_DRIVE, batches)
    return env, batches, lock


def stop_wine(env, batches, lock):
    subprocess.run(["wineserver", "-k"], env=env)
    shutil.rmtree(batches, ignore_errors=True)
    lock.close()


def map_drive(wineprefix, drive, folder):
    link = os.path.join(wineprefix, "dosdevices", drive)
    os.makedirs(os.path.dirname(link), exist_ok=True)
    os.symlink(folder, link + ".new")
    os.replace(link + ".new", link)


def resolve_prefix(prefix):
    """Words of the prefix that name existing files become absolute paths, since
    the program runs in the fixture folder."""
    return [os.path.abspath(word) if os.sep in word and os.path.exists(word) else word
            for word in prefix]


def run_program(command, cwd, timeout, fsize, env=None):
    def limit():
        if fsize is not None:
            import resource
            # As a shell's ulimit leaves it: the program itself must take
            # the limit for a short write, not die of it.
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, fsize))

    # Standard error goes to a file: the helper processes that Wine starts
    # with a program inherit it and outlive the program, so a pipe would not
    # end with it.
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=errors, start_new_session=True, env=env,
                                preexec_fn=limit if fsize is not None else None)
        try:
            out, _ = proc.communicate(timeout=timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
            timed_out = True
        errors.seek(0)
        return proc.returncode, out, errors.read(), timed_out


def wait_or_kill(proc, timeout):
    """Waits up to timeout seconds for proc, started in a session of its own,
    and kills that session past it: True when it had to."""
    try:
        proc.wait(timeout=timeout)
        return False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return True


def gated_program(command, cwd, timeout, env, gate, fx):
    """Runs the program with its console a pipe of 4,096 bytes, filled so
    that the program is held in the write of gate's "size" bytes that follows
    the console bytes gate's "before" gives for the fixture: once the pipe
    holds every byte before that write, gate's "action" runs with the fixture
    and the process, and the pipe is read to its end."""
    import fcntl
    import struct
    import termios
    import time
    before = gate["before"](fx)
    reading, writing = os.pipe()
    room = fcntl.fcntl(writing, 1031, 4096)    # F_SETPIPE_SZ
    fill = room - len(before) - gate["size"] + 1
    if fill < 0:
        raise RuntimeError("the gate lies beyond one page of console")
    os.write(writing, b"#" * fill)
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=writing, stderr=errors,
                                start_new_session=True, env=env)
        os.close(writing)
        timed_out = False
        try:
            # A condition, not a time: the bytes in the pipe, and a thread of
            # the program in a write to it (a hang guard).
            pipe_name = "pipe:[%d]" % os.fstat(reading).st_ino
            deadline = time.monotonic() + timeout
            held = 0
            while proc.poll() is None and time.monotonic() < deadline:
                held = struct.unpack("i", fcntl.ioctl(reading, termios.FIONREAD, b"\0\0\0\0"))[0]
                edge = fill + len(before)
                if held > edge or (held == edge and writing_to(proc.pid, pipe_name)):
                    break
                time.sleep(0.001)
            fx.gate_reached = held == fill + len(before) and proc.poll() is None
            if fx.gate_reached:
                gate["action"](fx, proc)
            with os.fdopen(reading, "rb") as pipe:
                reading = None
                out = pipe.read()
            timed_out = wait_or_kill(proc, timeout) or timed_out
        finally:
            if reading is not None:
                os.close(reading)
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        errors.seek(0)
        return proc.returncode, out[fill:], errors.read(), timed_out


def released_program(command, cwd, timeout, env, name, holder, fx):
    """Runs the program with Wine's trace of its file calls on its standard
    error, a pipe of 4,096 bytes, and lets holder (hold.exe, holding the page
    name) go once one thread of the program was refused that page twice:
    only the walking thread asks again for a page held by another.  The pipe
    is not read past the piece that holds that trace line until holder has
    ended, so the program is held meanwhile by its own trace: each refused
    open writes some 700 bytes of it, and the walk asks 100 times before it
    gives up, far more than the pipe and the piece hold.  Then the pipe is
    read on.  Standard error comes back without the trace."""
    import select
    import threading
    opening = (name + '" GENERIC_READ ').encode()
    reading, writing = os.pipe()
    fcntl.fcntl(writing, 1031, 4096)    # F_SETPIPE_SZ
    fx.released = False
    kept = []
    done = threading.Event()

    def follow():
        asked, refused, rest = {}, {}, b""
        while not done.is_set():
            if not select.select([reading], [], [], 0.1)[0]:
                continue
            chunk = os.read(reading, 4096)
            if not chunk:
                break
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            for line in lines:
                thread, _, trace = line.partition(b":trace:file:")
                if not trace:
                    kept.append(line + b"\n")
                elif trace.startswith(b"CreateFileW L") and opening in trace:
                    asked[thread] = True
                elif trace.startswith(b"CreateFileW returning") and asked.pop(thread, False) and \
                        trace.endswith(b"FFFFFFFFFFFFFFFF"):
                    refused[thread] = refused.get(thread, 0) + 1
                    if refused[thread] == 2 and not fx.released:
                        stop_holder(holder)
                        fx.released = True

    with tempfile.TemporaryFile() as console:
        proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=console, stderr=writing,
                                start_new_session=True, env=dict(env, WINEDEBUG="-all,trace+file"))
        os.close(writing)
        follower = threading.Thread(target=follow)
        follower.start()
        try:
            timed_out = wait_or_kill(proc, timeout)
        finally:
            # Wine's helper processes may hold the pipe beyond the program.
            done.set()
            follower.join()
            os.close(reading)
        console.seek(0)
        return proc.returncode, console.read(), b"".join(kept), timed_out


def writing_to(pid, pipe_name):
    """True when a thread of process pid is in a write(2) to the pipe so
    named (x86-64 system call numbers)."""
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, task)) as f:
                fields = f.read().split()
            if fields[0] == "1" and os.readlink("/proc/%d/fd/%d" % (pid, int(fields[1], 16))) == pipe_name:
                return True
        except (OSError, IndexError, ValueError):
            continue
    return False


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


def ensure_locale(name):
    """Makes the locale name (language_TERRITORY.UTF-8) with localedef when
    the system lacks it; raises Skip when it cannot be had."""
    def known():
        listed = subprocess.run(["locale", "-a"], stdout=subprocess.PIPE, text=True).stdout.split()
        wanted = name.lower().replace("-", "")
        return any(entry.lower().replace("-", "") == wanted for entry in listed)

    if known():
        return
    language, charset = name.split(".")
    try:
        subprocess.run(["localedef", "-i", language, "-f", charset, name], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
    except OSError:
        pass
    if not known():
        raise Skip("no locale %s, and localedef could not make it (it needs root and the"
                   " locales package)" % name)


def wine_command(case, prefix, wine):
    """The command that runs a case under Wine, with S: mapped to its folder.
    A case's command_line goes whole into a batch file run by cmd, since the
    line on Wine's own command line would be quoted again; "{program}" in it
    stands for the program, "{spaced}" for it under a path with a blank.  A
    line that cmd would change (blanks in front, a quoted name with bytes
    right behind it) is marked "launched" and started by launch.exe from the
    program's build instead."""
    env, batches, _ = wine
    exe = next(i for i in range(len(prefix) - 1, -1, -1) if prefix[i].lower().endswith(".exe"))
    map_drive(env["WINEPREFIX"], FIXTURE_DRIVE, case["root"])
    map_drive(env["WINEPREFIX"], FIXTURE_SHARE, case["root"])
    if "locale" in case:
        ensure_locale(case["locale"])
        env = dict(env, LC_ALL=case["locale"])
    if case.get("unheld_folder"):
        prefix = prefix[:exe] + [os.path.join(batches, UNHELD_FOLDER, os.path.basename(prefix[exe]))]
    if "command_line" not in case:
        return prefix + case["args"], env
    name = os.path.basename(prefix[exe])
    line = cases_module.enc(case["command_line"])
    for word, program in [(b"{program}", PROGRAM_DRIVE.upper() + "\\" + name),
                          (b"{spaced}", BATCH_DRIVE.upper() + "\\" + SPACED_FOLDER + "\\" + name)]:
        line = line.replace(word, cases_module.enc(program))
    if case.get("launched"):
        launcher = os.path.join(os.path.dirname(prefix[exe]), "launch.exe")
        if not os.path.isfile(launcher):
            raise Skip("no %s" % launcher)
        with open(os.path.join(batches, "line.txt"), "wb") as f:
            f.write(line)
        return (prefix[:exe] + [launcher, PROGRAM_DRIVE.upper() + "\\" + name,
                                BATCH_DRIVE.upper() + "\\line.txt"], env)
    with open(os.path.join(batches, "case.bat"), "wb") as f:
        f.write(b"@" + line + b"\r\n")
    return prefix[:exe] + ["cmd", "/c", BATCH_DRIVE.upper() + "\\case.bat"], env


def start_holder(case, command, env, check=True):
    """Starts hold.exe, from the program's build, on the case's "hold" (a
    fixture path and a mode) and waits until it holds the file, so that the
    file is held for the whole run; stop_holder lets it go.  Without check,
    returns as soon as it started, its first line unread."""
    rel, mode = case["hold"]
    exe = next(i for i in range(len(command) - 1, -1, -1) if command[i].lower().endswith(".exe"))
    holder = os.path.join(os.path.dirname(command[exe]), "hold.exe")
    if not os.path.isfile(holder):
        raise Skip("no %s" % holder)
    proc = subprocess.Popen(command[:exe] + [holder, FIXTURE_DRIVE.upper() + "\\" + p_win(rel), mode],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, start_new_session=True)
    if not check:
        return proc
    said = proc.stdout.readline()
    if said.strip() != b"held":
        stop_holder(proc)
        raise RuntimeError("hold.exe did not hold %s: %r" % (rel, said))
    return proc


def hold_once(fx, rel, mode):
    """Runs hold.exe on the fixture's rel in mode, beside the running
    program, and lets it go at once: its first line ("held", or "not held:"
    and the system's error code)."""
    proc = start_holder(dict(hold=(rel, mode)), fx.command, fx.env, check=False)
    said = proc.stdout.readline()
    stop_holder(proc)
    return said.strip()


def stop_holder(proc):
    proc.stdin.close()
    wait_or_kill(proc, 30)
    proc.stdout.close()


def start_proc_helper(args):
    """A process whose command line is PROC_HELPER and args, and which waits
    until stop_proc_helper lets it go: its /proc/PID/cmdline is a file of
    known bytes whose status tells size 0.  A command line of megabytes
    needs a stack limit of four times its size."""
    def room():
        import resource
        _, hard = resource.getrlimit(resource.RLIMIT_STACK)
        wanted = 64 << 20
        resource.setrlimit(resource.RLIMIT_STACK, (wanted if hard == resource.RLIM_INFINITY
                                                   else min(wanted, hard), hard))
    try:
        return subprocess.Popen(cases_module.PROC_HELPER + args, env={}, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, start_new_session=True, preexec_fn=room)
    except OSError as error:   # E2BIG: a stack limit too low to be raised
        raise Skip("no helper process with a command line of %d bytes (%s)"
                   % (sum(len(arg) + 1 for arg in args), error))


def stop_proc_helper(proc):
    proc.stdin.close()
    proc.wait()


def mount_read_only(folder):
    """Makes folder read-only for everyone, root included, for the run: a
    read-only bind mount of it on itself; the folder, to unmount."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        raise Skip("needs root to mount a folder read-only")
    for command in (["mount", "--bind", folder, folder], ["mount", "-o", "remount,bind,ro", folder]):
        if subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            subprocess.run(["umount", folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            raise Skip("no read-only bind mount here")
    return folder


def p_win(rel):
    return rel.replace("/", "\\")


def check_case(case, prefix, timeout, keep, platform, wine):
    root = tempfile.mkdtemp(prefix="bodyskim-e2e-")
    fx = Fixture(root, platform)
    problems = []
    helper = None
    try:
        command, env = prefix + case["args"], None
        try:
            tree = case["tree"]
            if "proc_helper" in case:
                helper = start_proc_helper(case["proc_helper"])
                tree = {rel: Link(entry.target.replace("{helper}", str(helper.pid)))
                        if isinstance(entry, Link) else entry for rel, entry in tree.items()}
            build_tree(fx, tree)
            if wine:
                command, env = wine_command(dict(case, root=root), prefix, wine)
            if case.get("one_processor"):
                if shutil.which("taskset") is None:
                    raise Skip("no taskset")
                command = ["taskset", "-c", "0"] + command
        except Skip as reason:
            return [("skip", str(reason))]

        def value(expected):
            return expected(fx) if callable(expected) else expected

        want_stdout = value(case["stdout"])
        want_out = value(case["out"])
        want_exit = value(case["exit"])
        out_path = case.get("out_path", case["args"][1] if len(case["args"]) == 2 else None)
        out_rel = None
        if out_path is not None:
            out_rel = os.path.relpath(os.path.normpath(fx.local(out_path)), root)
            if out_rel.startswith(os.pardir):
                out_rel = None
        before = snapshot(root)

        mounted = None
        if "read_only" in case:
            try:
                mounted = mount_read_only(fx.local(case["read_only"]))
            except Skip as reason:
                return [("skip", str(reason))]
        # What a gate's action needs to start a program of its own beside it.
        fx.command, fx.env = command, env
        fx.hold_once = lambda rel, mode: hold_once(fx, rel, mode)
        holder = start_holder(case, command, env) if "hold" in case else None
        try:
            if "gate" in case:
                code, stdout, stderr, timed_out = gated_program(command, root, timeout, env, case["gate"], fx)
                # What the gate's action changed is the case's, not the program's.
                before = snapshot(root)
            elif "released" in case:
                code, stdout, stderr, timed_out = released_program(command, root, timeout, env,
                                                                   case["released"], holder, fx)
            else:
                code, stdout, stderr, timed_out = run_program(command, root, timeout, case.get("fsize"), env)
        finally:
            if holder:
                stop_holder(holder)
            if mounted:
                subprocess.run(["umount", mounted], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fx.console = stdout
        if "gate" in case:
            if not fx.gate_reached:
                problems.append(("gate", "the program was never held at its gate"))
        elif "released" in case:
            if not fx.released:
                problems.append(("released", "no thread of the program asked for the held page twice"))
        elif wine and stdout == b"" and want_stdout != b"" and snapshot(root) == before:
            # The program writes its banner before anything else, so a run
            # that wrote nothing and touched nothing never started: Wine
            # failed to start it (seen under heavy load).  One more try.
            print("     (%s: no output from Wine, exit code %s; run again)" % (case["name"], code))
            code, stdout, stderr, timed_out = run_program(command, root, timeout, case.get("fsize"),
                                                          env)

        if timed_out:
            problems.append(("time", "no end within %g s (killed)" % timeout))
        if want_stdout is not None and stdout != want_stdout:
            problems.append(("stdout", "console output differs:\n"
                             + show_bytes_diff(want_stdout, stdout)))
        if code != want_exit:
            got = ("killed by signal %d" % -code) if code < 0 else str(code)
            problems.append(("exit code", "exit code: expected %d, actual %s" % (want_exit, got)))
        if want_out is not None:
            full = fx.local(out_path)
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
        if (want_out is not None or "gate" in case) and out_rel is not None:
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
        if helper:
            stop_proc_helper(helper)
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
    parser.add_argument("--wineprefix", help="Wine prefix for --platform windows "
                        "(default: wineprefix beside the .exe, made when missing)")
    options = parser.parse_args()

    separator, line_end = PATH_FORMS[options.platform]
    cases_module.configure(options.platform, separator, line_end)
    prefix = resolve_prefix(shlex.split(options.program))
    wine = start_wine(prefix, options.wineprefix) if options.platform == "windows" else None
    try:
        passed, failed = run_cases(prefix, options, wine)
    finally:
        if wine:
            stop_wine(*wine)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def run_cases(prefix, options, wine):
    passed = failed = skipped = 0
    for case in cases_module.all_cases():
        if options.select not in case["name"]:
            continue
        problems = check_case(case, prefix, options.timeout, options.keep, options.platform, wine)
        if problems and problems[0][0] == "skip":
            skipped += 1
            print("SKIP %s: %s" % (case["name"], problems[0][1]))
        elif problems:
            failed += 1
            print("FAIL %s" % case["name"])
            print("    " + problems[0][1].replace("\n", "\n    "))
            if len(problems) > 1:
                print("    also differs: " + ", ".join(kind for kind, _ in problems[1:]))
        else:
            passed += 1
            print("PASS %s" % case["name"])
        sys.stdout.flush()
    if skipped:
        print("%d skipped" % skipped)
    return passed, failed


if __name__ == "__main__":
    sys.exit(main())
