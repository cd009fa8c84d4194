#!/usr/bin/env python3
"""Loads bodyskim's output into SQLite, PostgreSQL and MariaDB, and reads it in
Python, with the commands of docs/import.md, and checks the stored rows byte for
byte against the pages.

    python3 tests/db/test_import.py --program build/bodyskim

--program is a command prefix, as for tests/run_e2e.py.  Needs the sqlite3
shell, the PostgreSQL and MariaDB server programs and pandas (Debian's sqlite3,
postgresql, mariadb-server and python3-pandas packages; the Python snippets run
under Debian's /usr/bin/python3 when this interpreter has no pandas).  Each server is started here, in a
temporary folder, on a Unix socket in that folder and no TCP port, as the user
postgres or mysql when this runs as root (neither runs as root), and is stopped
at the end whatever happens.
The last line is "N passed, M failed"; the exit status is 1 when any failed.
"""

import argparse
import ast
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
# The same as one command line, the manual page's example.
SQLITE_IMPORT_LINE = ("sqlite3 -bail pages.db 'CREATE TABLE pages (key TEXT, body TEXT);'"
                      " '.mode tabs' '.import out.tsv pages'")
# Keep the first or the last row of each key: {word} is IGNORE or REPLACE.
SQLITE_KEEP = """\
CREATE TABLE staging (key TEXT, body TEXT);
.mode tabs
.import {tsv} staging
CREATE TABLE pages (key TEXT PRIMARY KEY, body TEXT);
INSERT OR {word} INTO pages SELECT key, body FROM staging ORDER BY rowid;
DROP TABLE staging;
"""
SQLITE_FTS = """\
DROP TABLE IF EXISTS pages_fts;
CREATE VIRTUAL TABLE pages_fts USING fts5(key UNINDEXED, body);
INSERT INTO pages_fts (key, body) SELECT key, body FROM pages;
"""
SQLITE_FTS_QUERY = ("sqlite3 pages.db \"SELECT key FROM pages_fts"
                    " WHERE pages_fts MATCH '{word}' ORDER BY rank\"")
# A phrase in the query, its double quotes escaped for the shell.
SQLITE_FTS_PHRASE = '\\"utf-8\\"'
PG_CREATE_DB = "createdb -E SQL_ASCII --locale=C -T template0 pages"
PG_CREATE_TEXT = "psql -d pages -c 'CREATE TABLE IF NOT EXISTS pages (key text, body text)'"
# Each load empties its table in the same transaction.
PG_LOAD_TEXT = (r"LC_ALL=C sed 's/\\/\\\\/g; s/\x00/\\000/g' {tsv}"
                r" | PGCLIENTENCODING=SQL_ASCII psql -v ON_ERROR_STOP=1 -1 -d pages"
                r" -c 'TRUNCATE pages' -c '\copy pages (key, body) from pstdin'")
PG_CREATE_RAW = "psql -d pages -c 'CREATE TABLE IF NOT EXISTS pages_raw (key text, body bytea)'"
PG_LOAD_RAW = (r"LC_ALL=C sed 's/\\/\\\\/g; s/\t/\n/; h; s/.*\n//;"
               r" s/\\/\\\\/g; s/\x00/\\\\000/g; x; s/\n.*//; G; s/\n/\t/' {tsv}"
               r" | PGCLIENTENCODING=SQL_ASCII psql -v ON_ERROR_STOP=1 -1 -d pages"
               r" -c 'TRUNCATE pages_raw' -c '\copy pages_raw (key, body) from pstdin'")
PG_CREATE_STAGING = ("psql -d pages -c 'CREATE TABLE IF NOT EXISTS staging"
                     " (n bigserial, key text, body text)'")
PG_LOAD_STAGING = PG_LOAD_TEXT.replace("TRUNCATE pages", "TRUNCATE staging").replace(
    r"\copy pages", r"\copy staging")
