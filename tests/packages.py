#!/usr/bin/env python3
"""Builds the packages with cpack and checks what a user gets from them.

    python3 tests/packages.py --deb build
    python3 tests/packages.py --zip build/windows [--cpack /usr/bin/cpack]
    python3 tests/packages.py --readme build

--deb: `cpack -G DEB` in that Linux build; the .deb must pass lintian with no
error and no warning, hold exactly the program, its compressed manual page,
the user's documentation, the copyright file and the changelog, and the
program extracted from it with dpkg-deb -x must turn the sample site into the
expected output.
--zip: `cpack -G ZIP` in that Windows build; the zip must hold exactly the
.exe, README.txt (packaging/README.txt.in configured, with CR LF line ends)
and the licence, and the .exe unpacked from it must turn the sample site into
the expected output under Wine (in the build's own prefix, shared with
tests/run_e2e.py).
--readme: the two blocks of command lines in the Packages section of README.md,
each run by sh: the first (the Release build and its package) in a copy of
the source, the second in a folder where `build` is that Linux build, which
holds the Windows build as build/windows; each must make the packages its
comments name.
Needs Debian's dpkg-dev and lintian, and wine for --zip.  The last line is
"N passed, M failed"; the exit status is 1 when any failed.
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import traceback
import zipfile

sys.dont_write_bytecode = True   # leave no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import run_program, start_wine, stop_wine  # noqa: E402

CPACK = "cpack"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SITE = os.path.join(SOURCE, "examples", "site")
# The output for examples/site; each folder holds one page, so the listing
# order cannot change the order of the records.
SITE_OUTPUT = (
    b'/index\t<body>  <h1>Welcome</h1>  <p>Read <a href="docs/about.us.html">about us</a>.</p>'
    b' </body>\r\n'
    b'/docs/about.us\t<Body bgcolor=white>  <p>Hello, world</p> </body>\r\n'
    b'/docs/guide/intro\t<body> <h2>Getting started</h2> <p>Start here.</p> </body>\r\n')


def read(path):
    with open(path, "rb") as f:
        return f.read()


def configured(template, version):
    """The bytes CMake makes of the template for the version."""
    text = read(template)
    assert b"@PROJECT_VERSION@" in text, template
    return text.replace(b"@PROJECT_VERSION@", version.encode())


def cpack(build, generator, out):
    """Runs cpack in the build and returns the one package it made in out."""
    run = subprocess.run([CPACK, "-G", generator, "-B", out], cwd=build, capture_output=True)
    assert run.returncode == 0, run
    made = [name for name in os.listdir(out) if os.path.isfile(os.path.join(out, name))]
    assert len(made) == 1, made
    return os.path.join(out, made[0])


def program_version(command, env=None):
    """The version in the banner of the program's help text."""
    code, out, _, _ = run_program(command, None, 60, None, env)
    banner = out.splitlines()[0] if out else b""
    assert code == 0 and banner.startswith(b"BODYSKIM version "), (code, out)
    return banner.split()[-1].decode()


def run_on_site(command, work, env=None):
    """Runs the program on a copy of the sample site; checks the output."""
    shutil.copytree(SITE, os.path.join(work, "site"))
    code, out, err, _ = run_program(command + ["site", "out.tsv"], work, 60, None, env)
    if code != 0 and not out and env is not None:
        # Wine now and then starts no program at all; once more.
        code, out, err, _ = run_program(command + ["site", "out.tsv"], work, 60, None, env)
    assert code == 0, (code, out, err)
    output = read(os.path.join(work, "out.tsv"))
    assert output == SITE_OUTPUT, output


def test_deb(build, work):
    deb = cpack(build, "DEB", os.path.join(work, "package"))
    fields = {}
    for field in ("Package", "Version", "Architecture", "Depends"):
        fields[field] = subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True,
                                       check=True).stdout.decode().strip()
    name = "%s_%s_%s.deb" % (fields["Package"], fields["Version"], fields["Architecture"])
    assert os.path.basename(deb) == name == "bodyskim_%s_amd64.deb" % fields["Version"], deb
    # dpkg-shlibdeps found the C and C++ libraries.
    assert "libc6 (>=" in fields["Depends"] and "libstdc++6" in fields["Depends"], fields

    lint = ["lintian", "--fail-on", "error,warning"]
    if os.geteuid() == 0:
        lint.append("--allow-root")
    run = subprocess.run(lint + [deb], capture_output=True)
    complaints = [line for line in run.stdout.splitlines() if line[:3] in (b"E: ", b"W: ")]
    assert run.returncode == 0 and not complaints, run

    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True,
                             check=True).stdout.decode().splitlines()
    files = sorted(line.split()[-1] for line in listing if not line.startswith("d"))
    doc = "./usr/share/doc/bodyskim/"
    guides = ["README.md", "import.md", "linux.md", "output.md", "reliability.md"]
    assert files == ["./usr/bin/bodyskim", doc + "README.md.gz", doc + "changelog.gz",
                     doc + "copyright"] + [doc + g + ".gz" for g in guides[1:]] + \
        ["./usr/share/man/man1/bodyskim.1.gz"], files

    root = os.path.join(work, "root")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    assert gzip.decompress(read(os.path.join(root, "usr/share/man/man1/bodyskim.1.gz"))) \
        == configured(os.path.join(SOURCE, "docs", "bodyskim.1.in"), fields["Version"])
    copyright = read(os.path.join(root, doc, "copyright")).decode()
    for line in read(os.path.join(SOURCE, "LICENSE")).decode().splitlines():
        assert (" " + line if line else " .") in copyright.splitlines(), line
    for guide in guides:
        source = os.path.join(SOURCE, "docs", guide) if guide != "README.md" else \
            os.path.join(SOURCE, guide)
        assert gzip.decompress(read(os.path.join(root, doc, guide + ".gz"))) == read(source)
    changelog = gzip.decompress(read(os.path.join(root, doc, "changelog.gz"))).decode()
    assert changelog.startswith("bodyskim (%s) " % fields["Version"]), changelog

    program = [os.path.join(root, "usr", "bin", "bodyskim")]
    assert program_version(program) == fields["Version"]
    run_on_site(program, os.path.join(work, "run"))


