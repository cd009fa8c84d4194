#!/usr/bin/env python3
"""The same job in plain Python, with buffered output: what a user would write
instead.  python3 bench/skim.py START OUTPUT"""

import os
import re
import sys

OPEN = re.compile(rb"<body", re.IGNORECASE)
CLOSE = re.compile(rb"</body", re.IGNORECASE)
LIMIT = 4194304


def main():
    start, output = sys.argv[1], sys.argv[2]
    base = start.rstrip("/") + "/"
    with open(output, "wb") as out:
        for folder, dirs, files in os.walk(start):
            for name in files:
                path = os.path.join(folder, name)
                try:
                    with open(path, "rb") as f:
                        text = f.read(LIMIT + 1)
                except OSError:
                    continue
                whole = len(text) <= LIMIT
                text = text[:LIMIT]
                opening = OPEN.search(text)
                if not opening:
                    continue
                closing = CLOSE.search(text, opening.start())
                if closing:
                    body = text[opening.start():closing.start()]
                elif whole:
                    body = text[opening.start():]
                else:
                    continue
                body = body.replace(b"\t", b" ").replace(b"\r\n", b" ")
                body = body.replace(b"\r", b" ").replace(b"\n", b" ")
                key = "/" + os.path.relpath(path, base)
                stem, dot, ext = key.rpartition(".")
                if dot and "/" not in ext and not stem.endswith("/"):
                    key = stem
                out.write(key.encode() + b"\t" + body + b"</body>\r\n")


if __name__ == "__main__":
    main()