PG_KEEP_COMMAND = "psql -v ON_ERROR_STOP=1 -d pages <<'EOF'"
PG_KEEP = """\
BEGIN;
DROP TABLE IF EXISTS pages_unique;
CREATE TABLE pages_unique (key text NOT NULL, body text);
CREATE UNIQUE INDEX ON pages_unique (md5(key));
{insert}
DROP TABLE staging;
COMMIT;
"""
PG_KEEP_FIRST = """\
INSERT INTO pages_unique SELECT key, body FROM staging ORDER BY n
  ON CONFLICT (md5(key)) DO NOTHING;"""
PG_KEEP_LAST = """\
INSERT INTO pages_unique SELECT DISTINCT ON (key) key, body FROM staging ORDER BY key, n DESC
  ON CONFLICT (md5(key)) DO UPDATE SET body = excluded.body;"""
MARIADB_CREATE_DB = "mariadb -e 'CREATE DATABASE IF NOT EXISTS pages'"
MARIADB_CREATE = ("mariadb pages -e 'CREATE TABLE IF NOT EXISTS pages"
                  " (`key` MEDIUMBLOB NOT NULL, body MEDIUMBLOB NOT NULL)'")
MARIADB_UNIQUE_KEY = "`key` MEDIUMBLOB NOT NULL UNIQUE"
MARIADB_LOAD = """\
BEGIN;
DELETE FROM pages;
LOAD DATA LOCAL INFILE '{tsv}' INTO TABLE pages CHARACTER SET binary
  FIELDS TERMINATED BY '\\t' ENCLOSED BY '' ESCAPED BY ''
  LINES TERMINATED BY '\\r\\n' (`key`, body);
SHOW WARNINGS;
COMMIT;
"""
MARIADB_LOAD_COMMAND = "mariadb --local-infile=1 pages <<'EOF'"
PY_CSV = """\
import csv
csv.field_size_limit(2**31 - 1)
with open("out.tsv", encoding="latin-1", newline="") as f:
    records = [(key.encode("latin-1"), body.encode("latin-1"))
               for key, body in csv.reader(f, delimiter="\\t", quoting=csv.QUOTE_NONE)]
"""
PY_PANDAS = """\
import csv, pandas
csv.field_size_limit(2**31 - 1)
pages = pandas.read_csv("out.tsv", sep="\\t", quoting=csv.QUOTE_NONE, header=None,
                        names=["key", "body"], dtype=str, keep_default_na=False,
                        encoding="latin-1", engine="python")
"""
PY_PANDAS_BYTES = 'pages["key"].str.encode("latin-1")'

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
    (b"fts.htm", b"<body><p>Set charset=utf-8 for asyncio.TaskGroup</p></body>", b"/fts"),
]
NUL_PAGES = [
    (b"plain.htm", b"<body>plain</body>", b"/plain"),
    (b"nul.htm", b"<body>a\x00b\x00</body>", b"/nul"),
]
# Keys that a binary column keeps apart and a text column's collation would
# not: letter case and a trailing blank.  about.htm and about.html share a key,
# and so do two pages 20 folders of 250 bytes deep, whose key of over 5,000
# bytes no btree index entry holds.
DEEP = b"/".join([b"d" * 250] * 20)
DUP_PAGES = [
    (b"docs/about.htm", b"<body>htm</body>", b"/docs/about"),
    (b"docs/about.html", b"<body>html</body>", b"/docs/about"),
    (b"docs/About.htm", b"<body>upper</body>", b"/docs/About"),
    (b"docs/about .htm", b"<body>blank</body>", b"/docs/about "),
    (DEEP + b"/long.htm", b"<body>long htm</body>", b"/" + DEEP + b"/long"),
    (DEEP + b"/long.html", b"<body>long html</body>", b"/" + DEEP + b"/long"),
]
assert len(DUP_PAGES[-1][2]) > 5000
# Every byte value in one body, over the 131,072 bytes of Python's csv limit.
BIG_PAGES = [(b"all.htm", b"<body>" + bytes(range(256)) * 600 + b"</body>", b"/all")]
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


