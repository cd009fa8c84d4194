#!/usr/bin/env python3
"""Loads bodyskim's output into SQLite, PostgreSQL and MariaDB with the commands
of docs/import.md and checks the stored rows byte for byte against the pages.

    python3 tests/db/test_import.py --program build/bodyskim

--program is a command prefix, as for tests/run_e2e.py.  Needs the sqlite3
shell and the PostgreSQL and MariaDB server programs (Debian's sqlite3,
postgresql and mariadb-server packages).  Each server is started here, in a
temporary folder, on a Unix socket in that folder and no TCP port, as the user
postgres or mysql when this runs as root (neither runs as root), and is stopped
at the end whatever happens.
The last line is "N passed, M failed"; the exit status is 1 when any failed.
"""

import argparse
import glob
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

# The commands of docs/import.md, word for word; {tsv} is the output file.
SQLITE_IMPORT = """\
CREATE TABLE pages (key TEXT, body TEXT);
.mode tabs
.import {tsv} pages
"""
PG_CREATE_DB = "createdb -E SQL_ASCII --locale=C -T template0 pages"
PG_CREATE_TEXT = "psql -d pages -c 'CREATE TABLE pages (key text, body text)'"
PG_LOAD_TEXT = (r"LC_ALL=C sed 's/\\/\\\\/g; s/\x00/\\000/g' {tsv}"
                r" | PGCLIENTENCODING=SQL_ASCII psql -d pages -c '\copy pages (key, body) from pstdin'")
PG_CREATE_RAW = "psql -d pages -c 'CREATE TABLE pages_raw (key text, body bytea)'"
PG_LOAD_RAW = (r"LC_ALL=C sed 's/\\/\\\\/g; s/\t/\n/; h; s/.*\n//;"
               r" s/\\/\\\\/g; s/\x00/\\\\000/g; x; s/\n.*//; G; s/\n/\t/' {tsv}"
               r" | PGCLIENTENCODING=SQL_ASCII psql -d pages -c '\copy pages_raw (key, body) from pstdin'")
MARIADB_CREATE_DB = "mariadb -e 'CREATE DATABASE pages'"
MARIADB_CREATE = ("mariadb pages -e 'CREATE TABLE pages"
                  " (`key` VARBINARY(4095) NOT NULL, body MEDIUMBLOB NOT NULL)'")
MARIADB_LOAD = """\
LOAD DATA LOCAL INFILE '{tsv}' INTO TABLE pages CHARACTER SET binary
  FIELDS TERMINATED BY '\\t' ENCLOSED BY '' ESCAPED BY ''
  LINES TERMINATED BY '\\r\\n' (`key`, body);
SHOW WARNINGS;
"""
MARIADB_LOAD_COMMAND = "mariadb --local-infile=1 pages <<'EOF'"

# (path under the start directory, page bytes, key).  Together the bodies hold
# every byte value the format lets through except NUL, which gets its own tree.
PAGES = [
    (b"quotes.htm", b'<html><BODY class="x">He said "hi", "" \'\'</BODY>', b"/quotes"),
    (b'say"so".htm', b'<body>"</body>', b'/say"so"'),
    (b"back.htm", b"<body>C:\\new\\t \\\\ \\N \\. \\x41 \\000 \\</body>", b"/back"),
    (b"dir\\name.htm", b"<body>\\.</body>", b"/dir\\name"),
    (b"high.htm", b"<body>" + bytes(range(0x80, 0x100)) + b"</body>", b"/high"),
    (b"caf\xe9.htm", b"<body>\xc3\xa9 \xe9 \xef\xbb\xbf\x81</body>", b"/caf\xe9"),
    (b"ctrl.htm", b"<body>" + bytes(c for c in range(1, 32) if c not in (9, 10, 13))
     + b"\x7f\t\r\n\r\n\r</body>", b"/ctrl"),
    (b"docs/about.htm", b"<body>about, first</body>", b"/docs/about"),
    (b"docs/about.html", b"<body>about, second</body>", b"/docs/about"),
]
NUL_PAGES = [
    (b"plain.htm", b"<body>plain</body>", b"/plain"),
    (b"nul.htm", b"<body>a\x00b\x00</body>", b"/nul"),
]
# Keys that a binary column keeps apart and a text column's collation would
# not: letter case and a trailing blank.  about.htm and about.html share a key.
DUP_PAGES = [
    (b"docs/about.htm", b"<body>htm</body>", b"/docs/about"),
    (b"docs/about.html", b"<body>html</body>", b"/docs/about"),
    (b"docs/About.htm", b"<body>upper</body>", b"/docs/About"),
    (b"docs/about .htm", b"<body>blank</body>", b"/docs/about "),
]
MARKER = b"</body>"


