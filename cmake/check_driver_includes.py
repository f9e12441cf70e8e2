#!/usr/bin/env python3
"""Refuses any #include in the driver that does not resolve inside the allowed folders.

The driver is Windows kernel code. It may include its own headers and the platform's
Windows-shaped headers, nothing else: not the simulation, not the C++ standard library,
not Linux. A quoted include resolves against the including file's folder first and then the
allowed roots; an angle include resolves against the allowed roots only. A few compiler-provided
freestanding headers are accepted.
"""
import argparse
import os
import re
import sys

FREESTANDING = {"stddef.h", "stdarg.h", "stdint.h", "float.h", "limits.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c", ".inl")


def inside(path, roots):
    real = os.path.realpath(path)
    return any(real == r or real.startswith(r + os.sep) for r in roots)


def check_file(path, roots):
    problems = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, name = m.groups()
            if kind == "<" and name in FREESTANDING:
                continue
            candidates = []
            if kind == '"':
                candidates.append(os.path.join(os.path.dirname(path), name))
            candidates += [os.path.join(r, name) for r in roots]
            found = [c for c in candidates if os.path.isfile(c)]
            if not found:
                problems.append(f"{path}:{number}: '{name}' is not a driver or platform header")
            elif not inside(found[0], roots):
                problems.append(f"{path}:{number}: '{name}' resolves outside the driver and platform headers")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="folder whose sources are checked")
    parser.add_argument("--allow", action="append", required=True, help="folder that may be included")
    args = parser.parse_args()
    roots = [os.path.realpath(r) for r in args.allow]
    problems = []
    for folder, _, files in os.walk(args.root):
        for name in sorted(files):
            if name.endswith(SOURCE_EXT):
                problems += check_file(os.path.join(folder, name), roots)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