def write_page(root, rel, page):
    """Writes root/rel folder by folder, so that rel may be longer than the
    longest path the system opens."""
    folder = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        *folders, name = rel.split(b"/")
        for part in folders:
            try:
                os.mkdir(part, dir_fd=folder)
            except FileExistsError:
                pass
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = inner
        with open(name, "wb", opener=lambda n, flags: os.open(n, flags, dir_fd=folder)) as f:
            f.write(page)
    finally:
        os.close(folder)


def make_output(program, work, name, pages):
    """Builds the tree `name` in `work`, runs the program on it and returns
    the path of the output file."""
    os.makedirs(os.path.join(work, name), exist_ok=True)
    for rel, page, _ in pages:
        write_page(os.path.join(os.fsencode(work), name.encode()), rel, page)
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


def records_of(tsv):
    """The (key, body) pairs of an output file, in the order of the file."""
    with open(tsv, "rb") as f:
        return [tuple(line.split(b"\t", 1)) for line in f.read().split(b"\r\n")[:-1]]


def kept_rows(records, last):
    """One row per key: the first or the last of the file."""
    rows = {}
    for key, body in records:
        if last or key not in rows:
            rows[key] = body
    return sorted(rows.items())


def guide_lines():
    """The lines of docs/import.md, each with whether it is in a fenced
    command block."""
    doc = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "docs", "import.md")
    with open(doc) as f:
        lines = f.read().splitlines()
    fenced, inside = [], False
    for line in lines:
        fence = line.startswith("```")
        inside = inside != fence
        fenced.append(inside and not fence)
    assert not inside, "a command block is not closed"
    return lines, fenced


def test_docs_show_these_commands(*_):
    lines, fenced = guide_lines()

    def shows(block):
        block = block.splitlines()
        starts = [i for i, l in enumerate(lines) if l == block[0] and fenced[i]]
        assert any(lines[i:i + len(block)] == block and all(fenced[i:i + len(block)])
                   for i in starts), block

    shows("sqlite3 -bail pages.db <<'EOF'\n" + SQLITE_IMPORT.format(tsv="out.tsv") + "EOF")
    for word in ("IGNORE", "REPLACE"):
        shows("sqlite3 -bail pages.db <<'EOF'\n" +
              SQLITE_KEEP.format(tsv="out.tsv", word=word) + "EOF")
    shows("sqlite3 -bail pages.db <<'EOF'\n" + SQLITE_FTS + "EOF")
    for word in ("about", SQLITE_FTS_PHRASE):
        shows(SQLITE_FTS_QUERY.format(word=word))
    for command in (PG_CREATE_DB, PG_CREATE_TEXT, PG_LOAD_TEXT, PG_CREATE_RAW, PG_LOAD_RAW,
                    PG_CREATE_STAGING + "\n" + PG_LOAD_STAGING,
                    MARIADB_CREATE_DB, MARIADB_CREATE, PY_CSV, PY_PANDAS):
        shows(command.format(tsv="out.tsv"))
    for insert in (PG_KEEP_FIRST, PG_KEEP_LAST):
        shows(PG_KEEP_COMMAND + "\n" + PG_KEEP.format(insert=insert) + "EOF")
    shows(MARIADB_LOAD_COMMAND + "\n" + MARIADB_LOAD.format(tsv="out.tsv") + "EOF")
    text = "\n".join(lines)
    for phrase in (MARIADB_UNIQUE_KEY, PY_PANDAS_BYTES):
        assert phrase in text, phrase
    man = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "docs", "bodyskim.1.in")
    with open(man) as f:
        assert SQLITE_IMPORT_LINE.replace("-", "\\-") in f.read().splitlines()


def test_docs_blocks_paste_whole(*_):
    # Copied from the plain text (zless of the installed guide), a block must
    # work as it stands: no block indented as a whole, and every
    # here-document's end at the left margin, where the shell looks for it.
    lines, fenced = guide_lines()
    indented = [l for l, f in zip(lines, fenced) if not f and l.startswith("    ")]
    assert not indented, indented
    ends = [l for l in lines if l.strip() == "EOF"]
    assert ends and all(l == "EOF" for l in ends), ends
    opened = sum(l.endswith("<<'EOF'") for l, f in zip(lines, fenced) if f)
    assert opened == len(ends), (opened, len(ends))