def stored_body(page):
    """The body column as the recipes store it: the flattened body text
    followed by the end marker."""
    lower = page.lower()
    start = lower.find(b"<body")
    body = page[start:lower.find(b"</body", start)]
    for old in (b"\t", b"\r\n", b"\r", b"\n"):
        body = body.replace(old, b" ")
    return body + MARKER


def expected_rows(pages):
    return sorted((key, stored_body(page)) for _, page, key in pages)


def make_output(program, work, name, pages):
    """Builds the tree `name` in `work`, runs the program on it and returns
    the path of the output file."""
    for rel, page, _ in pages:
        path = os.path.join(os.fsencode(work), name.encode(), rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(page)
    tsv = name + ".tsv"
    run = subprocess.run(program + [name, tsv], cwd=work, capture_output=True)
    if run.returncode != 0:
        raise RuntimeError("bodyskim failed: %r" % run.stdout)
    return os.path.join(work, tsv)


def from_hex(rows):
    return sorted(tuple(bytes.fromhex(field) for field in row.split("|"))
                  for row in rows.splitlines())


def shell(command, work, env=None):
    return subprocess.run(command, shell=True, cwd=work, env=env,
                          capture_output=True)


def test_docs_show_these_commands(*_):
    doc = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "docs", "import.md")
    with open(doc) as f:
        lines = f.read().splitlines()
    sqlite = ["sqlite3 -bail pages.db <<'EOF'"] + \
        SQLITE_IMPORT.format(tsv="out.tsv").splitlines() + ["EOF"]
    start = lines.index("    " + sqlite[0])
    assert lines[start:start + len(sqlite)] == ["    " + l for l in sqlite]
    for command in (PG_CREATE_DB, PG_CREATE_TEXT, PG_LOAD_TEXT, PG_CREATE_RAW, PG_LOAD_RAW,
                    MARIADB_CREATE_DB, MARIADB_CREATE):
        assert "    " + command.format(tsv="out.tsv") in lines, command
    mariadb = [MARIADB_LOAD_COMMAND] + MARIADB_LOAD.format(tsv="out.tsv").splitlines() + ["EOF"]
    start = lines.index("    " + mariadb[0])
    assert lines[start:start + len(mariadb)] == ["    " + l for l in mariadb]


# --- SQLite -----------------------------------------------------------------

def sqlite_load(work, db, tsv):
    run = subprocess.run(["sqlite3", "-bail", db], cwd=work,
                         input=SQLITE_IMPORT.format(tsv=tsv).encode(),
                         capture_output=True)
    assert run.returncode == 0 and not run.stderr, run.stderr


def sqlite_rows(work, db, select):
    run = subprocess.run(["sqlite3", db, select], cwd=work,
                         capture_output=True, check=True)
    return from_hex(run.stdout.decode())


def test_sqlite_stores_every_byte_but_nul(work, site, _):
    sqlite_load(work, "site.db", site)
    rows = sqlite_rows(work, "site.db", "SELECT hex(key), hex(body) FROM pages")
    assert rows == expected_rows(PAGES), rows
    # The documented way to drop the end marker.
    bare = sqlite_rows(work, "site.db",
                       "SELECT hex(key), hex(substr(body, 1, length(body) - 7)) FROM pages")
    assert bare == sorted((k, b[:-len(MARKER)]) for k, b in expected_rows(PAGES)), bare


def test_sqlite_cuts_body_at_nul(work, _, nul):
    sqlite_load(work, "nul.db", nul)
    rows = sqlite_rows(work, "nul.db", "SELECT hex(key), hex(body) FROM pages")
    assert rows == [(b"/nul", b"<body>a"), (b"/plain", b"<body>plain</body>")], rows
    # The documented query that finds the records a NUL has cut.
    cut = sqlite_rows(work, "nul.db",
                      "SELECT hex(key) FROM pages WHERE substr(body, -7) <> '</body>'")
    assert cut == [(b"/nul",)], cut


