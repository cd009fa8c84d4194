"""End-to-end cases for bodyskim, as data.

Each case is a dict:

  name      unique name, shown on the PASS/FAIL line (select with -k)
  tree      relative path ("/"-separated) -> entry; an entry is bytes (a
            regular file), DIR, FIFO, SOCKET, Link(target), HardLink(target),
            ReadOnly(bytes), Attributes(bytes, bits) or Big(head, size, tail).
            Parent directories are made as needed.
  args      the program's arguments, as a list of strings
  command_line  instead of args (Windows only): the whole command line, run
            as it stands from a batch file; {program} stands for the program
            and {spaced} for the program under a path that holds a blank
  exit      the expected exit code, or a function of the fixture
  stdout    the expected console bytes, or a function of the fixture (for
            trees whose listing order decides the expected text)
  out       the expected bytes of the output file, ABSENT when no output file
            may exist, a function of the fixture, or None when it is not checked
  out_path  where the output file is; the second argument when not given
  platforms the platforms the case runs on; every platform when not given
  fsize     optional limit on the size of any file the program writes
  locale    optional locale to run Wine in (Windows only), such as
            ja_JP.UTF-8 for code page 932; the runner makes it when missing
  unheld_folder  optional (Windows only): run a copy of the program kept in
            a folder whose name code page 1252 cannot hold
  one_processor  when true, the program runs bound to one processor (taskset)
  hold      optional (Windows only): (path, mode), a fixture file that the
            build's hold.exe holds open for the whole run; mode is read
            (reading, sharing reading), all (reading, sharing everything) or
            write (writing, sharing reading)
  released  optional (Windows only), with hold: the held page's file name;
            hold.exe lets the page go once Wine's trace of the program's file
            calls shows one thread refused it twice (the walk asking again),
            while the program is held by that trace, a full pipe
  gate      optional: dict(before, size, action): the program's console is a
            full pipe that holds it in the write of size bytes after the
            console bytes before(fx); action(fx, process) runs then, and the
            pipe is read on (the fixture is compared from then on)
  stdout    may be None in a gated case whose check compares fx.console
  read_only optional: a fixture folder made read-only for the run, for
            root too (a read-only bind mount; the case is skipped without
            root)
  check     optional function of the fixture returning an error text or None
  proc_helper  optional list of arguments: the runner starts a process whose
            command line ends in them, and {helper} in a Link target stands
            for its process number (/proc/{helper}/cmdline: a file of known
            bytes whose status tells size 0)

Besides stdout, exit code and output, the runner checks that every fixture
entry other than the output file is left exactly as it was, and that nothing
else was created.

Listing order is the file system's.  A fixture whose expected text depends on
it either has only one entry where the order would matter, or computes the
expected text from the listing with fx.ls(), as the program sees it.
"""

import os
import re
import shutil
import stat
import sys

# The path form of the build under test; set by the runner with configure().
SEP = "/"        # path separator in console lines and arguments
EOL = b"\n"      # end of a console line
PLATFORM = "posix"
# How the build under test holds names: the bytes of the file system on
# POSIX, the ANSI code page on Windows (1252 under Wine with LC_ALL=C.UTF-8).
ANSI = None


def configure(platform, sep, eol):
    global PLATFORM, SEP, EOL, ANSI
    PLATFORM, SEP, EOL = platform, sep, eol
    ANSI = "cp1252" if platform == "windows" else None


# ---------------------------------------------------------------------------
# Fixture entries

class _Marker:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


DIR = _Marker("DIR")
FIFO = _Marker("FIFO")
SOCKET = _Marker("SOCKET")
ABSENT = _Marker("ABSENT")


class Link:
    def __init__(self, target):
        self.target = target


class HardLink:
    """One more name of the fixture file target (a "/"-separated path below
    the fixture, made earlier in the tree)."""

    def __init__(self, target):
        self.target = target


class ReadOnly:
    def __init__(self, data):
        self.data = data


class Attributes:
    """A file with Windows attribute bits (2 hidden, 4 system), as Wine keeps
    them; a case with one is skipped where they cannot be stored."""

    def __init__(self, data, bits):
        self.data, self.bits = data, bits


class Big:
    """A generated file of exactly size bytes: head, filler bytes, tail."""

    def __init__(self, head, size, tail=b"", fill=b"x"):
        self.head, self.size, self.tail, self.fill = head, size, tail, fill
        assert len(head) + len(tail) <= size

    def data(self):
        return self.head + self.fill * (self.size - len(self.head) - len(self.tail)) + self.tail


MAX_READ = 4194304   # the most bytes read from one source file

# ---------------------------------------------------------------------------
# Expected console text and records


def enc(text):
    if isinstance(text, bytes):
        return text
    try:
        return text.encode(ANSI) if ANSI else os.fsencode(text)
    except UnicodeEncodeError:   # a case of another platform's; never run here
        return os.fsencode(text)


def p(path):
    """A "/"-separated path in the path form of the build under test."""
    return path.replace("/", SEP)


def line(*parts):
    return b"".join(enc(part) for part in parts) + EOL


# The version the banner shows: the project's, written in CMakeLists.txt alone.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")) as f:
    VERSION = re.search(r"^project\(bodyskim VERSION ([0-9]+) ", f.read(), re.M).group(1)


def banner():
    return line("BODYSKIM version ", VERSION)


HELP = [
    "",
    "This program will recursively read HTML files in a directory and all sub-",
    "directories and output only the BODY content into a single delimited file",
    "for importing into a database.",
    "",
    "Syntax:  BODYSKIM <path> <filename.ext>",
    "         BODYSKIM -V | --version   (shows the version line alone)",
    "",
    "  path        = This is the path to start looking for HTML files.",
    "                Every file will be checked no matter what extension",
    "                will be used. All files with an open BODY tag will",
    "                be imported. If this path contains spaces, it must",
    "                be enclosed in double quotes.",
    "",
    " filename.ext = This is the output file that will contain all of the",
    "                content from the body tags. Read the documentation",
    "                for details about the format of this file. If this",
    "                filename contains spaces, it must be enclosed in",
    "                double quotes.",
]
assert len(HELP) == 19 and HELP[8].index("=") == HELP[14].index("=") == 14


def help_lines():
    return b"".join(line(text) for text in HELP)


def count_error(args):
    text = line("Error: Invalid number of command line parameters. Use /? for help.")
    text += line("Found ", str(len(args)), " parameters")
    for index, arg in enumerate(args, 1):
        text += line("Part ", str(index), ": ", arg)
    return text


def run_head(start, out):
    return banner() + line("Searching: ", p(start)) + line("Writing: ", p(out))


def scan_line(directory):
    """The ">>" line of a scan, from the directory without trailing separator."""
    return line(">>", p(directory), SEP, "*.*")


def push_line(directory):
    return line("DIR: ", p(directory))


def found_line(count, argument):
    return line("Found ", str(count), " files in ", p(argument))


def open_body_warning(source):
    return (line("Warning: Source HTML file (", p(source), ") has open BODY, but no close.")
            + line("         Adding close body tag at end of file."))


def too_large_error(source):
    return (line("ERROR: Source HTML File (", p(source), ") is too large!")
            + line("       This file has been ignored."))


def unlisted(directory):
    """The lines of a folder that could not be listed."""
    return (line("ERROR: Directory (", p(directory), ") could not be listed!")
            + line("       Its files have been ignored."))


def unreadable(source):
    """The lines of a listed file that could not be read."""
    return (line("ERROR: Source HTML File (", p(source), ") could not be read!")
            + line("       This file has been ignored."))


def output_refused(output, what):
    """The line that ends a run at the start: what is "written" or "deleted
    or emptied"."""
    return line("ERROR: Output file (", p(output), ") could not be %s!" % what)


def output_replaced(output):
    return (line("ERROR: Output file (", p(output), ") was replaced by another program!")
            + line("       Its records from now on are lost."))


def output_gone(output):
    """The lines of a run whose output's name, at its end, no longer holds
    the file the run wrote."""
    return (line("ERROR: Output file (", p(output), ") was replaced by another program!")
            + line("       The records written to it are not there any more."))


def lost_record(output, source):
    return (line("ERROR: Output file (", p(output), ") could not be written!")
            + line("       The record for (", p(source), ") has been lost."))


def record(key, body):
    """One record of the output file; keys use "/" on every platform."""
    return enc(key) + b"\t" + body + b"</body>\r\n"


def chain(start, relfile, count=1):
    """Console lines of a walk down to relfile, the only file of the tree.

    Every directory on the way holds just the next one, so the walk is
    start, start/a, start/a/b, ... and only the last holds files (count)."""
    dirs = [start]
    for part in relfile.split("/")[:-1]:
        dirs.append(dirs[-1] + "/" + part)
    text = b""
    for depth, directory in enumerate(dirs):
        text += scan_line(directory)
        if depth + 1 < len(dirs):
            text += push_line(dirs[depth + 1])
        text += found_line(count if depth + 1 == len(dirs) else 0, directory)
    return text


PAGE = b"<html><body>page</body></html>\r\n"
PAGE_BODY = b"<body>page"


def subdirs(fx, rel):
    """The subdirectories of rel (links to directories included), in listing order."""
    return [name for name in fx.ls(rel) if os.path.isdir(fx.path(rel + "/" + name))]


def scan_order(fx, top):
    """The directories in the order they are scanned: a directory first, then
    the subtrees of its subdirectories, the one listed last first.  When S
    lists A then B and B lists B1 then B2, this is S, S/B, S/B/B2, S/B/B1,
    S/A, S/A/A1."""
    order = [top]
    for name in reversed(subdirs(fx, top)):
        order += scan_order(fx, top + "/" + name)
    return order


def ordered_run(start, out):
    """Expected console and output for a tree in which every directory holds at
    most one file, the page p.htm (content PAGE)."""
    def expected(fx):
        console = run_head(start, out)
        records = b""
        for directory in scan_order(fx, start):
            subs = subdirs(fx, directory)
            files = [name for name in fx.ls(directory) if name not in subs]
            assert files in ([], ["p.htm"]), files
            console += scan_line(directory) + b"".join(push_line(directory + "/" + name) for name in subs)
            console += found_line(len(files), directory)
            if files:
                records += record(directory[len(start):] + "/p", PAGE_BODY)
        return console, records
    return (lambda fx: expected(fx)[0]), (lambda fx: expected(fx)[1])