def in_file(command, tsv):
    """A command of the guide with its out.tsv replaced by tsv."""
    return command.replace("out.tsv", tsv)


def python_with(module):
    """An interpreter that has module: this one, or Debian's, where Debian's
    python3-pandas puts pandas."""
    for python in (sys.executable, "/usr/bin/python3"):
        if subprocess.run([python, "-c", "import " + module], capture_output=True).returncode == 0:
            return python
    raise RuntimeError("no Python here has " + module)


def test_python_readers(work, every):
    # Each snippet as the guide has it, then a line that prints what it read.
    for snippet, module, show in (
            (PY_CSV, "csv", "records"),
            (PY_PANDAS, "pandas",
             "list(zip(%s, %s))" % (PY_PANDAS_BYTES, PY_PANDAS_BYTES.replace("key", "body")))):
        script = in_file(snippet, every) + "import sys\nsys.stdout.write(repr(%s))\n" % show
        run = subprocess.run([python_with(module), "-"], cwd=work, input=script.encode(),
                             capture_output=True)
        assert run.returncode == 0 and not run.stderr, (module, run.stderr)
        records = ast.literal_eval(run.stdout.decode())
        assert records == records_of(every), module
        assert sorted(records) == expected_rows(PAGES + NUL_PAGES + BIG_PAGES), module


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
    # Run again, the recipe stops at its first line and adds no row.
    again = subprocess.run(["sqlite3", "-bail", "site.db"], cwd=work,
                           input=SQLITE_IMPORT.format(tsv=site).encode(), capture_output=True)
    assert again.returncode == 1 and again.stderr.startswith(
        b"Parse error near line 1: table pages already exists"), again
    assert sqlite_rows(work, "site.db", "SELECT hex(key), hex(body) FROM pages") == rows
    # The one-line form loads the same rows.
    shell_ok(in_file(SQLITE_IMPORT_LINE, site).replace("pages.db", "line.db"), work, None)
    assert sqlite_rows(work, "line.db", "SELECT hex(key), hex(body) FROM pages") == rows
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


def sqlite_script(work, db, script):
    return subprocess.run(["sqlite3", "-bail", db], cwd=work, input=script.encode(),
                          capture_output=True)


def test_sqlite_duplicate_exit_status(work, dup):
    # Into a table with a primary key, .import skips every later row of a key
    # with a message and goes on; its status is 1 only when the file's last
    # line is one of them.
    records = records_of(dup)
    unique = next(r for r in records[1:] if [k for k, _ in records].count(r[0]) == 1)
    with_key = SQLITE_IMPORT.replace("key TEXT,", "key TEXT PRIMARY KEY,")
    for name, lines, status in (("dup-last.tsv", records + [records[0]], 1),
                                ("dup-inside.tsv", [r for r in records if r != unique]
                                 + [records[0], unique], 0)):
        with open(os.path.join(work, name), "wb") as f:
            f.write(b"".join(key + b"\t" + body + b"\r\n" for key, body in lines))
        db = name + ".db"
        run = sqlite_script(work, db, with_key.format(tsv=name))
        skipped = [n for n, (key, _) in enumerate(lines, 1) if key in [k for k, _ in lines[:n - 1]]]
        assert run.returncode == status and run.stderr == b"".join(
            b"%s:%d: INSERT failed: UNIQUE constraint failed: pages.key\n" % (name.encode(), n)
            for n in skipped), (name, run)
        rows = sqlite_rows(work, db, "SELECT hex(key), hex(body) FROM pages")
        assert rows == kept_rows(lines, last=False), (name, rows)


def test_sqlite_keep_first_and_last(work, dup):
    for word, last in (("IGNORE", False), ("REPLACE", True)):
        db = "keep-%s.db" % word
        run = sqlite_script(work, db, SQLITE_KEEP.format(tsv=dup, word=word))
        assert run.returncode == 0 and not run.stderr, (word, run)
        rows = sqlite_rows(work, db, "SELECT hex(key), hex(body) FROM pages")
        assert rows == kept_rows(records_of(dup), last), (word, rows)
        tables = subprocess.run(["sqlite3", db, ".tables"], cwd=work, capture_output=True)
        assert tables.stdout.split() == [b"pages"], tables