def test_zip(build, work):
    package = cpack(build, "ZIP", os.path.join(work, "package"))
    top = os.path.basename(package)[:-len(".zip")]
    with zipfile.ZipFile(package) as archive:
        names = sorted(archive.namelist())
        assert names == [top + "/LICENSE.txt", top + "/README.txt", top + "/bodyskim.exe"], names
        archive.extractall(os.path.join(work, "unpacked"))
    unpacked = os.path.join(work, "unpacked", top)
    # Every line of the README ends with CR LF, for Notepad.
    readme = read(os.path.join(unpacked, "README.txt"))
    source = configured(os.path.join(SOURCE, "packaging", "README.txt.in"), top.split("-")[1])
    assert b"\r" not in source and readme == source.replace(b"\n", b"\r\n"), readme[:200]
    assert readme.count(b"\n") == readme.count(b"\r\n") > 0 and readme.endswith(b"\r\n")
    assert read(os.path.join(unpacked, "LICENSE.txt")) == read(os.path.join(SOURCE, "LICENSE"))

    command = ["wine", os.path.join(unpacked, "bodyskim.exe")]
    wine = start_wine(command, os.path.join(os.path.abspath(build), "wineprefix"))
    try:
        env = dict(wine[0], LC_ALL="C.UTF-8")
        version = program_version(command + ["/?"], env)
        assert top == "bodyskim-%s-win64" % version, top
        assert readme.startswith(b"BODYSKIM %s for Windows\r\n" % version.encode()), readme[:80]
        run_on_site(command, os.path.join(work, "run"), env)
    finally:
        stop_wine(*wine)


def readme_blocks():
    """The blocks of indented command lines in README.md's Packages section."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        section = f.read().split("\n## Packages\n", 1)[1].split("\n## ", 1)[0]
    blocks = [[]]
    for line in section.splitlines():
        if line.startswith("    "):
            blocks[-1].append(line[4:])
        elif blocks[-1]:
            blocks.append([])
    return [block for block in blocks if block]


def named(lines):
    """The packages that the lines' comments name."""
    return [re.search(r"# (\S+)$", l).group(1) for l in lines if "#" in l]


def run_lines(lines, folder):
    """Runs the lines in folder with sh -e and checks that each package they
    name was made."""
    # The cpack of the build, should another be first on the PATH.
    path = os.environ["PATH"]
    if os.path.dirname(CPACK):
        path = os.path.dirname(CPACK) + os.pathsep + path
    run = subprocess.run(["sh", "-e", "-c", "\n".join(lines)], cwd=folder, capture_output=True,
                         env=dict(os.environ, PATH=path))
    assert run.returncode == 0, run
    for package in named(lines):
        assert os.path.getsize(os.path.join(folder, package)) > 0, package


def test_readme_lines(build, work):
    blocks = readme_blocks()
    assert len(blocks) == 2, blocks
    # The Release build without the tests, from a fresh copy of the source.
    source = os.path.join(work, "source")
    shutil.copytree(SOURCE, source, symlinks=True,
                    ignore=shutil.ignore_patterns("build*", ".git", "__pycache__"))
    made = named(blocks[0])
    assert len(made) == 1 and made[0].endswith("_amd64.deb"), made
    run_lines(blocks[0], source)
    listing = subprocess.run(["dpkg-deb", "-c", os.path.join(source, made[0])],
                             capture_output=True, check=True).stdout.decode()
    assert " ./usr/bin/bodyskim\n" in listing, listing
    # From the builds that scripts/test.sh made.
    os.symlink(os.path.abspath(build), os.path.join(work, "build"))
    made = named(blocks[1])
    assert len(made) == 2 and made[0].endswith("_amd64.deb") and made[1].endswith(".zip"), made
    try:
        run_lines(blocks[1], work)
    finally:
        for package in made:
            path = os.path.join(work, package)
            if os.path.exists(path):
                os.remove(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", default="cpack", help="the cpack program")
    parser.add_argument("--deb", metavar="BUILD", help="a Linux build folder")
    parser.add_argument("--zip", metavar="BUILD", help="a Windows build folder")
    parser.add_argument("--readme", metavar="BUILD",
                        help="a Linux build folder that holds the Windows build as windows")
    options = parser.parse_args()
    global CPACK
    CPACK = options.cpack
    passed = failed = 0
    for name, test, build in (("deb", test_deb, options.deb), ("zip", test_zip, options.zip),
                              ("readme", test_readme_lines, options.readme)):
        if not build:
            continue
        work = tempfile.mkdtemp(prefix="bodyskim-package-")
        try:
            test(build, work)
            passed += 1
            print("ok     " + name)
        except Exception:
            failed += 1
            print("FAILED " + name)
            print(traceback.format_exc().rstrip())
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