# --- PostgreSQL ---------------------------------------------------------------

def pg_bin_dir():
    dirs = glob.glob("/usr/lib/postgresql/*/bin")
    if not dirs:
        raise RuntimeError("no PostgreSQL server in /usr/lib/postgresql")
    return max(dirs, key=lambda d: int(d.split("/")[-2]))


def as_server_user():
    """The command prefix that runs a server program as the user postgres when
    this runs as root.  setpriv execs in place, so a kill reaches the program."""
    if os.geteuid() != 0:
        return []
    return ["setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups"]


def pg_start(root):
    """Starts a throwaway server with its data and socket in root; returns the
    environment that points the client programs at it."""
    bindir = pg_bin_dir()
    if os.geteuid() == 0:
        shutil.chown(root, "postgres", "postgres")
    data = os.path.join(root, "data")
    subprocess.run(as_server_user() + [os.path.join(bindir, "initdb"), "-D", data,
                   "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C",
                   "--no-sync"], check=True, capture_output=True)
    options = "-c listen_addresses='' -c unix_socket_directories='%s' -c fsync=off" % root
    subprocess.run(as_server_user() + [os.path.join(bindir, "pg_ctl"), "-D", data,
                   "-o", options, "-l", os.path.join(root, "log"), "-w", "start"],
                   check=True, capture_output=True)
    # UTF8 is what an interactive psql picks in a UTF-8 terminal; the load
    # commands must override it.
    env = dict(os.environ, PGHOST=root, PGUSER="postgres", PGCLIENTENCODING="UTF8",
               PATH=bindir + os.pathsep + os.environ["PATH"])
    env.pop("PGDATABASE", None)
    env.pop("PGPORT", None)
    return env


def pg_stop(root):
    data = os.path.join(root, "data")
    if not os.path.exists(os.path.join(data, "postmaster.pid")):
        return
    subprocess.run(as_server_user() + [os.path.join(pg_bin_dir(), "pg_ctl"), "-D", data,
                   "-m", "immediate", "-w", "stop"], capture_output=True)


def shell_ok(command, work, env):
    run = shell(command, work, env)
    assert run.returncode == 0 and not run.stderr, (command, run.stderr)


def pg_rows(work, env, db, select):
    run = subprocess.run(["psql", "-X", "-At", "-F", "|", "-d", db, "-c", select],
                         cwd=work, env=env, capture_output=True, check=True)
    return from_hex(run.stdout.decode())


def pg_count(work, env, db):
    run = subprocess.run(["psql", "-X", "-At", "-d", db, "-c", "SELECT count(*) FROM pages"],
                         cwd=work, env=env, capture_output=True, check=True)
    return int(run.stdout)


KEY_HEX = "encode(convert_to(key, 'SQL_ASCII'), 'hex')"


def test_postgres_text_stores_every_byte_but_nul(work, site, _, env):
    shell_ok(PG_CREATE_DB, work, env)
    shell_ok(PG_CREATE_TEXT, work, env)
    shell_ok(PG_LOAD_TEXT.format(tsv=site), work, env)
    rows = pg_rows(work, env, "pages", "SELECT %s, encode(convert_to(body, 'SQL_ASCII'), "
                   "'hex'), encode(convert_to(left(body, -7), 'SQL_ASCII'), 'hex') "
                   "FROM pages" % KEY_HEX)
    assert rows == sorted((k, b, b[:-len(MARKER)]) for k, b in expected_rows(PAGES)), rows


def test_postgres_text_refuses_a_file_with_nul(work, _, nul, env):
    shell_ok("psql -d pages -c 'TRUNCATE pages'", work, env)
    run = shell(PG_LOAD_TEXT.format(tsv=nul), work, env)
    assert run.returncode != 0, run
    assert b'invalid byte sequence for encoding "SQL_ASCII": 0x00' in run.stderr, run.stderr
    assert pg_count(work, env, "pages") == 0


def test_postgres_bytea_stores_every_byte(work, site, nul, env):
    shell_ok(PG_CREATE_RAW, work, env)
    shell_ok(PG_LOAD_RAW.format(tsv=site), work, env)
    shell_ok(PG_LOAD_RAW.format(tsv=nul), work, env)
    rows = pg_rows(work, env, "pages", "SELECT %s, encode(body, 'hex') FROM pages_raw"
                   % KEY_HEX)
    assert rows == expected_rows(PAGES + NUL_PAGES), rows


