#!/usr/bin/env python3
"""Writes cmake/code_order.txt: the functions a fresh process runs to open a
database and hand out its first statement's first row, one symbol a line, in
the order the profiles list them.

The linker lays these functions out first and together (qv_lay_out_code in
cmake/QvTargets.cmake), so that a fresh process faults in few pages of code
before its first row. The list is a hint only: a function it names that no
longer exists is passed over, and one it misses is laid out after the listed
ones, so a stale list costs speed, never correctness.

Usage: scripts/make_code_order.py BUILD_FOLDER [--rows N] [--scratch DIR]

BUILD_FOLDER is an optimised build holding the programs (quorvandel and
quorvandel-shell). Each program runs under valgrind's callgrind, which sees
every function that runs; only the programs' own functions are kept.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "cmake" / "code_order.txt"

MAKE_TABLE = (
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c TEXT); "
    "INSERT INTO t SELECT value, value % 1000, printf('row-%08d-padding-text', value) FROM "
    "(WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < {rows}) "
    "SELECT value FROM n); CREATE INDEX tb ON t(b);"
)


def defined_functions(program):
    """The names of the functions the program defines itself."""
    out = subprocess.run(["nm", "--defined-only", str(program)], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTW":
            names.add(parts[2])
    return names


def functions_run(program, args, stdin_text, scratch):
    """The functions that ran, in the order callgrind's profile lists them."""
    profile = scratch / "callgrind.out"
    if profile.exists():
        profile.unlink()
    subprocess.run(
        ["valgrind", "--tool=callgrind", "--demangle=no", "--compress-strings=no", "--dump-instr=no",
         "--callgrind-out-file=" + str(profile), str(program)] + args,
        input=stdin_text, check=True, capture_output=True, text=True)
    names = []
    with open(profile, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("fn="):
                names.append(line[3:].strip())
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--scratch", type=pathlib.Path, default=pathlib.Path("/var/tmp"))
    opts = parser.parse_args()

    if shutil.which("valgrind") is None:
        sys.exit("make_code_order.py: valgrind is needed")
    programs = opts.build / "programs"
    main_program = programs / "quorvandel" / "quorvandel"
    shell = programs / "quorvandel-shell" / "quorvandel-shell"
    if not shell.exists():
        shell = programs / "quorvandel" / "quorvandel-shell"
    for program in (main_program, shell):
        if not program.exists():
            sys.exit(f"make_code_order.py: {program} is not built")

    ours = defined_functions(main_program) | defined_functions(shell)
    with tempfile.TemporaryDirectory(prefix="qv-code-order-", dir=opts.scratch) as scratch_name:
        scratch = pathlib.Path(scratch_name)
        db = scratch / "rows.tvb"
        subprocess.run([str(main_program), "--db", str(db), "batch", MAKE_TABLE.format(rows=opts.rows)],
                       check=True, capture_output=True)
        runs = [
            # First, a connection's second statement the way an embedding
            # program runs one (prepared, then stepped to its first row from a
            # run of its own): a statement after the first reuses the
            # connection's scratch, a path the one-statement runs below miss.
            # Listed first, its functions lie together at the front.
            (shell, [str(db)], "SELECT 1;\nSELECT a, b, c FROM t;\n"),
            (main_program, ["--db", str(db), "query", "SELECT 1"], None),
            (main_program, ["--db", str(db), "query", "SELECT * FROM t LIMIT 1"], None),
            (main_program, ["--db", str(db), "query", "SELECT * FROM t WHERE b = 7 LIMIT 1"], None),
            (shell, [str(db)], "SELECT * FROM t LIMIT 1;\n"),
            # A scan with no limit hands its rows out from a run of its own.
            (shell, [str(db)], "SELECT * FROM t;\n"),
        ]
        order = []
        seen = set()
        for program, args, stdin_text in runs:
            for name in functions_run(program, args, stdin_text, scratch):
                if name in ours and name not in seen:
                    seen.add(name)
                    order.append(name)

    OUT.write_text("".join(name + "\n" for name in order), encoding="utf-8")
    print(f"{OUT.relative_to(ROOT)}: {len(order)} functions")


if __name__ == "__main__":
    main()