def page_case(name, relfile, content, key, body, messages=b"", start="site", out="out.txt",
              **extra):
    """A tree holding the one file start/relfile; body None: no record, and
    the output is an empty file."""
    case = dict(name=name, tree={start + "/" + relfile: content}, args=[start, out], exit=0,
                stdout=run_head(start, out) + chain(start, relfile) + messages,
                out=b"" if body is None else record(key, body))
    case.update(extra)
    return case


# ---------------------------------------------------------------------------
# The cases

# The worked example: 102 bytes, giving a record of 66 bytes.
ABOUT_US = (b"<html>\r\n<head><title>Us</title></head>\r\n<Body bgcolor=white>\r\n"
            b"\t<p>Hello,\r\nworld</p>\n</BODY>\r\n</html>\r\n")
ABOUT_US_RECORD = bytes.fromhex(
    "2f 64 6f 63 73 2f 61 62 6f 75 74 2e 75 73 09 3c 42 6f 64 79 20 62 67 63 6f 6c 6f 72 3d 77"
    "68 69 74 65 3e 20 20 3c 70 3e 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 3c 2f 70 3e 20 3c 2f 62"
    "6f 64 79 3e 0d 0a")
assert len(ABOUT_US) == 102 and len(ABOUT_US_RECORD) == 66


def help_cases():
    windows = {"windows"}
    rows = [
        ("no arguments", [], None),
        ("/? alone", ["/?"], None),
        ("/? inside a word", ["a/?b", "out.txt"], windows),
        ("/? inside quotes", ["my /? site", "out.txt"], windows),
        ("-h", ["-h"], None),
        ("--help", ["--help"], None),
    ]
    # out.txt and site must be left alone: help neither deletes nor scans.
    cases = [dict(name="help: " + name, tree={"out.txt": b"old\r\n", "site/index.htm": PAGE},
                  args=args, exit=0, stdout=banner() + help_lines(), out=None,
                  **({"platforms": platforms} if platforms else {}))
             for name, args, platforms in rows]
    # On POSIX, where the arguments come one by one, "/?" asks for help only
    # as a whole argument: inside one it is part of a path (a mirrored site's
    # folder "?page=2"), and the run replaces the old output.
    for name, start in [("/? inside a word", "a/?b"), ("/? inside quotes", "my /? site"),
                        ("a folder named ?page=2", "site/?page=2")]:
        case = page_case("help: %s is a path on POSIX" % name, "index.htm", PAGE, "/index", PAGE_BODY,
                         start=start, platforms={"posix"})
        case["tree"]["out.txt"] = b"old\r\n"
        cases.append(case)
    # --version and -V: the banner alone; like help, nothing deleted or scanned.
    cases += [dict(name="version: " + arg, tree={"out.txt": b"old\r\n", "site/index.htm": PAGE},
                   args=[arg], exit=0, stdout=banner(), out=None) for arg in ("-V", "--version")]
    # -h and -V are options only alone; with an output name each is a start path.
    cases += [dict(name="help: %s with an output name is a start path" % arg, tree={},
                   args=[arg, "out.txt"], exit=1,
                   stdout=run_head(arg, "out.txt") + scan_line(arg) + unlisted(arg),
                   out=ABSENT) for arg in ("-h", "-V")]
    return cases


def count_cases():
    rows = [
        ("one argument", ["x"]),
        ("three arguments", ["x", "y", "z"]),
        ("quoted and empty arguments", ["my site", "", "z"]),
    ]
    cases = [dict(name="argument count: " + name, tree={"x": b"<body>x</body>"}, args=args,
                  exit=1, stdout=banner() + count_error(args), out=None)
             for name, args in rows]
    # On POSIX the arguments are the ones the shell passed, whatever they
    # hold: a double quote in one splits nothing.
    for name, args in [("a quote inside one argument", ['site" out.txt']),
                       ("quotes around a word", ['My "new" site'])]:
        cases.append(dict(name="argument count: " + name, tree={"site/index.htm": PAGE},
                          args=args, exit=1, stdout=banner() + count_error(args), out=None,
                          platforms={"posix"}))
    return cases


def run_cases():
    cases = []

    # The typical run: a page, an image, an empty file, and a read-only page
    # in a subdirectory.
    cases.append(dict(
        name="run: small tree",
        tree={"site/index.htm": b"<html><body>Welcome</body></html>\r\n",
              "site/logo.gif": b"GIF89a\x01\x00\x01\x00\x00\x00\x00;",
              "site/empty.txt": b"",
              "site/docs/about.htm": ReadOnly(b"<BODY>\r\nAbout\r\n</BODY>")},
        args=["site", "out.txt"], exit=0,
        stdout=(run_head("site", "out.txt")
                + scan_line("site") + push_line("site/docs") + found_line(3, "site")
                + scan_line("site/docs") + found_line(1, "site/docs")),
        out=record("/index", b"<body>Welcome") + record("/docs/about", b"<BODY> About ")))

    cases.append(dict(
        name="run: worked example gives the 66-byte record",
        tree={"site/docs/about.us.html": ABOUT_US},
        args=["site", "out.txt"], exit=0,
        stdout=run_head("site", "out.txt") + chain("site", "docs/about.us.html"),
        out=ABOUT_US_RECORD))

    stdout, out = ordered_run("S", "out.txt")
    cases.append(dict(
        name="run: depth-first order, last listed subdirectory first",
        tree={d + "/p.htm": PAGE for d in ["S", "S/A", "S/A/A1", "S/B", "S/B/B1", "S/B/B2"]},
        args=["S", "out.txt"], exit=0, stdout=stdout, out=out))

    stdout, out = ordered_run("site", "out.txt")
    cases.append(dict(
        name="run: directories differing only in letter case are both scanned",
        tree={"site/Img/p.htm": PAGE, "site/IMG/p.htm": PAGE},
        args=["site", "out.txt"], exit=0, stdout=stdout, out=out, platforms={"posix"}))

    # More than 1000 files in one directory: all counted and converted, in
    # listing order.
    many = {"site/f%04d.htm" % i: b"<body>f%04d</body>" % i for i in range(1001)}
    cases.append(dict(
        name="run: 1001 files in one directory",
        tree=many, args=["site", "out.txt"], exit=0,
        stdout=run_head("site", "out.txt") + scan_line("site") + found_line(1001, "site"),
        out=lambda fx: b"".join(record("/" + name[:-4], b"<body>" + enc(name[:-4]))
                                for name in fx.ls("site"))))

    # Names of 255 bytes, a path far beyond 255 bytes: nothing is shortened.
    long_dir, long_stem = "d" * 255, "f" * 251
    cases.append(page_case("run: long names and paths", long_dir + "/" + long_stem + ".htm", PAGE,
                           "/" + long_dir + "/" + long_stem, PAGE_BODY, platforms={"posix"}))

    cases.append(page_case("run: blanks in both arguments", "index.htm", PAGE, "/index", PAGE_BODY,
                           start="my site", out="my out.txt"))

    cases.append(page_case("run: a folder named with double quotes", "index.htm", PAGE, "/index",
                           PAGE_BODY, start='my "quoted" site', out='o"t.txt', platforms={"posix"}))

    # Past the system's limit of 4,096 bytes for a path: 32 folders of
    # 250-byte names.
    deep = "/".join(["d" * 250] * 32) + "/p.htm"
    assert len("site/" + deep) > 8000
    cases.append(page_case("run: a page at a path of over 8,000 bytes", deep, PAGE,
                           "/" + deep[:-4], PAGE_BODY, platforms={"posix"}))

    cases.append(page_case("run: wildcard bytes are ordinary in names", "index.htm", PAGE,
                           "/index", PAGE_BODY, start="st*r?", out="o?t*.txt",
                           platforms={"posix"}))

    cases.append(dict(
        name="run: start path with trailing separators",
        tree={"site/index.htm": PAGE, "site/docs/about.htm": PAGE},
        args=[p("site//"), "out.txt"], exit=0,
        stdout=(run_head("site//", "out.txt")
                + scan_line("site") + push_line("site/docs") + found_line(1, "site//")
                + scan_line("site/docs") + found_line(1, "site/docs")),
        out=record("/index", PAGE_BODY) + record("/docs/about", PAGE_BODY)))

    # The output, made before the scan, is listed with the start folder's
    # files, and never read as a page.
    cases.append(dict(
        name="run: current directory as start",
        tree={"index.htm": PAGE, "docs/about.htm": PAGE},
        args=[".", "out.txt"], exit=0,
        stdout=(run_head(".", "out.txt")
                + scan_line(".") + push_line("./docs") + found_line(2, ".")
                + scan_line("./docs") + found_line(1, "./docs")),
        out=record("/index", PAGE_BODY) + record("/docs/about", PAGE_BODY)))

    # An old output file is deleted before the scan, so the records do not
    # follow its content.  A trailing ":" is an ordinary name on POSIX.
    for out_name, platforms in [("out.txt", None), ("old:", {"posix"})]:
        case = page_case("run: old output file %s is deleted" % out_name, "index.htm", PAGE,
                         "/index", PAGE_BODY, out=out_name)
        case["tree"][out_name] = b"/stale\t<body>old</body>\r\n"
        if platforms:
            case["platforms"] = platforms
        cases.append(case)

    # A link at the output's name is neither deleted nor followed: the run
    # ends before the scan, link and target as they were.
    for name, target in [("a file", "target.txt"), ("/dev/null", "/dev/null")]:
        cases.append(dict(
            name="run: an old output that is a link to %s ends the run, untouched" % name,
            tree={"site/index.htm": PAGE, "out.txt": Link(target),
                  "target.txt": b"/stale\t<body>old</body>\r\n"},
            args=["site", "out.txt"], exit=1,
            stdout=run_head("site", "out.txt") + output_refused("out.txt", "deleted or emptied"),
            out=None, platforms={"posix"}))
    return cases


def start_path_cases():
    return [
        # A start folder that cannot be listed ends the run before the old
        # output is touched.
        dict(name="start path: missing directory", tree={"out.txt": b"old\r\n"},
             args=["x", "out.txt"], exit=1,
             stdout=run_head("x", "out.txt") + scan_line("x") + unlisted("x"), out=b"old\r\n"),
        dict(name="start path: names a file", tree={"page.htm": PAGE},
             args=["page.htm", "out.txt"], exit=1,
             stdout=run_head("page.htm", "out.txt") + scan_line("page.htm") + unlisted("page.htm"),
             out=ABSENT),
        # A tree without pages gives an empty output file.
        dict(name="start path: empty directory", tree={"site": DIR},
             args=["site", "out.txt"], exit=0,
             stdout=run_head("site", "out.txt") + scan_line("site") + found_line(0, "site"), out=b""),
        # The empty text is never taken for the root.
        dict(name="start path: empty text", tree={"out.txt": b"old\r\n", "index.htm": PAGE},
             args=["", "out.txt"], exit=1,
             stdout=run_head("", "out.txt") + unlisted(""), out=b"old\r\n"),
    ]