def test_postgres_utf8_database_refuses_other_bytes(work, site, _, env):
    shell_ok("createdb -E UTF8 --locale=C -T template0 pages_utf8", work, env)
    shell_ok("psql -d pages_utf8 -c 'CREATE TABLE pages (key text, body text)'", work, env)
    # Into a UTF8 database the load runs with the UTF8 client encoding, so
    # that the server checks every byte.
    load = PG_LOAD_TEXT.replace("-d pages", "-d pages_utf8").replace(
        "PGCLIENTENCODING=SQL_ASCII", "PGCLIENTENCODING=UTF8")
    run = shell(load.format(tsv=site), work, env)
    assert run.returncode != 0, run
    assert b'invalid byte sequence for encoding "UTF8"' in run.stderr, run.stderr
    assert pg_count(work, env, "pages_utf8") == 0


# --- MariaDB -------------------------------------------------------------------

def mariadb_start(root):
    """Starts a throwaway server with its data and socket in root; returns the
    server process and the environment that points the client at it (a
    ~/.my.cnf in root, read after the system's option files)."""
    data = os.path.join(root, "data")
    if os.geteuid() == 0:
        shutil.chown(root, "mysql", "mysql")
        as_user = ["setpriv", "--reuid=mysql", "--regid=mysql", "--init-groups"]
    else:
        as_user = ["setpriv"]
    subprocess.run(as_user + ["mariadb-install-db", "--no-defaults", "--datadir=" + data,
                   "--auth-root-authentication-method=normal", "--skip-test-db"],
                   check=True, capture_output=True)
    socket = os.path.join(root, "socket")
    # The server dies with this process, should the finally clause never run.
    server = subprocess.Popen(as_user + ["--pdeathsig=KILL", "mariadbd", "--no-defaults",
                              "--datadir=" + data, "--socket=" + socket, "--skip-networking",
                              "--pid-file=" + os.path.join(root, "pid"),
                              "--log-error=" + os.path.join(root, "log")],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    with open(os.path.join(root, ".my.cnf"), "w") as f:
        f.write("[client]\nsocket=%s\nuser=root\n" % socket)
    env = dict(os.environ, HOME=root)
    for key in ("MYSQL_HOST", "MYSQL_TCP_PORT", "MYSQL_UNIX_PORT", "MYSQL_PWD"):
        env.pop(key, None)
    for _ in range(600):
        if server.poll() is not None:
            raise RuntimeError("mariadbd ended with status %d" % server.returncode)
        if shell("mariadb -e 'SELECT 1'", root, env).returncode == 0:
            return server, env
        time.sleep(0.1)
    raise RuntimeError("mariadbd did not start")


def mariadb_stop(server):
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def mariadb_load(work, env, tsv, db="pages", load=MARIADB_LOAD):
    """Runs the load command of the docs on tsv; returns the client's run."""
    return subprocess.run(["mariadb", "--local-infile=1", db], cwd=work, env=env,
                          input=load.format(tsv=tsv).encode(), capture_output=True)


def mariadb_rows(work, env, db, select):
    run = subprocess.run(["mariadb", "-N", "-B", db, "-e", select], cwd=work, env=env,
                         capture_output=True, check=True)
    return from_hex(run.stdout.decode().replace("\t", "|"))


def test_mariadb_stores_every_byte(work, site, nul, _, env):
    shell_ok(MARIADB_CREATE_DB, work, env)
    shell_ok(MARIADB_CREATE, work, env)
    for tsv in (site, nul):
        run = mariadb_load(work, env, tsv)
        assert run.returncode == 0 and not run.stdout and not run.stderr, run
    rows = mariadb_rows(work, env, "pages", "SELECT hex(`key`), hex(body), "
                        "hex(LEFT(body, LENGTH(body) - 7)) FROM pages")
    want = expected_rows(PAGES + NUL_PAGES)
    assert rows == sorted((k, b, b[:-len(MARKER)]) for k, b in want), rows


def test_mariadb_text_columns_change_bytes(work, site, _, __, env):
    # Text columns in a utf8mb4 database, the file read in that character
    # set: the load succeeds with warnings, and what is not UTF-8 is changed.
    shell_ok("mariadb -e 'CREATE DATABASE pages_text CHARACTER SET utf8mb4'", work, env)
    shell_ok("mariadb pages_text -e 'CREATE TABLE pages (`key` TEXT, body MEDIUMTEXT)'",
             work, env)
    run = mariadb_load(work, env, site, "pages_text",
                       MARIADB_LOAD.replace(" CHARACTER SET binary", ""))
    assert run.returncode == 0 and b"Incorrect string value" in run.stdout, run
    rows = mariadb_rows(work, env, "pages_text",
                        "SELECT hex(`key`), hex(COALESCE(body, '')) FROM pages")
    assert len(rows) == len(PAGES) and rows != expected_rows(PAGES), rows


def test_mariadb_duplicate_keys(work, _, __, dup, env):
    with open(dup, "rb") as f:
        records = [line.split(b"\t") for line in f.read().split(b"\r\n")[:-1]]
    about = [body for key, body in records if key == b"/docs/about"]
    assert len(about) == 2, records
    distinct = sorted((key, body) for key, body in records if key != b"/docs/about")
    # (constraint, word between the file name and INTO, body kept, warning)
    for constraint in ("`key` VARBINARY(3072) PRIMARY KEY", "`key` VARBINARY(4095) NOT NULL UNIQUE"):
        for word, kept, warning in (("", about[0], True), ("IGNORE", about[0], True),
                                    ("REPLACE", about[1], False)):
            case = (constraint, word)
            shell_ok("mariadb pages -e 'DROP TABLE IF EXISTS pages; CREATE TABLE pages "
                  "(%s, body MEDIUMBLOB NOT NULL)'" % constraint, work, env)
            load = MARIADB_LOAD.replace("' INTO", "' %s INTO" % word) if word else MARIADB_LOAD
            run = mariadb_load(work, env, dup, load=load)
            assert run.returncode == 0 and not run.stderr, (case, run)
            assert (b"Warning\t1062\tDuplicate entry '/docs/about' for key" in run.stdout) \
                == warning, (case, run.stdout)
            rows = mariadb_rows(work, env, "pages", "SELECT hex(`key`), hex(body) FROM pages")
            assert rows == sorted(distinct + [(b"/docs/about", kept)]), (case, rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    program = shlex.split(parser.parse_args().program)
    program[0] = os.path.abspath(program[0]) if os.path.exists(program[0]) else program[0]
    # A terminated run still stops its server and removes its folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    passed = failed = 0

    def report(name, call):
        nonlocal passed, failed
        try:
            call()
            passed += 1
            print("ok     " + name)
        except Exception:
            failed += 1
            print("FAILED " + name)
            print(traceback.format_exc().rstrip())

    work = tempfile.mkdtemp(prefix="bodyskim-db-")
    server = tempfile.mkdtemp(prefix="bodyskim-pg-")
    mariadb_root = tempfile.mkdtemp(prefix="bodyskim-mariadb-")
    mariadb = []
    try:
        site = make_output(program, work, "site", PAGES)
        nul = make_output(program, work, "nul", NUL_PAGES)
        for test in (test_docs_show_these_commands,
                     test_sqlite_stores_every_byte_but_nul, test_sqlite_cuts_body_at_nul):
            report(test.__name__, lambda: test(work, site, nul))
        env = {}
        report("postgres_server_starts", lambda: env.update(pg_start(server)))
        if env:
            for test in (test_postgres_text_stores_every_byte_but_nul,
                         test_postgres_text_refuses_a_file_with_nul,
                         test_postgres_bytea_stores_every_byte,
                         test_postgres_utf8_database_refuses_other_bytes):
                report(test.__name__, lambda: test(work, site, nul, env))
        dup = make_output(program, work, "dup", DUP_PAGES)
        report("mariadb_server_starts", lambda: mariadb.extend(mariadb_start(mariadb_root)))
        if mariadb:
            for test in (test_mariadb_stores_every_byte, test_mariadb_text_columns_change_bytes,
                         test_mariadb_duplicate_keys):
                report(test.__name__, lambda: test(work, site, nul, dup, mariadb[1]))
    finally:
        if mariadb:
            mariadb_stop(mariadb[0])
        pg_stop(server)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(server, ignore_errors=True)
        shutil.rmtree(mariadb_root, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
