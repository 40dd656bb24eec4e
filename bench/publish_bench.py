#!/usr/bin/env python3
"""publish_bench: `zav_publish.py release` of generated game files, as a
publisher runs it, against the build before and the shell tools doing the
least of the same work. See README.md.

    publish_bench.py --before TREE [--dir D] [--rounds N] [--mib M] [--only NAME,...]

TREE is a checkout of the build to compare with (its tools/zav_publish.py
runs). Every data set is about M MiB (1024 by default); each round runs
every row once, interleaved, and the table gives the median and the minimum
of the rounds, with the peak resident size and CPU seconds of the run (its
children's included: minisign signs with a key whose scrypt cost is
libsodium's floor, so the password's check costs milliseconds)."""

import argparse
import gzip
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)
PASSWORD = "correct horse"
MIB = 1 << 20


# Data sets: each writes about total bytes of a game's files into folder,
# plus the client's entry. One function a data set, one row group each.

def random_files(folder: str, total: int) -> None:
    """Files of 1 MiB of random bytes: what a search finds nothing in."""
    rng = random.Random(1)
    for i in range(total // MIB):
        write(folder, f"data/r{i // 64:02d}/f{i:05d}.bin", rng.randbytes(MIB))


def text_lines(rng: random.Random, size: int) -> bytes:
    """Game-like text: JSON-ish lines of names, numbers and hex ids, about
    three times as large as its gzip. Made 4 MiB at a time and repeated: gzip
    looks back 32 KiB only."""
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 10)))
             for _ in range(4096)]
    lines, length = [], 0
    while length < min(size, 4 * MIB):
        line = b'{"%s": "%s", "%s": %d, "id": "%s"},\n' % (
            rng.choice(words), b" ".join(rng.choices(words, k=rng.randint(2, 8))),
            rng.choice(words), rng.randint(0, 1 << 20), rng.randbytes(8).hex().encode())
        lines.append(line)
        length += len(line)
    block = b"".join(lines)
    return (block * (size // len(block) + 1))[:size]


def gzip_text_assets(folder: str, total: int) -> None:
    """gzip of text, 64 files of about total / 64 each."""
    rng = random.Random(2)
    sample = text_lines(random.Random(2), 4 * MIB)
    ratio = len(sample) / len(gzip.compress(sample, 1))
    for i in range(64):
        packed = gzip.compress(text_lines(rng, int(total // 64 * ratio)), 1, mtime=0)
        write(folder, f"assets/t{i:02d}.json.gz", packed)


def zip_paks(folder: str, total: int) -> None:
    """Zips of 64 MiB, deflated, of members from 4 KiB to 2 MiB: half random
    (textures, sounds), half text."""
    rng = random.Random(3)
    text = text_lines(rng, 8 * MIB)
    for i in range(max(1, total // (64 * MIB))):
        path = os.path.join(folder, f"paks/p{i:02d}.pak")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
            n = 0
            while z.fp.tell() < 64 * MIB:
                size = rng.choice((4 << 10, 16 << 10, 64 << 10, 256 << 10, 1 << 20, 2 << 20))
                at = rng.randrange(len(text) - size)
                z.writestr(f"m{n:05d}.dat", rng.randbytes(size) if n % 2 else text[at:at + size])
                n += 1


DATA_SETS = {
    "random": ("1 MiB random files", random_files),
    "gzip": ("gzip text assets", gzip_text_assets),
    "zip": ("zip paks", zip_paks),
}


def write(folder: str, rel: str, data: bytes) -> None:
    path = os.path.join(folder, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_source(base: str, name: str, mib: int) -> str:
    folder = os.path.join(base, "src-" + name)
    shutil.rmtree(folder, ignore_errors=True)
    DATA_SETS[name][1](folder, mib * MIB)
    write(folder, "Game.exe", b"MZ")
    return folder


def make_key(base: str):
    """A password-protected key whose unlock is cheap, and its password file."""
    key = os.path.join(base, "key")
    shutil.rmtree(key, ignore_errors=True)
    subprocess.run([sys.executable, os.path.join(TREE, "tools", "zav_publish.py"), "keygen",
                    "--key", key], check=True, capture_output=True)
    sys.path.insert(0, os.path.join(TREE, "tools", "publishing", "tests"))
    from support import protect_cheaply  # the tests' cheap protection
    protect_cheaply(os.path.join(key, "minisign.key"), PASSWORD)
    password = os.path.join(base, "password")
    with open(password, "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(password, 0o600)
    return key, password


def timed(argv, report: str, out_dir=None):
    """(wall seconds, CPU seconds, peak MiB) of argv run to its end, as GNU
    time reports them (its small process starts the run, so the peak is the
    run's own, written to the file report); out_dir is removed first,
    untimed."""
    if out_dir is not None:
        shutil.rmtree(out_dir, ignore_errors=True)
    done = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%e %U %S %M", *argv],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"{' '.join(argv[:3])} failed: {done.stderr.decode(errors='replace')}")
    with open(report) as f:
        wall, user, system, peak_kib = f.read().split()[-4:]
    return float(wall), float(user) + float(system), int(peak_kib) / 1024


def rows_for(src: str, base: str, key: str, password: str, before: str):
    """(row name, argv, folder it writes) of one data set."""
    files = os.path.join(base, "files.txt")
    with open(files, "wb") as f:
        for dirpath, _, names in os.walk(src):
            for name in sorted(names):
                f.write(os.path.join(dirpath, name).encode() + b"\0")
    copy = os.path.join(base, "copy")
    host = os.path.join(base, "host")

    def release(tree):
        return [sys.executable, os.path.join(tree, "tools", "zav_publish.py"), "release",
                "--key", key, "--password-file", password, "--out", host, "--release-id", "r1",
                "--release-seq", "1", "--from", src]

    return [
        ("sha256sum", ["sh", "-c", f"xargs -0 sha256sum < '{files}' > /dev/null"], None),
        ("cp -r + sync -f", ["sh", "-c", f"cp -r '{src}' '{copy}' && sync -f '{copy}'"], copy),
        ("release, build before", release(before), host),
        ("release", release(TREE), host),
    ]


def main(argv) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="checkout of the build to compare with")
    parser.add_argument("--dir", default="/tmp/zav-publish-bench")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--only", default=",".join(DATA_SETS))
    a = parser.parse_args(argv)
    os.makedirs(a.dir, exist_ok=True)
    key, password = make_key(a.dir)
    print(f"| data set | run | median s | min s | CPU s (median) | peak MiB | vs before |")
    print("|---|---|---|---|---|---|---|")
    for name in a.only.split(","):
        src = make_source(a.dir, name, a.mib)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(src) for f in fs)
        rows = rows_for(src, a.dir, key, password, a.before)
        runs = {row: [] for row, _, _ in rows}
        for _ in range(a.rounds):
            for row, args, out in rows:
                runs[row].append(timed(args, os.path.join(a.dir, "time.txt"), out))
        before = statistics.median(w for w, _, _ in runs["release, build before"])
        label = f"{DATA_SETS[name][0]}, {size / MIB:.0f} MiB"
        for row, _, _ in rows:
            walls = [w for w, _, _ in runs[row]]
            median = statistics.median(walls)
            print(f"| {label} | {row} | {median:.2f} | {min(walls):.2f} | "
                  f"{statistics.median(c for _, c, _ in runs[row]):.2f} | "
                  f"{max(p for _, _, p in runs[row]):.1f} | {median / before:.2f}x |", flush=True)
        shutil.rmtree(src)
        for out in (os.path.join(a.dir, "copy"), os.path.join(a.dir, "host")):
            shutil.rmtree(out, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
