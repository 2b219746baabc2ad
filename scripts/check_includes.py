#!/usr/bin/env python3
"""Checks that every header compiles on its own and that library sources
compile outside a unity batch.

A unity build compiles a library's sources in batches, so a file that forgets
an include still builds while a batch neighbour brings it in, and breaks as
soon as the batches are split differently or the file is compiled alone (an
IDE, a packager's plain build). This check parses each header as a
translation unit of its own (`#include "the/header.h"` and nothing else), and
each chosen source file alone, with `-fsyntax-only` and the flags of the
compile commands of a configured build folder (configured with
QV_UNITY=OFF, so that the commands name each source). It runs the compiler in
parallel and fails naming each file that does not compile and the compiler's
first errors (the missing name among them).

  check_includes.py --build DIR [--headers] [--sources all|changed]
                    [--since REV] [-j N]

--sources changed compiles the library sources that differ from REV (a
commit; the files a change touched), or none when REV is not given or not
known. Test, benchmark and fuzz programs compile a file at a time in every
build, so only library and program sources are checked.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

def checkout_root():
    """The checkout, named as the caller reached it (a link stays a link, so
    that the compiler cache sees the same paths from every clone)."""
    here = Path(os.path.abspath(__file__)).parent.parent
    pwd = os.environ.get("PWD")
    if pwd and Path(pwd).resolve() == here.resolve():
        return Path(pwd)
    return here


ROOT = checkout_root().resolve()
HEADER_FOLDERS = ("src", "programs", "bindings")
# Folders whose sources are compiled one at a time in every build.
ALONE_ALREADY = ("/tests/", "/bench/", "/fuzz/")
ERROR_LINES = 12


def load_commands(build: Path):
    path = build / "compile_commands.json"
    if not path.exists():
        sys.exit(f"check_includes: {path} is missing: configure {build} first")
    commands = {}
    for entry in json.loads(path.read_text()):
        source = Path(entry["file"]).resolve()
        if "/unity/" in str(source) or source.name.startswith("unity_"):
            sys.exit(f"check_includes: {build} is a unity build: configure it with -DQV_UNITY=OFF")
        words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        commands[source] = (words, entry.get("directory", str(build)))
    return commands


def syntax_only(words):
    """The compile command with its output, dependency files, precompiled
    header and source taken out and -fsyntax-only put in. A compiler cache
    in front stays: it serves a parse whose inputs did not change."""
    out = []
    skip = 0
    drop_with_value = {"-o", "-MF", "-MT", "-MQ", "-c"}
    for i, word in enumerate(words):
        if skip:
            skip -= 1
            continue
        if word in drop_with_value:
            skip = 1
            continue
        if word in ("-MD", "-MMD"):
            continue
        if word == "-include" and i + 1 < len(words) and "cmake_pch" in words[i + 1]:
            skip = 1
            continue
        if word == "-Xclang" and i + 1 < len(words) and words[i + 1] in ("-include-pch", "-include", "-fno-pch-timestamp"):
            skip = 1 if words[i + 1] == "-fno-pch-timestamp" else 3
            continue
        if word.startswith("-g") or word.startswith("-fdebug-prefix-map"):
            continue
        out.append(word)
    # The source is the last word once -c's value is gone; it is given anew.
    if out and not out[-1].startswith("-"):
        out.pop()
    return out + ["-fsyntax-only"]


def nearest_command(header: Path, commands):
    """The flags of the source beside the header: one of the same name, else
    one in its folder, else in the nearest folder above that has one."""
    same = header.with_suffix(".cpp")
    if same in commands:
        return commands[same]
    folder = header.parent
    by_folder = {}
    for source, command in commands.items():
        by_folder.setdefault(source.parent, (source, command))
    while folder != ROOT and folder != folder.parent:
        if folder in by_folder:
            return by_folder[folder][1]
        # A sub-folder's source serves as well (the include paths are the layer's).
        for source_folder, (_, command) in by_folder.items():
            if folder in source_folder.parents:
                return command
        folder = folder.parent
    return None


def run(job):
    label, argv, directory, stdin = job
    done = subprocess.run(argv, cwd=directory, input=stdin, capture_output=True, text=True)
    if done.returncode == 0:
        return label, None
    lines = [line for line in done.stderr.splitlines() if line.strip()]
    errors = [line for line in lines if ": error:" in line or ": fatal error:" in line]
    shown = (errors or lines)[:ERROR_LINES]
    return label, "\n".join(shown) or f"exit status {done.returncode}"


def header_jobs(commands, build):
    """One job a header: a generated source that includes it and nothing else
    (kept unchanged between runs, so that a compiler cache serves it)."""
    generated = build / "include-check"
    jobs = []
    for folder in HEADER_FOLDERS:
        for header in sorted((ROOT / folder).rglob("*.h")):
            if any(part in ("build",) for part in header.relative_to(ROOT).parts):
                continue
            found = nearest_command(header.resolve(), commands)
            if found is None:
                continue
            words, directory = found
            relative = header.relative_to(ROOT)
            source = generated / relative.with_suffix(".cpp")
            # A header's own #pragma once would warn in a main file: it is reached through an include.
            text = f'#include "{os.path.relpath(header.resolve(), source.parent.resolve())}"\n'
            source.parent.mkdir(parents=True, exist_ok=True)
            if not source.exists() or source.read_text() != text:
                source.write_text(text)
            jobs.append((str(relative), syntax_only(words) + [str(source)], directory, None))
    return jobs


def changed_files(since):
    if not since:
        return set()
    known = subprocess.run(["git", "-C", str(ROOT), "cat-file", "-e", f"{since}^{{commit}}"], capture_output=True)
    if known.returncode != 0:
        return set()
    diff = subprocess.run(["git", "-C", str(ROOT), "diff", "--name-only", since, "--"],
                          capture_output=True, text=True, check=True)
    untracked = subprocess.run(["git", "-C", str(ROOT), "ls-files", "--others", "--exclude-standard"],
                               capture_output=True, text=True, check=True)
    return {(ROOT / name).resolve() for name in (diff.stdout + untracked.stdout).split()}


def source_jobs(commands, which, since):
    chosen = changed_files(since) if which == "changed" else None
    jobs = []
    for source, (words, directory) in sorted(commands.items()):
        text = str(source)
        if not text.startswith(str(ROOT) + "/") or any(part in text for part in ALONE_ALREADY):
            continue
        if "/build/" in text[len(str(ROOT)):]:
            continue
        if chosen is not None and source not in chosen:
            continue
        argv = syntax_only(words) + [text]
        jobs.append((str(source.relative_to(ROOT)), argv, directory, None))
    return jobs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path, help="a build folder configured with QV_UNITY=OFF")
    parser.add_argument("--headers", action="store_true", help="compile each header alone")
    parser.add_argument("--sources", choices=("all", "changed"), help="compile library sources alone")
    parser.add_argument("--since", help="with --sources changed: the commit the change starts from")
    parser.add_argument("-j", type=int, default=os.cpu_count() or 4)
    args = parser.parse_args()
    commands = load_commands(args.build.resolve())
    jobs = []
    if args.headers:
        jobs += header_jobs(commands, Path(os.path.abspath(args.build)))
    if args.sources:
        jobs += source_jobs(commands, args.sources, args.since)
    failed = []
    with ThreadPoolExecutor(max_workers=args.j) as pool:
        for label, error in pool.map(run, jobs):
            if error:
                failed.append(label)
                print(f"check_includes: {label} does not compile on its own:\n{error}\n", flush=True)
    print(f"check_includes: {len(jobs) - len(failed)} of {len(jobs)} files compile on their own")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