def test_sqlite_full_text_search(work, site):
    # On the database that the plain recipe made of the site's pages; made
    # twice, as after a new import.
    for _ in range(2):
        run = sqlite_script(work, "site.db", SQLITE_FTS)
        assert run.returncode == 0 and not run.stderr, run
    # (query, keys found, or the error for a word that needs quoting)
    for word, keys in (("about", [b"/docs/about", b"/docs/about"]),
                       # The markup is indexed too: every body begins with it.
                       ("body", sorted(key for _, _, key in PAGES)),
                       (SQLITE_FTS_PHRASE, [b"/fts"]),
                       ('\\"asyncio.TaskGroup\\"', [b"/fts"]),
                       ('\\"p set\\"', [b"/fts"]),
                       ("utf-8", b"Error: stepping, no such column: 8\n"),
                       ("asyncio.TaskGroup", b'Error: stepping, fts5: syntax error near "."\n')):
        query = shell(SQLITE_FTS_QUERY.replace("pages.db", "site.db").format(word=word), work)
        if isinstance(keys, bytes):
            assert query.returncode == 1 and query.stderr == keys, (word, query)
            continue
        assert query.returncode == 0 and not query.stderr, query
        assert sorted(query.stdout.splitlines()) == keys, (word, query.stdout)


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
    """Runs command; it must succeed with no message but psql's notices (a
    table that IF EXISTS or IF NOT EXISTS finds or not)."""
    run = shell(command, work, env)
    messages = [l for l in run.stderr.splitlines() if not l.startswith(b"NOTICE:  ")]
    assert run.returncode == 0 and not messages, (command, run.stderr)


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
    # Twice, as after a new run: the second load replaces the rows.
    for _ in range(2):
        shell_ok(PG_CREATE_TEXT, work, env)
        shell_ok(PG_LOAD_TEXT.format(tsv=site), work, env)
    rows = pg_rows(work, env, "pages", "SELECT %s, encode(convert_to(body, 'SQL_ASCII'), "
                   "'hex'), encode(convert_to(left(body, -7), 'SQL_ASCII'), 'hex') "
                   "FROM pages" % KEY_HEX)
    assert rows == sorted((k, b, b[:-len(MARKER)]) for k, b in expected_rows(PAGES)), rows


def test_postgres_text_refuses_a_file_with_nul(work, _, nul, env):
    # After the site's load: the refused file loads no row, and the rows of
    # the load before stay.
    run = shell(PG_LOAD_TEXT.format(tsv=nul), work, env)
    assert run.returncode != 0, run
    assert b'invalid byte sequence for encoding "SQL_ASCII": 0x00' in run.stderr, run.stderr
    assert pg_count(work, env, "pages") == len(PAGES)


def test_postgres_bytea_stores_every_byte(work, site, nul, env):
    # Each load replaces the rows of the one before.
    for tsv, pages in ((nul, NUL_PAGES), (site, PAGES)):
        shell_ok(PG_CREATE_RAW, work, env)
        shell_ok(PG_LOAD_RAW.format(tsv=tsv), work, env)
        rows = pg_rows(work, env, "pages", "SELECT %s, encode(body, 'hex') FROM pages_raw"
                       % KEY_HEX)
        assert rows == expected_rows(pages), rows
    # The body of a UTF-8 page as text.
    run = subprocess.run(["psql", "-X", "-At", "-d", "pages", "-c", "SELECT convert_from(body, "
                          "'UTF8') FROM pages_raw WHERE key = '/docs/about' ORDER BY 1"],
                         cwd=work, env=env, capture_output=True, check=True)
    assert run.stdout == b"<body>about, first</body>\n<body>about, second</body>\n", run.stdout


