#!/usr/bin/env python3
"""Generates the benchmark site trees, deterministically (fixed seed).

    python3 bench/generate.py DIR [pages|mid|large|wide|million|wine|pages2m|all]

pages   100,000 pages of 2 to 20 KB with CR LF line ends and tabs, in about
        2,000 folders up to 6 levels deep; about one in six without a body
large   200 pages of 1 to 8 MiB
wide    20,000 sibling folders with one small page each (wide20000), and the
        same with 2,000 (wide2000)
mid     20,000 pages of about 11 KB (2 to 20 KB), 25 to a folder, in 800
        folders of one level (pages20k)
million 1,000,000 empty files in one folder (folder1m), and the same in
        1,000 folders of 1,000 (folders1k)
wine    20,000 pages of 2 KB in 400 folders of 50 (wine20000), for bench/wine.py
pages2m 2,000,000 pages of 2 KB in 2,000 folders of 1,000 (pages2m), made only
        when named: about 8 GB of disk and 2 million inodes, and a run writes
        an output of about 4 GB

A tree that is already complete (its .complete marker exists) is kept.
"""

import os
import random
import sys

WORDS = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
         "incididunt ut labore et dolore magna aliqua enim ad minim veniam quis nostrud").split()


def paragraph(rng, size):
    parts, length = [], 0
    while length < size:
        line = "\t<p>" + " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 14))) + "</p>\r\n"
        parts.append(line)
        length += len(line)
    return "".join(parts)


def page(rng, size, with_body=True):
    head = "<html>\r\n<head><title>Page</title></head>\r\n"
    if not with_body:
        return (head + paragraph(rng, size - len(head)) + "</html>\r\n").encode()
    body = paragraph(rng, max(0, size - len(head) - 40))
    return (head + "<body class=main>\r\n" + body + "</body>\r\n</html>\r\n").encode()


def folders(rng, count, depth):
    """count folder paths, nested up to depth levels."""
    paths = [""]
    while len(paths) < count + 1:
        parent = rng.choice(paths)
        if parent.count("/") + 1 > depth:
            continue
        paths.append((parent + "/" if parent else "") + "d%d" % len(paths))
    return paths[1:]


def make_pages(root):
    rng = random.Random(20050225)
    dirs = folders(rng, 2000, 6)
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for i in range(100000):
        d = dirs[i % len(dirs)]
        name = "p%d.%s" % (i, rng.choice(("htm", "html", "php")))
        with open(os.path.join(root, d, name), "wb") as f:
            f.write(page(rng, rng.randint(2048, 20480), with_body=rng.randrange(6) != 0))


def make_mid(root):
    rng = random.Random(20000)
    for i in range(20000):
        d = os.path.join(root, "d%d" % (i // 25))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "p%d.html" % i), "wb") as f:
            f.write(page(rng, rng.randint(2048, 20480)))


def make_large(root):
    rng = random.Random(1)
    os.makedirs(root, exist_ok=True)
    for i in range(200):
        size = rng.randint(1 << 20, 8 << 20)
        # One block repeated keeps generation fast; the bytes still vary by page.
        block = page(rng, 64 * 1024)[:-len(b"</body>\r\n</html>\r\n")]
        start = b"<html>\r\n<body>\r\n"
        data = start + block * ((size - len(start)) // len(block) + 1)
        data = data[:size - 9] + b"</body>\r\n"
        with open(os.path.join(root, "big%d.html" % i), "wb") as f:
            f.write(data)


def make_wide(root, count):
    rng = random.Random(count)
    for i in range(count):
        d = os.path.join(root, "f%d" % i)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "index.html"), "wb") as f:
            f.write(page(rng, 2048))


def make_folders(root, folders, pages):
    rng = random.Random(folders * pages)
    for i in range(folders):
        d = os.path.join(root, "d%d" % i)
        os.makedirs(d, exist_ok=True)
        for j in range(pages):
            with open(os.path.join(d, "p%d.htm" % j), "wb") as f:
                f.write(page(rng, 2048))


def make_many(root, folders, pages):
    """Like make_folders, but each page is one of 1,000 made once, so that
    millions of pages are written in minutes."""
    rng = random.Random(folders * pages)
    pool = [page(rng, 2048) for _ in range(1000)]
    for i in range(folders):
        d = os.path.join(root, "d%d" % i)
        os.makedirs(d, exist_ok=True)
        for j in range(pages):
            fd = os.open(os.path.join(d, "p%d.htm" % j), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, pool[(i * pages + j) % len(pool)])
            os.close(fd)


def make_empty(root, folders, files):
    for i in range(folders):
        d = os.path.join(root, "d%d" % i) if folders > 1 else root
        os.makedirs(d, exist_ok=True)
        for j in range(files):
            os.close(os.open(os.path.join(d, "f%d" % j), os.O_WRONLY | os.O_CREAT, 0o644))


def ensure(root, make, *args):
    marker = os.path.join(root, ".complete")
    if os.path.exists(marker):
        return
    make(root, *args)
    open(marker, "w").close()


def main():
    base = sys.argv[1]
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    if which in ("pages", "all"):
        ensure(os.path.join(base, "pages"), make_pages)
    if which in ("mid", "all"):
        ensure(os.path.join(base, "pages20k"), make_mid)
    if which in ("large", "all"):
        ensure(os.path.join(base, "large"), make_large)
    if which in ("wide", "all"):
        ensure(os.path.join(base, "wide2000"), make_wide, 2000)
        ensure(os.path.join(base, "wide20000"), make_wide, 20000)
    if which == "wine":
        ensure(os.path.join(base, "wine20000"), make_folders, 400, 50)
    if which == "pages2m":
        ensure(os.path.join(base, "pages2m"), make_many, 2000, 1000)
    if which in ("million", "all"):
        ensure(os.path.join(base, "folder1m"), make_empty, 1, 1000000)
        ensure(os.path.join(base, "folders1k"), make_empty, 1000, 1000)


if __name__ == "__main__":
    main()
