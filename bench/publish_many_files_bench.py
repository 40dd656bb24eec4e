#!/usr/bin/env python3
"""The publishing tool's `release` of many small files, the tool a publisher
runs, against the shell doing the least of the same job: `cp -r` of the files
followed by `sync -f` of the copy (the bytes on the host's disk), and
`sha256sum` of them (the bytes read and hashed once).

    publish_many_files_bench.py [--files N] [--runs N] [--dir D]
                                [--before NAME=TOOL]... [--before-runs N]

Each run of each row is a process of its own, the rows interleaved run by
run; between runs the previous output is removed and `sync` run, so one
run's write-back is not billed to the next. Peak memory is what GNU time
reports for the command (its largest process). `--before NAME=TOOL` adds a
row for another tree's tools/zav_publish.py."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(os.path.dirname(HERE), "tools", "zav_publish.py")


def timed(argv, scratch: str):
    """(seconds, peak MiB) of one command, which must succeed. GNU time starts
    it and reports its peak: a child of this process would count this
    process's pages until it runs its program."""
    peak = os.path.join(scratch, "peak")
    start = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak, *argv],
                          stdout=subprocess.DEVNULL)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{argv[:3]}: exit {done.returncode}")
    with open(peak) as f:
        return seconds, int(f.read().split()[-1]) / 1024


def small_files(folder: str, total: int) -> None:
    """Files of 4 KiB of random bytes (so each is an object of its own), 200
    to a folder: total // 4 KiB of them."""
    for i in range(total // 4096):
        sub = os.path.join(folder, "data", f"{i // 200:03d}")
        if i % 200 == 0:
            os.makedirs(sub)
        with open(os.path.join(sub, f"{i % 200:03d}.pak"), "wb") as f:
            f.write(os.urandom(4096))


def make_source(folder: str, files: int) -> None:
    """files small files and the client's entry."""
    os.makedirs(folder)
    with open(os.path.join(folder, "Game.exe"), "wb") as f:
        f.write(b"MZ" + os.urandom(126))
    small_files(folder, files * 4096)


def small_files_rows(work: str, files: int, tools):
    """The rows of the many-small-files case: (name, command, output to remove)."""
    source = os.path.join(work, "source")
    make_source(source, files)
    key = os.path.join(work, "key")
    subprocess.run([sys.executable, TOOL, "keygen", "--key", key], check=True,
                   stdout=subprocess.DEVNULL)
    host = os.path.join(work, "host")
    copy = os.path.join(work, "copy")
    rows = [(f"release ({name})",
             [sys.executable, tool, "release", "--key", key, "--out", host, "--release-id", "r1",
              "--release-seq", "1", "--from", source], host) for name, tool in tools]
    rows.append(("cp -r + sync -f", ["sh", "-c", 'cp -r "$0" "$1" && sync -f "$1"', source, copy],
                 copy))
    rows.append(("sha256sum", ["sh", "-c", 'find "$0" -type f -print0 | xargs -0 sha256sum',
                               source], None))
    return rows


def run_rows(rows, runs: int, before_runs: int, scratch: str):
    """{row name: [(seconds, peak MiB)]}, interleaved; the rows of other trees
    in the first before_runs rounds only. The source was just written: every
    read comes from the page cache."""
    results = {name: [] for name, _, _ in rows}
    for round_number in range(runs):
        for name, argv, output in rows:
            if name.startswith("release (") and name != "release (this tree)" and \
                    round_number >= before_runs:
                continue
            if output is not None:
                shutil.rmtree(output, ignore_errors=True)
            subprocess.run(["sync"], check=True)
            results[name].append(timed(argv, scratch))
    return results


def report(results, baseline: str) -> None:
    base = statistics.median(s for s, _ in results[baseline])
    print(f"| run | median s | min s | median / {baseline} | peak MiB |")
    print("|---|---|---|---|---|")
    for name, figures in results.items():
        seconds = [s for s, _ in figures]
        median = statistics.median(seconds)
        print(f"| {name} | {median:.3f} | {min(seconds):.3f} | {median / base:.2f} | "
              f"{max(m for _, m in figures):.1f} |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", help="a folder on the disk to measure (default: a new one "
                        "in TMPDIR)")
    parser.add_argument("--before", action="append", default=[], metavar="NAME=TOOL")
    parser.add_argument("--before-runs", type=int, help="runs of the --before rows (default: "
                        "--runs); a tree that flushes every file takes minutes a run")
    a = parser.parse_args()
    tools = [("this tree", TOOL)] + [tuple(b.split("=", 1)) for b in a.before]
    work = tempfile.mkdtemp(prefix="zav-publish-bench-", dir=a.dir)
    try:
        with open("/proc/loadavg") as f:
            print(f"load average at the start: {' '.join(f.read().split()[:3])}")
        before_runs = a.runs if a.before_runs is None else a.before_runs
        results = run_rows(small_files_rows(work, a.files, tools), a.runs, before_runs, work)
        print(f"{a.files} files of 4 KiB, {a.runs} runs ({before_runs} of other trees)")
        report(results, "cp -r + sync -f")
        with open("/proc/loadavg") as f:
            print(f"load average at the end: {' '.join(f.read().split()[:3])}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