def test_postgres_utf8_database_refuses_other_bytes(work, site, _, env):
    shell_ok("createdb -E UTF8 --locale=C -T template0 pages_utf8", work, env)
    shell_ok(PG_CREATE_TEXT.replace("-d pages", "-d pages_utf8"), work, env)
    # Into a UTF8 database the load runs with the UTF8 client encoding, so
    # that the server checks every byte.
    load = PG_LOAD_TEXT.replace("-d pages", "-d pages_utf8").replace(
        "PGCLIENTENCODING=SQL_ASCII", "PGCLIENTENCODING=UTF8")
    run = shell(load.format(tsv=site), work, env)
    assert run.returncode != 0, run
    assert b'invalid byte sequence for encoding "UTF8"' in run.stderr, run.stderr
    assert pg_count(work, env, "pages_utf8") == 0


def test_postgres_keep_first_and_last(work, dup, env):
    def keep(db, insert):
        # As pasted: the here-document and all.
        return shell(PG_KEEP_COMMAND.replace("-d pages", "-d " + db) + "\n" +
                     PG_KEEP.format(insert=insert) + "EOF\n", work, env)

    def stored(db):
        return pg_rows(work, env, db, "SELECT %s, encode(convert_to(body, 'SQL_ASCII'),"
                       " 'hex') FROM pages_unique" % KEY_HEX)

    for insert, other, last in ((PG_KEEP_FIRST, PG_KEEP_LAST, False),
                                (PG_KEEP_LAST, PG_KEEP_FIRST, True)):
        db = "pages_last" if last else "pages_first"
        shell_ok(PG_CREATE_DB.replace(" pages", " " + db), work, env)
        # The staging commands and the recipe, twice, as after a new run.
        for _ in range(2):
            for command in (PG_CREATE_STAGING, PG_LOAD_STAGING.format(tsv=dup)):
                shell_ok(command.replace("-d pages", "-d " + db), work, env)
            shell_ok(PG_KEEP_COMMAND.replace("-d pages", "-d " + db) + "\n" +
                     PG_KEEP.format(insert=insert) + "EOF\n", work, env)
            assert stored(db) == kept_rows(records_of(dup), last), (db, stored(db))
        # The other recipe pasted after it finds no staging table and
        # changes nothing.
        run = keep(db, other)
        assert run.returncode != 0 and b'relation "staging" does not exist' in run.stderr, run
        assert stored(db) == kept_rows(records_of(dup), last), (db, stored(db))
    # A later load into the table keeps the last row the same way.
    shell_ok(PG_CREATE_STAGING.replace("-d pages", "-d pages_last"), work, env)
    shell_ok(PG_LOAD_STAGING.replace("-d pages", "-d pages_last").format(tsv=dup), work, env)
    run = subprocess.run(["psql", "-X", "-v", "ON_ERROR_STOP=1", "-d", "pages_last", "-c",
                          "UPDATE staging SET body = body || 'x'", "-c", PG_KEEP_LAST],
                         cwd=work, env=env, capture_output=True)
    assert run.returncode == 0, run
    rows = pg_rows(work, env, "pages_last", "SELECT %s, encode(convert_to(body, 'SQL_ASCII'),"
                   " 'hex') FROM pages_unique" % KEY_HEX)
    assert rows == [(k, b + b"x") for k, b in kept_rows(records_of(dup), True)], rows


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
    # A temporary folder of its own: the set-up's temporary tables in a /tmp
    # shared with another suite running beside this one were seen to go.
    tmp = os.path.join(root, "tmp")
    os.mkdir(tmp)
    if os.geteuid() == 0:
        shutil.chown(tmp, "mysql", "mysql")
    server_env = dict(os.environ, TMPDIR=tmp)
    made = subprocess.run(as_user + ["mariadb-install-db", "--no-defaults", "--datadir=" + data,
                          "--auth-root-authentication-method=normal", "--skip-test-db"],
                          capture_output=True, env=server_env)
    if made.returncode != 0:
        raise RuntimeError("mariadb-install-db ended with status %d: %r"
                           % (made.returncode, (made.stdout + made.stderr)[-2000:]))
    socket = os.path.join(root, "socket")
    # The server dies with this process, should the finally clause never run.
    server = subprocess.Popen(as_user + ["--pdeathsig=KILL", "mariadbd", "--no-defaults",
                              "--datadir=" + data, "--socket=" + socket, "--skip-networking",
                              "--pid-file=" + os.path.join(root, "pid"),
                              "--log-error=" + os.path.join(root, "log"), "--tmpdir=" + tmp],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=server_env)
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