def body_cases():
    src = "site/page.htm"
    rows = [
        # name, content, body (None: no record), console lines after "Found"
        ("tag with attributes, line ends and tabs flattened",
         b"<html>\r\n<Body class=x>a\tb\r\nc\rd\ne\n\rf</body>", b"<Body class=x>a b c d e  f", b""),
        ("tags that only begin with BODY",
         b"<BODYX>x</bodyx>", b"<BODYX>x", b""),
        ("other control bytes and high bytes pass unchanged",
         b"<body>\x00\x01\x7f\x84\xe4</body>", b"<body>\x00\x01\x7f\x84\xe4", b""),
        ("empty body", b"<body></body>", b"<body>", b""),
        ("no opening tag", b"<html><p>x</p></body></html>", None, b""),
        ("empty file", b"", None, b""),
        ("no closing tag",
         b"<html>\r\n<body>\r\nHi\tthere\n", b"<body> Hi there ", open_body_warning(src)),
        ("stray closing tag before the body",
         b"</body><html><body>hi</body></html>", b"<body>hi", b""),
        ("closing tag only before the body",
         b"</BODY><body>hi", b"<body>hi", open_body_warning(src)),
    ]
    return [page_case("body: " + name, "page.htm", content, "/page", body, messages)
            for name, content, body, messages in rows]


def big_cases():
    src = "site/big.htm"
    rows = [
        ("exactly the read limit, no closing tag",
         Big(b"<body>", MAX_READ), "whole", open_body_warning(src)),
        ("one byte over the limit, no closing tag",
         Big(b"<body>", MAX_READ + 1), None, too_large_error(src)),
        ("over the limit, closing tag across the limit",
         Big(b"<body>", MAX_READ + 4, tail=b"</body>"), None, too_large_error(src)),
        ("over the limit, both tags early",
         Big(b"<body>early</body>", MAX_READ + 100), b"<body>early", b""),
        # Past the limit the search for an opening tag reads on; a tag found
        # there, or across the limit, or across two pieces read on (the
        # second piece starts 4 bytes before 2 * MAX_READ, the first 4 bytes
        # being kept from the one before), makes the file too large.  "<bod"
        # stands before each border, the most a tag can.
        ("over the limit, opening tag behind the limit",
         Big(b"", MAX_READ + 100, tail=b"<body>late</body>"), None, too_large_error(src)),
        ("over the limit, opening tag across the limit",
         Big(b"", MAX_READ - 4 + 17, tail=b"<body>late</body>"), None, too_large_error(src)),
        ("far over the limit, opening tag across two pieces read on",
         Big(b"", 2 * MAX_READ - 8 + 17, tail=b"<body>late</body>"), None, too_large_error(src)),
    ]
    # A page whose body has no record (too large) gives exit code 1.
    cases = [page_case("big file: " + name, "big.htm", big, "/big",
                       big.data() if body == "whole" else body, messages,
                       exit=1 if b"too large" in messages else 0)
             for name, big, body, messages in rows]
    # A NUL byte before an opening tag ends the search (a file that is not
    # text: an image, an archive), in the first MAX_READ bytes or later; a
    # text without a tag is read to its end; only the page is too large.
    late = b"<body>late</body>"
    cases.append(dict(
        name="big file: a NUL byte before the opening tag ends the search past the limit",
        tree={"site/image.jpg": Big(b"\xff\xd8\x00", MAX_READ + 100, tail=late),
              "site/later.bin": Big(b"", MAX_READ + 100, tail=b"\x00" + late),
              "site/log.txt": Big(b"", MAX_READ + 100),
              "site/page.htm": Big(b"", MAX_READ + 100, tail=late)},
        args=["site", "out.txt"], exit=1,
        stdout=(run_head("site", "out.txt") + scan_line("site") + found_line(4, "site")
                + too_large_error("site/page.htm")),
        out=b""))
    return cases


# The process that the runner starts for a case's proc_helper, before its
# arguments.
PROC_HELPER = [sys.executable, "-c", "import sys; sys.stdin.read()"]


def proc_arguments(size, head):
    """Arguments that make the helper's command line exactly size bytes, the
    first of them beginning with head."""
    left = size - sum(len(os.fsencode(arg)) + 1 for arg in PROC_HELPER)
    lengths = []
    while left > 0:
        # The kernel takes an argument of at most 131072 bytes, its NUL included.
        lengths.append(min(left, 131072) - 1)
        left -= lengths[-1] + 1
    assert lengths[0] >= len(head)
    return [(head + b"x" * (lengths[0] - len(head))).decode()] + ["x" * n for n in lengths[1:]]


def proc_command_line(args):
    return b"".join(os.fsencode(arg) + b"\0" for arg in PROC_HELPER + args)


def sizeless_cases():
    """A file whose status tells size 0 but that holds bytes (the files of
    /proc and /sys) is read to its end, up to the limit: a link into /proc,
    to the command line of a process that the runner starts, which ends in a
    page; one larger than a result slot's buffer of 64 KiB too; and one of
    exactly the limit, read whole, and one a byte larger, too large."""
    cases = []
    for name, filler in [("small", b"from proc"), ("larger than 64 KiB", b"y" * 100000)]:
        case = page_case("size 0: a link into /proc, %s, is read to its end" % name, "cmd.htm",
                         Link("/proc/{helper}/cmdline"), "/cmd", b"<body>" + filler)
        case["proc_helper"] = [(b"<body>" + filler + b"</body>").decode()]
        cases.append(case)
    src = "site/cmd.htm"
    whole = proc_arguments(MAX_READ, b"<body>")
    command_line = proc_command_line(whole)
    assert len(command_line) == MAX_READ
    case = page_case("size 0: a link into /proc, exactly the read limit, no closing tag", "cmd.htm",
                     Link("/proc/{helper}/cmdline"), "/cmd", command_line[command_line.index(b"<body>"):],
                     open_body_warning(src))
    case["proc_helper"] = whole
    cases.append(case)
    case = page_case("size 0: a link into /proc, one byte over the limit, no closing tag", "cmd.htm",
                     Link("/proc/{helper}/cmdline"), "/cmd", None, too_large_error(src), exit=1)
    case["proc_helper"] = proc_arguments(MAX_READ + 1, b"<body>")
    cases.append(case)
    return cases


def key_cases():
    rows = [
        # file under site, key, platforms
        ("index.htm", "/index", None),
        ("noext", "/noext", None),
        ("ver1.2/README", "/ver1.2/README", None),
        ("pics/old.set/list.tar.gz", "/pics/old.set/list.tar", None),
        (".htaccess", "/.htaccess", None),
        ("..foo", "/..foo", None),
        (".a.b", "/.a", None),
        ("a\tb\r\nc.htm", "/a b  c", {"posix"}),
        ("back\\slash.htm", "/back\\slash", {"posix"}),
        ("page.php?id=3", "/page", {"posix"}),
        ("c:", "/c:", {"posix"}),
    ]
    cases = []
    for relfile, key, platforms in rows:
        case = page_case("key: %r" % relfile, relfile, PAGE, key, PAGE_BODY)
        if platforms:
            case["platforms"] = platforms
        cases.append(case)
    return cases


def output_cases():
    cases = []
    # The output file is listed after the first record was written to it; it
    # is counted but never converted, however its name is spelt.
    for out in ["site/sub/out.txt", "./site/sub/out.txt"]:
        cases.append(dict(
            name="output inside the tree: %s" % out,
            tree={"site/index.htm": PAGE, "site/sub": DIR},
            args=["site", p(out)], exit=0,
            stdout=(run_head("site", out)
                    + scan_line("site") + push_line("site/sub") + found_line(1, "site")
                    + scan_line("site/sub") + found_line(1, "site/sub")),
            out=record("/index", PAGE_BODY)))

    # An output that cannot be readied ends the run before the scan, leaving
    # what is at its name as it was.
    def dev_null_kept(fx):
        mode = os.stat("/dev/null").st_mode
        return None if stat.S_ISCHR(mode) else "/dev/null is no longer a character device"

    written, emptied = "written", "deleted or emptied"
    rows = [
        ("a directory", "outdir", {"outdir/kept.txt": b"kept"}, emptied, None, None),
        ("in a missing folder", "nodir/out.txt", {}, written, None, None),
        ("in a folder that is a file", "page.htm/out.txt", {"page.htm": PAGE}, written, None, None),
        ("a device", "/dev/null", {}, emptied, {"posix"}, dev_null_kept),
        ("a device", "NUL", {}, emptied, {"windows"}, None),
        ("a FIFO", "pipe", {"pipe": FIFO}, emptied, {"posix"}, None),
        ("an empty name", "", {}, written, None, None),
        ("a name ending in a separator", "sub/", {"sub": DIR}, written, {"posix"}, None),
        # Never written through: what it leads to is not created.
        ("a dangling link", "out.txt", {"out.txt": Link("elsewhere/created.txt"), "elsewhere": DIR},
         emptied, {"posix"}, None),
    ]
    for name, out, extra, what, platforms, check in rows:
        tree = {"site/index.htm": PAGE}
        tree.update(extra)
        case = dict(name="output refused: " + name, tree=tree, args=["site", p(out)], exit=1,
                    stdout=run_head("site", out) + output_refused(out, what), out=None)
        if platforms:
            case["platforms"] = platforms
        if check:
            case["check"] = check
        cases.append(case)
    # The output is made before the scan, so a folder that cannot take it
    # ends the run there, with nothing scanned.
    cases.append(dict(
        name="output refused: in a read-only folder",
        tree={"site/index.htm": PAGE, "ro/kept.txt": b"kept"}, read_only="ro",
        args=["site", p("ro/out.txt")], exit=1,
        stdout=run_head("site", "ro/out.txt") + output_refused("ro/out.txt", "written"), out=ABSENT))

    # A write that stores fewer bytes (the file size limit stands in for a full
    # disk): the record is cut off again, reported, and the next record is
    # still appended.
    rec_a = record("/a", b"<body>a")
    rec_b = record("/sub/b", b"<body>" + b"b" * 200)
    rec_c = record("/sub/deeper/c", b"<body>c")
    for name, limit in [("in the record text", len(rec_a) + 100),
                        ("in the line end", len(rec_a) + len(rec_b) - 2)]:
        cases.append(dict(
            name="output lost: short write " + name,
            tree={"site/a.htm": b"<body>a</body>",
                  "site/sub/b.htm": b"<body>" + b"b" * 200 + b"</body>",
                  "site/sub/deeper/c.htm": b"<body>c</body>"},
            args=["site", "out.txt"], exit=1,
            stdout=(run_head("site", "out.txt")
                    + scan_line("site") + push_line("site/sub") + found_line(1, "site")
                    + scan_line("site/sub") + push_line("site/sub/deeper") + found_line(1, "site/sub")
                    + lost_record("out.txt", "site/sub/b.htm")
                    + scan_line("site/sub/deeper") + found_line(1, "site/sub/deeper")),
            out=rec_a + rec_c, fsize=limit, platforms={"posix"}))

    # The limit reached within one folder's records, which are written
    # together: the file is cut back to its last whole record, and the
    # records that do not fit are each reported, right after their own
    # warning lines where they have them.
    def filled(closed):
        pages = {"site/p%d.htm" % i: b"<body>" + b"%d" % i * 50 + (b"</body>" if closed else b"")
                 for i in range(6)}
        size = len(record("/p0", b"<body>" + b"0" * 50))

        def walk(fx):
            console, stored = run_head("site", "out.txt") + scan_line("site") + found_line(6, "site"), b""
            for name in fx.ls("site"):
                body = b"<body>" + name[1:2].encode() * 50
                if not closed:
                    console += open_body_warning("site/" + name)
                if len(stored) + size <= 3 * size + size // 2:
                    stored += record("/" + name[:-4], body)
                else:
                    console += lost_record("out.txt", "site/" + name)
            return console, stored

        return dict(name="output lost: the limit reached within one folder, pages %s closing tags"
                    % ("with" if closed else "without"),
                    tree=pages, args=["site", "out.txt"], exit=1,
                    stdout=lambda fx: walk(fx)[0], out=lambda fx: walk(fx)[1],
                    fsize=3 * size + size // 2, platforms={"posix"})

    cases += [filled(True), filled(False)]
    return cases


def special_entry_cases():
    cases = []
    cases.append(dict(
        name="special entries: FIFO and socket are counted, never opened",
        tree={"site/index.htm": PAGE, "site/pipe": FIFO, "site/sock": SOCKET},
        args=["site", "out.txt"], exit=0,
        stdout=run_head("site", "out.txt") + scan_line("site") + found_line(3, "site"),
        out=record("/index", PAGE_BODY), platforms={"posix"}))

    # A link to a file is converted under the link's name; a broken link is
    # counted and yields nothing (and its target is not created).
    cases.append(dict(
        name="special entries: link to a file and broken link",
        tree={"page.htm": b"<body>linked</body>",
              "site/alias.htm": Link("../page.htm"),
              "site/broken.htm": Link("missing.htm")},
        args=["site", "out.txt"], exit=0,
        stdout=run_head("site", "out.txt") + scan_line("site") + found_line(2, "site"),
        out=record("/alias", b"<body>linked"), platforms={"posix"}))

    # A directory that is one of its own ancestors is announced, not listed.
    # Wine shows a link to a directory as a plain directory, so on Windows
    # these are the loops a junction would make.
    links = {"posix", "windows"}
    cases.append(dict(
        name="links: link to its own directory ends",
        tree={"site/index.htm": PAGE, "site/self": Link(".")},
        args=["site", "out.txt"], exit=0,
        stdout=(run_head("site", "out.txt")
                + scan_line("site") + push_line("site/self") + found_line(1, "site")
                + scan_line("site/self") + found_line(0, "site/self")),
        out=record("/index", PAGE_BODY), platforms=links))
    cases.append(dict(
        name="links: link to its own directory ends, start path with trailing separators",
        tree={"site/index.htm": PAGE, "site/self": Link(".")},
        args=[p("site//"), "out.txt"], exit=0,
        stdout=(run_head("site//", "out.txt")
                + scan_line("site") + push_line("site/self") + found_line(1, "site//")
                + scan_line("site/self") + found_line(0, "site/self")),
        out=record("/index", PAGE_BODY), platforms=links))
    cases.append(dict(
        name="links: link to the parent directory ends",
        tree={"site/index.htm": PAGE, "site/docs/about.htm": PAGE, "site/docs/loop": Link("..")},
        args=["site", "out.txt"], exit=0,
        stdout=(run_head("site", "out.txt")
                + scan_line("site") + push_line("site/docs") + found_line(1, "site")
                + scan_line("site/docs") + push_line("site/docs/loop") + found_line(1, "site/docs")
                + scan_line("site/docs/loop") + found_line(0, "site/docs/loop")),
        out=record("/index", PAGE_BODY) + record("/docs/about", PAGE_BODY), platforms=links))

    # site/loop leads to the folder above the start, which holds the output
    # file by then; its site is the start directory again.
    cases.append(dict(
        name="links: link to the folder above the start ends",
        tree={"site/index.htm": PAGE, "site/loop": Link("..")},
        args=["site", "out.txt"], exit=0,
        stdout=(run_head("site", "out.txt")
                + scan_line("site") + push_line("site/loop") + found_line(1, "site")
                + scan_line("site/loop") + push_line("site/loop/site") + found_line(1, "site/loop")
                + scan_line("site/loop/site") + found_line(0, "site/loop/site")),
        out=record("/index", PAGE_BODY), platforms=links))

    stdout, out = ordered_run("site", "out.txt")
    cases.append(dict(
        name="links: two links to one directory are both scanned",
        tree={"shared/p.htm": PAGE, "site/one": Link("../shared"), "site/two": Link("../shared")},
        args=["site", "out.txt"], exit=0, stdout=stdout, out=out, platforms=links))
    return cases


def windows_cases():
    """What only the Windows build has: drive letters, the 255-byte limit,
    file attributes, wildcards, names that denote a drive or a folder.  S: is
    the case's folder."""
    win = {"windows"}
    old = b"/stale\t<body>old</body>\r\n"
    cases = []

    cases.append(dict(
        name="windows: worked example from S:\\site",
        tree={"site/docs/about.us.html": ABOUT_US},
        args=["S:\\site", "out.txt"], exit=0,
        stdout=run_head("S:\\site", "out.txt") + chain("S:\\site", "docs/about.us.html"),
        out=ABOUT_US_RECORD, platforms=win))

    # A bare drive and a drive with a backslash both list the root; the old
    # output in the root is gone before the listing, and the new one, made
    # before it, is counted there.
    for start in ["S:", "S:\\"]:
        cases.append(dict(
            name="windows: drive %s as the start path" % start,
            tree={"index.htm": PAGE, "docs/about.htm": PAGE, "out.txt": old},
            args=[start, "S:\\out.txt"], exit=0,
            stdout=(run_head(start, "S:\\out.txt") + line(">>S:\\*.*") + push_line("S:\\docs")
                    + found_line(2, start) + scan_line("S:\\docs") + found_line(1, "S:\\docs")),
            out=record("/index", PAGE_BODY) + record("/docs/about", PAGE_BODY), platforms=win))

    # Paths are handed to the system whole, however long: a folder path past
    # 260 bytes is listed and its pages are read, and an old output with a
    # path past 260 bytes is deleted and written anew (and counted in its
    # folder, made before the scan).
    deep = "d" * 200 + "/" + "e" * 200
    out_rel = "site/" + "d" * 200 + "/" + "o" * 200 + ".txt"
    long_out = "S:\\" + p(out_rel)
    cases.append(dict(
        name="windows: long folder, source and output paths are used whole",
        tree={"site/" + deep + "/p.htm": PAGE, "site/" + deep + "/q.htm": PAGE, out_rel: old},
        args=["S:\\site", long_out], exit=0,
        stdout=run_head("S:\\site", long_out) + chain("S:\\site", deep + "/p.htm", count=2).replace(
            found_line(0, "S:\\site/" + "d" * 200), found_line(1, "S:\\site/" + "d" * 200)),
        out=record("/" + deep + "/p", PAGE_BODY) + record("/" + deep + "/q", PAGE_BODY),
        platforms=win))

    # An old output that is hidden, system or read-only is kept by the
    # system's rules: the run ends before the scan, the file as it was, so
    # that no new record follows a stale one.
    for name, entry in [("hidden", Attributes(old, 2)), ("system", Attributes(old, 4)),
                        ("read-only", ReadOnly(old))]:
        cases.append(dict(
            name="windows: a %s old output ends the run, kept" % name,
            tree={"site/index.htm": PAGE, "out.txt": entry},
            args=["site", "out.txt"], exit=1,
            stdout=run_head("site", "out.txt") + output_refused("out.txt", "deleted or emptied"),
            out=None, platforms=win))

    # A name that ends in ":" or "\" denotes a drive or a folder, and one with
    # wildcards no file: nothing is deleted, and the run ends before the scan.
    rows = [
        ("a drive", "S:", "written"),
        ("a folder", "sub\\", "written"),
        ("a file named with a trailing backslash", "old.txt\\", "written"),
        ("wildcards", "o?t*.txt", "written"),
    ]
    for name, out, what in rows:
        tree = {"site/index.htm": PAGE, "sub/old.txt": old, "old.txt": old, "oxtx.txt": old}
        cases.append(dict(
            name="windows: output naming %s is left alone" % name,
            tree=tree, args=["site", out], exit=1,
            stdout=run_head("site", out) + output_refused(out, what),
            out=None, platforms=win))

    # Pending paths are compared exactly: folders whose names differ only in
    # letter case (a case-sensitive folder; Wine lists both names of a Linux
    # folder), or upper-case alike in another code page, are all scanned.
    for names in [("Img", "IMG"), ("x\u20ac", "x\u2021"), ("\u00a5", "\u00a4")]:
        stdout, out = ordered_run("site", "out.txt")
        cases.append(dict(
            name="windows: folders %s and %s are both scanned" % tuple(ascii(n) for n in names),
            tree={"site/%s/p.htm" % name: PAGE for name in names},
            args=["site", "out.txt"], exit=0, stdout=stdout, out=out, platforms=win))

    # Wildcards in the start path are part of the path, never a pattern.
    for start in ["st*r?", "S:\\site\\*.htm"]:
        cases.append(dict(
            name="windows: start path %s lists nothing" % start,
            tree={"stxr/index.htm": PAGE, "site/index.htm": PAGE},
            args=[start, "out.txt"], exit=1,
            stdout=run_head(start, "out.txt") + line(">>", start, "\\*.*") + unlisted(start),
            out=ABSENT, platforms=win))
    return cases


def windows_forms_cases():
    """Windows: the system's own path forms (\\?\, \\.\, UNC) as start path
    and output name, and listed names that Windows itself could never have
    made (Wine shows Linux names as they are).  S: and \\localhost\s are the
    case's folder."""
    win = {"windows"}
    old = b"/stale\t<body>old</body>\r\n"
    cases = []

    def walked(start, out):
        """A run over site/index.htm and site/docs/about.htm."""
        return (run_head(start, out) + scan_line(start) + push_line(start + "\\docs")
                + found_line(1, start) + scan_line(start + "\\docs") + found_line(1, start + "\\docs"))

    both = record("/index", PAGE_BODY) + record("/docs/about", PAGE_BODY)
    tree = {"site/index.htm": PAGE, "site/docs/about.htm": PAGE, "out.txt": old}
    # Start paths and output names in the forms the system takes as they
    # stand, or as a share: every page converted, the old output replaced.
    for start, out in [("\\\\?\\S:\\site", "S:\\out.txt"), ("site", "\\\\?\\S:\\out.txt"),
                       ("\\\\localhost\\s\\site", "\\\\localhost\\s\\out.txt"),
                       ("\\\\?\\UNC\\localhost\\s\\site", "\\\\?\\UNC\\localhost\\s\\out.txt")]:
        cases.append(dict(
            name="windows forms: start path %s, output %s" % (start, out), tree=tree,
            args=[start, out], out_path="out.txt", exit=0, stdout=walked(start, out), out=both,
            platforms=win))

    # A \\?\ output name is used as it stands: its trailing dot stays.
    cases.append(dict(
        name="windows forms: \\\\?\\ output name keeps its trailing dot",
        tree={"site/index.htm": PAGE, "o.txt": old}, args=["site", "\\\\?\\S:\\o.txt."],
        out_path="o.txt.", exit=0,
        stdout=run_head("site", "\\\\?\\S:\\o.txt.") + chain("site", "index.htm"),
        out=record("/index", PAGE_BODY), platforms=win))

    def unheld(kind, path, consequence):
        return (line("ERROR: ", kind, " (", path, ") has a name that Windows cannot hold!")
                + line(consequence))

    def unheld_file(path):
        return unheld("Source HTML File", path, "       This file has been ignored.")

    def unheld_folder(path):
        return unheld("Directory", path, "       Its files have been ignored.")

    def reported(name):
        return "".join("?" if c in '\\/<>"|*?' or c < " " else c for c in name)

    # A \\.\ start path becomes the \\?\ form of its full path: the listed
    # names are read as they are, never rewritten by the system ("c.htm." is
    # not c.htm, "d." is not d), and a name with a backslash never leads out
    # of the folder.
    start = "\\\\.\\S:\\site"

    def device_start(fx):
        console = run_head(start, "out.txt") + scan_line(start)
        for name in fx.ls("site"):
            if "\\" in name:
                console += unheld_file(start + "\\" + reported(name))
            elif os.path.isdir(fx.path("site/" + name)):
                console += push_line(start + "\\" + name)
        console += found_line(3, start)
        for name in reversed(subdirs(fx, "site")):
            console += scan_line(start + "\\" + name) + found_line(1, start + "\\" + name)
        return console

    def device_records(fx):
        records = b"".join(record("/" + name[:name.rindex(".")], b"<body>" + enc(name))
                           for name in fx.ls("site") if name.startswith("c"))
        for name in reversed(subdirs(fx, "site")):
            records += record("/%s/p" % name, b"<body>" + enc(name))
        return records

    cases.append(dict(
        name="windows forms: \\\\.\\ start path reads every name as listed",
        tree={"site/c.htm": b"<body>c.htm</body>", "site/c.htm.": b"<body>c.htm.</body>",
              "site/d/p.htm": b"<body>d</body>", "site/d./p.htm": b"<body>d.</body>",
              "site/..\\secret.htm": PAGE, "secret.htm": b"<body>secret</body>"},
        args=[start, "out.txt"], exit=1, stdout=device_start, out=device_records, platforms=win))

    # Names holding a character that Windows refuses in a name: reported,
    # never opened (a backslash would split the name into folders).
    names = ["a<b.htm", "a>b.htm", 'a"b.htm', "a|b.htm", "a*b.htm", "a?b.htm", "a\x01b.htm",
             "a\x1fb.htm"]
    for name in names:
        cases.append(dict(
            name="windows forms: file %s is reported" % ascii(name), tree={"site/" + name: PAGE},
            args=["site", "out.txt"], exit=1,
            stdout=(run_head("site", "out.txt") + scan_line("site")
                    + unheld_file("site\\" + reported(name))
                    + found_line(1, "site")),
            out=b"", platforms=win))
    for name in ["q\\r", "q*", "q\x01"]:
        cases.append(dict(
            name="windows forms: folder %s is reported" % ascii(name),
            tree={"site/%s/p.htm" % name: PAGE, "site/q/r/p.htm": PAGE},
            args=["site", "out.txt"], exit=1,
            stdout=lambda fx, name=name: (
                run_head("site", "out.txt") + scan_line("site")
                + b"".join(push_line("site\\q") if n == "q" else unheld_folder("site\\" + reported(n))
                           for n in fx.ls("site"))
                + found_line(0, "site") + scan_line("site\\q") + push_line("site\\q\\r")
                + found_line(0, "site\\q") + scan_line("site\\q\\r") + found_line(1, "site\\q\\r")),
            out=record("/q/r/p", PAGE_BODY), platforms=win))

    # "bs\x.htm" beside the folder bs holding x.htm: only the real page's
    # record, under its own key.
    cases.append(dict(
        name="windows forms: a name with a backslash is not a path",
        tree={"site/bs\\x.htm": b"<body>wrong</body>", "site/bs/x.htm": PAGE},
        args=["site", "out.txt"], exit=1,
        stdout=(run_head("site", "out.txt") + scan_line("site") + push_line("site\\bs")
                + unheld_file("site\\bs?x.htm") + found_line(1, "site") + scan_line("site\\bs")
                + found_line(1, "site\\bs")),
        out=record("/bs/x", PAGE_BODY), platforms=win))

    # Code page 65001: names that Wine could not decode arrive as U+FFFD,
    # like a name that holds it; all are reported, so that none is read in
    # place of another.  A name Wine decodes is converted.
    cases.append(dict(
        name="windows forms: code page 65001 reports U+FFFD names",
        tree={"site/\udcff.htm": b"<body>ff</body>", "site/\udcfe.htm": b"<body>fe</body>",
              "site/\ufffd.htm": b"<body>fffd</body>", "site/\u00e9.htm": b"<body>e</body>"},
        args=["site", "out.txt"], exit=1, locale="hi_IN.UTF-8",
        stdout=(run_head("site", "out.txt") + scan_line("site")
                + unheld_file("site\\?.htm") * 3 + found_line(4, "site")),
        out=record("/\u00e9".encode("utf-8"), b"<body>e"), platforms=win))
    return cases


def windows_sharing_cases():
    """Windows: pages read while others hold them, pages with several names
    read at the same moment by the reader threads, and old outputs that are
    links."""
    win = {"windows"}
    old = b"/stale\t<body>old</body>\r\n"
    cases = []

    # A viewer holds the page open: it is read beside it.  A writer holds it:
    # it is asked for again for a second, then reported.
    for mode, held in [("read", True), ("all", True), ("write", False)]:
        cases.append(dict(
            name="windows sharing: a page held for %s by another program" % mode,
            tree={"site/index.htm": PAGE}, args=["site", "out.txt"], hold=("site/index.htm", mode),
            exit=0 if held else 1,
            stdout=(run_head("site", "out.txt") + chain("site", "index.htm")
                    + (b"" if held else unreadable("site/index.htm"))),
            out=record("/index", PAGE_BODY) if held else b"", platforms=win))

    # A writer that lets the page go while the walk asks for it again, at
    # its turn: once the walk was refused twice (never by time), the page
    # gives its record.
    cases.append(dict(
        name="windows sharing: a page held for write, let go while it is asked for again",
        tree={"site/index.htm": PAGE}, args=["site", "out.txt"], hold=("site/index.htm", "write"),
        released="index.htm", exit=0, stdout=run_head("site", "out.txt") + chain("site", "index.htm"),
        out=record("/index", PAGE_BODY), platforms=win))

    # Several names of one file (links, hard links) read by the readers at
    # the same moment: every one gives its record, on every run.
    def names_of_one(pages, page, links, hard_links):
        tree = {"site/p%02d.htm" % i: b"<body>page %d</body>" % i for i in range(pages)}
        tree["site/p00.htm"] = page
        for i in range(links):
            tree["site/link%02d.htm" % i] = Link("p00.htm")
        for i in range(hard_links):
            tree["site/hard%02d.htm" % i] = HardLink("site/p00.htm")

        def body(name):
            return page[:page.index(b"</body>")] if name.startswith(("p00", "link", "hard")) else \
                b"<body>page %d" % int(name[1:3])

        return (tree,
                lambda fx: run_head("site", "out.txt") + scan_line("site") + found_line(len(tree), "site"),
                lambda fx: b"".join(record("/" + name[:-4], body(name)) for name in fx.ls("site")))

    tree, stdout, out = names_of_one(30, b"<body>page 0</body>", 1, 1)
    for run in range(1, 6):
        cases.append(dict(
            name="windows sharing: 30 pages, a link and a hard link, run %d" % run, tree=tree,
            args=["site", "out.txt"], exit=0, stdout=stdout, out=out, platforms=win))
    tree, stdout, out = names_of_one(1, b"<body>" + b"x" * 300000 + b"</body>", 40, 40)
    cases.append(dict(
        name="windows sharing: a 300 KB page with 40 links and 40 hard links", tree=tree,
        args=["site", "out.txt"], exit=0, stdout=stdout, out=out, platforms=win))

    # While the run holds its output (made before the first listing), no
    # other program can open it for writing: hold.exe, started at the start
    # folder's "Found" line and sharing everything itself, is refused with a
    # sharing violation (32).
    def try_writer(fx, proc):
        fx.writer_said = fx.hold_once("out.txt", "write-all")

    cases.append(dict(
        name="windows sharing: the output held by the run cannot be opened for writing",
        tree={"site/index.htm": PAGE}, args=["site", "out.txt"],
        gate=dict(before=lambda fx: run_head("site", "out.txt") + scan_line("site"),
                  size=len(found_line(1, "site")) - len(EOL), action=try_writer),
        check=lambda fx: None if getattr(fx, "writer_said", None) == b"not held: 32" else
        "another program opened the output for writing: %r" % getattr(fx, "writer_said", None),
        exit=0, stdout=run_head("site", "out.txt") + chain("site", "index.htm"),
        out=record("/index", PAGE_BODY), platforms=win))

    # An old output that a viewer holds open can be neither deleted nor
    # emptied, however long it is asked for: the run ends at the start.
    cases.append(dict(
        name="windows sharing: an old output held by a viewer ends the run",
        tree={"site/index.htm": PAGE, "out.txt": old}, args=["site", "out.txt"], hold=("out.txt", "read"),
        exit=1, stdout=run_head("site", "out.txt") + output_refused("out.txt", "deleted or emptied"),
        out=None, platforms=win))

    # A link in another folder than the output's leads to the output: found
    # to be the output once open, never read as a page.
    cases.append(dict(
        name="output: a link to it in another folder is never read as a page",
        tree={"site/a.htm": PAGE, "site/sub/out.htm": Link("../../out.txt")}, args=["site", "out.txt"],
        exit=0,
        stdout=(run_head("site", "out.txt") + scan_line("site") + push_line("site/sub")
                + found_line(1, "site") + scan_line("site/sub") + found_line(1, "site/sub")),
        out=record("/a", PAGE_BODY)))

    # An old output that is a link, kept by the system's rules (its page is
    # hidden, or read-only): never written through, never deleted; the run
    # ends at the start.
    for name, target in [("a hidden page", Attributes(PAGE, 2)), ("a read-only file", ReadOnly(old))]:
        cases.append(dict(
            name="windows sharing: an old output that is a link to %s ends the run" % name,
            tree={"site/index.htm": target, "out.txt": Link("site/index.htm")},
            args=["site", "out.txt"], exit=1,
            stdout=run_head("site", "out.txt") + output_refused("out.txt", "deleted or emptied"),
            out=None, platforms=win))
    return cases


def windows_mend_cases():
    """Windows: a stop asked for by the console, start paths that the system
    rewrites, files that another found under a listed name would stand in
    for, and output names that Windows cannot hold.  The moments mid-run are
    reached by holding the program at a console write (see "gate")."""
    win = {"windows"}
    old = b"/stale\t<body>old</body>\r\n"
    cases = []

    # Ctrl+C (Wine turns SIGINT into it) while the walk is held at the scan
    # line of the eighth folder, the records of the first seven written: the
    # run stops between two records, with every record written whole, and
    # says so.
    pages = {"site/d%d/p.htm" % i: b"<body>d%d</body>" % i for i in range(1, 8)}
    pages.update({"site/a/s%03d/p.htm" % i: b"<body>s%03d</body>" % i for i in range(400)})
    walked = ["d%d" % i for i in range(7, 0, -1)] + ["a/s%03d" % i for i in range(399, -1, -1)]
    everything = [record("/%s/p" % rel, b"<body>" + enc(rel.split("/")[-1])) for rel in walked]
    interrupted = line("Interrupted: the output file holds every record written so far.")

    def head(fx):
        console = run_head("site", "out.txt") + scan_line("site")
        console += b"".join(push_line("site/" + name) for name in fx.ls("site")) + found_line(0, "site")
        for name in walked[:7]:
            console += scan_line("site/" + name) + found_line(1, "site/" + name)
        return console

    def interrupt(fx, proc):
        import signal
        import time
        proc.send_signal(signal.SIGINT)
        # Wine runs the program's console control handler on a thread of its
        # own; the walk is let go only once that handler has noted the stop,
        # read from the program's memory as a debugger would (a hang guard).
        flag = stop_flag_address(proc.pid)
        if flag is None:
            return
        deadline = time.monotonic() + 30
        with open("/proc/%d/mem" % proc.pid, "rb", buffering=0) as memory:
            while time.monotonic() < deadline:
                memory.seek(flag)
                if memory.read(4) != b"\0\0\0\0":
                    return
                time.sleep(0.001)

    def stop_flag_address(pid):
        """Where the program's stop flag lies in process pid: its symbol's
        place in the image, from nm, where Wine mapped the image."""
        import subprocess
        with open("/proc/%d/maps" % pid) as f:
            images = [row.split() for row in f if row.rstrip().endswith("bodyskim.exe")]
        start = min(int(row[0].split("-")[0], 16) for row in images if int(row[2], 16) == 0)
        program = images[0][5]
        with open(program, "rb") as f:
            header = f.read(4096)
        pe = int.from_bytes(header[0x3C:0x40], "little")
        image_base = int.from_bytes(header[pe + 24 + 24:pe + 24 + 32], "little")
        symbols = subprocess.run(["x86_64-w64-mingw32-nm", program], stdout=subprocess.PIPE, text=True).stdout
        symbol = [int(row.split()[0], 16) for row in symbols.splitlines() if row.endswith("8stopFlagE")]
        return start + symbol[0] - image_base if symbol else None

    cases.append(dict(
        name="windows mend: Ctrl+C stops the run between records", tree=pages, args=["site", "out.txt"],
        gate=dict(before=head, size=len(scan_line("site/a")) - len(EOL), action=interrupt),
        exit=130,
        stdout=lambda fx: (head(fx) + scan_line("site/a")
                           + b"".join(push_line("site/a/" + name) for name in fx.ls("site/a"))
                           + found_line(0, "site/a") + interrupted),
        out=b"".join(everything[:7]), platforms=win))

    # A start path whose last segment ends in blanks or dots is the folder the
    # system's rules make of it, for its check, its listing and every path
    # below it alike: site is converted, the old output replaced.
    tree = {"site/index.htm": PAGE, "site/docs/about.htm": PAGE, "out.txt": old}
    for start in ["site ", "site\\ ", "site .", "S:\\site. .", "\\\\localhost\\s\\site "]:
        cases.append(dict(
            name="windows mend: start path %r lists site" % start, tree=tree, args=[start, "out.txt"],
            exit=0,
            stdout=(run_head(start, "out.txt") + scan_line(start) + push_line(start + "\\docs")
                    + found_line(1, start) + scan_line(start + "\\docs") + found_line(1, start + "\\docs")),
            out=record("/index", PAGE_BODY) + record("/docs/about", PAGE_BODY), platforms=win))

    # A page removed once the listing is made, with another whose name
    # differs only in case beside it (Wine's lookup ignores case), or a Linux
    # link to a file outside put in its place: never read in its stead.
    def at_found(count):
        return dict(before=lambda fx: run_head("site", "out.txt") + scan_line("site"),
                    size=len(found_line(count, "site")) - len(EOL))

    def remove(rel):
        return lambda fx, proc: os.remove(fx.path(rel))

    def linked(rel, target):
        def action(fx, proc):
            os.remove(fx.path(rel))
            os.symlink(target, fx.path(rel))
        return action

    cases.append(dict(
        name="windows mend: a page removed after the listing is not read under another case",
        tree={"site/ZZ.htm": b"<body>ZZ</body>", "site/zz.htm": b"<body>zz</body>"},
        args=["site", "out.txt"], gate=dict(at_found(2), action=remove("site/zz.htm")), exit=0,
        stdout=run_head("site", "out.txt") + scan_line("site") + found_line(2, "site"),
        out=record("/ZZ", b"<body>ZZ"), platforms=win))
    cases.append(dict(
        name="windows mend: a link put in place of a listed page is never followed",
        tree={"site/p.htm": PAGE, "secret.htm": b"<body>secret</body>"},
        args=["site", "out.txt"], gate=dict(at_found(1), action=linked("site/p.htm", "../secret.htm")),
        exit=1,
        stdout=(run_head("site", "out.txt") + scan_line("site") + found_line(1, "site")
                + unreadable("site/p.htm")),
        out=b"", platforms=win))
    # The same for a folder: another folder put in place of a listed one is
    # not scanned in its stead.
    cases.append(dict(
        name="windows mend: a link put in place of a listed folder is not scanned",
        tree={"site/sub/p.htm": PAGE, "other/q.htm": PAGE},
        args=["site", "out.txt"],
        gate=dict(before=lambda fx: run_head("site", "out.txt") + scan_line("site") + push_line("site/sub"),
                  size=len(found_line(0, "site")) - len(EOL),
                  action=lambda fx, proc: (shutil.rmtree(fx.path("site/sub")),
                                           os.symlink("../other", fx.path("site/sub")))),
        exit=1,
        stdout=(run_head("site", "out.txt") + scan_line("site") + push_line("site/sub")
                + found_line(0, "site") + scan_line("site/sub") + unlisted("site/sub")
                + found_line(0, "site/sub")),
        out=b"", platforms=win))

    # Output names holding characters that no Windows name holds end the
    # run at the start, as wildcards do.
    cases.append(dict(
        name="windows mend: output 'a\"b.txt' is refused at the start", tree={"site/index.htm": PAGE},
        command_line='{program} site a"b.txt', launched=True, args=["site", 'a"b.txt'], exit=1,
        stdout=run_head("site", 'a"b.txt') + output_refused('a"b.txt', "written"), out=ABSENT, platforms=win))
    for out in ["a<b.txt", "a>b.txt", "a|b.txt", "a\x01b.txt"]:
        cases.append(dict(
            name="windows mend: output %s is refused at the start" % ascii(out),
            tree={"site/index.htm": PAGE}, args=["site", out], exit=1,
            stdout=run_head("site", out) + output_refused(out, "written"), out=ABSENT, platforms=win))
    return cases


def exact_name_cases():
    """Windows: every listed entry is converted under its own exact name, or
    reported.  Under Wine the Linux names are the wide names; the program
    works in code page 1252.  Each tree holds one entry in site."""
    win = {"windows"}

    def ignored_file(path):
        return (line("ERROR: Source HTML File (", path, ") has a name that the ANSI code page cannot hold!")
                + line("       This file has been ignored."))

    def ignored_folder(path):
        return (line("ERROR: Directory (", path, ") has a name that the ANSI code page cannot hold!")
                + line("       Its files have been ignored."))

    # Names the system's ANSI forms would open as another file (best fit,
    # trailing dot or blank dropped, a device) or outside the start folder
    # (fullwidth backslashes becoming separators), or lose as "?".  A held
    # name is the only entry of its folder, so that only its own page can
    # give its record.
    secret = {"secret/s.htm": b"<body>secret</body>"}
    rows = [
        # name, ANSI form as reported (None: held, converted), extra tree
        ("\uff41.htm", b"?.htm", {}),                     # fullwidth a
        ("\u0101.htm", b"?.htm", {}),                     # a with macron
        ("a\uff02b.htm", b"a?b.htm", {}),                 # fullwidth quote
        ("..\uff3csecret\uff3cs.htm", b"..?secret?s.htm", secret),
        ("\u65e5\u672c.htm", b"??.htm", {}),             # Japanese
        ("\u03b5\u03bb.htm", b"??.htm", {}),             # Greek
        ("\U0001f600.htm", b"?.htm", {}),                 # emoji, two wide units
        ("\u00a5.htm", None, {}),                         # yen, in code page 1252
        ("page.htm.", None, {}),
        ("page.htm ", None, {}),
        ("nul.txt", None, {}),
        ("aux.htm", None, {}),
        ("COM1.html", None, {}),
    ]
    cases = []
    for name, reported, extra in rows:
        tree = {"site/" + name: PAGE}
        tree.update(extra)
        if reported is None:
            key = "/" + name[:name.rindex(".")]
            case = page_case("exact names: file %s is converted" % ascii(name), name, PAGE, key,
                             PAGE_BODY, platforms=win)
        else:
            case = dict(name="exact names: file %s is reported" % ascii(name), tree=tree,
                        args=["site", "out.txt"], exit=1,
                        stdout=(run_head("site", "out.txt") + scan_line("site")
                                + ignored_file(b"site\\" + reported) + found_line(1, "site")),
                        out=b"", platforms=win)
        cases.append(case)

    # The same names as folders, and a folder that would lead out.
    folder_rows = [(name, reported, {}) for name, reported, extra in rows if not extra]
    folder_rows.append(("q\uff3c..\uff3c..\uff3csecret", b"q?..?..?secret", secret))
    for name, reported, extra in folder_rows:
        tree = {"site/" + name + "/p.htm": PAGE}
        if reported is None:
            case = page_case("exact names: folder %s is scanned" % ascii(name), name + "/p.htm", PAGE,
                             "/" + name + "/p", PAGE_BODY, platforms=win)
        else:
            tree.update(extra)
            case = dict(name="exact names: folder %s is reported" % ascii(name), tree=tree,
                        args=["site", "out.txt"], exit=1,
                        stdout=(run_head("site", "out.txt") + scan_line("site")
                                + ignored_folder(b"site\\" + reported) + found_line(0, "site")),
                        out=b"", platforms=win)
        cases.append(case)

    # A page whose path is the very text of the output name: the output, typed
    # so, is made without the trailing dot, and the page is still read under
    # its own name, not skipped as the output (which is counted beside it).
    cases.append(dict(
        name="exact names: page named as the typed output is converted",
        tree={"site/out.tsv.": PAGE}, args=["site", "site\\out.tsv."], out_path="site/out.tsv",
        exit=0, stdout=run_head("site", "site/out.tsv.") + chain("site", "out.tsv.", count=2),
        out=record("/out.tsv", PAGE_BODY), platforms=win))

    # Code page 932: a trail byte 0x5C is never taken for a separator.
    # (\u30bd and \u8868 end in 0x5C there; \u65e5\u672c and \u672c do not.)
    def sjis(text):
        return text.encode("cp932")
    folder = sjis("site\\\u65e5\u672c")
    cases.append(dict(
        name="exact names: code page 932 trail bytes",
        tree={"site/\u65e5\u672c/\u30bd.htm": PAGE, "site/\u65e5\u672c/\u672c.htm": PAGE,
              "site/\u65e5\u672c/\u8868/p.htm": PAGE},
        args=["site", "out.txt"], exit=1, locale="ja_JP.UTF-8",
        stdout=(run_head("site", "out.txt") + scan_line("site") + line("DIR: ", folder)
                + found_line(0, "site") + line(">>", folder, "\\*.*")
                + ignored_file(folder + sjis("\\\u30bd.htm")) + ignored_folder(folder + sjis("\\\u8868"))
                + line("Found 2 files in ", folder)),
        out=record(sjis("/\u65e5\u672c/\u672c"), PAGE_BODY), platforms=win))

    # A command line is taken only when it converts exactly: fullwidth quotes
    # would otherwise split one argument into two and name another output.
    for name, args, extra in [
            ("fullwidth quotes", ["S:\\new site\uff02 \uff02S:\\victim.tsv"], {"victim.tsv": b"victim"}),
            ("a Japanese start path", ["\u65e5\u672c", "out.txt"], {"out.txt": b"old"}),
    ]:
        tree = {"new site/index.htm": PAGE, "\u65e5\u672c/index.htm": PAGE}
        tree.update(extra)
        cases.append(dict(
            name="exact names: command line with %s is refused" % name, tree=tree, args=args, exit=1,
            stdout=banner() + line("Error: The command line holds characters that the ANSI code page"
                                   " cannot hold."),
            out=None, platforms=win))
    # The program's own name is never used: kept in such a folder, it runs.
    cases.append(page_case("exact names: program in a folder code page 1252 lacks", "index.htm", PAGE,
                           "/index", PAGE_BODY, unheld_folder=True, platforms=win))
    return cases


def command_line_cases():
    """Whole command lines, as the system hands them to the program."""
    win = {"windows"}
    cases = []
    # The tail after the program name; "{program}" is unquoted (the runner
    # puts P:\bodyskim.exe), "{spaced}" holds a blank.  cmd removes blanks in
    # front of the program name and runs no quoted name that other bytes
    # follow directly, and a batch line is never empty, so those lines are
    # started by the runner's launcher (the names that end in "launched").
    rows = [
        ("unquoted name, three blanks", "{program}   site out.txt ", ["site", "out.txt"]),
        ("quoted name with a blank", '"{spaced}" site out.txt', ["site", "out.txt"]),
        ("quoted name, then a tab", '"{spaced}"\tsite', ["\tsite"]),
        ("unquoted name, then a tab", "{program}\tsite out.txt", ["\tsite", "out.txt"]),
        ("unquoted name alone", "{program}", None),
        ("unquoted name and blanks", "{program}   ", None),
        ("/? in a quoted argument", '{program} "my /? site" out.txt', None),
        ("blanks, unquoted name, blank, launched", "  {program} a", ["P:\\bodyskim.exe", "a"]),
        ("quoted name directly followed, launched", '"{program}"site out.txt', ["site", "out.txt"]),
        ("empty, launched", "", None),
    ]
    # The splitting, after one blank.  No tail begins with a blank, since all
    # blanks after the program name are skipped.
    split_rows = [
        ("a b", ["a", "b"]),
        ("a  b", ["a", "", "b"]),
        ("a b  ", ["a", "b", ""]),
        ("a", ["a"]),
        ("a b x", ["a", "b", "x"]),
        ('"a b" x', ["a b", "x"]),
        ('"a b x" "d e"', ["a b x", "d e"]),
        ('a "b x"', ["a", "b x"]),
        ('a "b"', ["a", "b"]),
        ('"a" "b"', ["a", "b"]),
        ('"a"', ["a"]),
        ('"a  b" x', ["a  b", "x"]),
        ('"a b', ["a b"]),
        ('"a b ', ["a b"]),
        ('"a"b x', ['a"b x']),
        ('"" b', ["", "b"]),
        ('a "', ["a", ""]),
        ('a"b x', ['a"b', "x"]),
        ('ab" x', ['ab"', "x"]),
        ("a,b x", ["a,b", "x"]),
    ]
    rows += [("split %r" % tail, "{program} " + tail, args) for tail, args in split_rows]
    for name, command_line, args in rows:
        if args is None:
            stdout, exit_code = banner() + help_lines(), 0
        elif len(args) != 2:
            stdout, exit_code = banner() + count_error(args), 1
        elif args[0] == "site":
            stdout, exit_code = run_head(*args) + chain("site", "index.htm"), 0
        else:
            stdout, exit_code = run_head(*args), 1
            if args[0]:
                stdout += line(">>", args[0], "\\*.*")
            stdout += unlisted(args[0])
        cases.append(dict(
            name="command line: " + name, tree={"site/index.htm": PAGE}, args=[],
            command_line=command_line, launched=name.endswith("launched"),
            exit=exit_code, stdout=stdout,
            out=record("/index", PAGE_BODY) if args and args[0] == "site" and len(args) == 2 else None,
            out_path="out.txt", platforms=win))
    return cases


def name_byte_cases():
    """Names made of every byte a POSIX file name may hold (1 to 255 but "/")."""
    every = bytes(value for value in range(1, 256) if value != ord("/"))

    def key(path):
        """The key of a path below site: the last extension cut, one line."""
        stem = path[:path.rindex(b".")]
        return b"/" + stem.replace(b"\t", b" ").replace(b"\r", b" ").replace(b"\n", b" ")

    names = [b"n" + bytes([value]) + b".htm" for value in every]

    def records(fx):
        return b"".join(record(key(enc(name)), PAGE_BODY) for name in fx.ls("site"))

    return [
        dict(name="names: one file for every byte value",
             tree={"site/" + os.fsdecode(name): PAGE for name in names},
             args=["site", "out.txt"], exit=0,
             stdout=run_head("site", "out.txt") + scan_line("site") + found_line(len(names), "site"),
             out=records, platforms={"posix"}),
        page_case("names: a folder and a file named with every byte value",
                  os.fsdecode(every + b"/" + every), PAGE, key(every + b"/" + every), PAGE_BODY,
                  platforms={"posix"}),
    ]


def readahead_cases():
    """Folders of many pages, so that the readers run well ahead of the walk:
    small and large pages, pages without a body, without a closing tag, and
    too large; the same tree once more on one processor (no reader threads)
    gives the same bytes."""
    tree, expected = {}, {}
    for folder, count in [("site", 150), ("site/many", 400), ("site/many/deep", 30)]:
        for i in range(count):
            name = "%s/p%03d.htm" % (folder, i)
            filler = (b"\t<p>%d line</p>\r\n" % i) * (i % 40 + 1)
            kind = i % 50
            if kind == 7:
                content = b"<html>" + filler + b"</html>"            # no body
            elif kind == 11:
                content = b"<html><BODY id=%d>" % i + filler       # no closing tag
            elif kind == 13:
                content = b"<body>" + filler * 3000 + b"</body>"   # a large buffer
            else:
                content = b"<html><body class=%d>\r\n" % i + filler + b"</Body></html>\r\n"
            tree[name] = content
        tree[folder + "/huge.htm"] = Big(b"<body>", MAX_READ + 10)  # too large
    for folder in ["site", "site/many"]:
        tree[folder + "/cut.htm"] = Big(b"<body>", MAX_READ + 10, tail=b"</body>")

    def convert(name):
        content = tree[name].data() if isinstance(tree[name], Big) else tree[name]
        head = content[:MAX_READ]
        lower = head.lower()
        opening = lower.find(b"<body")
        if opening < 0:
            return b"", b""
        closing = lower.find(b"</body", opening)
        messages = b""
        if closing < 0:
            if len(content) > MAX_READ:
                return too_large_error(name), b""
            messages, closing = open_body_warning(name), len(head)
        body = head[opening:closing]
        for old in (b"\t", b"\r\n", b"\r", b"\n"):
            body = body.replace(old, b" ")
        return messages, record(name[len("site"):-len(".htm")], body)

    def walk(fx):
        console, records = run_head("site", "out.txt"), b""
        for directory in scan_order(fx, "site"):
            subs = subdirs(fx, directory)
            files = [n for n in fx.ls(directory) if n not in subs]
            console += scan_line(directory) + b"".join(push_line(directory + "/" + s) for s in subs)
            console += found_line(len(files), directory)
            for name in files:
                messages, rec = convert(directory + "/" + name)
                console += messages
                records += rec
        return console, records

    return [dict(name="read-ahead: folders of many pages" + suffix, tree=tree,
                 args=["site", "out.txt"], exit=1, stdout=lambda fx: walk(fx)[0],
                 out=lambda fx: walk(fx)[1], one_processor=alone)
            for suffix, alone in [("", False), (", on one processor", True)]]


def small_folders_cases():
    """Many folders of a few pages each, some of none, some of large pages,
    so that the walk lists several folders ahead of their turn, and the
    output in a folder half-way along the walk (listed at its own turn only,
    so it is listed and counted there, never converted): the same bytes as
    on one processor."""
    tree = {}
    for d in range(24):
        top = "site/d%02d" % d
        tree[top] = DIR
        for s in range(d % 4):
            for i in range((d + s) % 4):
                filler = (b"<p>%d %d %d</p>\r\n" % (d, s, i)) * (2500 if (d + s + i) % 7 == 3 else 3)
                tree["%s/s%d/p%d.htm" % (top, s, i)] = b"<body>\r\n" + filler + b"</body>"
            if (d + s) % 4 == 0:
                tree["%s/s%d" % (top, s)] = DIR
        for i in range(d % 3):
            tree["%s/q%d.htm" % (top, i)] = b"<BODY>%d\t%d</BODY>" % (d, i)

    def walk(fx, out):
        console, records = run_head("site", out), b""
        for directory in scan_order(fx, "site"):
            subs = subdirs(fx, directory)
            files = [n for n in fx.ls(directory) if n not in subs and directory + "/" + n != out]
            console += scan_line(directory) + b"".join(push_line(directory + "/" + s) for s in subs)
            # The output is there by then (records came before), and counted.
            console += found_line(len(files) + (directory == os.path.dirname(out)), directory)
            for name in files:
                path = directory + "/" + name
                content = tree[path]
                opening = content.lower().find(b"<body")
                body = content[opening:content.lower().find(b"</body")]
                for old in (b"\t", b"\r\n"):
                    body = body.replace(old, b" ")
                records += record(path[len("site"):-len(".htm")], body)
        return console, records

    # In d22, the folder after the first one's subtree, the output is made by
    # the first record, possibly after the walk could have listed d22.
    return [dict(name="read-ahead: many small folders, the output in %s%s" % (out, suffix), tree=tree,
                 args=["site", p(out)], exit=0, stdout=lambda fx, out=out: walk(fx, out)[0],
                 out=lambda fx, out=out: walk(fx, out)[1], out_path=out, one_processor=alone)
            for out in ["site/d11/out.txt", "site/d22/out.txt"]
            for suffix, alone in [("", False), (", on one processor", True)]]


def rel_of_length(total, tail, start="site"):
    """A path below start, ending in tail, such that start + "/" + it is
    exactly total bytes: folders of at most 200-byte names."""
    rest = total - len(start) - 1 - len(tail)
    parts = []
    while rest > 201:
        parts.append("d" * 200)
        rest -= 201
    parts.append("e" * rest + tail)
    return "/".join(parts)


def blind_spot_cases():
    """Boundaries that survived deliberate faults in the code: a lone "<"
    before a closing tag at the end of the file, pages just at the size of
    the record buffer, large pages among small ones, paths at the system's
    limit of 4,096 bytes, one empty argument."""
    cases = [page_case("edge: a lone < right before a closing tag at the end", "page.htm",
                       b"<body>a<</body", "/page", b"<body>a<")]
    # The record buffer's end marker must fit (an overrun shows only under
    # the sanitizers).
    for size in [65517, 65518]:
        big = Big(b"<body>", size)
        cases.append(page_case("edge: a page of %d bytes without a closing tag" % size, "p.htm",
                               big, "/p", big.data(), open_body_warning("site/p.htm")))

    # 40 pages of 100 KB among 160 small ones: every record, in order.
    tree = {}
    for index in range(200):
        tree["site/p%03d.htm" % index] = (
            b"<body>" + b"%03d" % index * (100 * 1024 // 3) + b"</body>" if index % 5 == 2
            else b"<body>%03d</body>" % index)

    def records(fx):
        return b"".join(record("/" + name[:-4], tree["site/" + name][:-7]) for name in fx.ls("site"))
    for suffix, alone in [("", False), (", on one processor", True)]:
        cases.append(dict(name="edge: 40 pages of 100 KB among small ones" + suffix, tree=tree,
                          args=["site", "out.txt"], exit=0,
                          stdout=run_head("site", "out.txt") + scan_line("site")
                          + found_line(200, "site"), out=records, one_processor=alone))

    # Files at paths of 4,095 and 4,096 bytes; folders of 4,095 bytes (whose
    # "/" lands on byte 4,096) and 4,096 bytes, each holding a page.
    for total in [4095, 4096]:
        relfile = rel_of_length(total, ".htm")
        assert len("site/" + relfile) == total
        cases.append(page_case("edge: a file at a path of %d bytes" % total, relfile, PAGE,
                               "/" + relfile[:-4], PAGE_BODY, platforms={"posix"}))
        folder = rel_of_length(total, "")
        assert len("site/" + folder) == total
        cases.append(page_case("edge: a folder at a path of %d bytes" % total, folder + "/p.htm",
                               PAGE, "/" + folder + "/p", PAGE_BODY, platforms={"posix"}))

    # A folder at a path of exactly 4,096 bytes holding a folder of its own
    # with a page: the subfolder's path, past the limit, is reached from it.
    # On one processor no folder is listed ahead: the subfolder's path is
    # opened from the start at its turn, in pieces.
    folder = rel_of_length(4096, "")
    for suffix, alone in [("", False), (", on one processor", True)]:
        cases.append(page_case("edge: a folder at a path of 4096 bytes holding a folder with a page" + suffix,
                               folder + "/sub/p.htm", PAGE, "/" + folder + "/sub/p", PAGE_BODY,
                               platforms={"posix"}, one_processor=alone))

    # 12 pages of 3 MiB among 40 small ones in one folder: the read-ahead
    # budget holds two of them at most, so the rest are left to the walking
    # thread at their turns; every one gives its record.
    budget_tree = {}
    for index in range(52):
        budget_tree["site/p%02d.htm" % index] = (
            Big(b"<body>", 3 << 20, tail=b"</body>", fill=b"%d" % (index % 10)) if index % 4 == 1
            else b"<body>%02d</body>" % index)

    def budget_records(fx):
        def body(name):
            entry = budget_tree["site/" + name]
            return entry.data()[:-7] if isinstance(entry, Big) else entry[:-7]
        return b"".join(record("/" + name[:-4], body(name)) for name in fx.ls("site"))
    cases.append(dict(name="edge: 12 pages of 3 MiB among 40 small ones, past the read-ahead budget",
                      tree=budget_tree, args=["site", "out.txt"], exit=0,
                      stdout=run_head("site", "out.txt") + scan_line("site") + found_line(52, "site"),
                      out=budget_records))

    # A link to the output, listed in a folder whose turn comes after records
    # were written: once open it is the output, never read as a page (on one
    # processor the walk lists it at its turn, when the output holds a body).
    cases.append(dict(
        name="output: a link to it, opened after records were written, on one processor",
        tree={"site/a.htm": PAGE, "site/sub/out.htm": Link("../../out.txt")}, args=["site", "out.txt"],
        exit=0,
        stdout=(run_head("site", "out.txt") + scan_line("site") + push_line("site/sub")
                + found_line(1, "site") + scan_line("site/sub") + found_line(1, "site/sub")),
        out=record("/a", PAGE_BODY), one_processor=True))

    # One empty argument is one parameter, shown as it is.
    cases.append(dict(name="edge: one empty argument", tree={"index.htm": PAGE}, args=[""],
                      exit=1, stdout=banner() + count_error([""]), out=None))
    return cases


def all_cases():
    cases = (help_cases() + count_cases() + run_cases() + start_path_cases() + body_cases()
             + big_cases() + sizeless_cases() + key_cases() + output_cases() + special_entry_cases()
             + windows_cases() + windows_forms_cases() + windows_sharing_cases() + windows_mend_cases()
             + exact_name_cases()
             + command_line_cases() + name_byte_cases() + readahead_cases() + small_folders_cases()
             + blind_spot_cases())
    cases = [case for case in cases if PLATFORM in case.get("platforms", {PLATFORM})]
    names = [case["name"] for case in cases]
    assert len(names) == len(set(names)), "case names must be unique"
    return cases