def test_mariadb_stores_every_byte(work, site, nul, dup, env):
    # The whole recipe for each file: each load replaces the rows of the one
    # before, the same file twice included.  The duplicate keys' tree holds a
    # key of over 5,000 bytes, kept whole.
    for tsv, pages in ((site, PAGES), (nul, NUL_PAGES), (dup, DUP_PAGES), (dup, DUP_PAGES)):
        shell_ok(MARIADB_CREATE_DB, work, env)
        shell_ok(MARIADB_CREATE, work, env)
        run = mariadb_load(work, env, tsv)
        assert run.returncode == 0 and not run.stdout and not run.stderr, run
        rows = mariadb_rows(work, env, "pages", "SELECT hex(`key`), hex(body), "
                            "hex(LEFT(body, LENGTH(body) - 7)) FROM pages")
        assert rows == sorted((k, b, b[:-len(MARKER)]) for k, b in expected_rows(pages)), rows
    # A load that fails leaves the rows of the one before.
    run = mariadb_load(work, env, "missing.tsv")
    assert run.returncode == 1 and b"File 'missing.tsv' not found" in run.stderr, run
    assert len(mariadb_rows(work, env, "pages", "SELECT hex(`key`) FROM pages")) == len(DUP_PAGES)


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
    records = records_of(dup)
    # (word between the file name and INTO, last row kept, warning)
    for word, last, warning in (("", False, True), ("IGNORE", False, True),
                                ("REPLACE", True, False)):
        shell_ok("mariadb pages -e 'DROP TABLE IF EXISTS pages; CREATE TABLE pages "
                 "(%s, body MEDIUMBLOB NOT NULL)'" % MARIADB_UNIQUE_KEY, work, env)
        load = MARIADB_LOAD.replace("' INTO", "' %s INTO" % word) if word else MARIADB_LOAD
        run = mariadb_load(work, env, dup, load=load)
        assert run.returncode == 0 and not run.stderr, (word, run)
        # One warning per row skipped, none for a key cut.
        assert run.stdout.count(b"Warning\t1062\tDuplicate entry ") == (2 if warning else 0) \
            and (b"Duplicate entry '/docs/about' for key" in run.stdout) == warning \
            and b"1265" not in run.stdout, (word, run.stdout)
        rows = mariadb_rows(work, env, "pages", "SELECT hex(`key`), hex(body) FROM pages")
        assert rows == kept_rows(records, last), (word, rows)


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
        dup = make_output(program, work, "dup", DUP_PAGES)
        every = make_output(program, work, "every", PAGES + NUL_PAGES + BIG_PAGES)
        for test in (test_docs_show_these_commands, test_docs_blocks_paste_whole,
                     test_sqlite_stores_every_byte_but_nul, test_sqlite_cuts_body_at_nul):
            report(test.__name__, lambda: test(work, site, nul))
        report("test_sqlite_duplicate_exit_status",
               lambda: test_sqlite_duplicate_exit_status(work, dup))
        report("test_sqlite_keep_first_and_last",
               lambda: test_sqlite_keep_first_and_last(work, dup))
        report("test_sqlite_full_text_search", lambda: test_sqlite_full_text_search(work, site))
        report("test_python_readers", lambda: test_python_readers(work, every))
        env = {}
        report("postgres_server_starts", lambda: env.update(pg_start(server)))
        if env:
            for test in (test_postgres_text_stores_every_byte_but_nul,
                         test_postgres_text_refuses_a_file_with_nul,
                         test_postgres_bytea_stores_every_byte,
                         test_postgres_utf8_database_refuses_other_bytes):
                report(test.__name__, lambda: test(work, site, nul, env))
            report("test_postgres_keep_first_and_last",
                   lambda: test_postgres_keep_first_and_last(work, dup, env))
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
